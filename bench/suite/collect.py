#!/usr/bin/env python3
"""Gathers the figures of one run-all.sh run into one table and one JSON file.

  collect.py <output dir of the run> <json path>

The suite's own programs print JSON lines (*.jsonl); the older benchmarks
print tables or Google Benchmark JSON, read here line by line. Every figure
becomes {id, figure, median, min, max, runs, unit, goal, pass, source}.
"""
import json
import re
import sys
from pathlib import Path

out_dir = Path(sys.argv[1])
json_path = Path(sys.argv[2])
figures = []


def passes(value, goal):
    m = re.match(r'\s*(<=|<|>=|>)\s*([\d.]+)', goal or '')
    if not m:
        return None
    op, g = m.group(1), float(m.group(2))
    return {'<=': value <= g, '<': value < g, '>=': value >= g, '>': value > g}[op]


def add(source, fid, figure, value, unit='', goal='', lo=None, hi=None, runs=1):
    figures.append({
        'id': fid, 'figure': figure, 'median': value,
        'min': value if lo is None else lo, 'max': value if hi is None else hi,
        'runs': runs, 'unit': unit, 'goal': goal, 'pass': passes(value, goal), 'source': source,
    })


def text(name):
    p = out_dir / name
    return p.read_text(errors='replace') if p.exists() else None


def missing(source, why):
    figures.append({'id': source + '_missing', 'figure': f'{source}: {why}', 'median': None,
                    'min': None, 'max': None, 'runs': 0, 'unit': '', 'goal': '', 'pass': False,
                    'source': source})


# The suite's JSON lines, in the order they were run.
for name, source in [('suite.jsonl', 'bench/suite'), ('browser.jsonl', 'bench/suite/browser.mjs'),
                     ('first_image.jsonl', 'bench/suite/first_image.mjs'),
                     ('nginx.jsonl', 'bench/suite/nginx.sh')]:
    t = text(name)
    if t is None or not t.strip():
        missing(source, 'no output (see ' + name.replace('.jsonl', '.err') + ')')
        continue
    for line in t.splitlines():
        line = line.strip()
        if line.startswith('{'):
            f = json.loads(line)
            f['source'] = source
            f['goal'] = f.get('goal') or ''
            figures.append(f)

# bench/reading: right-aligned columns (ms 10, ratio 8, goal 6) after the
# label, read from the right since a long label pushes them; goals are upper
# bounds.
t = text('reading.txt')
if t is None:
    missing('bench/reading', 'no output')
else:
    m = re.search(r'(\d+) rounds', t)
    rounds = int(m.group(1)) if m else 1
    for line in t.splitlines()[2:]:
        label, ratio, goal = line[:-26].strip(), line[-15:-7].strip(), line[-6:].strip()
        if label and ratio and goal:
            # The bench prints medians over its rounds, not their spread.
            add('bench/reading', 'reading:' + label, 'reading: ' + label, float(ratio), 'x',
                    '<= ' + goal)
            figures[-1].update(runs=rounds, min=None, max=None)

# bench/library: right-aligned columns (value 10, goal 8 with its operator).
t = text('library.txt')
if t is None:
    missing('bench/library', 'no output')
else:
    for line in t.splitlines()[1:]:
        label, value, goal = line[:-20].strip(), line[-19:-9].strip(), line[-8:].strip()
        if label and value and (goal or 'ms' in label):
            add('bench/library', 'library:' + label, 'library: ' + label, float(value), '', goal)

# bench/browse: rows "figure | median | min .. max | runs | goal" ("-": no goal).
t = text('browse.txt')
if t is None:
    missing('bench/browse', 'no output')
else:
    for line in t.splitlines()[1:]:
        cells = [c.strip() for c in line.split('|')]
        if len(cells) != 5:
            continue
        label, value, spread, runs, goal = cells
        lo, _, hi = spread.partition(' .. ')
        add('bench/browse', 'browse:' + label, 'browse: ' + label, float(value), '',
            '' if goal == '-' else goal, float(lo), float(hi), int(runs))

# bench/mangadex: columns (label 60, ms 9, ratio 7, goal 6); a goal with a
# unit bounds the time, one without bounds the ratio.
t = text('mangadex.txt')
if t is None or 'measure' not in t:
    missing('bench/mangadex', 'no output (see mangadex.err)')
else:
    for line in t.splitlines():
        m = re.match(r'^(.{60}) +([\d.]+) +([\d.]*) +(.*)$', line)
        if not m:
            continue
        label, ms, ratio, goal = m.group(1).strip(), float(m.group(2)), m.group(3), m.group(4).strip()
        if ratio:
            add('bench/mangadex', 'mangadex:' + label, 'mangadex: ' + label, float(ratio), 'x',
                '<= ' + goal if goal else '')
        else:
            g = re.match(r'^(<=|<)\s*([\d.]+)\s*ms$', goal)
            add('bench/mangadex', 'mangadex:' + label, 'mangadex: ' + label + ', ms', ms, 'ms',
                f'{g.group(1)} {g.group(2)}' if g else '')

# bench/caps and bench/mangadex_json: what hostile answers make the reader
# hold, bounded and not; figures without goals, a failed child a miss.
for name, source in [('caps.txt', 'bench/caps'), ('mangadex_json.txt', 'bench/mangadex_json')]:
    t = text(name)
    if t is None or not t.strip():
        missing(source, 'no output (see ' + name.replace('.txt', '.err') + ')')
        continue
    for line in t.splitlines():
        if 'failed' in line:
            missing(source, line.strip())
            continue
        m = re.match(r'^(.*?):\s*(?:\d+ pages of \d+ MB: )?peak RSS\s+([\d.]+) MiB', line)
        if m:
            add(source, source + ':' + m.group(1).strip(), f'{source.split("/")[1]}: '
                f'{m.group(1).strip()}, peak RSS MiB', float(m.group(2)), 'MiB')
            continue
        m = re.match(r'^descriptors, (.*?)\s*:.*?(\d+) descriptors at most', line)
        if m:
            add(source, 'caps:fds:' + m.group(1), f'caps: descriptors, {m.group(1)}',
                float(m.group(2)), '')

# bench/provider: rows "60 images  single  chapter  ratio  held/bytes  failed".
t = text('provider.txt')
if t is None:
    missing('bench/provider', 'no output')
else:
    for line in t.splitlines():
        m = re.match(r'^(\d+) images\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+(\d+)', line)
        if m:
            n = m.group(1)
            add('bench/provider', f'provider:{n}', f'provider: chapter of {n} images / one image',
                float(m.group(4)), 'x', '<= 1.3' if n == '60' else '<= 1.6')
            add('bench/provider', f'provider:{n}:held', f'provider: {n} images held / image bytes',
                float(m.group(5)), 'x', '<= 1.05')

# Google Benchmark medians (with the spread of the repetitions).
gb_goals = {'BM_FindAllLibrary/cover:1024/assoc:2': '< 10', 'BM_RenderMenu1000': '< 2'}
for name, source in [('database.json', 'bench/database'), ('view.json', 'bench/view')]:
    t = text(name)
    if t is None:
        missing(source, 'no output')
        continue
    try:
        data = json.loads(t)
    except json.JSONDecodeError:
        missing(source, 'output is not JSON')
        continue
    runs, medians = {}, {}
    for b in data['benchmarks']:
        scale = {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}[b['time_unit']]
        if b.get('run_type') == 'iteration':
            runs.setdefault(b['run_name'], []).append(b['real_time'] * scale)
        elif b.get('aggregate_name') == 'median':
            medians[b['run_name']] = [b['real_time'] * scale]
    runs = runs or medians
    for run_name, values in runs.items():
        values.sort()
        n = len(values)
        med = values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2
        add(source, run_name, f'{source.split("/")[1]}: {run_name}, ms per call', med, 'ms',
            gb_goals.get(run_name, ''), values[0], values[-1], n)

# bench/spine: idle RSS and GET /favicon.ico against nginx.
t = text('spine.txt')
if t is None:
    missing('bench/spine', 'no output')
else:
    m = re.search(r'idle RSS after start-up:\s+\S+ MiB \((\d+) kB', t)
    if m:
        add('bench/spine', 'idle_rss', 'spine: idle RSS after start-up, MiB',
            int(m.group(1)) / 1024, 'MiB', '< 15')
    m = re.search(r'inkloom / nginx:\s+([\d.]+)', t)
    if m:
        add('bench/spine', 'favicon_vs_nginx', 'spine: GET /favicon.ico req/s / nginx\'s',
            float(m.group(1)), 'x')
    for label, key in [('GET /favicon.ico, inkloom', 'favicon_rps'),
                       ('GET /favicon.ico, nginx', 'favicon_nginx_rps')]:
        m = re.search(re.escape(label) + r':\s+([\d.]+) req/s', t)
        if m:
            add('bench/spine', key, f'  {label}, req/s', float(m.group(1)), 'req/s')

# bench/robustness: 60 s of mixed load.
t = text('robust.txt')
if t is None:
    missing('bench/robustness', 'no output')
else:
    def field(label):
        m = re.search(r'^' + re.escape(label) + r'\s+(\S+)\s*$', t, re.M)
        return m.group(1) if m else None
    if field('requests/s'):
        add('bench/robustness', 'load_rps', 'load: mixed traffic, 32 sessions, req/s',
            float(field('requests/s')), 'req/s')
        errors = float(field('answers other than 200') or 0) + float(field('socket errors') or 0)
        add('bench/robustness', 'load_errors', 'load: non-200 answers + socket errors', errors,
            '', '<= 0')
        add('bench/robustness', 'load_rss', 'load: RSS at the end / at half time',
            float(field('RSS end / half time')), 'x', '<= 1.05')
    else:
        missing('bench/robustness', 'no figures in its output')

json_path.parent.mkdir(parents=True, exist_ok=True)
meta = json.loads(text('meta.json') or '{}')
json_path.write_text(json.dumps({'run': meta, 'figures': figures}, indent=1) + '\n')


def num(v):
    if v is None:
        return '-'
    return f'{v:.0f}' if abs(v) >= 1000 else f'{v:.3g}' if abs(v) < 0.01 else f'{v:.3f}'.rstrip('0').rstrip('.')


if meta:
    print(f"commit {meta.get('commit')} ({meta.get('uncommitted_in_src_tests')} uncommitted paths "
          f"in src/ and tests/), {meta.get('cpus')} CPUs, load average at start "
          f"{meta.get('loadavg_at_start')}")
w = max(len(f['figure']) for f in figures)
print(f'{"figure":<{w}}  {"median":>10}  {"min .. max":>21}  {"n":>2}  {"goal":>8}  result')
for f in figures:
    spread = f'{num(f["min"])} .. {num(f["max"])}' if f['runs'] and f['runs'] > 1 and f['min'] is not None else ''
    result = {True: 'pass', False: 'MISS', None: ''}[f['pass']]
    print(f'{f["figure"]:<{w}}  {num(f["median"]):>10}  {spread:>21}  {f["runs"]:>2}  '
          f'{f["goal"]:>8}  {result}')
goals = [f for f in figures if f['pass'] is not None]
misses = [f for f in figures if f['pass'] is False]
print(f'\nfigures in {json_path}')
if misses:
    print('missed:')
    for f in misses:
        print(f'  {f["figure"]}: {num(f["median"])} (goal {f["goal"] or "an output"})')
print(f'{len(goals) - sum(1 for f in goals if f["pass"] is False)} of {len(goals)} goals met')
