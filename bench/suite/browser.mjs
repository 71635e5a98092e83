// Moving on vs reading on the site, as headless Chromium measures it, both
// with the fake site adding 100 ms to every answer:
//   reader: from pressing Next (once the prefetch of the next chapter has
//           ended) to every image of that chapter decoded;
//   site:   the same chapter as the site's plain page of <img> tags, from
//           navigation start to every image decoded.
//   floor:  the plain page with no latency: what the browser itself needs to
//           fetch and decode these bytes from loopback (for reading a miss).
// Runs alternate (reader, site, reader, ...) so that both see the same
// machine; each reader run starts the program afresh with its own cache.
// Prints one JSON object per figure and line on standard output.
//
//   INKLOOM_BUILD_DIR=build-bench node bench/suite/browser.mjs [--runs 3] [--latency-ms 100]

import { parseArgs } from 'node:util';

import {
  FakeSite, Inkloom, catalogue, chapterTitleText, launchChromium, makeHome, typedSubUrl,
} from '../../tests/e2e/harness.mjs';

const { values: opts } = parseArgs({
  options: {
    'latency-ms': { type: 'string', default: '100' },
    'image-bytes': { type: 'string', default: String(200 * 1024) },
    runs: { type: 'string', default: '3' },
  },
});
const runs = Number(opts.runs);

// Runs in every document: notes when a submit button is pressed (kept in
// sessionStorage across the navigation) and when the page's images have all
// decoded.
function instrument() {
  document.addEventListener('click', (e) => {
    const t = e.target;
    if (t instanceof HTMLInputElement && t.type === 'submit') {
      sessionStorage.setItem('pressedAt', String(performance.timeOrigin + performance.now()));
    }
  }, true);
  window.__decoded = new Promise((resolve) => {
    document.addEventListener('DOMContentLoaded', () => {
      const imgs = [...document.images];
      Promise.all(imgs.map((i) => i.decode().then(() => i.naturalWidth > 0, () => false))).then((ok) => {
        resolve({ at: performance.timeOrigin + performance.now(), images: imgs.length, decoded: ok.filter(Boolean).length });
      });
    });
  });
}

async function readerNext(browser, site, title, from, to) {
  const home = await makeHome();
  const app = await Inkloom.start({ home, site });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(instrument);
    const page = await context.newPage();
    await page.goto(app.address);
    await page.fill('input[name="subUrl"]', typedSubUrl(title, from));
    await page.click('input[type="submit"][value="Open"]');
    await page.waitForURL(/\/current\/$/);
    await page.evaluate(() => window.__decoded);
    await app.child.waitForLines('Loaded next', 1, 120000);
    await page.click('#top input[name="Next"]');
    await page.waitForURL(/\/current\/$/);
    const r = await page.evaluate(async () => ({ ...(await window.__decoded), pressedAt: Number(sessionStorage.getItem('pressedAt')) }));
    const heading = (await page.locator('h1').innerText()).trim();
    if (heading !== chapterTitleText(title, to)) throw new Error(`viewer shows ${heading}`);
    if (r.images !== to.images || r.decoded !== to.images) throw new Error(`${r.decoded} of ${r.images} images decoded`);
    return r.at - r.pressedAt;
  } finally {
    await context.close();
    await app.stop();
    await home.remove();
  }
}

async function sitePlain(browser, site, chapter) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(instrument);
    const page = await context.newPage();
    await page.goto(`${site.base}/plain/${chapter.id}`);
    const r = await page.evaluate(async () => ({ ...(await window.__decoded), origin: performance.timeOrigin }));
    if (r.decoded !== chapter.images) throw new Error(`plain page: ${r.decoded} of ${chapter.images} images decoded`);
    return r.at - r.origin;
  } finally {
    await context.close();
  }
}

function spread(values) {
  const s = [...values].sort((a, b) => a - b);
  const median = s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  return { median, min: s[0], max: s[s.length - 1], runs: s.length };
}

function emit(id, figure, values, unit, goal, pass) {
  const s = spread(values);
  const line = { id, figure, ...s, unit, goal, pass: goal ? pass(s.median) : null };
  console.log(JSON.stringify(line));
  console.error(`${figure.padEnd(62)} ${s.median.toFixed(3).padStart(9)} [${s.min.toFixed(3)} .. ${s.max.toFixed(3)}] ${unit}` +
    (goal ? ` goal ${goal} ${line.pass ? 'pass' : 'MISS'}` : ''));
}

const site = await FakeSite.start({ latencyMs: Number(opts['latency-ms']), imageBytes: Number(opts['image-bytes']) });
const browser = await launchChromium();
try {
  const title = catalogue.strip;
  const [from, to] = title.chapters; // 60 images, then the 200-image chapter
  const reader = [];
  const plain = [];
  const floor = [];
  const ratio = [];
  for (let i = 0; i < runs; i++) {
    const r = await readerNext(browser, site, title, from, to);
    const p = await sitePlain(browser, site, to);
    // The browser's own floor for these bytes: the plain page with no latency.
    await site.control('/__latency?ms=0');
    floor.push(await sitePlain(browser, site, to));
    await site.control(`/__latency?ms=${opts['latency-ms']}`);
    reader.push(r);
    plain.push(p);
    ratio.push(r / p);
  }
  emit('browser_next', `browser: Next to ${to.images} images (prefetched) / site's plain page`, ratio, 'x', '<= 0.1', (m) => m <= 0.1);
  emit('browser_next_ms', '  reader: Next to all decoded, ms', reader, 'ms');
  emit('browser_plain_ms', '  site: plain page to all decoded, ms', plain, 'ms');
  emit('browser_floor_ms', '  floor: plain page with no latency, ms', floor, 'ms');
} finally {
  await browser.close();
  await site.stop();
}
