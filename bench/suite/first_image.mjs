// The first page of an open, as headless Chromium measures it, at several
// site latencies (the fake site adds them to every answer):
//   reader: from pressing Open on the menu (a chapter of 60 images of
//           200 KiB, typed by its address, on a fresh program with its own
//           cache) to the viewer's first image decoded;
//   site:   the same chapter as the site's plain page of <img> tags, from
//           navigation start to its first image decoded.
// Runs alternate (reader, site, reader, ...) so that both see the same
// machine. Prints one JSON object per figure and line on standard output.
//
//   INKLOOM_BUILD_DIR=build-bench node bench/suite/first_image.mjs [--runs 3] [--latencies 0,20,100]

import { parseArgs } from 'node:util';

import { FakeSite, Inkloom, catalogue, launchChromium, makeHome, typedSubUrl, VIEWER_URL } from '../../tests/e2e/harness.mjs';

const { values: opts } = parseArgs({
  options: {
    latencies: { type: 'string', default: '0,20,100' },
    'image-bytes': { type: 'string', default: String(200 * 1024) },
    runs: { type: 'string', default: '3' },
  },
});
const runs = Number(opts.runs);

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

// An init script for every document: notes when a submit button is pressed
// (kept in sessionStorage across the navigation) and sets window.__first to
// a promise of the time the page's first image (the viewer's first page)
// decoded, or null when it did not.
function instrumentFirstImage() {
  document.addEventListener('click', (e) => {
    const t = e.target;
    if (t instanceof HTMLInputElement && t.type === 'submit') {
      sessionStorage.setItem('pressedAt', String(performance.timeOrigin + performance.now()));
    }
  }, true);
  window.__first = new Promise((resolve) => {
    document.addEventListener('DOMContentLoaded', () => {
      const img = document.querySelector('.scroll-container img') || document.images[0];
      if (!img) { resolve(null); return; }
      img.decode().then(() => resolve(performance.timeOrigin + performance.now()), () => resolve(null));
    });
  });
}

async function readerFirstMs(browser, site, title, chapter) {
  const home = await makeHome();
  const app = await Inkloom.start({ home, site });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(instrumentFirstImage);
    const page = await context.newPage();
    await page.goto(app.address);
    await page.fill('input[name="subUrl"]', typedSubUrl(title, chapter));
    await page.click('input[type="submit"][value="Open"]');
    await page.waitForURL(VIEWER_URL);
    const r = await page.evaluate(async () => ({ at: await window.__first, pressedAt: Number(sessionStorage.getItem('pressedAt')) }));
    if (r.at === null) throw new Error('the viewer\'s first image did not decode');
    return r.at - r.pressedAt;
  } finally {
    await context.close();
    const exit = await app.stop();
    if (exit.code !== 0) console.error(app.describe());
    await home.remove();
  }
}

async function plainFirstMs(browser, site, chapter) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(instrumentFirstImage);
    const page = await context.newPage();
    await page.goto(`${site.base}/plain/${chapter.id}`);
    const r = await page.evaluate(async () => ({ at: await window.__first, origin: performance.timeOrigin }));
    if (r.at === null) throw new Error('the plain page\'s first image did not decode');
    return r.at - r.origin;
  } finally {
    await context.close();
  }
}

const site = await FakeSite.start({ latencyMs: 0, imageBytes: Number(opts['image-bytes']) });
const browser = await launchChromium();
try {
  const title = catalogue.strip;
  const [chapter] = title.chapters; // 60 images
  for (const latency of opts.latencies.split(',').map(Number)) {
    await site.control(`/__latency?ms=${latency}`);
    const reader = [];
    const plain = [];
    const ratio = [];
    for (let i = 0; i < runs; i++) {
      const r = await readerFirstMs(browser, site, title, chapter);
      const p = await plainFirstMs(browser, site, chapter);
      reader.push(r);
      plain.push(p);
      ratio.push(r / p);
    }
    emit(`browser_first_image_${latency}ms`,
      `browser: Open to first image (${chapter.images} images, ${latency} ms) / plain page`, ratio, 'x', '<= 1.3',
      (m) => m <= 1.3);
    emit(`browser_first_image_reader_${latency}ms`, '  reader: Open to first image decoded, ms', reader, 'ms');
    emit(`browser_first_image_plain_${latency}ms`, '  site: plain page to first image decoded, ms', plain, 'ms');
  }
} finally {
  await browser.close();
  await site.stop();
}
