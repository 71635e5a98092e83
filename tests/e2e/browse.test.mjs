// Finding and browsing in headless Chromium against the real program and the
// fake MangaDex: search "moon" from the menu, open the result's title page,
// open chapter 2 from its list, Exit; the menu shows "2 new"; Continue on the
// title page reopens chapter 2; on a 390x844 phone the title page and the
// results page have no sideways scroll. After a failing step the rest are
// skipped.

import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';

import {
  FakeMangaDex, FakeSite, Inkloom, describePage, storySteps, launchChromium, makeHome, mangadexCatalogue,
  waitForImagesDecoded, VIEWER_URL } from './harness.mjs';

const { moonlit } = mangadexCatalogue;

describe('finding and browsing in the browser', () => {
  let site;
  let md;
  let home;
  let app;
  let browser;
  let page;
  let titleAddress;
  let resultsAddress;

  before(async () => {
    site = await FakeSite.start();
    md = await FakeMangaDex.start();
    home = await makeHome();
    app = await Inkloom.start({ home, site, mangadex: md });
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  });

  after(async () => {
    await browser?.close();
    if (app?.child.running) await app.stop().catch(() => {});
    await md?.stop();
    await site?.stop();
    if (!story.broken) await home?.remove();
    else if (home) console.log(`# kept the program's home for inspection: ${home.dir}`);
  });

  const story = storySteps(async () => [await describePage(page), app?.describe(), md?.child.describe()]);
  const { step } = story;

  async function click(locator) {
    await Promise.all([page.waitForEvent('load'), locator.click()]);
  }

  async function expectViewerAt(number) {
    await page.waitForURL(VIEWER_URL);
    const heading = (await page.locator('h1').innerText()).trim();
    assert.ok(heading.startsWith(`${moonlit.name} - `), `heading ${heading}`);
    assert.ok(heading.includes(`Ch. ${number}`), `heading ${heading}`);
    await waitForImagesDecoded(page, '.scroll-container img');
  }

  step('"Find on MangaDex" lists the matching title with its cover', async () => {
    await page.goto(app.openedAddress);
    await page.waitForURL(`${app.address}/`);
    await page.fill('#find', 'moon');
    await click(page.locator('form.find input[type="submit"]'));
    assert.ok(page.url().startsWith(`${app.address}/search?q=moon`), page.url());
    resultsAddress = page.url();
    const results = page.locator('a.result');
    assert.equal(await results.count(), 1);
    assert.equal((await results.locator('.result-title').innerText()).trim(), moonlit.name);
    await waitForImagesDecoded(page, '.results img');
    const cover = await page.$eval('.results img', (i) => ({ src: i.src, w: i.naturalWidth }));
    assert.ok(cover.src.startsWith(`${app.address}/cover/`), `served by the reader: ${cover.src}`);
    assert.ok(cover.w > 0, 'the cover decoded');
  });

  step('the result opens the title page with its chapters newest first', async () => {
    await click(page.locator('a.result'));
    titleAddress = page.url();
    assert.equal(titleAddress, `${app.address}/series/mangadex/title/${moonlit.id}`);
    assert.equal((await page.locator('h1').innerText()).trim(), moonlit.name);
    const numbers = await page.$$eval('.chapters .num', (els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(numbers, ['Vol. 2 Ch. 4', 'Vol. 2 Ch. 3', 'Vol. 1 Ch. 2', 'Vol. 1 Ch. 1']);
    assert.equal(await page.locator('.chapters li.read').count(), 0);
  });

  step('chapter 2 opens from the list; after Exit the menu shows "2 new"', async () => {
    await click(page.locator('.chapters a.num', { hasText: 'Ch. 2' }));
    await expectViewerAt('2');
    await click(page.locator('#top input[name="Exit"]'));
    await page.waitForURL(`${app.address}/`);
    const row = page.locator('table.table tr', { hasText: moonlit.name });
    assert.equal((await row.locator('.new-count').innerText()).trim(), '2 new');
  });

  step('the title link leads back to the page, where Continue reopens chapter 2', async () => {
    await click(page.locator('a.title-link', { hasText: moonlit.name }));
    assert.ok(page.url().startsWith(`${app.address}/series/`), page.url());
    const last = page.locator('#last-read .num');
    assert.equal((await last.innerText()).trim(), 'Vol. 1 Ch. 2');
    assert.equal(await page.locator('.chapters li.read').count(), 1);
    await click(page.locator('#continue'));
    await expectViewerAt('2');
  });

  step('a phone shows the title page and the results without sideways scrolling', async () => {
    const phone = await browser.newContext({
      viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true,
    });
    await phone.addCookies(await page.context().cookies());
    const p = await phone.newPage();
    try {
      for (const [what, address] of [['title page', titleAddress], ['results', resultsAddress],
        ['long title page', `${app.address}/series/mangadex/title/4d2f0a11-6c1e-4b7a-9f10-000000000010`]]) {
        await p.goto(address);
        const m = await p.evaluate(() => ({
          scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth,
        }));
        assert.equal(m.innerWidth, 390, `${what}: laid out for the phone's width`);
        assert.ok(m.scrollWidth <= m.innerWidth, `${what}: ${m.scrollWidth} px wide on a ${m.innerWidth} px screen`);
      }
    } finally {
      await phone.close();
    }
  });
});
