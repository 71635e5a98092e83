// How long the reader makes the user wait, as the browser measures it: from
// pressing Open to every page image of the chapter decoded, and from pressing
// Next (once the prefetch has ended) to every image of the next chapter
// decoded. Times are performance.timeOrigin + performance.now() in the pages,
// taken at the press and when the last img.decode() settles. Reports, asserts
// nothing.
//
//   node tests/e2e/measure.mjs [--latency-ms 100] [--image-bytes 204800] [--runs 5]
//
// Each run starts the program afresh (its own cache directory), so no image
// is in its buffer from an earlier run. Beside it, in the same run, the floor:
// the browser loading the same images from a plain page of the fake site with
// no latency (navigation start to all decoded). Binaries as for the browser suite
// (INKLOOM_BUILD_DIR, or INKLOOM_BIN and INKLOOM_FAKE_SITE).

import { parseArgs } from 'node:util';

import { FakeSite, Inkloom, catalogue, chapterTitleText, launchChromium, makeHome, typedSubUrl } from './harness.mjs';

const { values: opts } = parseArgs({
  options: {
    'latency-ms': { type: 'string', default: '100' },
    'image-bytes': { type: 'string', default: String(200 * 1024) },
    runs: { type: 'string', default: '5' },
  },
});
const runs = Number(opts.runs);

// Runs in every document: notes when a submit button is pressed (kept in
// sessionStorage across the navigation) and when the viewer's images have
// all decoded.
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

async function waited(page, title, chapter) {
  await page.waitForURL(/\/current\/$/);
  const r = await page.evaluate(async () => ({ ...(await window.__decoded), pressedAt: Number(sessionStorage.getItem('pressedAt')) }));
  const heading = await page.locator('h1').innerText();
  if (heading.trim() !== chapterTitleText(title, chapter)) throw new Error(`viewer shows ${heading}`);
  if (r.images !== chapter.images || r.decoded !== chapter.images) {
    throw new Error(`${r.decoded} of ${r.images} images decoded, expected ${chapter.images}`);
  }
  return r.at - r.pressedAt;
}

async function measureOnce(browser, site, title, from, to) {
  const home = await makeHome();
  const app = await Inkloom.start({ home, site });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    await context.addInitScript(instrument);
    const page = await context.newPage();
    await page.goto(app.address);
    await page.fill('input[name="subUrl"]', typedSubUrl(title, from));
    await page.click('input[type="submit"][value="Open"]');
    const open = await waited(page, title, from);
    await app.child.waitForLines('Loaded next', 1, 60000);
    await page.click('#top input[name="Next"]');
    const next = await waited(page, title, to);
    return { open, next };
  } finally {
    await context.close();
    const exit = await app.stop();
    if (exit.code !== 0) console.error(app.describe());
    await home.remove();
  }
}

// The same chapter as a plain page of <img> tags straight from the fake site.
async function plainOnce(browser, site, chapter) {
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

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

function summary(values) {
  const s = [...values].sort((a, b) => a - b);
  return `median ${median(s).toFixed(1)} ms (min ${s[0].toFixed(1)}, max ${s[s.length - 1].toFixed(1)})`;
}

const site = await FakeSite.start({ latencyMs: Number(opts['latency-ms']), imageBytes: Number(opts['image-bytes']) });
const browser = await launchChromium();
try {
  console.log(`fake site latency ${opts['latency-ms']} ms per request, page images of about ${opts['image-bytes']} bytes, ${runs} runs each`);
  const cases = [
    [catalogue.moonlit, ...catalogue.moonlit.chapters.slice(0, 2)],
    [catalogue.strip, ...catalogue.strip.chapters.slice(0, 2)],
  ];
  for (const [title, from, to] of cases) {
    const open = [];
    const next = [];
    for (let i = 0; i < runs; i++) {
      const r = await measureOnce(browser, site, title, from, to);
      open.push(r.open);
      next.push(r.next);
    }
    await site.control('/__latency?ms=0');
    const plain = [];
    for (let i = 0; i < runs; i++) plain.push(await plainOnce(browser, site, to));
    await site.control(`/__latency?ms=${opts['latency-ms']}`);
    console.log(`${title.displayTitle}: Open ${from.slug} (${from.images} images) to all decoded: ${summary(open)}`);
    console.log(`${title.displayTitle}: Next to ${to.slug} (${to.images} images) to all decoded: ${summary(next)}`);
    console.log(`${title.displayTitle}: plain page of ${to.slug}'s images, no latency, to all decoded: ${summary(plain)}; ` +
      `Next / plain = ${(median(next) / median(plain)).toFixed(2)}`);
  }
} finally {
  await browser.close();
  await site.stop();
}
