// Downloads in headless Chromium against the real program and the fake
// MangaDex: Download all on a title's page, the Downloads page following
// the queue's progress, the menu's line, then reading a downloaded chapter
// with the site stopped, from its file in the local library.

import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';

import {
  FakeMangaDex, FakeSite, Inkloom, describePage, storySteps, launchChromium, makeHome, mangadexCatalogue,
  readImages, screenshot, waitFor, waitForImagesDecoded,
  VIEWER_URL,
} from './harness.mjs';

const { moonlit } = mangadexCatalogue;

describe('downloading chapters in the browser', () => {
  let site;
  let md;
  let home;
  let app;
  let browser;
  let page;
  let chapters;

  before(async () => {
    site = await FakeSite.start();
    md = await FakeMangaDex.start();
    home = await makeHome();
    app = await Inkloom.start({ home, site, mangadex: md });
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    chapters = await md.chapters(moonlit.id);
  });

  after(async () => {
    await browser?.close();
    if (app?.child.running) await app.stop().catch(() => {});
    if (md?.child.running) await md.stop();
    await site?.stop();
    if (!story.broken) await home?.remove();
    else if (home) console.log(`# kept the program's home for inspection: ${home.dir}`);
  });

  const story = storySteps(async () => [await describePage(page), app?.describe(), md?.child.describe()]);
  const { step } = story;

  async function submit(locator) {
    await Promise.all([page.waitForEvent('load'), locator.click()]);
  }

  step('Download all on the title page queues every chapter', async () => {
    await page.goto(app.openedAddress);
    await page.waitForURL(`${app.address}/`);
    // Pages that take their while, so that the queue can be watched.
    await md.control('/__fault?path=/node-*&latency_ms=400');
    await page.goto(`${app.address}/series/mangadex/title/${moonlit.id}`);
    assert.equal((await page.locator('h1').innerText()).trim(), moonlit.name);
    assert.equal(await page.locator('.chapters button.download').count(), 4);
    // A row's own button, above the link that opens the row's chapter.
    await submit(page.locator('.chapters button.download').first());
    assert.equal(page.url(), `${app.address}/series/mangadex/title/${moonlit.id}`);
    assert.equal(await page.locator('.chapters button.download').count(), 3, 'one chapter queued');
    await submit(page.locator('#download-all'));
    assert.equal(page.url(), `${app.address}/series/mangadex/title/${moonlit.id}`);
    assert.equal(await page.locator('.chapters button.download').count(), 0, 'every chapter queued');
    await page.goto(`${app.address}/`);
    const line = (await page.locator('#downloads-line').innerText()).trim();
    assert.match(line, /^Downloading [1-4] chapters?$/);
  });

  step('the Downloads page follows the progress until every chapter is in', async () => {
    await submit(page.locator('#downloads-line a'));
    assert.equal(page.url(), `${app.address}/downloads`);
    // The page refreshes itself while chapters are on their way.
    await waitFor('a chapter under way with its pages counted', async () =>
      (await page.locator('li[data-state="downloading"] .progress').count()) > 0 ||
      (await page.locator('li[data-state="downloaded"]').count()) > 0, { timeoutMs: 20000 });
    await md.control('/__clear_faults');
    await waitFor('every chapter downloaded', async () =>
      (await page.locator('li[data-state="downloaded"]').count()) === 4, { timeoutMs: 30000 });
    assert.equal((await page.locator('#summary').innerText()).trim(), 'Nothing waiting.');
    assert.match(await page.locator('#disk').innerText(), / KB used in .*library$/);
    await screenshot(page, 'downloads-page.png');
    await page.goto(`${app.address}/series/mangadex/title/${moonlit.id}`);
    assert.equal(await page.locator('.chapters .badge.downloaded').count(), 4);
  });

  step('with MangaDex stopped, a downloaded chapter opens from its file', async () => {
    await md.stop();
    await page.goto(`${app.address}/`);
    const ch3 = chapters.find((c) => c.chapter === '3');
    await page.fill('input[name="subUrl"]', `https://mangadex.org/chapter/${ch3.id}`);
    await submit(page.locator('input[type="submit"][value="Open"]'));
    await page.waitForURL(VIEWER_URL);
    assert.match(await page.locator('#credit').innerText(), /^Local library · Moonlit Lighthouse\//);
    await waitForImagesDecoded(page, '.scroll-container img');
    const images = await readImages(page, '.scroll-container img');
    assert.equal(images.length, 5, 'pages');
    await screenshot(page, 'downloads-offline-viewer.png');
  });
});
