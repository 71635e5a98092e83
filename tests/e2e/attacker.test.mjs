// Pages of other sites in the same browser try to act on the reader: one
// served from another loopback address (127.0.0.2, another site) and one from
// another port of localhost (the same site, another origin). They post the
// theme and delete forms, probe the library through image loads and link to
// a chapter. Nothing changes, the probes learn nothing, and the link shows
// "Open this chapter?", whose button opens the chapter for the user.

import assert from 'node:assert/strict';
import http from 'node:http';
import { once } from 'node:events';
import { after, before, describe, test } from 'node:test';

import {
  FakeSite, Inkloom, catalogue, chapterPagePath, chapterTitleText, describePage, launchChromium,
  makeHome, typedSubUrl, waitFor,
} from './harness.mjs';

const { moonlit } = catalogue;
const [ch1, , ch10] = moonlit.chapters;

// A page of the attacker's, posting `forms` into hidden frames and loading
// `probes` as images; window.probes holds each image's outcome.
function attackPage(reader, mangaId) {
  const form = (name, action, fields) =>
    `<iframe name="${name}" style="display:none"></iframe>` +
    `<form id="${name}-form" target="${name}" method="POST" action="${reader}${action}">` +
    Object.entries(fields).map(([k, v]) => `<input type="hidden" name="${k}" value="${v}">`).join('') +
    '</form>';
  const probes = [`/img/${moonlit.titleId}/`, `/img/${moonlit.titleId}`, '/img/999999/', '/loading'];
  return `<!DOCTYPE html><html><body>
${form('theme', '/setting/', { setting: 'theme', theme: 'dark' })}
${form('del', '/delete', { mangaId })}
${form('open', '/new/', { subUrl: typedSubUrl(moonlit, ch10) })}
<iframe name="order" style="display:none" src="${reader}/setting/set/order/chapter"></iframe>
<script>
  window.probes = {};
  for (const name of ['theme', 'del', 'open']) document.getElementById(name + '-form').submit();
  const paths = ${JSON.stringify(probes)};
  for (const p of paths) {
    const img = new Image();
    img.onload = () => { window.probes[p] = 'load'; };
    img.onerror = () => { window.probes[p] = 'error'; };
    img.src = '${reader}' + p;
  }
  fetch('${reader}/setting/set/theme/dark', { mode: 'no-cors', credentials: 'include' })
    .finally(() => { window.fetched = true; });
</script>
</body></html>`;
}

// A web server of the attacker's on `host`, serving whatever `page()` gives.
async function attacker(host, page) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page(req.url));
  });
  server.listen(0, host);
  await once(server, 'listening');
  return { base: `http://${host === '127.0.0.1' ? 'localhost' : host}:${server.address().port}`, server };
}

describe('pages of other sites in the browser', () => {
  let site;
  let home;
  let app;
  let browser;
  let page;
  let attackers = [];
  let mangaId;

  before(async () => {
    site = await FakeSite.start();
    home = await makeHome();
    app = await Inkloom.start({ home, site });
    browser = await launchChromium();
    page = await browser.newPage();
    // The user's own reading: log in, open a chapter, back to the menu.
    await page.goto(app.address + '/login');
    await page.fill('input[name="subUrl"]', typedSubUrl(moonlit, ch1));
    await Promise.all([page.waitForURL('**/current/'), page.click('input[type="submit"][value="Open"]')]);
    await page.goto(app.address + '/');
    mangaId = await page.locator('input[name="mangaId"]').first().inputValue();
    const attack = (url) => (url.startsWith('/attack') ? attackPage(app.address, mangaId)
      : `<a id="link" href="${app.address}/new${chapterPagePath(moonlit, ch10)}">read this</a>`);
    attackers = [await attacker('127.0.0.2', attack), await attacker('127.0.0.1', attack)];
  });

  after(async () => {
    await browser?.close();
    for (const a of attackers) a.server.close();
    if (app?.child.running) await app.stop().catch(() => {});
    await site?.stop();
    await home?.remove();
  });

  test('form posts, frames and fetches change nothing; image probes learn nothing', async () => {
    for (const a of attackers) {
      await page.goto(a.base + '/attack');
      await waitFor(`the probes of ${a.base}`, () =>
        page.evaluate(() => window.fetched === true && Object.keys(window.probes).length === 4));
      const probes = await page.evaluate(() => window.probes);
      for (const [p, outcome] of Object.entries(probes)) assert.equal(outcome, 'error', `${a.base}: ${p}`);
    }
    await page.goto(app.address + '/');
    const body = await page.locator('body').getAttribute('class');
    assert.notEqual(body, 'dark', await describePage(page));
    assert.equal(await page.locator('input[name="mangaId"]').count(), 1, 'the title is still in the library');
  });

  test('a link from another site asks first, and the user can still open the chapter', async () => {
    await page.goto(attackers[0].base + '/link');
    await Promise.all([page.waitForEvent('load'), page.click('#link')]);
    assert.equal(await page.locator('h1').textContent(), 'Open this chapter?', await describePage(page));
    await Promise.all([page.waitForURL('**/current/'), page.click('button[type="submit"]')]);
    await waitFor('the viewer', async () =>
      (await page.title()).includes(chapterTitleText(moonlit, ch10)) ||
      (await page.locator('body').textContent()).includes(chapterTitleText(moonlit, ch10)));
  });
});
