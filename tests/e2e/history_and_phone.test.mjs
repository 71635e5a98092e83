// The browser's own buttons and a phone: Back and Forward after moves show
// the session's real chapter, and at 390x844 with touch the menu and the
// viewer fit the screen, with readable text and buttons a finger can hit.
// After a failing step the others are skipped.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  FakeSite, Inkloom, catalogue, chapterTitleText, describePage, storySteps, launchChromium, makeHome,
  typedSubUrl, waitFor, waitForImagesDecoded, VIEWER_URL } from './harness.mjs';

const { moonlit, knight } = catalogue;
const [ch1, ch2, ch10, ch100] = moonlit.chapters;
const [ch14] = knight.chapters;

// window.__contrast(el): the contrast ratio of an element's text colour on
// its nearest painted background (WCAG relative luminance).
function installContrast() {
  const lum = (rgb) => {
    const [r, g, b] = rgb.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const background = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const bg = getComputedStyle(e).backgroundColor;
      if (bg && !/rgba\(0, 0, 0, 0\)|transparent/.test(bg)) return bg;
    }
    return 'rgb(255, 255, 255)';
  };
  window.__contrast = (el) => {
    const a = lum(getComputedStyle(el).color), b = lum(background(el));
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  };
}

describe('browser buttons and phones', () => {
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

  const heading = async () => (await page.locator('h1').innerText()).trim();
  async function expectViewer(title, chapter) {
    await page.waitForURL(VIEWER_URL);
    assert.equal(await heading(), chapterTitleText(title, chapter), 'heading');
  }
  async function submit(locator) {
    await Promise.all([page.waitForEvent('load'), locator.click()]);
  }
  const nav = (name) => page.locator(`#top input[name="${name}"]`);
  async function waitForAttribute(locator, name, value) {
    await waitFor(`${name}="${value}"`, async () => (await locator.getAttribute(name)) === value);
  }
  let loadedNext = 0;
  // Next once the prefetch of the next chapter has ended.
  async function next(title, chapter) {
    await app.child.waitForLines('Loaded next', ++loadedNext);
    await submit(nav('Next'));
    await expectViewer(title, chapter);
  }

  step('Back and Forward after Next go through the chapters read, reload shows the same', async () => {
    await page.goto(app.address + '/');
    await page.fill('input[name="subUrl"]', typedSubUrl(moonlit, ch1));
    await submit(page.locator('input[type="submit"][value="Open"]'));
    await expectViewer(moonlit, ch1);
    await next(moonlit, ch2);
    await next(moonlit, ch10);

    // Each chapter has its own address: Back goes through the chapters read,
    // Forward comes back, reload shows the same one.
    await page.goBack({ waitUntil: 'load' });
    await expectViewer(moonlit, ch2);
    assert.match(page.url(), /\/read\/bato\/title\/.*-ch_2$/);
    await page.goForward({ waitUntil: 'load' });
    await expectViewer(moonlit, ch10);
    await page.reload({ waitUntil: 'load' });
    await expectViewer(moonlit, ch10);
    // And the buttons act on what is shown.
    await next(moonlit, ch100);
  });

  step('on the newest chapter Next is marked unavailable, and the reader says why it stayed', async () => {
    // The session is at chapter 100, the newest.
    const nextButtons = page.locator('input[name="Next"]');
    await waitForAttribute(nextButtons.first(), 'aria-disabled', 'true');
    assert.equal(await page.locator('input[name="Prev"][aria-disabled]').count(), 0);
    // Still a button that leads to the menu (tools that honour aria-disabled
    // need to be told to press it anyway).
    await Promise.all([page.waitForEvent('load'), nav('Next').click({ force: true })]);
    await expectViewer(moonlit, ch100);
    assert.equal((await page.locator('#reader-notice').innerText()).trim(),
      `That was the newest chapter of ${moonlit.displayTitle}`);
  });

  step('a page still on its way shows a placeholder that fills in by itself', async () => {
    const slow = `/media/c${ch1.id}/${ch1.id}_2.bmp`;
    // The first request for it stalls until released; the chapter opens
    // without it after the grace, and the retry of the download brings it.
    await site.hang(slow, 1);
    // Exit lets go of the chapters read, chapter 1 among them.
    await submit(nav('Exit'));
    await page.fill('input[name="subUrl"]', typedSubUrl(moonlit, ch1));
    await submit(page.locator('input[type="submit"][value="Open"]'));
    await expectViewer(moonlit, ch1);
    const box = page.locator('.page-placeholder');
    await box.waitFor({ state: 'visible', timeout: 10000 });
    assert.equal((await box.innerText()).trim(), 'Loading page 3\u2026');
    assert.equal(await page.locator('.retry').count(), 0, 'no Retry while it is on its way');
    await site.release();
    await box.waitFor({ state: 'detached', timeout: 20000 });
    await waitForImagesDecoded(page, '.scroll-container img');
    assert.equal(await page.locator('.retry').count(), 0);
  });

  step('an open shows its first pages while the site holds back the later ones, which then appear', async () => {
    const held = [3, 4].map((i) => `/media/c${ch10.id}/${ch10.id}_${i}.bmp`);
    for (const p of held) await site.hang(p, 1);
    await submit(nav('Exit'));
    await page.fill('input[name="subUrl"]', typedSubUrl(moonlit, ch10));
    await submit(page.locator('input[type="submit"][value="Open"]'));
    await expectViewer(moonlit, ch10);
    // The first screen is there while the site still holds the others.
    await page.waitForFunction(() => {
      const imgs = [...document.querySelectorAll('.scroll-container img')];
      return imgs.slice(0, 3).every((i) => i.complete && i.naturalWidth > 0);
    }, null, { timeout: 10000, polling: 50 });
    const images = await page.$$eval('.scroll-container img', (imgs) => imgs.map((i) => i.alt));
    assert.deepEqual(images, ['img_0', 'img_1', 'img_2', 'img_3', 'img_4'], 'late pages are the same <img> elements');
    const coming = page.locator('#pages-coming');
    await waitFor('the line of pages still coming', async () => (await coming.isVisible()) &&
      (await coming.innerText()).trim() === '2 pages still coming');
    assert.equal(await page.locator('.page-placeholder').count(), 2);
    await site.release();
    await waitForImagesDecoded(page, '.scroll-container img', 20000);
    await page.locator('.page-placeholder').first().waitFor({ state: 'detached', timeout: 10000 });
    await coming.waitFor({ state: 'hidden', timeout: 10000 });
    assert.equal(await page.locator('.retry').count(), 0);
  });

  step('a phone shows the menu without sideways scrolling, readable text and 44 px buttons', async () => {
    await page.goto(app.address + '/');
    await page.fill('input[name="subUrl"]', typedSubUrl(knight, ch14));
    await submit(page.locator('input[type="submit"][value="Open"]'));
    await expectViewer(knight, ch14);

    const phone = await browser.newContext({
      viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true,
    });
    await phone.addInitScript(installContrast);
    const cookies = await page.context().cookies();
    await phone.addCookies(cookies);
    const p = await phone.newPage();
    try {
      await p.goto(app.address + '/');
      await waitForImagesDecoded(p, 'img.thumbnail');
      assert.equal(await p.locator('img.thumbnail').count(), 2);
      await expectFits(p, 'menu');
      // Dark theme: the sort links stay readable.
      await Promise.all([p.waitForEvent('load'), p.selectOption('#theme', 'dark')]);
      const contrast = await p.$$eval('th a', (links) => links.map((a) => window.__contrast(a)));
      for (const c of contrast) assert.ok(c >= 4.5, `sort link contrast ${c.toFixed(2)}`);

      await Promise.all([p.waitForEvent('load'), p.locator('button', { hasText: 'To chapter' }).first().tap()]);
      await p.waitForURL(VIEWER_URL);
      await waitForImagesDecoded(p, '.scroll-container img');
      await expectFits(p, 'viewer');
      // Pages take the whole width of the screen.
      const widths = await p.$$eval('.scroll-container img', (imgs) => imgs.map((i) => i.getBoundingClientRect().width));
      for (const w of widths) assert.ok(w >= 389, `page ${w} px wide on a 390 px screen`);
    } finally {
      await phone.close();
    }
  });

  // No sideways scroll, no visible text under 12 px, every button, field and
  // sort link at least 44 px tall, measured from the page.
  async function expectFits(p, what) {
    const m = await p.evaluate(() => {
      // What the reader sees: CSS pixels times the zoom the phone applies to
      // a page laid out wider than its screen.
      const scale = window.visualViewport ? window.visualViewport.scale : 1;
      const visible = (e) => {
        const r = e.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== 'hidden';
      };
      const small = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const el = n.parentElement;
        if (!n.textContent.trim() || !el || !visible(el)) continue;
        const size = parseFloat(getComputedStyle(el).fontSize) * scale;
        if (size < 12) small.push(`${el.tagName} "${n.textContent.trim().slice(0, 20)}" ${size}px`);
      }
      const targets = [...document.querySelectorAll('button, input[type=submit], input[type=text], select, th a')]
        .filter(visible)
        .map((e) => ({ what: `${e.tagName} ${e.value || e.textContent.trim()}`, h: e.getBoundingClientRect().height * scale }));
      return {
        scrollWidth: document.documentElement.scrollWidth,
        innerWidth: window.innerWidth,
        small,
        low: targets.filter((t) => t.h < 44),
        targets: targets.length,
      };
    });
    assert.equal(m.innerWidth, 390, `${what}: laid out for the phone's width`);
    assert.ok(m.scrollWidth <= m.innerWidth, `${what}: ${m.scrollWidth} px wide on a ${m.innerWidth} px screen`);
    assert.deepEqual(m.small, [], `${what}: text under 12 px`);
    assert.ok(m.targets > 0, `${what}: no buttons found`);
    assert.deepEqual(m.low, [], `${what}: touch targets under 44 px`);
  }
});
