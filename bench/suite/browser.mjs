// Moving on vs reading on the site, as headless Chromium measures it, with
// the fake site adding 0, 20 and 100 ms to every answer:
//   reader: from pressing Next (once the prefetch of the next chapter has
//           ended) to every image of that chapter decoded, in the long strip
//           and in paged mode (chosen in the reading bar before the press);
//   site:   the same chapter as the site's plain page of <img> tags, from
//           navigation start to every image decoded.
//   floor:  the plain page with no latency: what the browser itself needs to
//           fetch and decode these bytes from loopback (for reading a miss).
//   nginx:  the same page and image files served by nginx (Debian's, its own
//           configuration in a temp dir, not a daemon): the browser's floor
//           with a tuned server, which Next is measured against.
// Runs alternate (site, nginx, reader in each mode, site, ...) so that all
// see the same machine; each reader run starts the program afresh with its
// own cache.
// Prints one JSON object per figure and line on standard output.
//
//   INKLOOM_BUILD_DIR=build-bench node bench/suite/browser.mjs [--runs 3] [--latencies 0,20,100] [--modes strip,ltr]

import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';

import {
  FakeSite, catalogue, launchChromium, openThenNext, pageDecodedMs, plainPageDecodedMs,
} from '../../tests/e2e/harness.mjs';

const { values: opts } = parseArgs({
  options: {
    latencies: { type: 'string', default: '0,20,100' },
    modes: { type: 'string', default: 'strip,ltr' },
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

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, deadlineMs = 10000) {
  const until = Date.now() + deadlineMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > until) throw new Error(`nginx never listened on ${port}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The site's plain page of `chapter` and its images as files, served by
// nginx on a free loopback port; the page's address and a stop function.
async function nginxCopy(site, chapter) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'inkloom-nginx-'));
  mkdirSync(path.join(dir, 'www', 'img'), { recursive: true });
  let html = await (await fetch(`${site.base}/plain/${chapter.id}`)).text();
  const sources = [...html.matchAll(/<img src="([^"]+)"/g)].map((m) => m[1]);
  for (const [i, src] of sources.entries()) {
    const bytes = Buffer.from(await (await fetch(src)).arrayBuffer());
    const name = `img/${i}${path.extname(new URL(src).pathname)}`;
    writeFileSync(path.join(dir, 'www', name), bytes);
    html = html.replace(`"${src}"`, `"/${name}"`);
  }
  writeFileSync(path.join(dir, 'www', 'index.html'), html);
  const port = await freePort();
  writeFileSync(path.join(dir, 'nginx.conf'), `worker_processes auto;
pid ${dir}/nginx.pid;
error_log ${dir}/nginx.err;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  sendfile on;
  tcp_nopush on;
  types { text/html html; image/bmp bmp; image/jpeg jpg; image/png png; image/webp webp; }
  server {
    listen 127.0.0.1:${port};
    root ${dir}/www;
  }
}
`);
  // Run as root, nginx's workers are "nobody": let them read the files.
  for (const d of [dir, path.join(dir, 'www'), path.join(dir, 'www', 'img')]) chmodSync(d, 0o755);
  const nginx = spawn(process.env.NGINX || '/usr/sbin/nginx', ['-c', path.join(dir, 'nginx.conf'), '-p', dir],
    { stdio: 'ignore' });
  const exited = new Promise((resolve) => nginx.on('exit', resolve));
  await waitForPort(port);
  return {
    address: `http://127.0.0.1:${port}/index.html`,
    images: sources.length,
    stop: async () => { nginx.kill('SIGTERM'); await exited; rmSync(dir, { recursive: true, force: true }); },
  };
}

const latencies = opts.latencies.split(',').map(Number);
const modes = opts.modes.split(',');
const modeName = { strip: 'long strip', ltr: 'paged', rtl: 'paged right to left' };

const site = await FakeSite.start({ latencyMs: latencies[0], imageBytes: Number(opts['image-bytes']) });
const browser = await launchChromium();
try {
  const title = catalogue.strip;
  const [from, to] = title.chapters; // 60 images, then the 200-image chapter
  await site.control('/__latency?ms=0');
  const copy = await nginxCopy(site, to);
  if (copy.images !== to.images) throw new Error(`nginx page has ${copy.images} images`);
  try {
    for (const ms of latencies) {
      await site.control(`/__latency?ms=${ms}`);
      const reader = Object.fromEntries(modes.map((m) => [m, []]));
      const overPlain = Object.fromEntries(modes.map((m) => [m, []]));
      const overNginx = Object.fromEntries(modes.map((m) => [m, []]));
      const plain = [];
      const floor = [];
      const served = [];
      for (let i = 0; i < runs; i++) {
        const p = await plainPageDecodedMs(browser, site, to);
        // The browser's own floor for these bytes: the plain page with no latency.
        await site.control('/__latency?ms=0');
        floor.push(await plainPageDecodedMs(browser, site, to));
        await site.control(`/__latency?ms=${ms}`);
        const n = await pageDecodedMs(browser, copy.address, to.images);
        plain.push(p);
        served.push(n);
        for (const mode of modes) {
          const { next: r } = await openThenNext(browser, site, title, from, to,
            { loadedNextTimeoutMs: 120000, mode: mode === 'strip' ? '' : mode });
          reader[mode].push(r);
          overPlain[mode].push(r / p);
          overNginx[mode].push(r / n);
        }
      }
      const at = `${ms} ms`;
      for (const mode of modes) {
        const id = `browser_next_${mode}_${ms}ms`;
        emit(`${id}_nginx`, `browser, ${at}: Next to ${to.images} images, ${modeName[mode]} / nginx`, overNginx[mode], 'x', '<= 1.1', (m) => m <= 1.1);
        emit(`${id}_ms`, `  reader, ${modeName[mode]}: Next to all decoded, ms`, reader[mode], 'ms');
        // Over the site's own page at the latency its goal is set for (a
        // faster site leaves Next nothing to save).
        if (ms >= 100) emit(id, `browser, ${at}: Next, ${modeName[mode]} / site's plain page`, overPlain[mode], 'x', '<= 0.1', (m) => m <= 0.1);
      }
      emit(`browser_nginx_${ms}ms_ms`, '  nginx: the same page and images, ms', served, 'ms');
      emit(`browser_plain_${ms}ms_ms`, `  site at ${at}: plain page to all decoded, ms`, plain, 'ms');
      emit(`browser_floor_${ms}ms_ms`, '  floor: plain page with no latency, ms', floor, 'ms');
    }
  } finally {
    await copy.stop();
  }
} finally {
  await browser.close();
  await site.stop();
}
