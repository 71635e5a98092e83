// The local library in headless Chromium against the real program: the
// menu's link to "Local library", the title with its cover and counts, its
// title page, reading on with Next (pages of the same names in every
// chapter, each its own), and the menu's row afterwards. The library is
// folders of real PNGs made here, one colour per page.

import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import zlib from 'node:zlib';

import {
  FakeSite, Inkloom, describePage, storySteps, launchChromium, makeHome, waitForImagesDecoded, VIEWER_URL } from './harness.mjs';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A 4x4 PNG of one colour.
function png([r, g, b]) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(4, 0);
  ihdr.writeUInt32BE(4, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const rows = Buffer.concat(Array.from({ length: 4 }, () => Buffer.from([0, r, g, b, r, g, b, r, g, b, r, g, b])));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0)),
  ]);
}

const colour = (chapter, page) => [chapter * 60, page * 90, 200];

describe('the local library in the browser', () => {
  let site;
  let home;
  let app;
  let browser;
  let page;

  before(async () => {
    site = await FakeSite.start();
    home = await makeHome();
    const library = path.join(home.dir, 'library');
    for (const chapter of [1, 2]) {
      const dir = path.join(library, 'Harbor Lights', `Chapter ${chapter}`);
      await fsp.mkdir(dir, { recursive: true });
      for (const p of [1, 2]) await fsp.writeFile(path.join(dir, `00${p}.png`), png(colour(chapter, p)));
    }
    app = await Inkloom.start({ home, site, library });
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  });

  after(async () => {
    await browser?.close();
    if (app?.child.running) await app.stop().catch(() => {});
    await site?.stop();
    if (!story.broken) await home?.remove();
  });

  const story = storySteps(async () => [await describePage(page), app?.describe()]);
  const { step } = story;

  async function click(locator) {
    await Promise.all([page.waitForEvent('load'), locator.click()]);
  }

  // The viewer shows `chapter`, each page in its own colour.
  async function expectChapter(chapter) {
    await page.waitForURL(VIEWER_URL);
    assert.equal((await page.locator('h1').innerText()).trim(), `Harbor Lights - ch ${chapter}`);
    await waitForImagesDecoded(page, '.scroll-container img');
    const colours = await page.$$eval('.scroll-container img', (imgs) => imgs.map((img) => {
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      return Array.from(ctx.getImageData(1, 1, 1, 1).data.slice(0, 3));
    }));
    assert.deepEqual(colours, [colour(chapter, 1), colour(chapter, 2)]);
  }

  step('the menu links to the local library, which lists the title with its cover and counts', async () => {
    await page.goto(app.openedAddress);
    await page.waitForURL(`${app.address}/`);
    await click(page.locator('#local-library'));
    assert.equal(page.url(), `${app.address}/local/`);
    const result = page.locator('a.result');
    assert.equal(await result.count(), 1);
    assert.equal((await result.locator('.result-title').innerText()).trim(), 'Harbor Lights');
    assert.equal((await result.locator('.facts').innerText()).trim(), '2 chapters, 2 unread');
    await waitForImagesDecoded(page, '.results img');
  });

  step('the title page lists both chapters; Start opens the first', async () => {
    await click(page.locator('a.result'));
    assert.equal((await page.locator('h1').innerText()).trim(), 'Harbor Lights');
    assert.equal(await page.locator('.chapters li').count(), 2);
    await click(page.locator('#start'));
    await expectChapter(1);
  });

  step('Next reads on into chapter 2, whose pages share the names of chapter 1', async () => {
    await click(page.locator('#top input[name="Next"]'));
    await expectChapter(2);
  });

  step('the menu has the title\'s row; the local page counts nothing unread', async () => {
    await click(page.locator('#top input[name="Exit"]'));
    await page.waitForURL(`${app.address}/`);
    assert.equal(await page.locator('table.table tr', { hasText: 'Harbor Lights' }).count(), 1);
    await page.goto(`${app.address}/local/`);
    assert.equal((await page.locator('a.result .facts').innerText()).trim(), '2 chapters');
  });
});
