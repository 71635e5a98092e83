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

import { FakeSite, catalogue, launchChromium, openThenNext, plainPageDecodedMs } from './harness.mjs';

const { values: opts } = parseArgs({
  options: {
    'latency-ms': { type: 'string', default: '100' },
    'image-bytes': { type: 'string', default: String(200 * 1024) },
    runs: { type: 'string', default: '5' },
  },
});
const runs = Number(opts.runs);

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
      const r = await openThenNext(browser, site, title, from, to);
      open.push(r.open);
      next.push(r.next);
    }
    await site.control('/__latency?ms=0');
    const plain = [];
    for (let i = 0; i < runs; i++) plain.push(await plainPageDecodedMs(browser, site, to));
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
