// The whole reading flow in headless Chromium, as a user goes through it:
// start, menu, open a chapter, next, prev, exit, the library rows, sorting,
// the dark theme, delete, and the library surviving restarts. Every step is
// checked on what the page shows; a failing step prints the page and the
// output of both programs, and the steps after it are skipped.

import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';

import {
  FakeSite, Inkloom, catalogue, chapterPagePath, chapterTitleText, describePage, storySteps, expectChapterImages,
  launchChromium, makeHome, readImages, screenshot, typedSubUrl, waitFor, waitForImagesDecoded, VIEWER_URL } from './harness.mjs';

const { moonlit, knight, numbered } = catalogue;
const [ch1, ch2] = moonlit.chapters;
const knightCh14 = knight.chapters[0];

const white = 'rgb(255, 255, 255)';
const dark = 'rgb(23, 23, 23)'; // #171717

// "14:05 (03-02-24)" in the local time zone, as the menu writes it.
function displayTime(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())} (${two(d.getDate())}-${two(d.getMonth() + 1)}-${two(d.getFullYear() % 100)})`;
}

describe('reading in the browser', () => {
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
  });

  after(async () => {
    await browser?.close();
    if (app?.child.running) await app.stop().catch(() => {});
    await site?.stop();
    if (!story.broken) await home?.remove();
    else if (home) console.log(`# kept the program's home for inspection: ${home.dir}`);
  });

  // One step of the flow. After a failure the rest would only fail in
  // confusing ways, so they are skipped.
  const story = storySteps(async () => [await describePage(page), app?.describe(), site?.child.describe()]);
  const { step } = story;

  async function menuRows() {
    return page.$$eval('table.table tr:not(:first-child)', (trs) => trs.map((tr) => {
      const cells = [...tr.querySelectorAll('td')];
      const img = tr.querySelector('img.thumbnail');
      return {
        title: (cells[1]?.querySelector('a.title-link') ?? cells[1])?.innerText.trim(),
        newCount: cells[1]?.querySelector('.new-count')?.innerText.trim() ?? '',
        chapters: cells[2]?.innerText.trim(),
        lastAccessed: cells[3]?.innerText.trim(),
        link: tr.querySelector('a[href^="/new/"]')?.getAttribute('href'),
        thumbnail: img && { src: img.getAttribute('src'), alt: img.alt, naturalWidth: img.naturalWidth },
      };
    }));
  }

  async function expectMenu() {
    await page.waitForURL(`${app.address}/`);
    assert.equal(await page.title(), 'Main Menu');
  }

  // Thumbnails are separate requests: wait until every one has decoded.
  async function expectThumbnailsDecoded(count) {
    if (count > 0) await waitForImagesDecoded(page, 'img.thumbnail');
    const rows = await menuRows();
    assert.equal(rows.length, count, 'menu rows');
    for (const r of rows) assert.ok(r.thumbnail.naturalWidth > 0, `thumbnail of ${r.title} decoded`);
    return rows;
  }

  // The viewer shows `chapter` of `title`: its title text, and every page
  // decoded by the browser, in page order.
  async function expectViewer(title, chapter) {
    await page.waitForURL(VIEWER_URL);
    const text = chapterTitleText(title, chapter);
    assert.equal(await page.title(), text, 'page title');
    assert.equal((await page.locator('h1').innerText()).trim(), text, 'heading');
    await waitForImagesDecoded(page, '.scroll-container img');
    const images = await readImages(page, '.scroll-container img');
    await expectChapterImages(page, site, chapter, images.map((i) => i.path));
    assert.deepEqual(images.map((i) => i.alt), images.map((_, i) => `img_${i}`), 'alternative texts');
    for (const i of images) assert.ok(i.complete && i.naturalWidth > 0, `${i.path} decoded`);
  }

  async function submit(locator) {
    await Promise.all([page.waitForEvent('load'), locator.click()]);
  }

  async function openBySubUrl(title, chapter) {
    await page.fill('input[name="subUrl"]', typedSubUrl(title, chapter));
    await submit(page.locator('input[type="submit"][value="Open"]'));
    await expectViewer(title, chapter);
  }

  const nav = (name) => page.locator(`#top input[name="${name}"]`);

  async function bodyLook() {
    return page.evaluate(() => ({ cls: document.body.className, bg: getComputedStyle(document.body).backgroundColor }));
  }

  async function restart() {
    const exit = await app.stop();
    assert.deepEqual(exit, { code: 0, signal: null }, 'exit status after SIGINT');
    assert.ok(app.child.stdout.split('\n').includes('Attempting to save and close DB'),
      'the program says it saves and closes the database');
    app = await Inkloom.start({ home, site, port: app.port });
    assert.equal(app.openedAddress, `http://localhost:${app.port}`);
  }

  step('the browser is sent to localhost and lands on an empty menu after the login', async () => {
    assert.equal(app.openedAddress, `http://localhost:${app.port}`, 'address given to xdg-open');
    await page.goto(app.openedAddress);
    await expectMenu();
    const cookies = await page.context().cookies();
    assert.ok(cookies.some((c) => c.name === 'session' && c.value.length > 0), 'session cookie set');
    assert.deepEqual(await page.$$eval('table.table th', (ths) => ths.map((th) => th.innerText.trim())),
      ['Thumbnail', 'Title', 'Current Chapter', 'Last Accessed', 'Link', 'Delete']);
    assert.deepEqual(await menuRows(), [], 'library rows');
    assert.ok(await page.locator('label', { hasText: 'New Sub Url' }).isVisible());
    assert.equal((await bodyLook()).bg, white);
  });

  step('Open shows the chapter title and every page decoded, in page order', async () => {
    await openBySubUrl(moonlit, ch1);
    await screenshot(page, 'viewer.png');
  });

  step('Next comes from the prefetch, Prev goes back, Prev on the first chapter says so in the reader', async () => {
    // Both neighbours of chapter 1 are settled: the next one loaded, the
    // previous one found missing.
    await app.child.waitForLines('Loaded next', 1);
    await app.child.waitForLines('no previous chapter link found', 1);

    // Chapter 2's page is held back by the site: if Next waited for it, the
    // images would never appear. Only the background prefetch (which reads
    // the new current chapter's page again for its link) may ask for it.
    await site.hang(chapterPagePath(moonlit, ch2));
    await site.clearLog();
    await submit(nav('Next'));
    await expectViewer(moonlit, ch2);
    const log = await site.log();
    await site.release();
    const images = log.filter((l) => l.includes(`/media/c${ch2.id}/`));
    assert.deepEqual(images, [], 'chapter 2 images fetched from the site after Next');
    const pages = log.filter((l) => l.split(' ')[1].split('?')[0] === chapterPagePath(moonlit, ch2));
    assert.ok(pages.length <= 1, `chapter 2's page asked for more than once: ${log.join(', ')}`);

    // Records carry whole seconds; a reader spends longer than that on a
    // chapter, so that going back makes chapter 1 the one read last.
    const second = Math.floor(Date.now() / 1000);
    await waitFor('the next second', () => Math.floor(Date.now() / 1000) > second, { timeoutMs: 3000 });
    await submit(nav('Prev'));
    await expectViewer(moonlit, ch1);
    // The new previous slot must have settled before the next move.
    await app.child.waitForLines('no previous chapter link found', 2);
    // Marked unavailable (aria-disabled), which Playwright honours; a reader
    // can still press it, stays on the chapter and is told why.
    await Promise.all([page.waitForEvent('load'), nav('Prev').click({ force: true })]);
    await expectViewer(moonlit, ch1);
    assert.equal((await page.locator('#reader-notice').innerText()).trim(),
      `That was the first chapter of ${moonlit.displayTitle}`);
    await submit(nav('Exit'));
    await expectMenu();
  });

  // Chapter 2 was read and chapter 1 read again after it: the progress stays
  // at chapter 2, where reading goes on.
  step('the menu lists the title at the chapter read furthest, "To chapter" opens it, Exit returns', async () => {
    const now = Date.now();
    let rows = await expectThumbnailsDecoded(1);
    assert.equal(rows[0].title, moonlit.displayTitle);
    assert.equal(rows[0].link, `/new/${chapterPagePath(moonlit, ch2)}`, 'the link opens the chapter read furthest');

    await submit(page.locator('button', { hasText: 'To chapter' }));
    await expectViewer(moonlit, ch2);
    await submit(nav('Exit'));
    await expectMenu();

    rows = await expectThumbnailsDecoded(1);
    const [row] = rows;
    assert.equal(row.title, moonlit.displayTitle);
    assert.equal(row.chapters, `2 / ${moonlit.newest}`);
    const around = [now - 60000, now, Date.now()].map(displayTime);
    assert.ok(around.includes(row.lastAccessed), `last accessed ${row.lastAccessed}, expected one of ${around}`);
    assert.deepEqual(row.thumbnail.src, `/img/${moonlit.titleId}/`);
    assert.deepEqual(row.thumbnail.alt, `img_${moonlit.titleId}`);
  });

  step('the sort links reorder the rows', async () => {
    await openBySubUrl(knight, knightCh14);
    await submit(nav('Exit'));
    await expectMenu();
    const rows = await expectThumbnailsDecoded(2);
    const byTitle = Object.fromEntries(rows.map((r) => [r.title, r]));
    assert.equal(byTitle[knight.displayTitle]?.chapters, `vol_1_14 / ${knight.newest}`);

    const order = async () => (await menuRows()).map((r) => r.title);
    // No order stored yet: by display title.
    assert.deepEqual(await order(), [moonlit.displayTitle, knight.displayTitle]);

    // By chapter number, highest first, numbers before other texts: "1" before "vol_1_14".
    await submit(page.locator('th a', { hasText: 'Current Chapter' }));
    await expectMenu();
    assert.deepEqual(await order(), [moonlit.displayTitle, knight.displayTitle], 'order "chapter"');

    // Newest first; the times have minutes only, so rows read within one
    // minute keep the library's order.
    await submit(page.locator('th a', { hasText: 'Last Accessed' }));
    await expectMenu();
    const last = await menuRows();
    assert.equal(last.length, 2);
    if (last[0].lastAccessed !== last[1].lastAccessed) {
      assert.equal(last[0].title, knight.displayTitle, `order "last": ${JSON.stringify(last)}`);
    }

    await submit(page.locator('th a', { hasText: 'Title' }));
    await expectMenu();
    assert.deepEqual(await order(), [moonlit.displayTitle, knight.displayTitle], 'order "title"');
    await expectThumbnailsDecoded(2);
    await screenshot(page, 'menu-light.png');
  });

  step('the dark theme survives a reload and a restart', async () => {
    assert.deepEqual(await bodyLook(), { cls: '', bg: white }, 'look before choosing');
    await Promise.all([page.waitForEvent('load'), page.selectOption('#theme', 'dark')]);
    await expectMenu();
    assert.deepEqual(await bodyLook(), { cls: 'dark', bg: dark }, 'look after choosing Dark');
    assert.equal(await page.$eval('#theme', (s) => s.value), 'dark', 'Dark is the chosen option');

    await page.reload();
    await expectMenu();
    assert.deepEqual(await bodyLook(), { cls: 'dark', bg: dark }, 'look after a reload');
    await expectThumbnailsDecoded(2);
    await screenshot(page, 'menu-dark.png');

    await restart();
    await page.goto(app.address);
    await expectMenu();
    assert.deepEqual(await bodyLook(), { cls: 'dark', bg: dark }, 'look after a restart');
    assert.equal(await page.$eval('#theme', (s) => s.value), 'dark');
    await expectThumbnailsDecoded(2);
  });

  step('Delete removes the row and the other title stays', async () => {
    const row = page.locator('table.table tr', { hasText: moonlit.displayTitle });
    const button = row.locator('input[type="submit"][value="Delete"]');
    // It asks first; declining keeps the row.
    let asked = '';
    page.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
    await button.click();
    assert.equal(asked, `Delete ${moonlit.displayTitle} from the library?`);
    assert.equal(await page.locator('table.table tr', { hasText: moonlit.displayTitle }).count(), 1);
    page.once('dialog', (d) => d.accept());
    await submit(button);
    await expectMenu();
    const rows = await expectThumbnailsDecoded(1);
    assert.deepEqual(rows.map((r) => r.title), [knight.displayTitle]);
    assert.equal((await bodyLook()).bg, dark);
  });

  step('after SIGINT and a new start the library is there, thumbnails without asking the site', async () => {
    await site.clearLog();
    await restart();
    await page.goto(app.address);
    await expectMenu();
    const rows = await expectThumbnailsDecoded(1);
    assert.deepEqual(rows.map((r) => r.title), [knight.displayTitle]);
    assert.equal(rows[0].chapters, `vol_1_14 / ${knight.newest}`);
    assert.equal((await bodyLook()).bg, dark);
    const thumbs = (await site.log()).filter((l) => l.includes('/thumb/'));
    assert.deepEqual(thumbs, [], 'thumbnail downloads after the restart');
  });

  step('chapters whose page files have the same names each show their own pages', async () => {
    const [first, second] = numbered.chapters;
    const loaded = app.child.countLines('Loaded next');
    await openBySubUrl(numbered, first);
    await app.child.waitForLines('Loaded next', loaded + 1); // the second chapter is in memory too
    await submit(nav('Next'));
    await expectViewer(numbered, second);
    await app.child.waitForLines('Loaded next', loaded + 2); // and the third
    await submit(nav('Prev'));
    await expectViewer(numbered, first);
  });
});
