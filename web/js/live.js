// Live TV: the chosen channel in the page's video element, through the
// live relay (cgi/live.cgi: the tuner's transport stream as it comes, what
// the browser cannot decode transcoded on the server) and the vendored
// mpegts.js over Media Source.  Channel up/down by buttons, keys and a swipe
// on the picture; now and next of the channel under it.  A hidden tab keeps
// its stream (the server ends a stream nobody fetches after a minute); a
// stream that ends says so instead of leaving a frozen picture.
import { $, el, bdi, dtv, dtvPost, say, hm, ymd, nowSec, loadChannels, CGI_DTV } from './core.js';
import { sentence } from './sentences.js';
import { watchSignal } from './signal.js';

const RELAY = 'cgi/live.cgi';

export const live = { watching: false, player: null, token: 0 };

export async function liveChannels() {
  const sel = $('live-channel');
  const channels = await loadChannels(false);
  const keep = sel.value;
  sel.replaceChildren(...channels.map((c) => el('option', { value: c.id }, c.title)));
  if (keep) sel.value = keep;
}

function loadPlayer() {
  if (window.mpegts) return Promise.resolve();
  return new Promise((resolve) => {
    const s = el('script', { src: 'vendor/mpegts.js/mpegts.js' });
    s.onload = s.onerror = () => resolve();
    document.head.appendChild(s);
  });
}

// `text`: a text or a list of texts and nodes (the channel's name in bdi).
function stopped(text) {
  detachVideo();
  live.watching = false;
  $('live-state').replaceChildren(...[].concat(text));
  $('live-now').textContent = '';
}

export async function liveWatch(id) {
  await liveChannels();
  if (id) $('live-channel').value = id;
  const channel = $('live-channel').value;
  if (!channel) { say('There is no channel to watch yet.'); return; }
  const token = ++live.token;
  performance.clearMarks('watch-start');
  performance.mark('watch-start');
  detachVideo();
  const title = $('live-channel').selectedOptions[0].textContent;
  // A name may open a right-to-left override it never closes: <bdi> keeps
  // it from turning our own words round.
  $('live-state').replaceChildren('Starting ', bdi(title), '…');
  await loadPlayer();
  if (token !== live.token) return;
  const video = $('video');
  const mpegts = window.mpegts;
  if (!mpegts || !mpegts.isSupported()) {
    $('live-state').textContent = 'This browser cannot play live TV (it has no Media Source).';
    return;
  }
  // The player asks the relay for the channel at once; the relay waits for
  // the tuner, so the picture comes as soon as the tuner has it, not a
  // request's round trip after the daemon's answer.
  const connect = dtvPost({ action: 'broadcast_connect', protocol: 'http', channel });
  const early = { connected: false, ended: false };
  startPlayer(video, mpegts, channel, title, token, early);
  const r = await connect;
  if (token !== live.token) return;
  // Where a watch's time goes, for the measurements: the daemon's answer,
  // the relay's first bytes, the first frame.
  performance.measure('watch-connected', 'watch-start');
  if (!r.success) { detachVideo(); $('live-state').textContent = 'Cannot watch: ' + sentence(r); return; }
  early.connected = true;
  live.watching = true;
  showNowNext(channel, token);
  watchSignal($('live-signal'), () => live.watching && location.hash === '#live');
  // A relay that caught the stream the daemon was just replacing ended with
  // it: once more, on the stream that now runs.
  if (early.ended) { detachVideo(); startPlayer(video, mpegts, channel, title, token, early); }
}

function startPlayer(video, mpegts, channel, title, token, early) {
  const onFrame = () => {
    if (token !== live.token) return;
    performance.mark('first-frame');
    performance.measure('watch', 'watch-start', 'first-frame');
    $('live-state').replaceChildren('Watching ', bdi(title), '.');
  };
  if ('requestVideoFrameCallback' in video) video.requestVideoFrameCallback(onFrame);
  else video.addEventListener('playing', onFrame, { once: true });
  const player = mpegts.createPlayer(
    // A fresh address each time: no cache or earlier connection is reused.
    { type: 'mpegts', isLive: true, url: RELAY + '?channel=' + encodeURIComponent(channel) + '&n=' + token },
    {
      enableWorker: false, enableStashBuffer: false, lazyLoad: false, autoCleanupSourceBuffer: true,
      // Keeps the picture near the broadcast after a stall or a hidden tab.
      liveBufferLatencyChasing: true, liveBufferLatencyMaxLatency: 2.0, liveBufferLatencyMinRemain: 0.4,
    });
  live.player = player;
  const ended = (text) => {
    if (token !== live.token || live.player !== player) return;
    if (!early.connected) { early.ended = true; return; }
    stopped(text);
  };
  player.on(mpegts.Events.MEDIA_INFO, () => {
    if (token === live.token) performance.measure('watch-media', 'watch-start');
  });
  player.on(mpegts.Events.LOADING_COMPLETE, () => ended(['The live stream of ', bdi(title), ' has stopped. Press Watch to start it again.']));
  player.on(mpegts.Events.ERROR, () => ended(['The live stream of ', bdi(title), ' stopped or cannot be played. Press Watch to try again.']));
  player.attachMediaElement(video);
  player.load();
  const p = player.play();
  if (p && p.catch) p.catch(() => { video.muted = true; video.play().catch(() => {}); });
}

// Now and next of the channel, from its guide of today.
async function showNowNext(channel, token) {
  $('live-now').textContent = '';
  const r = await dtv({ action: 'get_guide', service_id: channel, date: ymd(new Date()) });
  if (token !== live.token || !r.success || !Array.isArray(r.data)) return;
  const t = nowSec();
  const progs = r.data.filter((p) => p && typeof p.start_time === 'number' && typeof p.duration === 'number')
    .sort((a, b) => a.start_time - b.start_time);
  const i = progs.findIndex((p) => p.start_time + p.duration > t);
  if (i < 0) return;
  const now = progs[i], next = progs[i + 1];
  // Each title isolated, so that its own direction stays inside it.
  const words = (p) => [hm(p.start_time) + '–' + hm(p.start_time + p.duration) + ' ', bdi(p.title)];
  $('live-now').replaceChildren(now.start_time <= t ? 'Now: ' : 'Next: ', ...words(now),
    ...(now.start_time <= t && next ? [' · Next: ', ...words(next)] : []));
}

// The channel `step` places on in the list, wrapping round.
export function liveStep(step) {
  const sel = $('live-channel');
  const n = sel.options.length;
  if (!n) return;
  sel.selectedIndex = ((sel.selectedIndex < 0 ? 0 : sel.selectedIndex) + step + n) % n;
  performance.mark('switch');
  liveWatch();
}

function detachVideo() {
  const video = $('video');
  if (live.player) {
    const p = live.player;
    live.player = null;
    try { p.pause(); p.unload(); p.detachMediaElement(); p.destroy(); } catch (e) { /* already torn down */ }
  }
  video.pause();
  video.removeAttribute('src');
  video.load();
}

export async function liveStop(quiet) {
  live.token++;
  detachVideo();
  $('live-now').textContent = '';
  if (!live.watching) return;
  live.watching = false;
  const r = await dtvPost({ action: 'broadcast_stop' });
  if (!quiet) $('live-state').textContent = r.success || r.errno === 624 ? 'Stopped.' : sentence(r);
}

// Leaving the page must not leave the tuner streaming to nobody.  The
// request outlives the page (keepalive) and is a POST from this origin.
// A hidden tab is not a page left: its stream goes on.
function stopOnLeave() {
  if (!live.watching) return;
  live.watching = false;
  live.token++;
  try {
    fetch(CGI_DTV, { method: 'POST', keepalive: true, credentials: 'same-origin', body: new URLSearchParams({ action: 'broadcast_stop' }) });
  } catch (e) { /* the page is going away */ }
}
window.addEventListener('pagehide', stopOnLeave);

function onKey(ev) {
  if ($('view-live').hidden || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  const t = ev.target;
  // Arrow keys belong to the channel list and the player's own controls.
  const arrowsFree = !(t && (t.tagName === 'SELECT' || t.tagName === 'INPUT' || t.tagName === 'VIDEO'));
  let step = 0;
  if (ev.key === 'PageUp' || ev.key === '+' || (arrowsFree && ev.key === 'ArrowUp')) step = 1;
  else if (ev.key === 'PageDown' || ev.key === '-' || (arrowsFree && ev.key === 'ArrowDown')) step = -1;
  if (!step) return;
  ev.preventDefault();
  liveStep(step);
}

export function init() {
  $('live-watch').addEventListener('click', () => liveWatch());
  $('live-stop').addEventListener('click', () => liveStop(false));
  $('live-up').addEventListener('click', () => liveStep(1));
  $('live-down').addEventListener('click', () => liveStep(-1));
  document.addEventListener('keydown', onKey);
  // A vertical swipe on the picture changes channel, as on a phone's TV app.
  const video = $('video');
  let start = null;
  video.addEventListener('touchstart', (ev) => { start = ev.touches.length === 1 ? ev.touches[0] : null; }, { passive: true });
  video.addEventListener('touchend', (ev) => {
    const end = ev.changedTouches[0];
    if (!start || !end) return;
    const dy = end.clientY - start.clientY, dx = end.clientX - start.clientX;
    start = null;
    if (Math.abs(dy) > 60 && Math.abs(dy) > 2 * Math.abs(dx)) liveStep(dy < 0 ? 1 : -1);
  }, { passive: true });
}
