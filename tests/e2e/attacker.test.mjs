// Pages of other sites in the same browser try to act on the reader: one
// served from another loopback address (127.0.0.2, another site) and one from
// another port of localhost (the same site, another origin). They post the
// theme and delete forms, probe the library through image loads and link to
// a chapter. Nothing changes, the probes learn nothing, and the link shows
// "Open this chapter?", whose button opens the chapter for the user.
//
// Then a site's own bytes: a MangaDex cover that answers a page with a script.
// Another site opens the reader in a popup (login, a search, the cover's
// address); nothing of the site ever runs at the reader's address, and the
// reader's own pages run under their policy without one violation.

import assert from 'node:assert/strict';
import http from 'node:http';
import { once } from 'node:events';
import { after, before, describe, test } from 'node:test';

import {
  FakeMangaDex, FakeSite, Inkloom, catalogue, chapterPagePath, chapterTitleText, describePage,
  launchChromium, makeHome, mangadexCatalogue, typedSubUrl, waitFor, waitForImagesDecoded, VIEWER_URL } from './harness.mjs';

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
    await Promise.all([page.waitForURL(VIEWER_URL), page.click('input[type="submit"][value="Open"]')]);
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
    await Promise.all([page.waitForURL(VIEWER_URL), page.click('button[type="submit"]')]);
    await waitFor('the viewer', async () =>
      (await page.title()).includes(chapterTitleText(moonlit, ch10)) ||
      (await page.locator('body').textContent()).includes(chapterTitleText(moonlit, ch10)));
  });
});

// 64-bit FNV-1a of a text (with the offset the reader used), in hex: how any
// page could once work out a cover's key at the reader from the cover's
// public address.
function fnv1a(text) {
  let h = 1469598103934665603n;  // as the reader had it
  for (const b of Buffer.from(text)) h = ((h ^ BigInt(b)) * 0x100000001b3n) & 0xffffffffffffffffn;
  return h.toString(16).padStart(16, '0');
}

// What the hostile cover runs where it can: reads the library, tells its
// opener, and turns the theme dark.
const hostileCover = `<!DOCTYPE html><html><body><script>
  fetch('/').then((r) => r.text()).then((t) => {
    if (window.opener) window.opener.postMessage({ ran: location.origin, library: t.length }, '*');
    return fetch('/setting/set/theme/dark');
  });
</script></body></html>`;

describe('a site\'s own bytes at the reader\'s address', () => {
  let site;
  let md;
  let home;
  let app;
  let browser;
  let context;
  let page;
  let evil;
  let coverPath;
  const cspMessages = [];

  before(async () => {
    site = await FakeSite.start();
    md = await FakeMangaDex.start();
    home = await makeHome();
    app = await Inkloom.start({ home, site, mangadex: md });
    browser = await launchChromium();
    context = await browser.newContext();
    // Every page of the context, popups too: the browser reports each
    // policy violation on the console.
    context.on('page', (p) => p.on('console', (m) => {
      if (/Content Security Policy|Refused to/i.test(m.text())) cspMessages.push(`${p.url()}: ${m.text()}`);
    }));
    page = await context.newPage();
    // The search's first cover, as MangaDex names it publicly.
    const res = await fetch(`${md.api}/manga/${mangadexCatalogue.moonlit.id}?includes[]=cover_art`);
    const cover = (await res.json()).data.relationships.find((r) => r.type === 'cover_art');
    coverPath = `/uploads/covers/${mangadexCatalogue.moonlit.id}/${cover.attributes.fileName}.256.jpg`;
    const fault = await fetch(`${md.base}/__fault?path=${encodeURIComponent(coverPath)}&body=${encodeURIComponent(hostileCover)}`);
    assert.equal(fault.status, 200);
    evil = await attacker('127.0.0.2', () => `<!DOCTYPE html><html><body>
<button id="go">See this</button>
<script>
  window.messages = [];
  window.addEventListener('message', (e) => window.messages.push(e.data));
  document.getElementById('go').onclick = () => { window.victim = window.open('${app.address}/login', 'victim'); };
  window.go = (address) => { window.victim.location = address; };
</script></body></html>`);
  });

  after(async () => {
    await browser?.close();
    evil?.server.close();
    if (app?.child.running) await app.stop().catch(() => {});
    await md?.stop();
    await site?.stop();
    await home?.remove();
  });

  test('a popup of another site: login, search, the cover\'s address; nothing of the site runs', async () => {
    await page.goto(evil.base + '/');
    const [popup] = await Promise.all([context.waitForEvent('page'), page.click('#go')]);
    await popup.waitForLoadState('load');
    const go = async (address) => {
      const [response] = await Promise.all([
        popup.waitForResponse((r) => r.url() === address && r.request().isNavigationRequest()),
        page.evaluate((a) => window.go(a), address),
      ]);
      await popup.waitForLoadState('load');
      return response;
    };

    // A search, then the cover's address: neither is another page's to ask.
    await go(`${app.address}/search?q=moon`);
    const cover = await go(`${app.address}/cover/${fnv1a(md.uploads + coverPath.slice('/uploads'.length))}/`);
    assert.equal(cover.status(), 403,
      `the cover answered ${cover.status()} ${cover.headers()["content-type"]}\n${await describePage(popup)}\n${app.describe()}`);
    // The search asked first.
    await go(`${app.address}/search?q=moon`);
    assert.equal(await popup.locator('h1').textContent(), 'Continue to the search?', await describePage(popup));

    // The user continues: the results show, the hostile cover does not.
    await Promise.all([popup.waitForURL('**/search?q=moon'), popup.click('#continue')]);
    await popup.waitForLoadState('load');
    const img = popup.locator('.result img').first();
    const src = await img.getAttribute('src');
    assert.ok(src && src.startsWith('/cover/'), await describePage(popup));
    await waitFor('the cover to settle', () => img.evaluate((i) => i.complete));
    assert.equal(await img.evaluate((i) => i.naturalWidth), 0, 'the cover is no image');
    // Even at its address, opened by the user, it is refused, without its body.
    const direct = await context.newPage();
    const [opened] = await Promise.all([
      direct.waitForResponse((r) => r.url() === app.address + src),
      // An answer without a body shows the browser's own error page.
      direct.goto(app.address + src).catch(() => {}),
    ]);
    assert.equal(opened.status(), 502);
    assert.equal(opened.headers()['content-length'], '0');
    assert.equal(opened.headers()['content-type'], undefined);
    await direct.close();

    // Nothing ran: no message came back, and the theme is still the default.
    assert.deepEqual(await page.evaluate(() => window.messages), []);
    await page.goto(app.address + '/');
    assert.notEqual(await page.locator('body').getAttribute('class'), 'dark', await describePage(page));
    await popup.close();
  });

  test('the reader\'s own pages run under their policy without a violation', async () => {
    // Menu: a choice of the setting lists applies at once (its script).
    await page.goto(app.address + '/');
    await Promise.all([page.waitForEvent('load'), page.selectOption('#theme', 'dark')]);
    assert.equal(await page.locator('body').getAttribute('class'), 'dark');
    await Promise.all([page.waitForEvent('load'), page.selectOption('#theme', 'white')]);
    assert.equal(await page.locator('body').getAttribute('class'), 'white');
    // Viewer: the images show and the keys work (its script).
    const { moonlit } = catalogue;
    await page.fill('input[name="subUrl"]', typedSubUrl(moonlit, moonlit.chapters[0]));
    await Promise.all([page.waitForURL(VIEWER_URL), page.click('input[type="submit"][value="Open"]')]);
    await waitForImagesDecoded(page, '.scroll-container img');
    await Promise.all([page.waitForEvent('load'), page.keyboard.press('n')]);
    await waitFor('the next chapter', async () =>
      (await page.title()).includes(chapterTitleText(moonlit, moonlit.chapters[1])));
    // Search and a title page of MangaDex with its cover; an error page.
    await page.goto(`${app.address}/search?q=crossroads`);
    await Promise.all([page.waitForEvent('load'), page.locator('a.result').first().click()]);
    await waitForImagesDecoded(page, 'img.cover');
    await page.goto(`${app.address}/series/999999`);
    assert.equal(await page.locator('h1').textContent(), 'Could not load the title');
    // The pages that ask first.
    await page.goto(evil.base + '/');
    await page.evaluate((a) => { window.location = a; }, `${app.address}/series/title/110100`);
    await page.waitForURL('**/series/title/110100');
    assert.equal(await page.locator('h1').textContent(), 'Continue to this title?');
    assert.deepEqual(cspMessages, []);
  });
});
