// The guide grid's cell layout: what a finger needs (every cell at least the
// minimum wide, none over another) and what the eye needs (a cell stays on
// its programme's time, a block never hides a programme three fingers wide).
//
// The module is the page's own file; it is loaded as text so that Node needs
// no package.json to read it as a module.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const src = readFileSync(process.argv[2], 'utf8');
const { layoutRow } = await import('data:text/javascript,' + encodeURIComponent(src));

const MIN = 45;
let failed = 0;
function check(name, fn) {
  try { fn(); console.log('ok   ' + name); } catch (e) { failed++; console.log('FAIL ' + name + '\n     ' + e.message); }
}

// Spans from programme lengths in px, back to back from x0.
function row(widths, x0 = 0) {
  const spans = [];
  let x = x0;
  for (const w of widths) { spans.push({ x, w }); x += w; }
  return spans;
}

// The properties every layout must have, whatever the row.
function assertSound(spans, cells, trackPx) {
  let next = 0;
  for (const c of cells) {
    assert.equal(c.i, next, 'cells cover the programmes in order, each once');
    next = c.i + c.n;
    if (cells.length > 1) assert.ok(c.width >= MIN - 1e-9, `cell of ${c.n} at ${c.left} is ${c.width} px wide`);
    assert.ok(c.left >= -1e-9 && c.left + c.width <= trackPx + 1e-9, 'cells stay on the track');
    const from = spans[c.i].x, to = spans[c.i + c.n - 1].x + spans[c.i + c.n - 1].w;
    assert.ok(c.left < to && c.left + c.width > from || spans[c.i].w === 0, 'a cell overlaps the time of its programmes');
    if (c.n > 1) {
      for (let k = c.i; k < c.i + c.n; k++) assert.ok(spans[k].w < 3 * MIN, `a block holds a long programme (${spans[k].w} px)`);
    }
  }
  assert.equal(next, spans.length, 'every programme is drawn');
  for (let k = 1; k < cells.length; k++) {
    assert.ok(cells[k].left >= cells[k - 1].left + cells[k - 1].width - 1e-9, `cells ${k - 1} and ${k} overlap`);
  }
}

// Rows worked out by hand: [programme widths, expected cells [n, left, width]].
const cases = [
  ['a lone short programme between long ones is widened evenly',
    [200, 10, 200], [[1, 0, 182.5], [1, 182.5, 45], [1, 227.5, 182.5]]],
  ['neighbours that can spare only part: the rest comes from the other side',
    [50, 10, 300], [[1, 0, 45], [1, 45, 45], [1, 90, 270]]],
  ['no room either side: one block with the narrower neighbour',
    [60, 10, 50], [[1, 0, 60], [2, 60, 60]]],
  ['at midnight the track start gives no room: the right neighbour gives it all',
    [10, 200], [[1, 0, 45], [1, 45, 165]]],
  ['a run of short programmes is one block, widened like a lone one',
    [200, 5, 5, 5, 200], [[1, 0, 185], [3, 185, 45], [1, 230, 185]]],
  ['programmes wide enough are left where they are',
    [45, 45, 100], [[1, 0, 45], [1, 45, 45], [1, 90, 100]]],
];
for (const [name, widths, want] of cases) {
  check(name, () => {
    const spans = row(widths);
    const track = widths.reduce((a, b) => a + b, 0);
    const cells = layoutRow(spans, MIN, track);
    assert.deepEqual(cells.map((c) => [c.n, +c.left.toFixed(3), +c.width.toFixed(3)]), want);
    assertSound(spans, cells, track);
  });
}

check('a gap before a short programme is room too', () => {
  const spans = [{ x: 0, w: 45 }, { x: 75, w: 10 }, { x: 85, w: 100 }];
  const cells = layoutRow(spans, MIN, 185);
  assert.deepEqual(cells.map((c) => [c.n, c.left, c.width]), [[1, 0, 45], [1, 57.5, 45], [1, 102.5, 82.5]]);
});

// Rows of a broadcast day at the coarse zooms: news flashes, trailers,
// long films and the 30-second channel's run, from a fixed seed.
check('thousands of random rows keep every property', () => {
  let seed = 12345;
  const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  for (let t = 0; t < 3000; t++) {
    const ppm = [0.5, 1, 2, 4][t % 4];
    const minutes = [];
    for (let m = 0; m < 1440;) {
      const d = [0.5, 1, 3, 5, 10, 25, 45, 90, 120][Math.floor(rand() * 9)];
      minutes.push(d);
      m += d;
    }
    const spans = row(minutes.map((m) => m * ppm));
    const track = 1440 * ppm + minutes[minutes.length - 1] * ppm;
    assertSound(spans, layoutRow(spans, MIN, track), track);
  }
});

if (failed) { console.log(failed + ' failed'); process.exit(1); }
