// The guide grid of one day, a programme's details, and recording from
// either: one click, cancel, or repeated recordings.
//
// One request brings every channel's guide of the day; only the programmes
// of the time around what is in view are drawn (the 30-second channel alone
// has 2 880 a day), and runs of programmes too narrow to read at the zoom
// in use are drawn as one block that zooms in.  The grid is one tab stop:
// the arrow keys move between programmes, Enter opens one, R records it.
import { $, el, bdi, dtv, dtvPost, say, esc, hm, hms, ymd, isoDay, nowSec, duration, pad, keepChannels, session, favourites, toggleFavourite, channelLabel } from './core.js';
import { sentence, recordingWords } from './sentences.js';
import { layoutRow } from './grid_layout.js';

// ---- programme states -------------------------------------------------------

// The guide's status of a programme in words, and the class that colours it.
function programmeState(p) {
  const now = nowSec();
  const end = p.start_time + p.duration;
  switch (p.status) {
    case 1: return ['ended', 'st-ended'];
    case 2: return ['on air, being streamed', 'st-onair'];
    case 3: return ['recording', 'st-recording'];
    case 4: return ['scheduled', 'st-scheduled'];
    case 5: return ['scheduled', 'st-scheduled'];
    case 8: return ['waiting for the tuner', 'st-failed'];
    case 11: return ['done', 'st-done'];
    case 0:
      if (end <= now) return ['ended', 'st-ended'];
      if (p.start_time <= now) return ['on air', 'st-onair'];
      return ['', ''];
    default: return [recordingWords(p.status), 'st-failed'];
  }
}

// ---- guide grid --------------------------------------------------------------

const MIN_CELL_PX = 44;      // a finger: no programme is drawn narrower
// Room a cell needs for its record button beside its title: on touch
// screens and narrow windows both are finger-sized (44 px each).
const fingers = window.matchMedia('(pointer: coarse), (max-width: 600px)');
const recButtonPx = () => (fingers.matches ? 88 : 34);

export const guide = { day: null, data: [], selected: null, midnight: 0, ppm: 4, drawn: null, active: null };

function dayStart(d) { return new Date(d.getFullYear(), d.getMonth(), d.getDate()); }


async function loadGuide() {
  // A look at the update's state still on its way belongs to the grid
  // before this one: it must not redraw this one.
  clearTimeout(stateTimer);
  guide.gen = (guide.gen || 0) + 1;
  performance.mark('guide-start');
  const grid = $('grid');
  grid.setAttribute('aria-busy', 'true');
  const day = ymd(guide.day);
  // The marks of programmes another recording is in the way of come from
  // the daemon's own overlap check, asked beside the day's guide.
  const [r, check] = await Promise.all([dtv({ action: 'guide_day', date: day }), dtv({ action: 'schedule_check', date: day })]);
  guide.conflicts = new Map();
  if (check.success && Array.isArray(check.data)) {
    for (const c of check.data) if (c && c.with) guide.conflicts.set(c.id + '/' + c.start_time, c.with);
  }
  const channels = r.success && Array.isArray(r.channels) ? r.channels : [];
  if (!channels.length) {
    guide.data = [];
    grid.replaceChildren();
    grid.hidden = true;
    if (!r.success && r.errno !== 602) tellState(sentence(r));
    else if (session.admin) tellState('There is no channel list yet: run a channel scan first.', { label: 'Scan for channels', run: () => { location.hash = '#scan'; } });
    else tellState('There is no channel list yet. Ask an administrator to run a channel scan.');
    grid.removeAttribute('aria-busy');
    return;
  }
  grid.hidden = false;
  keepChannels(channels);
  const fav = favourites();
  const rows = channels.map((c, i) => {
    const reply = (r.guides && r.guides[i]) || { success: false };
    const progs = reply.success && Array.isArray(reply.data)
      ? reply.data.filter((p) => p && typeof p.start_time === 'number' && typeof p.duration === 'number')
        .sort((a, b) => a.start_time - b.start_time)
      : [];
    return { channel: c, reply, progs, fav: fav.has(c.id) };
  });
  // Favourite channels first, the list's order kept within each part.
  guide.data = rows.filter((x) => x.fav).concat(rows.filter((x) => !x.fav));
  performance.mark('guide-render-start');
  renderGuide();
  if (!guide.scrolled && day === ymd(new Date())) { guide.scrolled = true; scrollToTime(nowSec(), 1 / 3); }
  void grid.scrollWidth;  // the layout belongs to the drawing's cost
  performance.mark('guide-rendered');
  performance.measure('guide', 'guide-start', 'guide-rendered');
  performance.measure('guide-render', 'guide-render-start', 'guide-rendered');
  grid.removeAttribute('aria-busy');
  explainEmpty();
}

// ---- what the guide is waiting for ---------------------------------------------

// One line above the grid, where the eye is, saying why it is empty and what
// can be done; `action` ({label, run}) adds one button.
function tellState(text, action) {
  const p = $('guide-state');
  p.replaceChildren(text);
  if (action) {
    const b = el('button', { type: 'button', class: 'state-action' }, action.label);
    b.addEventListener('click', action.run);
    p.append(' ', b);
  }
  p.hidden = !text;
}

function dayWords(t) {
  return new Date(t * 1000).toLocaleDateString(undefined, { weekday: 'long', day: 'numeric', month: 'long' });
}

let stateTimer = 0;
// When no channel has a programme on the day shown: the guide is being
// updated (with its progress, looked at again until it is done), there is
// none yet (the administrator may update it now), or the day lies past it.
async function explainEmpty(known) {
  clearTimeout(stateTimer);
  const any = guide.data.some((row) => row.progs.length);
  if (any) { tellState(''); return; }
  const gen = guide.gen;
  const st = known || await dtv({ action: 'guide_state' });
  if (gen !== guide.gen) return;
  // Until there is a guide, it is looked for again: the update may begin,
  // run and end between two looks.
  const again = (ms) => { if (!$('view-guide').hidden) stateTimer = setTimeout(recheck, ms); };
  if (!st.success) { tellState(sentence(st)); return; }
  if (st.updating) {
    tellState('The programme guide is being updated: ' + st.guides + ' of ' + st.channels + ' channels have their guide so far.');
    again(1500);
    return;
  }
  const next = st.next_update ? ' The next update is planned for ' + dayWords(st.next_update) + ', ' + hm(st.next_update) + '.' : '';
  if (!st.guides) {
    if (st.next_update && st.next_update <= nowSec() + 60) {
      tellState('The programme guide update is about to start.');
      again(1500);
    } else if (session.admin) {
      tellState('There is no programme guide yet.' + next, { label: 'Update the guide now', run: updateGuideNow });
      again(3000);
    } else {
      tellState('There is no programme guide yet.' + next + ' An administrator can update it now.');
      again(3000);
    }
    return;
  }
  const today = Math.floor(new Date(new Date().toDateString()).getTime() / 1000);
  let remain = 0;
  for (const row of guide.data) if (row.reply.success && typeof row.reply.remain_days === 'number') remain = Math.max(remain, row.reply.remain_days);
  if (guide.midnight < today) tellState('This day has passed: the guide keeps only programmes that have not ended.');
  else if (remain > 0) {
    const last = new Date(); last.setDate(last.getDate() + remain - 1);
    tellState('The guide does not reach this far: it has programmes until ' + dayWords(last.getTime() / 1000) + '.');
  } else tellState('The guide has no programmes for this day.' + next);
}

async function updateGuideNow() {
  const r = await dtvPost({ action: 'guide_update' });
  if (!r.success) { say('Not done: ' + sentence(r)); return; }
  if (!guide.data.some((row) => row.progs.length)) tellState('The programme guide update is about to start.');
  else say(r.updating ? 'The programme guide is being updated.' : 'The programme guide update is about to start.', true);
  clearTimeout(stateTimer);
  stateTimer = setTimeout(recheck, 1500);
}

// While an update is coming or running: the grid again once it has brought
// guides, else the explanation again.
async function recheck() {
  const gen = guide.gen;
  const st = await dtv({ action: 'guide_state' });
  if (gen !== guide.gen) return;
  if (st.success && !st.updating && st.guides > 0 && !(st.next_update && st.next_update <= nowSec())) loadGuide();
  else if (!guide.data.some((row) => row.progs.length)) explainEmpty(st);
  else stateTimer = setTimeout(recheck, 1500);
}

function trackLeft() {
  const first = document.querySelector('#grid .g-track');
  return first ? first.offsetLeft : 0;
}

// The frame of the grid: the time axis and an empty track per channel.
function renderGuide() {
  const grid = $('grid');
  // What stays in view across a zoom: the focused programme, else "now" on
  // today's page, else the time in the middle.
  const visible = $('grid').clientWidth - trackLeft();
  let frac = 1 / 2;
  let keep = guide.drawn ? ($('grid').scrollLeft + visible / 2) / guide.drawn.ppm : null;
  const act = guide.active && guide.data[guide.active.r] && guide.data[guide.active.r].progs[guide.active.i];
  if (guide.drawn && act) { keep = (act.start_time - guide.midnight) / 60; frac = 1 / 3; }
  else if (guide.drawn && nowSec() >= guide.midnight && nowSec() < guide.dayEnd) { keep = (nowSec() - guide.midnight) / 60; frac = 1 / 3; }
  const half = visible * frac;
  const start = dayStart(guide.day);
  const next = new Date(start); next.setDate(next.getDate() + 1);
  guide.midnight = Math.floor(start.getTime() / 1000);
  guide.dayEnd = Math.floor(next.getTime() / 1000);
  const ppm = guide.ppm;
  const dayMin = (guide.dayEnd - guide.midnight) / 60;
  const width = Math.round(dayMin * ppm);
  // Rows get their width given: working it out from the programmes would
  // cost a layout pass over all of them.
  grid.style.setProperty('--track', width + 'px');
  const step = ppm >= 20 ? 15 : ppm >= 4 ? 60 : 120;
  let html = '<div class="g-row g-head"><div class="g-ch"></div><div class="g-track" style="width:' + width + 'px">';
  for (let m = 0; m < dayMin; m += step) {
    html += '<span class="g-tick" style="left:' + Math.round(m * ppm) + 'px">' + hm(guide.midnight + m * 60) + '</span>';
  }
  html += '</div></div>';
  guide.data.forEach((row, r) => {
    const label = channelLabel(row.channel);
    html += '<div class="g-row" role="group" aria-label="' + esc(label) + '"><div class="g-ch"><button type="button" tabindex="-1" class="fav" data-fav="' +
      esc(row.channel.id) + '" aria-pressed="' + row.fav + '" aria-label="Favourite: ' + esc(row.channel.title) + '" title="Favourite channels come first">' +
      (row.fav ? '★' : '☆') + '</button><span class="ch-name">' + esc(label) + '</span>' +
      '</div><div class="g-track" data-r="' + r + '" style="width:' + width + 'px">' +
      (row.reply.success ? '' : '<span class="g-none">' + esc(sentence(row.reply)) + '</span>') + '</div></div>';
  });
  html += '<div class="now-line" aria-hidden="true"></div>';
  grid.innerHTML = html;
  guide.drawn = null;
  if (keep !== null) grid.scrollLeft = Math.max(0, keep * ppm - half);
  drawCells();
  placeNowLine();
}

// The time at a fraction of the visible width of the tracks.
function viewTime(frac) {
  const grid = $('grid');
  const visible = grid.clientWidth - trackLeft();
  return guide.midnight + (grid.scrollLeft + visible * frac) / guide.ppm * 60;
}

function scrollToTime(t, frac) {
  const grid = $('grid');
  const visible = grid.clientWidth - trackLeft();
  grid.scrollLeft = Math.max(0, (t - guide.midnight) / 60 * guide.ppm - visible * frac);
  drawCells();
}

function cellWords(p) {
  const [words] = programmeState(p);
  return hm(p.start_time) + '–' + hm(p.start_time + p.duration) + ' ' + p.title + (words ? ' (' + words + ')' : '');
}

// Whether one click may schedule it: not ended, not already in the schedule.
function recordable(p) {
  return p.start_time + p.duration > nowSec() && ![3, 4, 5, 11].includes(p.status);
}

// Draws the programmes of the visible time and a screen's width each side.
function drawCells() {
  const grid = $('grid');
  if (!guide.data.length) return;
  const ppm = guide.ppm;
  const visible = Math.max(grid.clientWidth - trackLeft(), 100);
  const x0 = Math.max(0, grid.scrollLeft - visible), x1 = grid.scrollLeft + 2 * visible;
  const from = guide.midnight + x0 / ppm * 60, to = guide.midnight + x1 / ppm * 60;
  guide.drawn = { x0, x1, ppm };
  const active = guide.active;
  let activeDrawn = false;
  const tracks = grid.querySelectorAll('.g-track[data-r]');
  guide.data.forEach((row, r) => {
    if (!row.reply.success) return;
    const progs = row.progs;
    // First programme that ends after the window starts.
    let lo = 0, hi = progs.length;
    while (lo < hi) { const mid = (lo + hi) >> 1; if (progs[mid].start_time + progs[mid].duration <= from) lo = mid + 1; else hi = mid; }
    // One programme beyond the window each side, so that a narrow one at
    // its edge is laid out against its real neighbours.
    const first = Math.max(0, lo - 1);
    let last = lo;
    while (last < progs.length && progs[last].start_time < to) last++;
    last = Math.min(progs.length, last + 1);
    const spans = [];
    for (let i = first; i < last; i++) {
      spans.push({ x: (progs[i].start_time - guide.midnight) / 60 * ppm, w: progs[i].duration / 60 * ppm });
    }
    const trackPx = (guide.dayEnd - guide.midnight) / 60 * ppm;
    let html = '';
    // A cell is drawn a pixel short of the next and has a 1 px border: its
    // button gets the layout's width less three.
    for (const cell of layoutRow(spans, MIN_CELL_PX + 3, trackPx)) {
      const i = first + cell.i, n = cell.n;
      const p = progs[i];
      // Cells are drawn a pixel short of the next one's start.
      const style = 'left:' + cell.left.toFixed(1) + 'px;width:' + Math.max(cell.width - 1, 1).toFixed(1) + 'px';
      if (n > 1) {
        const end = progs[i + n - 1].start_time + progs[i + n - 1].duration;
        // A block still says whether it holds what is on air or scheduled.
        const now = nowSec();
        let mark = p.start_time <= now && now < end ? ' grp-onair' : '';
        for (let k = i; k < i + n; k++) if ([3, 4].includes(progs[k].status)) { mark += ' grp-sched'; break; }
        if (active && active.r === r && active.i >= i && active.i < i + n) activeDrawn = true;
        html += '<button type="button" tabindex="-1" class="prog grp' + mark + '" data-r="' + r + '" data-i="' + i + '" data-n="' + n +
          '" style="' + style + '" aria-label="' +
          n + ' short programmes from ' + hm(p.start_time) + ' to ' + hm(end) + ', zoom in"  title="' + n + ' programmes, ' +
          hm(p.start_time) + '–' + hm(end) + ': zoom in">' + (cell.width >= 30 ? n + '×' : '') + '</button>';
        continue;
      }
      const w = cell.width;
      const [, cls] = programmeState(p);
      const clash = recordable(p) ? guide.conflicts && guide.conflicts.get(row.channel.id + '/' + p.start_time) : null;
      const words = esc(cellWords(p) + (clash ? ', overlaps "' + clash.title + '"' : ''));
      if (active && active.r === r && active.i === i) activeDrawn = true;
      html += '<div class="prog ' + cls + (clash ? ' conflict' : '') + '" data-r="' + r + '" data-i="' + i + '" data-start="' + p.start_time +
        '" data-channel="' + esc(row.channel.id) + '" style="' + style +
        '"><button type="button" tabindex="-1" class="p-open" aria-keyshortcuts="R" aria-label="' + words + '" title="' + words + '">' +
        (w >= 24 ? esc(p.title) : '') + '</button>' +
        (recordable(p) && w - 3 >= recButtonPx() ? '<button type="button" tabindex="-1" class="p-rec" aria-label="Record ' + esc(p.title) +
          ' at ' + hm(p.start_time) + (clash ? ' (overlaps ' + esc(clash.title) + ')' : '') + '" title="' +
          (clash ? 'Overlaps ' + esc(clash.title) : 'Record') + '">' + (clash ? '⚠' : '●') + '</button>' : '') + '</div>';
    }
    const track = tracks[r];
    const none = track.querySelector('.g-none');
    track.innerHTML = html;
    if (none) track.appendChild(none);
  });
  // The grid's one tab stop: the active programme, else the first drawn.
  let stop = activeDrawn ? cellElement(active.r, active.i) : null;
  if (!stop) stop = grid.querySelector('.p-open, .grp');
  if (stop) stop.tabIndex = 0;
}

// The focusable element showing programme i of row r (its block when merged).
function cellElement(r, i) {
  for (const e of document.querySelectorAll('#grid [data-r="' + r + '"].prog')) {
    const first = Number(e.dataset.i), n = Number(e.dataset.n || 1);
    if (i >= first && i < first + n) return e.classList.contains('grp') ? e : e.querySelector('.p-open');
  }
  return null;
}

function onGridScroll() {
  if (guide.scrollPending) return;
  guide.scrollPending = true;
  requestAnimationFrame(() => {
    guide.scrollPending = false;
    const grid = $('grid');
    const d = guide.drawn;
    const visible = grid.clientWidth - trackLeft();
    if (!d || grid.scrollLeft < d.x0 + (d.x0 > 0 ? visible / 2 : 0) || grid.scrollLeft + visible > d.x1 - visible / 2) {
      const focused = document.activeElement && grid.contains(document.activeElement);
      drawCells();
      if (focused && guide.active) { const e = cellElement(guide.active.r, guide.active.i); if (e) e.focus({ preventScroll: true }); }
    }
  });
}

// Moves the grid's focus to programme i of row r, scrolling it into view.
function focusProgramme(r, i) {
  const row = guide.data[r];
  if (!row || !row.progs.length) return;
  i = Math.max(0, Math.min(i, row.progs.length - 1));
  guide.active = { r, i };
  const p = row.progs[i];
  const grid = $('grid');
  const visible = grid.clientWidth - trackLeft();
  const x = (p.start_time - guide.midnight) / 60 * guide.ppm;
  if (x < grid.scrollLeft || x + Math.min(p.duration / 60 * guide.ppm, visible / 2) > grid.scrollLeft + visible) {
    grid.scrollLeft = Math.max(0, x - visible / 3);
  }
  grid.querySelectorAll('[tabindex="0"]').forEach((e) => { e.tabIndex = -1; });
  drawCells();
  const e = cellElement(r, i);
  if (e) { e.tabIndex = 0; e.focus({ preventScroll: true }); }
}

// The programme of row r at time t, or the first one after it.
function programmeAt(r, t) {
  const progs = guide.data[r].progs;
  const i = progs.findIndex((p) => p.start_time + p.duration > t);
  return i < 0 ? progs.length - 1 : i;
}

function onGridKey(ev) {
  const cell = ev.target.closest('.prog');
  if (!cell || !guide.active) return;
  const { r, i } = guide.active;
  const row = guide.data[r];
  const n = Number(cell.dataset.n || 1);
  const t = row.progs[i] ? Math.max(row.progs[i].start_time, viewTime(0)) : viewTime(0);
  let rows = [];
  switch (ev.key) {
    case 'ArrowRight': focusProgramme(r, Number(cell.dataset.i) + n); break;
    case 'ArrowLeft': focusProgramme(r, Number(cell.dataset.i) - 1); break;
    case 'Home': focusProgramme(r, 0); break;
    case 'End': focusProgramme(r, row.progs.length - 1); break;
    case 'ArrowDown':
    case 'ArrowUp':
      rows = guide.data.map((x, k) => k).filter((k) => guide.data[k].progs.length && (ev.key === 'ArrowDown' ? k > r : k < r));
      if (rows.length) { const k = ev.key === 'ArrowDown' ? rows[0] : rows[rows.length - 1]; focusProgramme(k, programmeAt(k, t)); }
      break;
    case 'f': case 'F':  // the grid stays one tab stop: its stars are reached by key
      toggleFavourite(row.channel.id);
      loadGuide();
      break;
    case 'r': case 'R':
      if (n === 1 && row.progs[i] && recordable(row.progs[i])) recordProgramme(row.channel, row.progs[i]);
      break;
    default: return;
  }
  ev.preventDefault();
}

function onGridClick(ev) {
  const star = ev.target.closest('.fav');
  if (star) { toggleFavourite(star.dataset.fav); loadGuide(); return; }
  const cell = ev.target.closest('.prog');
  if (!cell) return;
  const r = Number(cell.dataset.r), i = Number(cell.dataset.i);
  const row = guide.data[r];
  if (!row || !row.progs[i]) return;
  guide.active = { r, i };
  if (cell.classList.contains('grp')) {
    // A block of short programmes: zoom in on its start.
    const t = row.progs[i].start_time;
    $('zoom').value = '100';
    guide.ppm = 100;
    renderGuide();
    scrollToTime(t, 0.1);
    focusProgramme(r, i);
  } else if (ev.target.closest('.p-rec')) {
    recordProgramme(row.channel, row.progs[i]);
  } else {
    showDetail(row.channel, row.progs[i]);
  }
}

// The red line at the present moment (hidden on other days).
function placeNowLine() {
  const line = document.querySelector('#grid .now-line');
  if (!line) return;
  const first = document.querySelector('#grid .g-track');
  const offset = (nowSec() - guide.midnight) / 60 * guide.ppm;
  const width = first ? first.offsetWidth : 0;
  line.hidden = offset < 0 || offset > width;
  line.style.left = ((first ? first.offsetLeft : 0) + offset) + 'px';
}

export function setDay(d) {
  guide.day = dayStart(d);
  guide.active = null;
  $('day').value = isoDay(guide.day);
  $('detail').hidden = true;
  loadGuide();
}

export function showDetail(channel, p) {
  guide.selected = { channel, p };
  const [words] = programmeState(p);
  $('d-title').textContent = p.title;
  // The channel's name isolated: an override it leaves open would turn
  // the date and times after it round.
  $('d-when').replaceChildren(bdi(channel.title), ', ' + new Date(p.start_time * 1000).toLocaleDateString() + ' ' +
    hms(p.start_time) + '–' + hms(p.start_time + p.duration) + ' (' + duration(p.duration) + ')');
  $('d-desc').textContent = p.description || '';
  $('d-state').textContent = words || 'not recorded';
  const ended = p.start_time + p.duration <= nowSec();
  $('d-record').hidden = !recordable(p);
  $('d-cancel').hidden = p.status !== 4;
  $('d-repeat').hidden = ended;
  const wd = new Date(p.start_time * 1000).getDay();
  document.querySelectorAll('#d-repeat [data-wd]').forEach((c) => { c.checked = Number(c.dataset.wd) === wd; });
  const until = new Date(p.start_time * 1000); until.setDate(until.getDate() + 7);
  $('d-until').value = isoDay(until);
  $('detail').hidden = false;
  $('detail').focus();
}

// The guide again after a change; the details shown stay on their programme.
async function afterScheduleChange(r, done) {
  if (r.success) say(done, true);
  else if (guide.selected && offerSwap(guide.selected.channel, guide.selected.p, r, loadGuide)) { /* said */ }
  else if (r.error_data) {
    const first = Object.values(r.error_data)[0];
    say('Not scheduled: ' + sentence(first));
  } else say('Not done: ' + sentence(r));
  await loadGuide();
  const sel = guide.selected;
  if (sel && !$('detail').hidden) {
    const row = guide.data.find((x) => x.channel.id === sel.channel.id);
    const p = row && row.progs.find((x) => x.start_time === sel.p.start_time);
    if (p) showDetail(sel.channel, p);
  }
}

// A recording refused because another is in the way: named, with the choice
// of recording this one instead (the other cancelled first) or keeping it.
// The daemon decided the overlap; its refusal names the entry.
export function offerSwap(channel, p, reply, after) {
  const data = reply.error_data ? Object.values(reply.error_data)[0] : null;
  if (!data || data.errno !== 703) return false;
  const repeat = typeof data.isweekly === 'boolean';
  const title = (repeat ? data.title : data.event_name) || 'another recording';
  const where = (repeat ? data.channel_name : data.channel) || '';
  const when = typeof data.start_time === 'number' ? hm(data.start_time) + '–' + hm(data.start_time + (data.duration || 0)) : '';
  const text = ['"', bdi(p.title), '" overlaps "', bdi(title), '"', ...(where ? [' on ', bdi(where)] : []), (when ? ' at ' + when : '') +
    (repeat ? ', a repeated recording (change it under Recordings).' : '.')];
  if (repeat) { say(text); return true; }
  const other = data.service_id + '@' + (data.frequency || 0);
  say(text, false, [
    { label: ['Record "', bdi(p.title), '" instead'], run: async () => {
      const d = await dtvPost({ action: 'schedule_delete', start_time: data.start_time, channel_id: other });
      if (!d.success) { say(['"', bdi(title), '" could not be cancelled: ' + sentence(d)]); return; }
      const a = await dtvPost({ action: 'schedule_add', service_id: channel.id, start_time: p.start_time });
      if (a.success) say(['"', bdi(p.title), '" will be recorded instead of "', bdi(title), '".'], true);
      else say('Not scheduled: ' + sentence(Object.values(a.error_data || {})[0] || a));
      if (after) await after();
    } },
    { label: ['Keep "', bdi(title), '"'], run: () => say(['"', bdi(title), '" stays scheduled.'], true) },
  ]);
  return true;
}

// One click from the grid: scheduled at once, with a way back.
async function recordProgramme(channel, p) {
  const r = await dtvPost({ action: 'schedule_add', service_id: channel.id, start_time: p.start_time });
  if (r.success) {
    p.status = 4;
    drawCells();
    say(['"', bdi(p.title), '" at ' + hm(p.start_time) + ' will be recorded.'], true, {
      label: 'Undo',
      run: async () => {
        const d = await dtvPost({ action: 'schedule_delete', start_time: p.start_time, channel_id: channel.id });
        await afterScheduleChange(d, ['The recording of "', bdi(p.title), '" is cancelled.']);
      },
    });
    await loadGuide();
  } else if (offerSwap(channel, p, r, loadGuide)) {
    await loadGuide();
  } else {
    await afterScheduleChange(r, '');
  }
}

async function recordSelected() {
  const { channel, p } = guide.selected;
  const r = await dtvPost({ action: 'schedule_add', service_id: channel.id, start_time: p.start_time });
  await afterScheduleChange(r, ['"', bdi(p.title), '" will be recorded.']);
}

async function cancelSelected() {
  const { channel, p } = guide.selected;
  const r = await dtvPost({ action: 'schedule_delete', start_time: p.start_time, channel_id: channel.id });
  await afterScheduleChange(r, ['The recording of "', bdi(p.title), '" is cancelled.']);
}

// The repeat choice of a form (daily or weekdays, until a day or not) as the
// daemon's parameters; null after telling the user what is missing.
export function repeatParams(form, firstDay) {
  const weekly = form.querySelector('input[type=radio][value=weekly]').checked;
  const flags = [0, 1, 2, 3, 4, 5, 6].map((i) => (form.querySelector('[data-wd="' + i + '"]').checked ? 1 : 0));
  if (weekly && !flags.some(Boolean)) { say('Choose at least one weekday.'); return null; }
  let end = '1';
  if (!form.querySelector('.noend').checked) {
    const v = form.querySelector('.until').value;
    if (!/^\d{4}-\d{2}-\d{2}$/.test(v)) { say('Choose the last day, or "no end date".'); return null; }
    if (v < firstDay) { say('The last day cannot lie before the first recording.'); return null; }
    end = v.split('-').map(Number).join('-');
  }
  return { isweekly: weekly ? 'true' : 'false', weekdaystatus: flags.join(','), end_date: end };
}

async function repeatSelected() {
  const { channel, p } = guide.selected;
  const form = $('d-repeat');
  const rep = repeatParams(form, isoDay(new Date(p.start_time * 1000)));
  if (!rep) return;
  const r = await dtvPost(Object.assign({ action: 'schedule_repeat_add', service_id: channel.id, start_time: p.start_time }, rep));
  await afterScheduleChange(r, ['"', bdi(p.title), '" will be recorded ' + repeatWords(rep) + '.']);
}

export function repeatWords(rep) {
  const names = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
  const flags = String(rep.weekdaystatus).split(',').map(Number);
  const days = rep.isweekly === true || rep.isweekly === 'true'
    ? 'on ' + (names.filter((n, i) => flags[i]).join(', ') || 'no weekday')
    : 'every day';
  return days + (rep.end_date === '1' ? ', no end date' : ' until ' + rep.end_date.split('-').map((x, i) => (i ? pad(Number(x)) : x)).join('-'));
}

// The browser story opens a programme's details through these, as it did
// when the page was one script.
window.guide = guide;
window.showDetail = showDetail;

export function show() {
  // Back to a guide that had nothing to show (before the scan, while the
  // update ran): it may have something now.
  if (!guide.day) setDay(new Date());
  else if (!guide.data.some((row) => row.progs.length)) loadGuide();
}

export function init() {
  $('day-prev').addEventListener('click', () => { const d = new Date(guide.day); d.setDate(d.getDate() - 1); setDay(d); });
  $('day-next').addEventListener('click', () => { const d = new Date(guide.day); d.setDate(d.getDate() + 1); setDay(d); });
  $('day-today').addEventListener('click', () => setDay(new Date()));
  $('day').addEventListener('change', () => { const v = $('day').value.split('-').map(Number); if (v.length === 3 && v[0]) setDay(new Date(v[0], v[1] - 1, v[2])); });
  $('zoom').addEventListener('change', () => { guide.ppm = Number($('zoom').value); renderGuide(); });
  $('guide-update').addEventListener('click', updateGuideNow);
  $('to-now').addEventListener('click', () => {
    if (ymd(guide.day) !== ymd(new Date())) { guide.scrolled = false; setDay(new Date()); } else scrollToTime(nowSec(), 1 / 3);
  });
  const grid = $('grid');
  grid.addEventListener('scroll', onGridScroll, { passive: true });
  grid.addEventListener('click', onGridClick);
  grid.addEventListener('keydown', onGridKey);
  grid.addEventListener('focusin', (ev) => {
    const cell = ev.target.closest('.prog');
    if (!cell) return;
    const r = Number(cell.dataset.r), i = Number(cell.dataset.i);
    if (!guide.active || guide.active.r !== r || guide.active.i < i || guide.active.i >= i + Number(cell.dataset.n || 1)) guide.active = { r, i };
    grid.querySelectorAll('[tabindex="0"]').forEach((e) => { if (e !== ev.target) e.tabIndex = -1; });
    ev.target.tabIndex = 0;
  });
  $('d-record').addEventListener('click', recordSelected);
  $('d-cancel').addEventListener('click', cancelSelected);
  $('d-close').addEventListener('click', () => { $('detail').hidden = true; });
  $('d-repeat-go').addEventListener('click', repeatSelected);
  setInterval(placeNowLine, 30000);
}
