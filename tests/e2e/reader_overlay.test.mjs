// The reader's chapter list and a move past a chapter published elsewhere,
// against the fake MangaDex, whose Harbor Signals has its chapter 2 only on
// a publisher's site: Next from chapter 1 opens chapter 3 and says where
// chapter 2 is; the list shows it as a link out. After a failing step the
// others are skipped.

import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';

import {
  FakeMangaDex, FakeSite, Inkloom, describePage, storySteps, launchChromium, makeHome, waitFor,
  waitForImagesDecoded } from './harness.mjs';

const harbor = { id: '4d2f0a11-6c1e-4b7a-9f10-000000000003', elsewhere: 'https://publisher.example/harbor-signals/2' };

describe('a move past a chapter published elsewhere', () => {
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
    await page.goto(app.address + '/login');
    chapters = Object.fromEntries((await md.chapters(harbor.id)).map((c) => [c.chapter, c.id]));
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
  const readPath = (number) => `/read/mangadex/chapter/${chapters[number]}`;
  const shownChapter = () => page.evaluate(() => document.querySelector('meta[name="inkloom-chapter"]')?.content);

  step('Next from chapter 1 opens chapter 3 and names chapter 2 with its link', async () => {
    await page.goto(app.address + readPath('1'));
    await page.waitForSelector('meta[name="inkloom-chapter"]', { state: 'attached' });
    assert.equal(await shownChapter(), `/mangadex/chapter/${chapters['1']}`);
    await waitFor('the next chapter settled', async () => {
      const s = await page.evaluate(async () => {
        const ref = document.querySelector('meta[name="inkloom-chapter"]').content;
        return (await fetch('/loading?chapter=' + encodeURIComponent(ref))).json();
      });
      return s.next === 'ready';
    }, { timeoutMs: 20000 });
    await Promise.all([page.waitForEvent('load'), page.locator('#top input[name="Next"]').click()]);
    await page.waitForURL(app.address + readPath('3'));
    assert.equal(await shownChapter(), `/mangadex/chapter/${chapters['3']}`);
    const note = page.locator('#skipped-note');
    await note.waitFor({ state: 'visible' });
    assert.equal((await note.innerText()).trim(), `Vol. 1 Chapter 2 is published elsewhere: ${harbor.elsewhere}.`);
    assert.equal(await note.locator('a').getAttribute('href'), harbor.elsewhere);
    await waitForImagesDecoded(page, '.scroll-container img');
  });

  step('the chapter list shows chapter 2 as a link out and chapter 3 as the one shown', async () => {
    await page.locator('#chapters-button').click();
    const links = page.locator('#chapter-list a');
    await waitFor('the chapter list', async () => (await links.count()) > 0);
    const rows = await links.evaluateAll((as) => as.map((a) => ({
      text: a.textContent, href: a.getAttribute('href'), current: a.getAttribute('aria-current') })));
    const three = rows.find((r) => r.current === 'page');
    assert.equal(three?.href, readPath('3'));
    const two = rows.find((r) => r.href === harbor.elsewhere);
    assert.match(two?.text ?? '', /^Vol\. 1 Ch\. 2 .*\(published elsewhere\)$/);
    // A reading back: Prev steps over it too, and names it again.
    await page.keyboard.press('Escape');
    await Promise.all([page.waitForEvent('load'), page.locator('#top input[name="Prev"]').click()]);
    await page.waitForURL(app.address + readPath('1'));
    await page.locator('#skipped-note').waitFor({ state: 'visible' });
  });
});
