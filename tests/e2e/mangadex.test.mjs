// Reading MangaDex in headless Chromium against the real program and the
// fake MangaDex: paste a chapter address, read, Next, Exit; the menu shows
// the title's own name and its cover; the language chosen on the menu
// changes which chapter Next finds; a restart keeps it all. Every step is
// checked on what the page shows; after a failing step the rest are skipped.

import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';

import {
  FakeMangaDex, FakeSite, Inkloom, describePage, storySteps, launchChromium, makeHome, mangadexCatalogue,
  readImages, screenshot, waitForImagesDecoded, VIEWER_URL } from './harness.mjs';

const { moonlit, bilingual } = mangadexCatalogue;

describe('reading MangaDex in the browser', () => {
  let site;
  let md;
  let home;
  let app;
  let browser;
  let page;
  let moonChapters;

  before(async () => {
    site = await FakeSite.start();
    md = await FakeMangaDex.start();
    home = await makeHome();
    app = await Inkloom.start({ home, site, mangadex: md });
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    moonChapters = await md.chapters(moonlit.id);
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

  async function submit(locator) {
    await Promise.all([page.waitForEvent('load'), locator.click()]);
  }

  const nav = (name) => page.locator(`#top input[name="${name}"]`);

  async function openAddress(address) {
    await page.fill('input[name="subUrl"]', address);
    await submit(page.locator('input[type="submit"][value="Open"]'));
  }

  // The viewer shows a chapter of `title` numbered `number`, credited to
  // MangaDex, with every page decoded from the reader's own addresses.
  async function expectViewer(title, number, pages) {
    await page.waitForURL(VIEWER_URL);
    const heading = (await page.locator('h1').innerText()).trim();
    assert.ok(heading.startsWith(`${title} - `), `heading ${heading}`);
    assert.ok(heading.includes(`Ch. ${number}`), `heading ${heading}`);
    assert.ok((await page.locator('#credit').innerText()).startsWith('MangaDex'), 'credit');
    await waitForImagesDecoded(page, '.scroll-container img');
    const images = await readImages(page, '.scroll-container img');
    assert.equal(images.length, pages, 'pages');
    const srcs = await page.$$eval('.scroll-container img', (imgs) => imgs.map((i) => i.src));
    for (const src of srcs) assert.ok(src.startsWith(`${app.address}/img/`), `served by the reader: ${src}`);
  }

  async function menuRows() {
    await page.waitForURL(`${app.address}/`);
    await waitForImagesDecoded(page, 'img.thumbnail');
    return page.$$eval('table.table tr:not(:first-child)', (trs) => trs.map((tr) => {
      const cells = [...tr.querySelectorAll('td')];
      const img = tr.querySelector('img.thumbnail');
      return {
        title: (cells[1]?.querySelector('a.title-link') ?? cells[1])?.innerText.trim(),
        chapters: cells[2]?.innerText.trim(),
        link: tr.querySelector('a[href^="/new/"]')?.getAttribute('href'),
        thumbnail: img?.naturalWidth ?? 0,
      };
    }));
  }

  step('a pasted chapter address opens the chapter with its credit', async () => {
    await page.goto(app.openedAddress);
    await page.waitForURL(`${app.address}/`);
    const ch1 = moonChapters.find((c) => c.chapter === '1');
    await openAddress(`https://mangadex.org/chapter/${ch1.id.toUpperCase()}`);
    await expectViewer(moonlit.name, '1', 5);
    assert.equal(await page.locator('#credit').innerText(), `MangaDex · ${moonlit.group}`);
    await screenshot(page, 'mangadex-viewer.png');
  });

  step('Next shows the following chapter, Exit returns to the menu', async () => {
    await submit(nav('Next'));
    await expectViewer(moonlit.name, '2', 5);
    await submit(nav('Exit'));
    const rows = await menuRows();
    assert.equal(rows.length, 1);
    assert.equal(rows[0].title, moonlit.name, 'the title\'s own name');
    assert.equal(rows[0].chapters, `Vol. 1 Ch. 2 / ${moonlit.newest}`, 'the chapter with its volume');
    assert.ok(rows[0].thumbnail > 0, 'the cover decoded');
    const ch2 = moonChapters.find((c) => c.chapter === '2');
    assert.equal(rows[0].link, `/new//mangadex/chapter/${ch2.id}`);
  });

  step('the chapter language chosen on the menu changes what Next finds', async () => {
    const en = await md.chapters(bilingual.id, 'en');
    const fr = await md.chapters(bilingual.id, 'fr');
    const en1 = en.find((c) => c.chapter === '1');
    await openAddress(`mangadex.org/chapter/${en1.id}`);
    await expectViewer(bilingual.name, '1', await pagesOf(en1.id));
    await submit(nav('Next'));
    await expectViewer(bilingual.name, '3', await pagesOf(en.find((c) => c.chapter === '3').id));
    await submit(nav('Exit'));

    await Promise.all([page.waitForEvent('load'), page.selectOption('#language', 'fr')]);
    assert.equal(await page.locator('#language').inputValue(), 'fr');
    // The title's name follows the language too.
    await openAddress(`https://mangadex.org/chapter/${en1.id}`);
    await expectViewer(bilingual.frName, '1', await pagesOf(en1.id));
    await submit(nav('Next'));
    await expectViewer(bilingual.frName, '2', await pagesOf(fr.find((c) => c.chapter === '2').id));
    await submit(nav('Exit'));
  });

  step('a restart keeps the titles, their covers, the chapters read and the language', async () => {
    const exit = await app.stop();
    assert.deepEqual(exit, { code: 0, signal: null });
    app = await Inkloom.start({ home, site, port: app.port, mangadex: md });
    await page.goto(app.openedAddress);
    const rows = await menuRows();
    assert.deepEqual(rows.map((r) => r.title).sort(), [moonlit.name, bilingual.frName].sort());
    for (const r of rows) assert.ok(r.thumbnail > 0, `cover of ${r.title}`);
    assert.equal(await page.locator('#language').inputValue(), 'fr');
    // "To chapter" reopens the chapter read last through MangaDex.
    const moon = rows.find((r) => r.title === moonlit.name);
    await submit(page.locator(`a[href="${moon.link}"] button`));
    await expectViewer(moonlit.name, '2', 5);
  });

  // Pages of a chapter, from the fake's chapter answer.
  async function pagesOf(id) {
    const res = await fetch(`${md.api}/chapter/${id}`);
    return (await res.json()).data.attributes.pages;
  }
});
