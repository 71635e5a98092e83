// The reading aids in headless Chromium: whole chapter addresses and the
// loading line on the menu, the key hint and keys in the viewer, the Retry
// control of a page the server could not fetch, and the resume position.
// Each step is checked on what the page shows; after a failing step the
// others are skipped.

import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';

import {
  FakeSite, Inkloom, catalogue, chapterPagePath, chapterTitleText, describePage, storySteps, expectChapterImages,
  launchChromium, makeHome, readImages, waitFor, waitForImagesDecoded, VIEWER_URL } from './harness.mjs';

const { moonlit, knight, strip } = catalogue;
const [ch1, ch2, ch10] = moonlit.chapters;
const [ch14] = knight.chapters;
const [strip60] = strip.chapters;

describe('reading aids in the browser', () => {
  let site;
  let home;
  let app;
  let browser;
  let page;

  before(async () => {
    site = await FakeSite.start();
    home = await makeHome();
    app = await Inkloom.start({ home, site });
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(app.address + '/login');
  });

  after(async () => {
    await browser?.close();
    if (app?.child.running) await app.stop().catch(() => {});
    await site?.stop();
    if (!story.broken) await home?.remove();
    else if (home) console.log(`# kept the program's home for inspection: ${home.dir}`);
  });

  const story = storySteps(async () => [await describePage(page), app?.describe(), site?.child.describe()]);
  const { step } = story;

  async function expectViewer(title, chapter) {
    await page.waitForURL(VIEWER_URL);
    assert.equal((await page.locator('h1').innerText()).trim(), chapterTitleText(title, chapter), 'heading');
  }

  async function expectAllDecoded(chapter) {
    await waitForImagesDecoded(page, '.scroll-container img');
    const images = await readImages(page, '.scroll-container img');
    await expectChapterImages(page, site, chapter, images.map((i) => i.path));
  }

  async function openByForm(value) {
    await page.goto(app.address + '/');
    await page.fill('input[name="subUrl"]', value);
    await Promise.all([page.waitForEvent('load'), page.click('input[type="submit"][value="Open"]')]);
  }

  const fault = (p, q) => site.control(`/__fault?path=${encodeURIComponent(p)}&${q}`);
  const imagePath = (chapter, i) => `/media/c${chapter.id}/${chapter.id}_${i}.bmp`;

  step('a whole site address opens the chapter, the menu counting its pages meanwhile', async () => {
    // Every page is slow, so the open stays pending while the menu polls
    // (with some pages in, a slow rest would let it open early): the
    // chapter opens once its first pages are in.
    for (let i = 0; i < 60; ++i) await fault(imagePath(strip60, i), 'latency_ms=1500&times=1');
    await page.goto(app.address + '/');
    await page.fill('input[name="subUrl"]', `https://bato.to${chapterPagePath(strip, strip60)}`);
    const navigated = page.waitForURL(VIEWER_URL);
    const shown = page.waitForFunction(() => {
      const line = document.getElementById('loading');
      return line && !line.hidden && line.textContent;
    }, null, { timeout: 10000, polling: 20 });
    await page.click('input[type="submit"][value="Open"]', { noWaitAfter: true });
    assert.match(await (await shown).jsonValue(), /^Loading page \d+ of 60$/);
    await navigated;
    await expectViewer(strip, strip60);
    await expectAllDecoded(strip60);
  });

  step('the viewer names its keys under the heading; n, p, the arrows, Home and Escape work', async () => {
    await openByForm(`https://mirror.example/title/${moonlit.titleId}-${moonlit.slug}/${ch2.id}-${ch2.slug}`);
    await expectViewer(moonlit, ch2);
    const hint = page.locator('#keys-hint');
    assert.equal((await hint.innerText()).trim(), 'Keys: → or n next · ← or p previous · Esc exit · Home top');
    // Right under the heading.
    assert.equal(await page.evaluate(() => document.querySelector('h1').nextElementSibling.id), 'keys-hint');
    await app.child.waitForLines('Loaded next', 2);
    await app.child.waitForLines('Loaded prev', 1);

    await Promise.all([page.waitForEvent('load'), page.keyboard.press('ArrowRight')]);
    await expectViewer(moonlit, ch10);
    await Promise.all([page.waitForEvent('load'), page.keyboard.press('p')]);
    await expectViewer(moonlit, ch2);
    await app.child.waitForLines('Loaded prev', 2);
    await Promise.all([page.waitForEvent('load'), page.keyboard.press('ArrowLeft')]);
    await expectViewer(moonlit, ch1);
    await Promise.all([page.waitForEvent('load'), page.keyboard.press('n')]);
    await expectViewer(moonlit, ch2);

    await expectAllDecoded(ch2);
    await page.setViewportSize({ width: 1280, height: 200 });
    await page.evaluate(() => window.scrollTo(0, 400));
    await waitFor('the page to scroll', () => page.evaluate(() => window.scrollY > 0));
    await page.keyboard.press('Home');
    await waitFor('Home to reach the top', () => page.evaluate(() => window.scrollY === 0));
    await page.setViewportSize({ width: 1280, height: 800 });

    await Promise.all([page.waitForEvent('load'), page.keyboard.press('Escape')]);
    await page.waitForURL(`${app.address}/`);
    assert.equal(await page.title(), 'Main Menu');
  });

  step('a page the server could not fetch shows Retry, which brings just that page', async () => {
    // Its first download and both retries fail; the next request works.
    await fault(imagePath(ch14, 1), 'status=503&times=3');
    await openByForm(`${knight.titleId}-${knight.slug}/${ch14.id}-${ch14.slug}`);
    await expectViewer(knight, ch14);
    const retry = page.locator('.scroll-container button', { hasText: 'Retry' });
    await retry.waitFor({ timeout: 10000 });
    assert.equal(await retry.count(), 1, 'one Retry, for the one missing page');
    const hidden = await page.$$eval('.scroll-container img', (imgs) => imgs.map((i) => getComputedStyle(i).display === 'none'));
    assert.deepEqual(hidden, [false, true, false], 'the missing page shows no broken image');
    const before = (await site.log()).length;

    await retry.click();
    await waitForImagesDecoded(page, '.scroll-container img');
    assert.equal(await retry.count(), 0, 'Retry is gone');
    const images = await readImages(page, '.scroll-container img');
    await expectChapterImages(page, site, ch14, images.map((i) => i.path));
    // Only that page was fetched again.
    assert.deepEqual((await site.log()).slice(before), [`GET ${imagePath(ch14, 1)}`]);
  });

  step('the viewer comes back to where the reader stopped in a chapter', async () => {
    await openByForm(`${strip.titleId}-${strip.slug}/${strip60.id}-${strip60.slug}`);
    await expectViewer(strip, strip60);
    await expectAllDecoded(strip60);
    const y = await page.evaluate(() => {
      const img = document.querySelectorAll('.scroll-container img')[30];
      window.scrollTo(0, img.offsetTop + 20);
      return window.scrollY;
    });
    assert.ok(y > 1000, `scrolled down (${y})`);
    await waitFor('the position to be stored', () => page.evaluate(() =>
      Object.keys(localStorage).some((k) => k.startsWith('inkloom:position:') && JSON.parse(localStorage[k]).page === 30)));

    // Escape leaves from where the reader is (a click on the top Exit would
    // first scroll up to it, and that position would be the one kept).
    await Promise.all([page.waitForEvent('load'), page.keyboard.press('Escape')]);
    const row = page.locator('tr', { hasText: strip.displayTitle });
    await Promise.all([page.waitForEvent('load'), row.locator('button', { hasText: 'To chapter' }).click()]);
    await expectViewer(strip, strip60);
    await waitFor('the position to come back', () => page.evaluate((want) => Math.abs(window.scrollY - want) <= 2, y));

    // Another chapter starts at its top.
    await openByForm(`${moonlit.titleId}-${moonlit.slug}/${ch10.id}-${ch10.slug}`);
    await expectViewer(moonlit, ch10);
    await expectAllDecoded(ch10);
    assert.equal(await page.evaluate(() => window.scrollY), 0);
  });
});
