// The MangaDex account in headless Chromium against the real program and the
// fake MangaDex (its auth server and user routes): sign in on the account
// page, import the follows into the library, read a chapter, and the read
// mark reaches MangaDex. Every step is checked on what the page shows and on
// the fake's state; after a failing step the rest are skipped.

import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe } from 'node:test';

import {
  FakeMangaDex, FakeSite, Inkloom, describePage, launchChromium, makeHome, mangadexAccount,
  mangadexCatalogue, storySteps, waitFor, waitForImagesDecoded, VIEWER_URL } from './harness.mjs';

const { moonlit } = mangadexCatalogue;

describe('the MangaDex account in the browser', () => {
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
    await md.follow(moonlit.id);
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

  step('the menu links to the account page, where the user signs in', async () => {
    await page.goto(app.openedAddress);
    await page.waitForURL(`${app.address}/`);
    await submit(page.locator('#account-link'));
    await page.waitForURL(`${app.address}/account/mangadex`);
    await page.fill('#username', mangadexAccount.username);
    await page.fill('#password', mangadexAccount.password);
    await page.fill('#clientId', mangadexAccount.clientId);
    await page.fill('#clientSecret', mangadexAccount.clientSecret);
    await submit(page.locator('#signin'));
    assert.equal((await page.locator('#signed-in').innerText()).trim(), `Signed in as ${mangadexAccount.username}.`);
    // The secrets have a file of their own that only the user may read.
    const file = path.join(home.config, 'Inkloom', 'mangadex-account.json');
    assert.equal((await fsp.stat(file)).mode & 0o777, 0o600);
    assert.ok(!(await fsp.readFile(file, 'utf8')).includes(mangadexAccount.password), 'no password kept');
  });

  step('importing the follows puts the followed title into the library', async () => {
    await submit(page.locator('#import'));
    assert.match(await page.locator('#notice').innerText(), /Imported 1 followed title: 1 new in the library, 0 already there/);
    await page.goto(`${app.address}/`);
    await waitForImagesDecoded(page, 'img.thumbnail');
    const titles = await page.$$eval('table.table tr:not(:first-child) a.title-link', (as) => as.map((a) => a.innerText.trim()));
    assert.deepEqual(titles, [moonlit.name]);
  });

  step('a chapter read in the reader is marked read on MangaDex', async () => {
    const ch1 = moonChapters.find((c) => c.chapter === '1');
    await page.fill('input[name="subUrl"]', `https://mangadex.org/chapter/${ch1.id}`);
    await submit(page.locator('input[type="submit"][value="Open"]'));
    await page.waitForURL(VIEWER_URL);
    assert.ok((await page.locator('h1').innerText()).includes('Ch. 1'));
    await waitForImagesDecoded(page, '.scroll-container img');
    // The marks go out in batches behind the page.
    await waitFor('the read mark on the fake MangaDex', async () => (await md.readMarks(moonlit.id)).includes(ch1.id),
      { timeoutMs: 40000, intervalMs: 100 });
  });
});
