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
  FakeSite, catalogue, launchChromium, openThenNext, plainPageDecodedMs,
} from '../../tests/e2e/harness.mjs';

const { values: opts } = parseArgs({
  options: {
    'latency-ms': { type: 'string', default: '100' },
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
    const { next: r } = await openThenNext(browser, site, title, from, to, { loadedNextTimeoutMs: 120000 });
    const p = await plainPageDecodedMs(browser, site, to);
    // The browser's own floor for these bytes: the plain page with no latency.
    await site.control('/__latency?ms=0');
    floor.push(await plainPageDecodedMs(browser, site, to));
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
