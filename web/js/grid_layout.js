// Where the programmes of one grid row are drawn: a pure function of their
// spans in pixels, so that the rules below are tested without a browser.
//
// Every cell is at least `min` px wide, the size of a finger.  A run of
// programmes too narrow for that becomes one block (a tap zooms in).  A lone
// narrow one is widened into the room its neighbours can spare while they
// stay `min` wide themselves: its edges then sit a few pixels off its times,
// which its label still tells exactly.  Only when the neighbours have no room
// to spare is it merged with the narrower of them.  That one had less than
// `min` to spare after giving room to its other side (at most `min`), so a
// block never hides a programme three fingers wide.

// spans: [{x, w}] of consecutive programmes in time order (px from the
// track's start); trackPx: the track's width.  Returns the cells in order,
// [{i, n, left, width}]: n programmes from spans[i] in one cell when n > 1.
export function layoutRow(spans, min, trackPx) {
  const cells = [];
  for (let i = 0; i < spans.length;) {
    const s = spans[i];
    let n = 1, right = s.x + s.w;
    if (s.w < min) {
      while (i + n < spans.length && spans[i + n].w < min && right - s.x < 4 * min) {
        right = spans[i + n].x + spans[i + n].w;
        n++;
      }
    }
    cells.push({ i, n, left: s.x, width: right - s.x });
    i += n;
  }
  for (let k = 0; k < cells.length; k++) {
    const c = cells[k];
    if (c.width >= min) continue;
    const prev = cells[k - 1], next = cells[k + 1];
    const need = min - c.width;
    const roomLeft = Math.max(0, prev ? c.left - (prev.left + min) : c.left);
    const roomRight = Math.max(0, next ? next.left + next.width - min - (c.left + c.width) : trackPx - (c.left + c.width));
    if (roomLeft + roomRight >= need) {
      // Half from each side where both can give it, the rest from the other.
      let takeLeft = Math.min(roomLeft, need / 2);
      const takeRight = Math.min(roomRight, need - takeLeft);
      takeLeft = need - takeRight;
      c.left -= takeLeft;
      c.width = min;
      if (prev && prev.left + prev.width > c.left) prev.width = c.left - prev.left;
      if (next && next.left < c.left + c.width) {
        next.width -= c.left + c.width - next.left;
        next.left = c.left + c.width;
      }
      continue;
    }
    // No room: one block with the narrower neighbour.
    const other = !prev ? next : !next ? prev : (prev.width <= next.width ? prev : next);
    if (!other) continue;  // alone in the row: nothing to overlap
    const first = other === prev ? prev : c, last = other === prev ? c : next;
    const merged = { i: first.i, n: first.n + last.n, left: first.left, width: last.left + last.width - first.left };
    // The block is wide enough: its neighbour was.
    cells.splice(other === prev ? k - 1 : k, 2, merged);
    if (other === prev) k--;
  }
  return cells;
}
