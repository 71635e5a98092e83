// What the browser tests and the measurement run stand on: the fake Bato site
// and the inkloom program as child processes, started the way a user starts
// the program, and headless Chromium driven through playwright-core.
//
//   const site = await FakeSite.start({ latencyMs: 100 });
//   const home = await makeHome();            // temp dir: cache, stub xdg-open
//   const app = await Inkloom.start({ home, site });
//   const browser = await launchChromium();
//   ...
//   await app.stop();                         // SIGINT, expects status 0
//
// Where the binaries are: INKLOOM_BUILD_DIR (default build-test at the top of
// the repository), or INKLOOM_BIN and INKLOOM_FAKE_SITE for each one.
// Chromium: INKLOOM_CHROMIUM, else `chromium` found on PATH; never downloaded.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = path.resolve(process.env.INKLOOM_BUILD_DIR || path.join(repoRoot, 'build-test'));
export const inkloomBin = process.env.INKLOOM_BIN || path.join(buildDir, 'src', 'app', 'inkloom');
export const fakeSiteBin = process.env.INKLOOM_FAKE_SITE || path.join(buildDir, 'tests', 'support', 'fake_site');
export const fakeMangaDexBin = process.env.INKLOOM_FAKE_MANGADEX || path.join(buildDir, 'tests', 'support', 'fake_mangadex');
export const artifactsDir = path.resolve(process.env.INKLOOM_E2E_ARTIFACTS || path.join(repoRoot, 'artifacts', 'e2e'));

// Thrown by a probe when waiting longer cannot help (the process has ended).
export class GaveUp extends Error {}

// Polls `probe` until it gives a truthy value or the deadline passes; the
// error then says what was awaited and what the last probe saw.
export async function waitFor(what, probe, { timeoutMs = 10000, intervalMs = 25 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
      last = v;
    } catch (e) {
      if (e instanceof GaveUp) throw new Error(`gave up waiting for ${what}: ${e.message}`);
      last = e;
    }
    if (Date.now() > deadline) {
      const seen = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last seen: ${seen})`);
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

function tail(text, lines = 25) {
  const all = text.trimEnd().split('\n');
  return all.slice(-lines).join('\n');
}

// A child process whose output is kept for assertions and failure messages.
class Child {
  constructor(name, file, args, env) {
    this.name = name;
    this.stdout = '';
    this.stderr = '';
    this.exit = null; // { code, signal } once it has ended
    this.proc = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.setEncoding('utf8');
    this.proc.stderr.setEncoding('utf8');
    this.proc.stdout.on('data', (d) => { this.stdout += d; });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    // 'close' comes after both pipes have drained, so the output is complete.
    this.ended = new Promise((resolve) => {
      this.proc.on('error', (e) => { this.stderr += `spawn failed: ${e.message}\n`; this.exit = { code: null, signal: null }; resolve(this.exit); });
      this.proc.on('close', (code, signal) => { this.exit = { code, signal }; resolve(this.exit); });
    });
  }

  get running() { return this.exit === null; }

  // Waits until standard output holds `count` lines equal to `line`.
  async waitForLines(line, count = 1, timeoutMs = 10000) {
    await waitFor(`${count}× "${line}" on ${this.name}'s output`, () => {
      if (!this.running && this.countLines(line) < count) throw new GaveUp(`${this.name} ended ${JSON.stringify(this.exit)}`);
      return this.countLines(line) >= count;
    }, { timeoutMs });
  }

  countLines(line) {
    return this.stdout.split('\n').filter((l) => l === line).length;
  }

  // Sends `signal` and waits for the end; a process that does not end in
  // time is killed and the wait fails.
  async stop(signal = 'SIGINT', timeoutMs = 10000) {
    if (this.running) this.proc.kill(signal);
    const timer = setTimeout(() => { if (this.running) this.proc.kill('SIGKILL'); }, timeoutMs);
    const exit = await this.ended;
    clearTimeout(timer);
    if (exit.signal === 'SIGKILL') throw new Error(`${this.name} did not end within ${timeoutMs} ms of ${signal}`);
    return exit;
  }

  describe() {
    const state = this.running ? 'running' : `ended ${JSON.stringify(this.exit)}`;
    return `--- ${this.name} (pid ${this.proc.pid}, ${state}) stdout, last lines:\n${tail(this.stdout)}\n` +
      `--- ${this.name} stderr, last lines:\n${tail(this.stderr)}`;
  }
}

// The fake Bato site as its own process, with its request log read over HTTP.
export class FakeSite {
  // Defaults from INKLOOM_E2E_LATENCY_MS (5) and INKLOOM_E2E_IMAGE_BYTES (the site's own).
  static async start({
    latencyMs = Number(process.env.INKLOOM_E2E_LATENCY_MS ?? 5),
    imageBytes = process.env.INKLOOM_E2E_IMAGE_BYTES,
  } = {}) {
    const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'inkloom-fakesite-'));
    const portFile = path.join(dir, 'port');
    const args = ['--port', '0', '--port-file', portFile, '--latency-ms', String(latencyMs)];
    if (imageBytes) args.push('--image-bytes', String(imageBytes));
    const child = new Child('fake_site', fakeSiteBin, args, process.env);
    const port = await waitFor('the fake site\'s port file', async () => {
      if (!child.running) throw new GaveUp(`fake_site ended: ${child.stderr.trim()}`);
      const text = await fsp.readFile(portFile, 'utf8').catch(() => '');
      return text.endsWith('\n') ? Number(text.trim()) : 0;
    });
    const site = new FakeSite();
    site.child = child;
    site.dir = dir;
    site.base = `http://127.0.0.1:${port}`;
    return site;
  }

  async control(route) {
    const res = await fetch(this.base + route);
    if (res.status !== 200) throw new Error(`fake site ${route}: status ${res.status}`);
    return res.text();
  }

  // One request per entry, "GET /title/110100?load=2", in arrival order.
  async log() {
    return (await this.control('/__log')).split('\n').filter(Boolean);
  }

  // What `p` serves ("/media/c2000001/2000001_0.bmp"), neither logged nor faulted.
  async bytes(p) {
    const res = await fetch(`${this.base}/__bytes?path=${encodeURIComponent(p)}`);
    if (res.status !== 200) throw new Error(`fake site ${p}: status ${res.status}`);
    return Buffer.from(await res.arrayBuffer());
  }

  clearLog() { return this.control('/__clear'); }
  release() { return this.control('/__release'); }
  reset() { return this.control('/__reset'); }

  // Answers for `p` send their headers and then stall until release().
  hang(p, times = 1) {
    return this.control(`/__fault?path=${encodeURIComponent(p)}&hang=1&times=${times}`);
  }

  async stop() {
    await this.child.stop('SIGTERM');
    await fsp.rm(this.dir, { recursive: true, force: true });
  }
}

// The fake MangaDex as its own process: the API, the uploads host, the image
// nodes and the report endpoint on one loopback port. The program reaches it
// through INKLOOM_MANGADEX_API, _UPLOADS and _REPORT (Inkloom.start's `mangadex`).
export class FakeMangaDex {
  static async start({ latencyMs = 0 } = {}) {
    const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'inkloom-fakemd-'));
    const portFile = path.join(dir, 'port');
    const args = ['--port', '0', '--port-file', portFile, '--latency-ms', String(latencyMs)];
    const child = new Child('fake_mangadex', fakeMangaDexBin, args, process.env);
    const port = await waitFor('the fake MangaDex\'s port file', async () => {
      if (!child.running) throw new GaveUp(`fake_mangadex ended: ${child.stderr.trim()}`);
      const text = await fsp.readFile(portFile, 'utf8').catch(() => '');
      return text.endsWith('\n') ? Number(text.trim()) : 0;
    });
    const md = new FakeMangaDex();
    md.child = child;
    md.dir = dir;
    md.base = `http://127.0.0.1:${port}`;
    md.api = `${md.base}/api`;
    md.uploads = `${md.base}/uploads`;
    md.report = `${md.base}/report`;
    md.auth = `${md.base}/auth`;
    return md;
  }

  // The ids of a title's chapters in a language, as its feed lists them:
  // [{ id, chapter, volume }].
  async chapters(titleId, language = 'en') {
    const res = await fetch(`${this.api}/manga/${titleId}/feed?limit=500&translatedLanguage[]=${language}`);
    const body = await res.json();
    return body.data.map((c) => ({ id: c.id, chapter: c.attributes.chapter, volume: c.attributes.volume }));
  }

  // The account side's knobs and state (see tests/support/README.md).
  async control(route) {
    const res = await fetch(`${this.base}${route}`);
    assert.equal(res.status, 200, `${route}: ${await res.clone().text()}`);
    return res;
  }
  follow(mangaId) { return this.control(`/__follow?id=${mangaId}`); }
  async readMarks(mangaId) { return (await this.control(`/__read_marks?manga=${mangaId}`)).json(); }

  async stop() {
    await this.child.stop('SIGTERM');
    await fsp.rm(this.dir, { recursive: true, force: true });
  }
}

// The account the fake MangaDex signs in (tests/support/fake_mangadex.h).
export const mangadexAccount = {
  username: 'reader',
  password: 'correct horse battery staple',
  clientId: 'personal-client-0f3e-inkloom',
  clientSecret: 's3cr3t-client-d4a1',
};

// Titles of the fake MangaDex's catalogue the browser tests read.
export const mangadexCatalogue = {
  moonlit: { id: '4d2f0a11-6c1e-4b7a-9f10-000000000001', name: 'Moonlit Lighthouse', newest: '4', group: 'Lantern Scans' },
  bilingual: { id: '4d2f0a11-6c1e-4b7a-9f10-000000000008', name: 'Twin Rivers', frName: 'Deux Rivières' },
};

// The fake site's catalogue, as far as the tests use it.
export const catalogue = {
  moonlit: {
    titleId: 110100,
    displayTitle: 'Moonlit Harbor',
    newest: '100',
    chapters: [
      { id: 2000001, slug: 'ch_1', images: 5 },
      { id: 2000002, slug: 'ch_2', images: 5 },
      { id: 2000010, slug: 'ch_10', images: 5 },
      { id: 2000100, slug: 'ch_100', images: 5 },
    ],
    slug: 'moonlit-harbor',
  },
  knight: {
    titleId: 110200,
    // The name its page gives (the address alone would make it "The 100Th Knight S Oath").
    displayTitle: 'The 100th Knight\'s Oath',
    newest: 'vol_2_17',
    chapters: [
      { id: 2100014, slug: 'vol_1_ch_14', images: 3 },
      { id: 2100015, slug: 'vol_2_ch_15', images: 3 },
    ],
    slug: 'the-100th-knight-s-oath',
  },
  strip: {
    titleId: 110400,
    displayTitle: 'Long Strip Lab',
    chapters: [
      { id: 2400060, slug: 'ch_1', images: 60 },
      { id: 2400200, slug: 'ch_2', images: 200 },
    ],
    slug: 'long-strip-lab',
  },
  // Every chapter's pages are named 001.bmp, 002.bmp, 003.bmp.
  numbered: {
    titleId: 110500,
    displayTitle: 'Numbered Pages',
    chapters: [
      { id: 2500001, slug: 'ch_1', images: 3, numbered: true },
      { id: 2500002, slug: 'ch_2', images: 3, numbered: true },
      { id: 2500003, slug: 'ch_3', images: 3, numbered: true },
    ],
    slug: 'numbered-pages',
  },
};

// What the user types into "New Sub Url": the part after /title/.
export function typedSubUrl(title, chapter) {
  return `${title.titleId}-${title.slug}/${chapter.id}-${chapter.slug}`;
}

export function chapterPagePath(title, chapter) {
  return `/title/${typedSubUrl(title, chapter)}`;
}

// The chapter's title text as the viewer shows it: "moonlit harbor - ch 1".
export function chapterTitleText(title, chapter) {
  return `${title.slug.replaceAll('-', ' ')} - ${chapter.slug.replaceAll('_', ' ')}`;
}

// Where the site serves page `i` of a chapter.
export function imagePath(chapter, i) {
  return chapter.numbered
    ? `/media/c${chapter.id}/${String(i + 1).padStart(3, '0')}.bmp`
    : `/media/c${chapter.id}/${chapter.id}_${i}.bmp`;
}

// The viewer shows the chapter's own pages in page order: its image
// addresses (from readImages) name one chapter's keys, page by page
// ("/img/c<number>-<page>.bmp/"), and the bytes the reader serves for each
// are those the site serves for that page.
export async function expectChapterImages(page, site, chapter, paths) {
  assert.equal(paths.length, chapter.images, 'one image per page');
  const keys = paths.map((p) => /^\/img\/(c[0-9a-f]+)-([0-9]+)\.bmp\/$/.exec(p));
  keys.forEach((k, i) => {
    assert.ok(k, `an image key of a chapter: ${paths[i]}`);
    assert.equal(k[1], keys[0][1], `one chapter: ${paths.join(', ')}`);
    assert.equal(Number(k[2]), i, `page order: ${paths.join(', ')}`);
  });
  // Read the way the viewer reads them: same-origin requests of the page.
  const served = await page.evaluate((ps) => Promise.all(ps.map(async (p) => {
    const bytes = new Uint8Array(await (await fetch(p)).arrayBuffer());
    let text = '';
    for (let at = 0; at < bytes.length; at += 8192) text += String.fromCharCode(...bytes.subarray(at, at + 8192));
    return btoa(text);
  })), paths);
  for (let i = 0; i < paths.length; ++i) {
    const want = await site.bytes(imagePath(chapter, i));
    const got = Buffer.from(served[i], 'base64');
    assert.ok(got.equals(want), `page ${i} (${paths[i]}) is the chapter's own: ${got.length} bytes ${got.subarray(0, 16).toString('hex')}, want ${want.length} ${want.subarray(0, 16).toString('hex')}`);
  }
}

// A home for one user of the program: its cache directory and a stub
// `xdg-open` that appends the address it is given to a file.
export async function makeHome() {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'inkloom-e2e-'));
  const bin = path.join(dir, 'bin');
  await fsp.mkdir(bin);
  const opened = path.join(dir, 'opened.txt');
  // As on a desktop, the cache directory exists; the program makes its own below it.
  await fsp.mkdir(path.join(dir, 'cache'));
  const stub = path.join(bin, 'xdg-open');
  // The program starts it with its output on /dev/null, so it writes to a file.
  await fsp.writeFile(stub, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`, { mode: 0o755 });
  return {
    dir,
    bin,
    opened,
    cache: path.join(dir, 'cache'),
    config: path.join(dir, 'config'),
    dbFile: path.join(dir, 'cache', 'Inkloom', 'db.sqlite'),
    async openedAddresses() {
      const text = await fsp.readFile(opened, 'utf8').catch(() => '');
      return text.split('\n').filter(Boolean);
    },
    remove() { return fsp.rm(dir, { recursive: true, force: true }); },
  };
}

async function freePort() {
  const srv = net.createServer();
  srv.listen(0, '127.0.0.1');
  await once(srv, 'listening');
  const { port } = srv.address();
  srv.close();
  await once(srv, 'close');
  return port;
}

// The inkloom program, started as a user would start it.
export class Inkloom {
  // `port`, when given, is tried first (a restart keeps the user's address);
  // a port found taken is replaced by another free one.
  static async start({ home, site, port, mangadex, library }) {
    for (let attempt = 1; ; attempt++) {
      const p = attempt === 1 && port ? port : await freePort();
      const app = new Inkloom(home, site, p, mangadex, library);
      try {
        await app.ready();
        return app;
      } catch (e) {
        // Another program may have taken the free port in between.
        const taken = !app.child.running && app.child.exit.code === 2 && /in use/i.test(app.child.stderr);
        if (!taken || attempt === 3) {
          if (app.child.running) await app.child.stop('SIGKILL').catch(() => {});
          e.message += '\n' + app.child.describe();
          throw e;
        }
      }
    }
  }

  // `library`: the local library's folder (INKLOOM_LIBRARY); else one in the home that is not there.
  constructor(home, site, port, mangadex, library) {
    this.home = home;
    this.port = port;
    this.address = `http://localhost:${port}`;
    const env = {
      ...process.env,
      PATH: `${home.bin}:${process.env.PATH}`,
      XDG_CACHE_HOME: home.cache,
      // The MangaDex sign-in's file goes here, never to the user's own config.
      XDG_CONFIG_HOME: home.config,
      INKLOOM_PORT: String(port),
      INKLOOM_SITE: site.base,
      INKLOOM_LIBRARY: library ?? path.join(home.dir, 'library'),
    };
    if (mangadex) {
      env.INKLOOM_MANGADEX_API = mangadex.api;
      env.INKLOOM_MANGADEX_UPLOADS = mangadex.uploads;
      env.INKLOOM_MANGADEX_REPORT = mangadex.report;
      env.INKLOOM_MANGADEX_AUTH = mangadex.auth;
    }
    this.child = new Child('inkloom', inkloomBin, [], env);
  }

  // Up once it has asked for the browser and answers on its port.
  async ready() {
    const before = (await this.home.openedAddresses()).length;
    await waitFor('the program to launch xdg-open', async () => {
      if (!this.child.running) throw new GaveUp(`inkloom ended ${JSON.stringify(this.child.exit)}`);
      return (await this.home.openedAddresses()).length > before;
    });
    this.openedAddress = (await this.home.openedAddresses())[before];
    await waitFor('the program to answer HTTP', async () => {
      if (!this.child.running) throw new GaveUp(`inkloom ended ${JSON.stringify(this.child.exit)}`);
      const res = await fetch(`http://127.0.0.1:${this.port}/favicon.ico`);
      return res.status > 0;
    });
  }

  stop() { return this.child.stop('SIGINT'); }
  describe() { return this.child.describe(); }
}

// Debian's Chromium on PATH (or INKLOOM_CHROMIUM), headless.
export function findChromium() {
  if (process.env.INKLOOM_CHROMIUM) return process.env.INKLOOM_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir || '.', 'chromium');
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  throw new Error('no chromium on PATH (install the Debian package chromium, or set INKLOOM_CHROMIUM)');
}

export function launchChromium() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// What the page showed, for failure messages: address, title, text excerpt.
// The steps of one story, run in order as tests: once a step fails the later
// ones are skipped, and the failure carries what `shown()` returns (the page,
// the programs' recent output), texts joined by lines. `story.broken` tells
// the cleanup whether to keep the program's home for inspection.
//
//   const story = storySteps(async () => [await describePage(page), app?.describe()]);
//   story.step('the menu lists the title', async () => { ... });
export function storySteps(shown) {
  const story = { broken: false };
  story.step = (name, fn) =>
    test(name, { timeout: 60000 }, async (t) => {
      if (story.broken) {
        t.skip('an earlier step failed');
        return;
      }
      try {
        await fn(t);
      } catch (e) {
        story.broken = true;
        throw new Error(`${e.message}\n${(await shown()).join('\n')}`, { cause: e });
      }
    });
  return story;
}

export async function describePage(page) {
  if (!page) return '--- no page open';
  try {
    const { url, title, text } = await page.evaluate(() => ({
      url: location.href,
      title: document.title,
      text: document.body ? document.body.innerText : '(no body)',
    }));
    const excerpt = text.replace(/\s+\n/g, '\n').trim().slice(0, 800);
    return `--- page: ${url}\n--- title: ${JSON.stringify(title)}\n--- text:\n${excerpt}`;
  } catch (e) {
    return `--- page: ${page.url()} (could not read it: ${e.message.split('\n')[0]})`;
  }
}

// The page's <img> elements as the browser holds them, in document order.
export function readImages(page, selector = 'img') {
  return page.$$eval(selector, (imgs) => imgs.map((i) => ({
    path: new URL(i.getAttribute('src'), location.href).pathname,
    alt: i.alt,
    complete: i.complete,
    naturalWidth: i.naturalWidth,
  })));
}

// Waits until every image matching `selector` has loaded and decoded.
export function waitForImagesDecoded(page, selector = 'img', timeout = 15000) {
  return page.waitForFunction((sel) => {
    const imgs = [...document.querySelectorAll(sel)];
    return imgs.length > 0 && imgs.every((i) => i.complete && i.naturalWidth > 0);
  }, selector, { timeout, polling: 50 });
}

export async function screenshot(page, name) {
  await fsp.mkdir(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, name);
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

// Decode timing, for the measurement run and the browser benchmark.

// An init script (context.addInitScript) for every document: notes when a
// submit button is pressed (kept in sessionStorage across the navigation) and
// sets window.__decoded to a promise of { at, images, decoded } once the
// page's images have all settled decoding.
export function instrumentDecodes() {
  document.addEventListener('click', (e) => {
    const t = e.target;
    if (t instanceof HTMLInputElement && t.type === 'submit') {
      sessionStorage.setItem('pressedAt', String(performance.timeOrigin + performance.now()));
    }
  }, true);
  window.__decoded = new Promise((resolve) => {
    document.addEventListener('DOMContentLoaded', () => {
      const imgs = [...document.images];
      // A page still coming when the viewer opened fails first (503) and is
      // loaded again by the viewer once its bytes are in: it counts when
      // that load decodes, and fails when a later load fails.
      const settled = (i) => i.decode().then(() => i.naturalWidth > 0, () => new Promise((resolve) => {
        const first = i.src;
        const bound = setTimeout(() => resolve(false), 60000);
        const end = (ok) => { clearTimeout(bound); resolve(ok); };
        i.addEventListener('load', function onLoad() {
          i.removeEventListener('load', onLoad);
          i.decode().then(() => end(i.naturalWidth > 0), () => end(false));
        });
        i.addEventListener('error', function onError() {
          if (i.src === first) return;
          i.removeEventListener('error', onError);
          end(false);
        });
      }));
      Promise.all(imgs.map(settled)).then((ok) => {
        resolve({ at: performance.timeOrigin + performance.now(), images: imgs.length, decoded: ok.filter(Boolean).length });
      });
    });
  });
}

// The viewer's address: "/current/", which it replaces with the chapter's own
// ("/read/<site>/..."), or that one.
export const VIEWER_URL = /\/(current\/|read\/.+)$/;

// After a press that leads to the viewer: ms from the press to every image
// of `chapter` decoded; throws when the viewer shows another chapter or not
// all of its images.
export async function pressToDecodedMs(page, title, chapter) {
  await page.waitForURL(VIEWER_URL);
  const r = await page.evaluate(async () => ({ ...(await window.__decoded), pressedAt: Number(sessionStorage.getItem('pressedAt')) }));
  const heading = await page.locator('h1').innerText();
  if (heading.trim() !== chapterTitleText(title, chapter)) throw new Error(`viewer shows ${heading}`);
  if (r.images !== chapter.images || r.decoded !== chapter.images) {
    throw new Error(`${r.decoded} of ${r.images} images decoded, expected ${chapter.images}`);
  }
  return r.at - r.pressedAt;
}

// One reading on a fresh program (its own cache, so nothing is buffered from
// an earlier run): Open `from` by its typed address, then Next to `to` once
// the prefetch has ended, in the reading `mode` when one is given ("ltr",
// "rtl"; the long strip otherwise). Returns both press-to-decoded times in ms.
export async function openThenNext(browser, site, title, from, to, { loadedNextTimeoutMs = 60000, mode = '' } = {}) {
  const home = await makeHome();
  const app = await Inkloom.start({ home, site });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(instrumentDecodes);
    const page = await context.newPage();
    await page.goto(app.address);
    await page.fill('input[name="subUrl"]', typedSubUrl(title, from));
    await page.click('input[type="submit"][value="Open"]');
    const open = await pressToDecodedMs(page, title, from);
    // A reading mode chosen in the bar is kept for the title, so the next
    // chapter opens in it.
    if (mode) await page.selectOption('#reading-mode', mode);
    await app.child.waitForLines('Loaded next', 1, loadedNextTimeoutMs);
    await page.click('#top input[name="Next"]');
    const next = await pressToDecodedMs(page, title, to);
    return { open, next };
  } finally {
    await context.close();
    const exit = await app.stop();
    if (exit.code !== 0) console.error(app.describe());
    await home.remove();
  }
}

// The same chapter as the fake site's plain page of <img> tags: ms from
// navigation start to every image decoded.
export async function plainPageDecodedMs(browser, site, chapter) {
  return pageDecodedMs(browser, `${site.base}/plain/${chapter.id}`, chapter.images);
}

// Ms from navigation start to every image of the page at `address` decoded,
// in a fresh context (nothing cached); throws unless all `images` decoded.
export async function pageDecodedMs(browser, address, images) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(instrumentDecodes);
    const page = await context.newPage();
    await page.goto(address);
    const r = await page.evaluate(async () => ({ ...(await window.__decoded), origin: performance.timeOrigin }));
    if (r.decoded !== images) throw new Error(`${address}: ${r.decoded} of ${images} images decoded`);
    return r.at - r.origin;
  } finally {
    await context.close();
  }
}
