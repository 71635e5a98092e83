// Progress as a reader expects it: going back to an old chapter leaves the
// title's progress where it was; chapters marked read and unread by hand on
// the title page; a whole row opens its chapter; and a link followed after
// the session has ended lands on the page it names, not on the menu.
// After a failing step the others are skipped.

import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';

import {
  FakeSite, Inkloom, catalogue, chapterPagePath, chapterTitleText, describePage, storySteps,
  launchChromium, makeHome, waitFor,
  VIEWER_URL,
} from './harness.mjs';

const { moonlit } = catalogue;
const [ch1, ch2, ch10, ch100] = moonlit.chapters;

describe('progress, read marks and sessions', () => {
  let site;
  let home;
  let app;
  let browser;
  let context;
  let page;

  before(async () => {
    site = await FakeSite.start();
    home = await makeHome();
    app = await Inkloom.start({ home, site });
    browser = await launchChromium();
    context = await browser.newContext({ viewport: { width: 1366, height: 900 } });
    page = await context.newPage();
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

  async function read(chapter) {
    await page.goto(`${app.address}/new${chapterPagePath(moonlit, chapter)}`);
    await page.waitForURL(VIEWER_URL);
    assert.equal((await page.locator('h1').innerText()).trim(), chapterTitleText(moonlit, chapter));
  }
  const menuRow = () => page.locator('tr', { has: page.locator('a.title-link') }).first();
  const chapterCell = () => menuRow().locator('td').nth(2);
  const titleRows = () => page.locator('.chapters li');
  const rowOf = (label) => page.locator('.chapters li', { has: page.locator('.num', { hasText: new RegExp(`^${label}$`) }) });
  async function submit(locator) {
    await Promise.all([page.waitForEvent('load'), locator.click()]);
  }
  async function rowClasses() {
    return titleRows().evaluateAll((lis) => lis.map((li) => li.className.trim()));
  }

  step('the first start says what to do', async () => {
    await page.goto(app.address + '/');
    const first = page.locator('#first-start');
    assert.equal((await first.locator('h2').innerText()).trim(), 'Your library is empty');
    assert.equal(await first.locator('a', { hasText: 'Find on MangaDex' }).getAttribute('href'), '#find');
    assert.equal(await first.locator('a', { hasText: 'local library' }).getAttribute('href'), '/local/');
  });

  step('re-reading an old chapter keeps the progress at the furthest one', async () => {
    for (const c of [ch1, ch2, ch10, ch1]) await read(c);
    await page.goto(app.address + '/');
    await page.goto(app.address + '/');  // the chapter list is known from the first view
    assert.equal((await chapterCell().innerText()).trim(), `10 / ${moonlit.newest}`);
    assert.equal((await menuRow().locator('.new-count').innerText()).trim(), '1 new');
    await submit(menuRow().locator('button', { hasText: 'To chapter' }));
    assert.equal((await page.locator('h1').innerText()).trim(), chapterTitleText(moonlit, ch10));

    await page.goto(`${app.address}/series/${moonlit.titleId}`);
    assert.deepEqual(await rowClasses(), ['', 'read last', 'read', 'read']);
    assert.equal((await page.locator('#continue').innerText()).trim(), 'Continue: Ch. 10');

    // The Updates page, from the menu: what waits after chapter 10.
    await page.goto(app.address + '/');
    await submit(page.locator('#updates-link'));
    const updates = await page.locator('.activity a').evaluateAll((as) => as.map((a) => [a.innerText.replace(/\s+/g, ' ').trim(), a.getAttribute('href')]));
    assert.deepEqual(updates, [[`${moonlit.displayTitle} Ch. 100 Bato`, `/new${chapterPagePath(moonlit, ch100)}`]]);
  });

  step('mark unread, mark read up to here, and the menu follows', async () => {
    await page.goto(`${app.address}/series/${moonlit.titleId}`);
    await submit(rowOf('Ch. 10').locator('button', { hasText: 'Mark unread' }));
    await page.waitForURL(`${app.address}/series/${moonlit.titleId}`);
    assert.deepEqual(await rowClasses(), ['', '', 'read last', 'read']);
    assert.equal((await page.locator('#continue').innerText()).trim(), 'Continue: Ch. 2');

    await submit(rowOf('Ch. 100').locator('button', { hasText: 'Mark read up to here' }));
    assert.deepEqual(await rowClasses(), ['read last', 'read', 'read', 'read']);
    await page.goto(app.address + '/');
    assert.equal((await chapterCell().innerText()).trim(), `100 / ${moonlit.newest}`);
    assert.equal(await menuRow().locator('.new-count').count(), 0);

    await page.goto(`${app.address}/series/${moonlit.titleId}`);
    await submit(rowOf('Ch. 1').locator('button', { hasText: 'Mark unread' }));
    assert.deepEqual(await rowClasses(), ['read last', 'read', 'read', '']);
    await submit(rowOf('Ch. 1').locator('button', { hasText: 'Mark read' }).first());
    assert.deepEqual(await rowClasses(), ['read last', 'read', 'read', 'read']);
  });

  step('a chapter row opens its chapter wherever it is tapped', async () => {
    const row = rowOf('Ch. 2');
    const box = await row.boundingBox();
    const number = await row.locator('.num').boundingBox();
    // Right of the number, away from the row's buttons.
    await Promise.all([
      page.waitForURL(VIEWER_URL),
      page.mouse.click(number.x + number.width + 40, box.y + box.height / 2),
    ]);
    assert.equal((await page.locator('h1').innerText()).trim(), chapterTitleText(moonlit, ch2));
  });

  step('History lists the chapters opened, the last first, each one click from the viewer', async () => {
    await page.goto(app.address + '/history');
    const first = page.locator('.activity a').first();
    assert.match((await first.innerText()).replace(/\s+/g, ' '), new RegExp(`^${moonlit.displayTitle} Ch. 2 Bato`));
    await Promise.all([page.waitForURL(VIEWER_URL), first.click()]);
    assert.equal((await page.locator('h1').innerText()).trim(), chapterTitleText(moonlit, ch2));
    await page.goto(app.address + '/updates');
    assert.match(await page.locator('#notice').innerText(), /^No new chapters/);
  });

  step('after the session ends, a link lands on the page it names', async () => {
    // The browser forgets the cookie when its hour has passed unused.
    for (const target of ['/search?q=moon%20lit', `/series/${moonlit.titleId}`]) {
      await context.clearCookies();
      await page.goto(app.address + target);
      assert.equal(page.url(), app.address + target);
    }
    assert.equal((await page.locator('h1').innerText()).trim(), moonlit.displayTitle);
    await context.clearCookies();
    await page.goto(app.address + '/');
    assert.equal(page.url(), app.address + '/');
    assert.equal(await page.title(), 'Main Menu');
  });

  step('on a phone the library comes before the settings', async () => {
    const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    try {
      const p = await phone.newPage();
      await p.goto(app.address + '/login');
      const top = async (sel) => (await p.locator(sel).first().boundingBox()).y;
      const table = await top('table.table');
      for (const setting of ['#theme', '#language', '#quality', '#ratings', '#english', '#account-link'])
        assert.ok(await top(setting) > table, `${setting} below the library`);
      assert.ok(await top('#find') < table, 'finding titles above it');
      const width = await p.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= 390, `no sideways scrolling: ${width}`);
    } finally {
      await phone.close();
    }
  });

  step('every use starts the cookie\'s hour again', async () => {
    const before = (await context.cookies()).find((c) => c.name === 'session');
    // Expiry times are whole seconds: use the reader until the next one.
    const after = await waitFor('the cookie sent again with a later expiry', async () => {
      await page.goto(app.address + '/');
      const c = (await context.cookies()).find((k) => k.name === 'session');
      return c && c.expires > before.expires ? c : null;
    }, { timeoutMs: 5000, intervalMs: 200 });
    assert.equal(after.value, before.value, 'the same session');
  });
});
