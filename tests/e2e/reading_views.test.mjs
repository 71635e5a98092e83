// Chapters at their own addresses, as readers expect of a reader: two tabs
// reading two titles each go on in their own, a double press moves once,
// and waits and failures are shown where the user is (a phone's bottom
// Next with a slow site, the site failing mid-reading and Retry).
// After a failing step the others are skipped.

import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';

import {
  FakeSite, Inkloom, catalogue, chapterPagePath, chapterTitleText, describePage, storySteps,
  launchChromium, makeHome, waitFor, waitForImagesDecoded, VIEWER_URL } from './harness.mjs';

const { moonlit, numbered } = catalogue;
const [ch1, ch2, ch10] = moonlit.chapters;
const [num1, num2, num3] = numbered.chapters;

// The chapter's own address in the reader.
const readPath = (title, chapter) => `/read/bato${chapterPagePath(title, chapter)}`;

for (const device of [
  { name: 'desktop', viewport: { width: 1366, height: 900 } },
  { name: 'phone', viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 3 },
]) {
  describe(`chapters at their own addresses (${device.name})`, () => {
    let site;
    let home;
    let app;
    let browser;
    let context;
    let tabA;
    let tabB;

    before(async () => {
      site = await FakeSite.start();
      home = await makeHome();
      app = await Inkloom.start({ home, site });
      browser = await launchChromium();
      const { name, ...options } = device;
      context = await browser.newContext(options);
      tabA = await context.newPage();
      await tabA.goto(app.address + '/login');
    });

    after(async () => {
      await browser?.close();
      if (app?.child.running) await app.stop().catch(() => {});
      await site?.stop();
      if (!story.broken) await home?.remove();
      else if (home) console.log(`# kept the program's home for inspection: ${home.dir}`);
    });

    const story = storySteps(async () => [await describePage(tabA), await describePage(tabB),
      app?.describe(), site?.child.describe()]);
    const { step } = story;

    const heading = async (page) => (await page.locator('h1').innerText()).trim();
    async function expectViewer(page, title, chapter) {
      await page.waitForURL(app.address + readPath(title, chapter));
      assert.equal(await heading(page), chapterTitleText(title, chapter), 'heading');
    }
    // The prefetch of the view's next chapter has ended.
    async function settled(page, side = 'next') {
      await waitFor(`the ${side} chapter settled`, async () => {
        const s = await page.evaluate(async () => {
          const ref = document.querySelector('meta[name="inkloom-chapter"]').content;
          const r = await fetch('/loading?chapter=' + encodeURIComponent(ref));
          return r.json();
        });
        return s[side] !== 'loading' && s[side] !== 'unknown';
      }, { timeoutMs: 20000 });
    }
    // The site answers for `path` only after `ms`, once.
    const slow = (path, ms) =>
      site.control(`/__fault?path=${encodeURIComponent(path)}&latency_ms=${ms}&times=1`);
    // The button at the top, or with `bottom` the one under the pages.
    async function press(page, name, bottom = false) {
      const buttons = page.locator(`input[name="${name}"]`);
      await Promise.all([page.waitForEvent('load'), (bottom ? buttons.last() : buttons.first()).click()]);
    }

    step('two tabs reading two titles: each Next goes on in its own title', async () => {
      await tabA.goto(app.address + readPath(moonlit, ch1));
      await expectViewer(tabA, moonlit, ch1);
      tabB = await context.newPage();
      await tabB.goto(app.address + readPath(numbered, num1));
      await expectViewer(tabB, numbered, num1);
      await settled(tabA);
      await settled(tabB);
      // Tab B was opened last; Next in tab A still goes on in Moonlit Harbor.
      await press(tabA, 'Next');
      await expectViewer(tabA, moonlit, ch2);
      await press(tabB, 'Next');
      await expectViewer(tabB, numbered, num2);
      await waitForImagesDecoded(tabA, '.scroll-container img');
      await waitForImagesDecoded(tabB, '.scroll-container img');
      // Reload shows the same chapter; Back goes to the chapter read before.
      await tabA.reload({ waitUntil: 'load' });
      await expectViewer(tabA, moonlit, ch2);
      await tabB.goBack({ waitUntil: 'load' });
      await expectViewer(tabB, numbered, num1);
      await tabB.goForward({ waitUntil: 'load' });
      await expectViewer(tabB, numbered, num2);
      // The address can be shared: a third tab shows the same chapter.
      const shared = await context.newPage();
      await shared.goto(tabB.url());
      await expectViewer(shared, numbered, num2);
      await shared.close();
    });

    step('a double press while the move waits moves once, and the button says it is busy', async () => {
      // Exit lets go of the chapters read; chapter 2's page is then slow,
      // so that the move from chapter 1 waits for its prefetch.
      await press(tabB, 'Exit');
      await slow(chapterPagePath(numbered, num2), 2000);
      await tabB.goto(app.address + readPath(numbered, num1));
      await expectViewer(tabB, numbered, num1);
      // Three presses: the button, then while its move is pending the key
      // and the bottom button.
      const loaded = tabB.waitForEvent('load');
      const busy = await tabB.evaluate(() => {
        const buttons = document.querySelectorAll('input[name="Next"]');
        buttons[0].click();
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', bubbles: true }));
        buttons[buttons.length - 1].click();
        return [buttons[0].getAttribute('aria-busy'), buttons[0].dataset.busy,
          document.getElementById('nav-note').textContent];
      });
      assert.deepEqual(busy, ['true', '1', 'Loading the next chapter\u2026']);
      await loaded;
      await expectViewer(tabB, numbered, num2);
      // Nothing moves it on to chapter 3.
      await settled(tabB);
      await expectViewer(tabB, numbered, num2);
      assert.equal(await tabB.locator('#top input[name="Next"]').getAttribute('aria-busy'), null);
    });

    step('the bottom Next with a slow site shows its state at once', async () => {
      // In front: a tab behind others gets a frame a second.
      await tabA.bringToFront();
      // Chapter 10's page is slow: the move from chapter 2 waits.
      await slow(chapterPagePath(moonlit, ch10), 6000);
      await tabA.goto(app.address + readPath(moonlit, ch1));
      await settled(tabA);
      await press(tabA, 'Next');
      await expectViewer(tabA, moonlit, ch2);
      await waitForImagesDecoded(tabA, '.scroll-container img');
      await tabA.locator('input[name="Next"]').last().scrollIntoViewIfNeeded();
      const loaded = tabA.waitForEvent('load');
      const shown = await tabA.evaluate(() => new Promise((resolve) => {
        const buttons = document.querySelectorAll('input[name="Next"]');
        const bottom = buttons[buttons.length - 1];
        const start = performance.now();
        bottom.click();
        const look = () => {
          const note = document.getElementById('bar-note');
          const box = note.getBoundingClientRect();
          if (!note.hidden && box.top >= 0 && box.bottom <= innerHeight) resolve({ ms: performance.now() - start, text: note.textContent });
          else if (performance.now() - start > 2000) resolve({ ms: -1, text: note.textContent });
          else requestAnimationFrame(look);
        };
        look();
      }));
      assert.ok(shown.ms >= 0 && shown.ms <= 100, `the bottom state shown after ${shown.ms} ms`);
      assert.match(shown.text, /(Loading|Opening) the next chapter/);
      await loaded;
      await expectViewer(tabA, moonlit, ch10);
    });

    step('the site failing mid-reading: the reader stays, says so, and Retry works once it is back', async () => {
      await tabA.goto(app.address + readPath(moonlit, ch1));
      await expectViewer(tabA, moonlit, ch1);
      await settled(tabA);
      // Chapter 10's page fails from now on: chapter 2's prefetch of it fails.
      await site.control(`/__fault?path=${encodeURIComponent(chapterPagePath(moonlit, ch10))}&status=500`);
      await press(tabA, 'Next');
      await expectViewer(tabA, moonlit, ch2);
      await settled(tabA);
      await press(tabA, 'Next', true);
      await expectViewer(tabA, moonlit, ch2);
      assert.equal((await tabA.locator('#reader-notice').innerText()).trim(),
        `Could not load the next chapter of ${moonlit.displayTitle}: the site did not answer. Retry once it is back.`);
      await site.reset();
      await Promise.all([tabA.waitForEvent('load'), tabA.locator('input[name="Retry"]').click()]);
      await expectViewer(tabA, moonlit, ch10);
      await waitForImagesDecoded(tabA, '.scroll-container img');
    });

    step('paged right to left: keys and taps turn the pages that way, the choice is kept', async () => {
      await tabA.goto(app.address + readPath(moonlit, ch1));
      await expectViewer(tabA, moonlit, ch1);
      await waitForImagesDecoded(tabA, '.scroll-container img');
      await tabA.selectOption('#reading-mode', 'rtl');
      const shown = () => tabA.$$eval('.scroll-container img', (imgs) =>
        imgs.map((img, i) => (img.offsetHeight > 0 ? i : -1)).filter((i) => i >= 0));
      const expectPage = async (n) => {
        await waitFor(`page ${n + 1} alone`, async () => JSON.stringify(await shown()) === JSON.stringify([n]));
        assert.equal((await tabA.locator('#page-number').innerText()).trim(), `Page ${n + 1} of ${ch1.images}`);
      };
      await expectPage(0);
      await tabA.keyboard.press('ArrowLeft');
      await expectPage(1);
      await tabA.keyboard.press('ArrowRight');
      await expectPage(0);
      await tabA.keyboard.press(' ');
      await expectPage(1);
      // A tap on the left third turns on, on the right third back.
      const tap = async (side) => {
        const box = await tabA.locator('.scroll-container img.shown').boundingBox();
        const { width } = tabA.viewportSize();
        const x = side === 'left' ? width / 6 : width * 5 / 6;
        const y = box.y + Math.min(box.height, 300) / 2;
        if (device.hasTouch) await tabA.touchscreen.tap(x, y);
        else await tabA.mouse.click(x, y);
      };
      await tap('left');
      await expectPage(2);
      await tap('right');
      await expectPage(1);
      // Kept for the title: a reload, and its next chapter, read the same way.
      await tabA.reload({ waitUntil: 'load' });
      assert.equal(await tabA.locator('#reading-mode').inputValue(), 'rtl');
      await expectPage(0);
      for (let i = 1; i < ch1.images; ++i) await tabA.keyboard.press('ArrowLeft');
      await expectPage(ch1.images - 1);
      await Promise.all([tabA.waitForEvent('load'), tabA.keyboard.press('ArrowLeft')]);
      await expectViewer(tabA, moonlit, ch2);
      assert.equal(await tabA.locator('#reading-mode').inputValue(), 'rtl');
      // Long strip again for the stories after.
      await tabA.selectOption('#reading-mode', 'strip');
    });

    step('a slow open at a chapter\'s own address shows its progress from the start', async () => {
      // Exit lets go of every chapter shown (once chapter 2's prefetch of
      // chapter 10 is over): chapter 10 opens anew, slowly.
      await settled(tabA);
      await press(tabA, 'Exit');
      await slow(chapterPagePath(moonlit, ch10), 2500);
      const asked = Date.now();
      await tabA.goto(app.address + readPath(moonlit, ch10), { waitUntil: 'commit' });
      const line = tabA.locator('#opening');
      await line.waitFor({ state: 'visible', timeout: 2000 });
      assert.ok(Date.now() - asked < 2000, `the opening line came after ${Date.now() - asked} ms`);
      assert.match(await line.innerText(), /^(Opening the chapter|Loading page \d+ of \d+)\u2026$/);
      await expectViewer(tabA, moonlit, ch10);
      await waitForImagesDecoded(tabA, '.scroll-container img');
    });

    step('the chapter list in the reading bar marks the chapter shown and jumps to another', async () => {
      await tabA.goto(app.address + readPath(moonlit, ch2));
      await expectViewer(tabA, moonlit, ch2);
      await tabA.locator('#chapters-button').click();
      const links = tabA.locator('#chapter-list a');
      await waitFor('the chapter list', async () => (await links.count()) === moonlit.chapters.length);
      assert.ok(await tabA.locator('#chapter-list').isVisible(), 'the list is on screen');
      const rows = await links.evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.getAttribute('aria-current')]));
      // Newest first, the chapter shown marked.
      assert.deepEqual(rows, [...moonlit.chapters].reverse().map((c) => [readPath(moonlit, c), c === ch2 ? 'page' : null]));
      await Promise.all([tabA.waitForEvent('load'), links.last().click()]);
      await expectViewer(tabA, moonlit, ch1);
      // Esc closes the list before it leaves the reader.
      await tabA.locator('#chapters-button').click();
      await waitFor('the list again', async () => (await links.count()) === moonlit.chapters.length);
      await tabA.keyboard.press('Escape');
      assert.equal(await tabA.locator('#chapter-list').isHidden(), true);
      await expectViewer(tabA, moonlit, ch1);
    });
  });
}
