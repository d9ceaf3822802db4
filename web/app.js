// The TV server's page: status strip, guide grid, channels, recordings,
// live TV, and for administrators the channel scan and the settings.
// Everything goes through the server's web programs (cgi/dtv.cgi for the
// daemon's actions, cgi/videofolder.cgi for the settings); nothing is
// loaded from other sites.
'use strict';

const CGI_DTV = 'cgi/dtv.cgi';
const CGI_FOLDER = 'cgi/videofolder.cgi';
const STATUS_EVERY_MS = 3000;
const REQUEST_TIMEOUT_MS = 90000;   // the daemon's slowest answer stops two children

// ---- what a reply code means, in words --------------------------------------

const CODE_SENTENCES = {
  '-1': 'The TV server did not get an answer from its own control loop. Try again in a moment.',
  401: 'The request named no action.',
  402: 'No channel is chosen, or the channel is not known.',
  403: 'The day asked for is not a valid date.',
  404: 'The start time is missing or not valid.',
  405: 'The stream kind is not known.',
  408: 'The user for the recording is missing or not valid.',
  504: 'A channel scan is running; try again when it has finished.',
  505: 'The scan cannot start while the tuner is busy with something else.',
  506: 'The tuner is busy on another channel.',
  507: 'No TV tuner is plugged in.',
  551: 'The scan settings lack the country or the region.',
  552: 'The scan could not be stopped.',
  553: 'No channel scan is running, and the last one did not finish.',
  555: 'The channel scanner could not be started.',
  602: 'There is no channel list yet: run a channel scan first.',
  604: 'There is no programme guide for this channel and day.',
  605: 'The channel of this programme cannot be identified.',
  606: 'This repeated recording does not exist any more.',
  607: 'The live stream settings are incomplete.',
  622: 'The channel to stream is not in the channel list.',
  623: 'The stream player could not be started.',
  624: 'Nothing is being streamed.',
  627: 'The stream settings are incomplete.',
  654: 'No recording is running.',
  655: 'The stream or the recording could not be stopped.',
  701: 'A running program of the TV server could not be stopped.',
  702: 'The guide has no programme at that time.',
  703: 'It overlaps another recording.',
  704: 'The schedule could not be saved.',
  705: 'Nothing more is scheduled.',
  708: 'The tuner program could not be started.',
};

const KEY_SENTENCES = {
  login: 'You are not logged in, or you may not use the TV server.',
  error_privilege_not_enough: 'Only an administrator may do this.',
  error_system: 'The TV server cannot be reached right now.',
  error_action: 'The page asked for something the server does not know.',
  error_method: 'This must be sent from the page itself.',
  error_origin: 'Refused: the request did not come from this page.',
  error_not_owner: 'You can change only recordings you scheduled yourself.',
  error_param_missing: 'Something the request needs is missing',
  error_param_invalid: 'Something in the request is not valid',
  error_user: 'Your user account is not known to this server.',
  error_channel: 'That channel is not in the channel list.',
};

// A reply's failure as a sentence; never a bare number.
function sentence(reply) {
  if (!reply) return 'The server gave no answer.';
  const e = reply.errno;
  if (e && typeof e === 'object') {
    let s = KEY_SENTENCES[e.key] || 'The server refused the request.';
    if (reply.param) s += ' (' + reply.param.replace(/_/g, ' ') + ').';
    return s;
  }
  if (typeof e === 'number') return CODE_SENTENCES[e] || 'The TV server refused the request for a reason this page does not know.';
  return 'The request did not succeed.';
}

// ---- requests ----------------------------------------------------------------

// One request to a web program.  Reading actions go as GET; everything that
// changes something as a POST from this page (the browser adds Origin).
async function call(cgi, params, post) {
  const body = new URLSearchParams(params);
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), REQUEST_TIMEOUT_MS);
  try {
    const res = post
      ? await fetch(cgi, { method: 'POST', body, credentials: 'same-origin', signal: ctl.signal })
      : await fetch(cgi + '?' + body.toString(), { credentials: 'same-origin', signal: ctl.signal, cache: 'no-store' });
    const text = await res.text();
    try { return JSON.parse(text); } catch (e) { return { success: false, errno: { key: 'error_system' } }; }
  } catch (e) {
    return { success: false, errno: { key: 'error_system' } };
  } finally {
    clearTimeout(timer);
  }
}
const dtv = (params) => call(CGI_DTV, params, false);
const dtvPost = (params) => call(CGI_DTV, params, true);

function $(id) { return document.getElementById(id); }
function el(tag, attrs, text) {
  const e = document.createElement(tag);
  if (attrs) for (const k in attrs) {
    if (k === 'class') e.className = attrs[k];
    else if (k === 'style') e.style.cssText = attrs[k];
    else e.setAttribute(k, attrs[k]);
  }
  if (text !== undefined) e.textContent = text;
  return e;
}

let messageTimer = 0;
// A message for the user; `action` ({label, run}) adds one button to it
// (an undo), and keeps the message up longer.
function say(text, ok, action) {
  const m = $('message');
  m.replaceChildren(text);
  if (action) {
    const b = el('button', { type: 'button', class: 'msg-action' }, action.label);
    b.addEventListener('click', () => { m.hidden = true; action.run(); });
    m.append(' ', b);
  }
  m.className = 'message ' + (ok ? 'ok' : 'bad');
  m.hidden = false;
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => { m.hidden = true; }, action ? 15000 : ok ? 5000 : 12000);
}

const pad = (n) => String(n).padStart(2, '0');
const hm = (t) => { const d = new Date(t * 1000); return pad(d.getHours()) + ':' + pad(d.getMinutes()); };
const hms = (t) => { const d = new Date(t * 1000); return hm(t) + ':' + pad(d.getSeconds()); };
const ymd = (d) => d.getFullYear() + pad(d.getMonth() + 1) + pad(d.getDate());
const isoDay = (d) => d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
const nowSec = () => Math.floor(Date.now() / 1000);
function duration(s) {
  if (s < 120) return s + ' s';
  if (s < 7200) return Math.round(s / 60) + ' min';
  return Math.floor(s / 3600) + ' h ' + Math.round((s % 3600) / 60) + ' min';
}

// ---- who is logged in --------------------------------------------------------

const session = { user: '', admin: false };

async function loadSession() {
  const r = await dtv({ action: 'login_info' });
  if (!r.success) { say(sentence(r)); return; }
  session.user = r.user; session.admin = !!r.admin;
  $('who').textContent = 'Logged in as ' + r.user + (r.admin ? ' (administrator)' : '');
  document.querySelectorAll('[data-admin]').forEach((e) => { e.hidden = !session.admin; });
}

// ---- status strip ------------------------------------------------------------

const status = { state: 0, channels: null, first: true };

function activityWords(state) {
  if (!state || state === 1) return 'idle';
  const w = [];
  if (state & 16) w.push('scanning channels');
  if (state & 2) w.push('recording');
  if (state & 4) w.push('streaming');
  if (state & 8) w.push('updating the guide');
  return w.join(', ') || 'idle';
}

// Polls one request at a time: the next one is planned only when the last
// answer is in, so a slow daemon never has requests piling up.
async function pollStatus() {
  const r = await dtv({ action: 'dtv_status' });
  if (r.success) {
    status.state = r.state;
    $('st-tuner').textContent = 'Tuner: ' + (r.dongle_ready ? 'plugged in' : 'not found');
    $('st-tuner').className = 'pill ' + (r.dongle_ready ? 'good' : 'warn');
    $('st-activity').textContent = 'Now: ' + activityWords(r.state);
    $('st-activity').className = 'pill' + (r.state > 1 ? ' busy' : '');
    if (status.channels === null || status.lastState !== r.state) refreshChannelCount();
    status.lastState = r.state;
  } else {
    $('st-activity').textContent = sentence(r);
    $('st-activity').className = 'pill warn';
  }
  if (status.first) {
    status.first = false;
    performance.mark('status-rendered');
  }
  setTimeout(pollStatus, STATUS_EVERY_MS);
}

let channelsCache = null;
async function loadChannels(force) {
  if (channelsCache && !force) return channelsCache;
  const r = await dtv({ action: 'dtv_channels' });
  channelsCache = r.success && Array.isArray(r.data) ? r.data : [];
  channelsCache.error = r.success ? null : r;
  return channelsCache;
}

async function refreshChannelCount() {
  const list = await loadChannels(true);
  status.channels = list.length;
  $('st-channels').textContent = list.length ? 'Channels: ' + list.length + ' scanned' : 'Channels: none scanned';
  $('st-channels').className = 'pill ' + (list.length ? 'good' : 'warn');
}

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

// A schedule entry's status in words.
function recordingWords(s) {
  return ({
    3: 'recording now',
    4: 'scheduled',
    8: 'waiting: no tuner plugged in',
    9: 'failed: the recording file could not be created',
    10: 'failed: the tuner was busy or the recorder stopped',
    11: 'done',
    12: 'failed: the recordings share is missing, disabled or not writable',
    13: 'failed: the user was not found',
    14: 'failed: the disk quota is used up',
    15: 'failed: the recording file could not be written',
    16: 'failed: no recordings folder is set',
    17: 'stopped',
    18: 'failed: the recorder could not run',
    21: 'ended early: the channel\'s stream stopped',
    23: 'missed: the TV server was not running or the tuner was busy',
    99: 'failed',
  })[s] || 'failed';
}

// ---- guide grid --------------------------------------------------------------
//
// One request brings every channel's guide of the day; only the programmes
// of the time around what is in view are drawn (the 30-second channel alone
// has 2 880 a day), and runs of programmes too narrow to read at the zoom
// in use are drawn as one block that zooms in.  The grid is one tab stop:
// the arrow keys move between programmes, Enter opens one, R records it.

const MIN_CELL_PX = 40;      // narrower programmes merge into a block
const REC_BUTTON_PX = 34;    // room a cell needs for its record button

const guide = { day: null, data: [], selected: null, midnight: 0, ppm: 4, drawn: null, active: null };

function dayStart(d) { return new Date(d.getFullYear(), d.getMonth(), d.getDate()); }

const esc = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

async function loadGuide() {
  performance.mark('guide-start');
  const grid = $('grid');
  grid.setAttribute('aria-busy', 'true');
  const r = await dtv({ action: 'guide_day', date: ymd(guide.day) });
  const channels = r.success && Array.isArray(r.channels) ? r.channels : [];
  if (!channels.length) {
    guide.data = [];
    grid.textContent = !r.success && r.errno !== 602 ? sentence(r) : 'There is no channel list yet: run a channel scan first.';
    grid.removeAttribute('aria-busy');
    return;
  }
  channelsCache = channels;
  channelsCache.error = null;
  guide.data = channels.map((c, i) => {
    const reply = (r.guides && r.guides[i]) || { success: false };
    const progs = reply.success && Array.isArray(reply.data)
      ? reply.data.filter((p) => p && typeof p.start_time === 'number' && typeof p.duration === 'number')
        .sort((a, b) => a.start_time - b.start_time)
      : [];
    return { channel: c, reply, progs };
  });
  performance.mark('guide-render-start');
  renderGuide();
  if (!guide.scrolled && ymd(guide.day) === ymd(new Date())) { guide.scrolled = true; scrollToTime(nowSec(), 1 / 3); }
  void grid.scrollWidth;  // the layout belongs to the drawing's cost
  performance.mark('guide-rendered');
  performance.measure('guide', 'guide-start', 'guide-rendered');
  performance.measure('guide-render', 'guide-render-start', 'guide-rendered');
  grid.removeAttribute('aria-busy');
}

function trackLeft() {
  const first = document.querySelector('#grid .g-track');
  return first ? first.offsetLeft : 0;
}

// The frame of the grid: the time axis and an empty track per channel.
function renderGuide() {
  const grid = $('grid');
  // The same time of day stays in the middle across zoom and day changes.
  const half = ($('grid').clientWidth - trackLeft()) / 2;
  const keep = guide.drawn ? ($('grid').scrollLeft + half) / guide.drawn.ppm : null;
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
    html += '<div class="g-row" role="group" aria-label="' + esc(row.channel.title) + '"><div class="g-ch">' + esc(row.channel.title) +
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
    let html = '';
    for (let i = lo; i < progs.length && progs[i].start_time < to;) {
      const p = progs[i];
      const left = (p.start_time - guide.midnight) / 60 * ppm;
      const w = p.duration / 60 * ppm;
      let n = 1;
      if (w < MIN_CELL_PX) {
        let end = p.start_time + p.duration;
        while (i + n < progs.length && progs[i + n].duration / 60 * ppm < MIN_CELL_PX && (end - p.start_time) / 60 * ppm < 4 * MIN_CELL_PX) {
          end = progs[i + n].start_time + progs[i + n].duration;
          n++;
        }
        if (n > 1) {
          const gw = (end - p.start_time) / 60 * ppm;
          // A block still says whether it holds what is on air or scheduled.
          const now = nowSec();
          let mark = p.start_time <= now && now < end ? ' grp-onair' : '';
          for (let k = i; k < i + n; k++) if ([3, 4].includes(progs[k].status)) { mark += ' grp-sched'; break; }
          if (active && active.r === r && active.i >= i && active.i < i + n) activeDrawn = true;
          html += '<button type="button" tabindex="-1" class="prog grp' + mark + '" data-r="' + r + '" data-i="' + i + '" data-n="' + n +
            '" style="left:' + left.toFixed(1) + 'px;width:' + Math.max(gw - 1, 1).toFixed(1) + 'px" aria-label="' +
            n + ' short programmes from ' + hm(p.start_time) + ' to ' + hm(end) + ', zoom in"  title="' + n + ' programmes, ' +
            hm(p.start_time) + '–' + hm(end) + ': zoom in">' + (gw >= 30 ? n + '×' : '') + '</button>';
          i += n;
          continue;
        }
      }
      const [, cls] = programmeState(p);
      const words = esc(cellWords(p));
      if (active && active.r === r && active.i === i) activeDrawn = true;
      html += '<div class="prog ' + cls + '" data-r="' + r + '" data-i="' + i + '" data-start="' + p.start_time +
        '" data-channel="' + esc(row.channel.id) + '" style="left:' + left.toFixed(1) + 'px;width:' + Math.max(w - 1, 1).toFixed(1) +
        'px"><button type="button" tabindex="-1" class="p-open" aria-keyshortcuts="R" aria-label="' + words + '" title="' + words + '">' +
        (w >= 24 ? esc(p.title) : '') + '</button>' +
        (recordable(p) && w >= REC_BUTTON_PX ? '<button type="button" tabindex="-1" class="p-rec" aria-label="Record ' + esc(p.title) +
          ' at ' + hm(p.start_time) + '" title="Record">●</button>' : '') + '</div>';
      i++;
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
    case 'r': case 'R':
      if (n === 1 && row.progs[i] && recordable(row.progs[i])) recordProgramme(row.channel, row.progs[i]);
      break;
    default: return;
  }
  ev.preventDefault();
}

function onGridClick(ev) {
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

function setDay(d) {
  guide.day = dayStart(d);
  guide.active = null;
  $('day').value = isoDay(guide.day);
  $('detail').hidden = true;
  loadGuide();
}

function showDetail(channel, p) {
  guide.selected = { channel, p };
  const [words] = programmeState(p);
  $('d-title').textContent = p.title;
  $('d-when').textContent = channel.title + ', ' + new Date(p.start_time * 1000).toLocaleDateString() + ' ' +
    hms(p.start_time) + '–' + hms(p.start_time + p.duration) + ' (' + duration(p.duration) + ')';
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

// One click from the grid: scheduled at once, with a way back.
async function recordProgramme(channel, p) {
  const r = await dtvPost({ action: 'schedule_add', service_id: channel.id, start_time: p.start_time });
  if (r.success) {
    p.status = 4;
    drawCells();
    say('"' + p.title + '" at ' + hm(p.start_time) + ' will be recorded.', true, {
      label: 'Undo',
      run: async () => {
        const d = await dtvPost({ action: 'schedule_delete', start_time: p.start_time, channel_id: channel.id });
        await afterScheduleChange(d, 'The recording of "' + p.title + '" is cancelled.');
      },
    });
    await loadGuide();
  } else {
    await afterScheduleChange(r, '');
  }
}

async function recordSelected() {
  const { channel, p } = guide.selected;
  const r = await dtvPost({ action: 'schedule_add', service_id: channel.id, start_time: p.start_time });
  await afterScheduleChange(r, '"' + p.title + '" will be recorded.');
}

async function cancelSelected() {
  const { channel, p } = guide.selected;
  const r = await dtvPost({ action: 'schedule_delete', start_time: p.start_time, channel_id: channel.id });
  await afterScheduleChange(r, 'The recording of "' + p.title + '" is cancelled.');
}

// The repeat choice of a form (daily or weekdays, until a day or not) as the
// daemon's parameters; null after telling the user what is missing.
function repeatParams(form, firstDay) {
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
  await afterScheduleChange(r, '"' + p.title + '" will be recorded ' + repeatWords(rep) + '.');
}

function repeatWords(rep) {
  const names = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
  const flags = String(rep.weekdaystatus).split(',').map(Number);
  const days = rep.isweekly === true || rep.isweekly === 'true'
    ? 'on ' + (names.filter((n, i) => flags[i]).join(', ') || 'no weekday')
    : 'every day';
  return days + (rep.end_date === '1' ? ', no end date' : ' until ' + rep.end_date.split('-').map((x, i) => (i ? pad(Number(x)) : x)).join('-'));
}

// ---- channels ------------------------------------------------------------------

async function showChannels() {
  const list = $('channel-list');
  const channels = await loadChannels(true);
  list.replaceChildren();
  if (!channels.length) {
    list.appendChild(el('li', null, channels.error ? sentence(channels.error) : 'No channels yet: an administrator runs a channel scan.'));
    return;
  }
  for (const c of channels) {
    const li = el('li');
    li.appendChild(el('span', { class: 'ch-name' }, c.title));
    const watch = el('button', { type: 'button' }, 'Watch');
    watch.addEventListener('click', () => { location.hash = '#live'; liveWatch(c.id); });
    li.appendChild(watch);
    list.appendChild(li);
  }
}

// ---- recordings ----------------------------------------------------------------

async function showRecordings() {
  const [r, rep] = await Promise.all([dtv({ action: 'schedule_list' }), dtv({ action: 'repeat_list' })]);
  showRepeats(rep);
  const body = $('rec-body');
  body.replaceChildren();
  if (!r.success) { say(sentence(r)); return; }
  const list = (r.list || []).slice().sort((a, b) => a.start_time - b.start_time);
  $('rec-empty').hidden = list.length > 0;
  $('rec-stop').hidden = !list.some((e) => e.status === 3 && (e.mine || session.admin));
  for (const e of list) {
    const tr = el('tr', { 'data-start': e.start_time, 'data-status': e.status });
    tr.appendChild(el('td', null, new Date(e.start_time * 1000).toLocaleDateString() + ' ' + hms(e.start_time) + ', ' + duration(e.duration)));
    tr.appendChild(el('td', null, e.channel_name));
    tr.appendChild(el('td', null, e.title));
    tr.appendChild(el('td', { class: 'rec-status' }, recordingWords(e.status)));
    const td = el('td');
    if (e.mine || session.admin) {
      const del = el('button', { type: 'button', 'aria-label': 'Delete ' + e.title + ' at ' + hm(e.start_time) }, 'Delete');
      del.addEventListener('click', async () => {
        const d = await dtvPost({ action: 'schedule_delete', start_time: e.start_time, channel_id: e.id });
        if (d.success && !d.error_data) say('Deleted from the list.', true); else say('Not deleted: ' + sentence(d.error_data ? Object.values(d.error_data)[0] : d));
        showRecordings();
      });
      td.appendChild(del);
    }
    tr.appendChild(td);
    body.appendChild(tr);
  }
}

// The repeat form of the programme details, cloned for editing a repeat
// schedule in place (radio names made unique per copy).
function repeatForm(rep, n) {
  const form = $('d-repeat').cloneNode(true);
  form.removeAttribute('id');
  form.hidden = false;
  form.querySelector('legend').textContent = 'Change the repetition of ' + rep.title;
  form.querySelectorAll('[id]').forEach((e) => e.removeAttribute('id'));
  form.querySelectorAll('input[type=radio]').forEach((e) => { e.name = 'rep-' + n; e.checked = (e.value === 'weekly') === rep.isweekly; });
  const flags = String(rep.weekdaystatus).split(',').map(Number);
  form.querySelectorAll('[data-wd]').forEach((c) => { c.checked = !!flags[Number(c.dataset.wd)]; });
  form.querySelector('.noend').checked = rep.end_date === '1';
  if (rep.end_date !== '1') form.querySelector('.until').value = rep.end_date.split('-').map((x, i) => (i ? pad(Number(x)) : x)).join('-');
  form.querySelector('.go').textContent = 'Save';
  return form;
}

function repeatEnded(rep) {
  if (rep.end_date === '1') return false;
  const [y, m, d] = rep.end_date.split('-').map(Number);
  return new Date(y, m - 1, d, 23, 59, 59).getTime() < Date.now();
}

function showRepeats(r) {
  const body = $('rep-body');
  body.replaceChildren();
  const list = r.success && Array.isArray(r.list) ? r.list : [];
  if (!r.success) say(sentence(r));
  $('rep-empty').hidden = list.length > 0;
  list.forEach((rep, n) => {
    const tr = el('tr', { 'data-start': rep.start_time, 'data-channel': rep.id });
    tr.appendChild(el('td', null, hm(rep.start_time) + ', ' + duration(rep.duration)));
    tr.appendChild(el('td', null, rep.channel_name));
    tr.appendChild(el('td', null, rep.title));
    tr.appendChild(el('td', { class: 'rep-when' }, repeatWords(rep) + (repeatEnded(rep) ? ' (ended)' : '')));
    const td = el('td', { class: 'actions' });
    if (rep.mine || session.admin) {
      const edit = el('button', { type: 'button', class: 'rep-edit', 'aria-expanded': 'false', 'aria-label': 'Change ' + rep.title }, 'Change');
      const del = el('button', { type: 'button', class: 'rep-delete', 'aria-label': 'Delete the repetition of ' + rep.title }, 'Delete');
      edit.addEventListener('click', () => {
        const open = tr.nextElementSibling && tr.nextElementSibling.classList.contains('rep-form');
        if (open) { tr.nextElementSibling.remove(); edit.setAttribute('aria-expanded', 'false'); return; }
        const form = repeatForm(rep, n);
        const row = el('tr', { class: 'rep-form' });
        const cell = el('td', { colspan: 5 });
        cell.appendChild(form);
        row.appendChild(cell);
        tr.after(row);
        edit.setAttribute('aria-expanded', 'true');
        form.querySelector('.go').addEventListener('click', async () => {
          const p = repeatParams(form, isoDay(new Date(rep.start_time * 1000)));
          if (!p) return;
          const d = await dtvPost(Object.assign({ action: 'schedule_repeat_edit', service_id: rep.id, start_time: rep.start_time }, p));
          say(d.success ? rep.title + ' will be recorded ' + repeatWords(p) + '.' : 'Not changed: ' + sentence(d), d.success);
          showRecordings();
        });
        form.querySelector('input').focus();
      });
      // The daemon keeps every repeat schedule; one that ends before it
      // begins records nothing and is no longer listed.
      del.addEventListener('click', async () => {
        const d = await dtvPost({
          action: 'schedule_repeat_edit', service_id: rep.id, start_time: rep.start_time,
          isweekly: rep.isweekly ? 'true' : 'false', weekdaystatus: rep.weekdaystatus || '1,1,1,1,1,1,1', end_date: '1970-1-1',
        });
        // An occurrence already put in the schedule and not yet begun goes too.
        if (d.success && rep.lastcreatetime > nowSec()) {
          await dtvPost({ action: 'schedule_delete', start_time: rep.lastcreatetime, channel_id: rep.id });
        }
        say(d.success ? 'The repetition of ' + rep.title + ' is deleted.' : 'Not deleted: ' + sentence(d), d.success);
        showRecordings();
      });
      td.append(edit, ' ', del);
    }
    tr.appendChild(td);
    body.appendChild(tr);
  });
}

// ---- live TV -----------------------------------------------------------------

const live = { watching: false, hls: null, token: 0 };

async function liveChannels() {
  const sel = $('live-channel');
  const channels = await loadChannels(false);
  const keep = sel.value;
  sel.replaceChildren(...channels.map((c) => el('option', { value: c.id }, c.title)));
  if (keep) sel.value = keep;
}

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function liveWatch(id) {
  await liveChannels();
  if (id) $('live-channel').value = id;
  const channel = $('live-channel').value;
  if (!channel) { say('There is no channel to watch yet.'); return; }
  const token = ++live.token;
  performance.clearMarks('watch-start');
  performance.mark('watch-start');
  detachVideo();
  $('live-state').textContent = 'Starting the live stream…';
  const r = await dtvPost({ action: 'broadcast_connect', protocol: 'livehttp', channel });
  if (token !== live.token) return;
  if (!r.success) { $('live-state').textContent = 'Cannot watch: ' + sentence(r); return; }
  live.watching = true;
  const url = r.playlist || '/Vidara/livestream/livestream.m3u8';
  // The player writes the playlist once its first segment is complete.
  const until = Date.now() + 60000;
  for (;;) {
    if (token !== live.token) return;
    try {
      const res = await fetch(url, { cache: 'no-store', credentials: 'same-origin' });
      if (res.ok && (await res.text()).includes('#EXTINF')) break;
    } catch (e) { /* not there yet */ }
    if (Date.now() > until) { $('live-state').textContent = 'The live stream did not start within a minute.'; return; }
    await sleep(500);
  }
  const video = $('video');
  const title = $('live-channel').selectedOptions[0].textContent;
  const onFrame = () => {
    performance.mark('first-frame');
    performance.measure('watch', 'watch-start', 'first-frame');
    $('live-state').textContent = 'Watching ' + title + '.';
  };
  video.onerror = () => {
    if (token === live.token) $('live-state').textContent = 'This browser cannot play the stream of ' + title + ' (its picture or sound format).';
  };
  if ('requestVideoFrameCallback' in video) video.requestVideoFrameCallback(onFrame);
  else video.addEventListener('playing', onFrame, { once: true });
  // hls.js over Media Source where there is one: browsers' own HLS players
  // are younger and pickier about the player's transport streams.
  await loadHls();
  if (token !== live.token) return;
  if (window.Hls && window.Hls.isSupported()) {
    live.hls = new window.Hls({ liveDurationInfinity: true });
    live.hls.on(window.Hls.Events.ERROR, (ev, data) => {
      if (data.fatal && token === live.token) $('live-state').textContent = 'The live stream of ' + title + ' cannot be played (' + data.details + ').';
    });
    live.hls.loadSource(url);
    live.hls.attachMedia(video);
  } else if (video.canPlayType('application/vnd.apple.mpegurl')) {
    video.src = url;
  } else {
    $('live-state').textContent = 'This browser cannot play the live stream.';
    return;
  }
  video.play().catch(() => { video.muted = true; video.play().catch(() => {}); });
}

function loadHls() {
  if (window.Hls) return Promise.resolve();
  return new Promise((resolve) => {
    const s = el('script', { src: 'vendor/hls.js/hls.light.min.js' });
    s.onload = s.onerror = () => resolve();
    document.head.appendChild(s);
  });
}

function detachVideo() {
  const video = $('video');
  video.onerror = null;
  if (live.hls) { live.hls.destroy(); live.hls = null; }
  video.pause();
  video.removeAttribute('src');
  video.load();
}

async function liveStop(quiet) {
  live.token++;
  detachVideo();
  if (!live.watching) return;
  live.watching = false;
  const r = await dtvPost({ action: 'broadcast_stop' });
  if (!quiet) $('live-state').textContent = r.success || r.errno === 624 ? 'Stopped.' : sentence(r);
}

// Leaving the page must not leave the tuner streaming to nobody.  The
// request outlives the page (keepalive) and is a POST from this origin.
function stopOnLeave() {
  if (!live.watching) return;
  live.watching = false;
  live.token++;
  try {
    fetch(CGI_DTV, { method: 'POST', keepalive: true, credentials: 'same-origin', body: new URLSearchParams({ action: 'broadcast_stop' }) });
  } catch (e) { /* the page is going away */ }
}
window.addEventListener('pagehide', stopOnLeave);
document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') stopOnLeave(); });

// ---- scan ----------------------------------------------------------------------

const scan = { polling: false, found: [] };

async function scanStart() {
  const r = await dtvPost({ action: 'scan_start' });
  if (!r.success) { say('The scan did not start: ' + sentence(r)); return; }
  scan.found = [];
  $('scan-found').replaceChildren();
  setProgress(0);
  $('scan-text').textContent = 'Scanning…';
  scanPoll();
}

function setProgress(p) {
  $('scan-progress').value = p;
  $('scan-progress').textContent = p + ' %';
  $('scan-percent').textContent = p + ' %';
}

async function scanPoll() {
  if (scan.polling) return;
  scan.polling = true;
  try {
    for (;;) {
      const r = await dtv({ action: 'scan_query' });
      if (!r.success) {
        if (r.errno !== 553 || (status.state & 16)) $('scan-text').textContent = sentence(r);
        break;
      }
      setProgress(r.progress);
      if (r.service_name && !scan.found.includes(r.service_name)) {
        scan.found.push(r.service_name);
        $('scan-found').appendChild(el('li', null, r.service_name));
      }
      $('scan-text').textContent = r.progress >= 100
        ? 'Scan finished: ' + r.scaned_count + ' channels found.'
        : r.scaned_count + ' channels found so far.';
      if (r.progress >= 100) {
        // The names seen while polling are a sample; the list is the result.
        const list = await loadChannels(true);
        if (list.length) $('scan-found').replaceChildren(...list.map((c) => el('li', null, c.title)));
        refreshChannelCount();
        break;
      }
      if (location.hash !== '#scan') break;
      await sleep(700);
    }
  } finally { scan.polling = false; }
}

async function scanStop() {
  const r = await dtvPost({ action: 'scan_stop' });
  $('scan-text').textContent = r.success ? 'The scan was stopped.' : sentence(r);
}

// ---- settings --------------------------------------------------------------------

const PASSWD_PLACEHOLDER = '90817263';
let settingsFolders = [];

async function showSettings() {
  const r = await call(CGI_FOLDER, { action: 'list' }, true);
  if (!r.success) { say(sentence(r)); return; }
  settingsFolders = r.folders || [];
  $('s-pre').value = r.pre_recording;
  $('s-post').value = r.post_recording;
  $('s-auth').checked = r.enableauth === 'yes';
  $('s-account').value = r.account || '';
  $('s-passwd').value = r.passwd || '';
  const rec = settingsFolders.find((f) => f.section === 'tv_record') || {};
  $('s-share').value = rec.share || '';
  $('s-subpath').value = rec.subpath || '';
  settingsFolders.extra = { closestreaming: r.closestreaming, limit: r.streaminglimit, limitOn: r.enable_viewer_limit };
}

async function saveSettings(ev) {
  ev.preventDefault();
  const folders = settingsFolders.map((f) => { const c = Object.assign({}, f); delete c.path; delete c.status; return c; });
  let rec = folders.find((f) => f.section === 'tv_record');
  if (!rec) { rec = { section: 'tv_record' }; folders.push(rec); }
  const changed = rec.share !== $('s-share').value.trim() || (rec.subpath || '') !== $('s-subpath').value.trim();
  rec.share = $('s-share').value.trim();
  rec.subpath = $('s-subpath').value.trim();
  const x = settingsFolders.extra || {};
  const passwd = $('s-passwd').value;
  const r = await call(CGI_FOLDER, {
    action: 'save',
    pre_recording: $('s-pre').value, post_recording: $('s-post').value,
    enableauth: $('s-auth').checked ? 'true' : 'false',
    account: $('s-account').value, passwd,
    password_confirm: passwd === PASSWD_PLACEHOLDER ? '36271809' : passwd,
    enable_viewer_limit: x.limitOn === 'yes' ? 'true' : 'false', streaming_limit: x.limit || 1,
    closestreaming: x.closestreaming === 'yes' ? 'true' : 'false',
    folders: JSON.stringify(folders),
    modified: JSON.stringify(changed ? [{ share: rec.share, subpath: rec.subpath }] : []),
  }, true);
  say(r.success ? 'Settings saved.' : 'Not saved: ' + sentence(r), r.success);
  if (r.success) showSettings();
}

// ---- views -------------------------------------------------------------------

const VIEWS = ['guide', 'channels', 'recordings', 'live', 'scan', 'settings'];

function route() {
  let name = location.hash.replace('#', '') || 'guide';
  if (!VIEWS.includes(name)) name = 'guide';
  if ((name === 'scan' || name === 'settings') && !session.admin) name = 'guide';
  for (const v of VIEWS) $('view-' + v).hidden = v !== name;
  document.querySelectorAll('nav a').forEach((a) => {
    if (a.getAttribute('href') === '#' + name) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  });
  if (name !== 'live' && live.watching) liveStop(true);
  if (name === 'guide' && !guide.day) setDay(new Date());
  if (name === 'channels') showChannels();
  if (name === 'recordings') showRecordings();
  if (name === 'live') liveChannels();
  if (name === 'scan') scanPoll();
  if (name === 'settings') showSettings();
}

function wire() {
  $('day-prev').addEventListener('click', () => { const d = new Date(guide.day); d.setDate(d.getDate() - 1); setDay(d); });
  $('day-next').addEventListener('click', () => { const d = new Date(guide.day); d.setDate(d.getDate() + 1); setDay(d); });
  $('day-today').addEventListener('click', () => setDay(new Date()));
  $('day').addEventListener('change', () => { const v = $('day').value.split('-').map(Number); if (v.length === 3 && v[0]) setDay(new Date(v[0], v[1] - 1, v[2])); });
  $('zoom').addEventListener('change', () => { guide.ppm = Number($('zoom').value); renderGuide(); });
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
  $('rec-refresh').addEventListener('click', showRecordings);
  $('rec-purge').addEventListener('click', async () => {
    const r = await dtvPost({ action: 'schedule_delete_passed' });
    say(r.success ? 'Ended entries removed.' : sentence(r), r.success);
    showRecordings();
  });
  $('rec-stop').addEventListener('click', async () => {
    const r = await dtvPost({ action: 'record_stop' });
    say(r.success ? 'The recording was stopped.' : sentence(r), r.success);
    showRecordings();
  });
  $('live-watch').addEventListener('click', () => liveWatch());
  $('live-stop').addEventListener('click', () => liveStop(false));
  $('scan-start').addEventListener('click', scanStart);
  $('scan-stop').addEventListener('click', scanStop);
  $('settings-form').addEventListener('submit', saveSettings);
  window.addEventListener('hashchange', route);
  setInterval(placeNowLine, 30000);
}

(async function start() {
  // Requests cannot be built from an address that holds a login.
  if (new URL(location.href).username) { location.replace(location.origin + location.pathname + location.hash); return; }
  wire();
  pollStatus();
  await loadSession();
  route();
})();
