// The status strip: whether the tuner is plugged in, how many channels are
// scanned, what the tuner does now, who records or watches what, and the
// recordings share's free space.  Each answer is also handed to the views
// (a "dtvstatus" event), so the scan view shows a scan started elsewhere.
import { $, bdi, dtv, loadChannels, channelLabel } from './core.js';
import { sentence } from './sentences.js';

const STATUS_RETRY_MS = 3000;  // after a failed answer

export const status = { state: 0, channels: null, first: true };

function activityWords(state) {
  if (!state || state === 1) return 'idle';
  const w = [];
  if (state & 16) w.push('scanning channels');
  if (state & 2) w.push('recording');
  if (state & 4) w.push('streaming');
  if (state & 8) w.push('updating the guide');
  return w.join(', ') || 'idle';
}

// A long poll: the server answers as soon as the daemon's status differs
// from the one the page shows (it looks every quarter second), or after
// 20 s with the same one; the next request goes out when the answer is in.
// So a change shows within a second, however short (a 2 s scan included),
// and an idle page costs one request per 20 s through the web server.
export async function pollStatus() {
  const r = await dtv({ action: 'status_wait', since: status.fingerprint || '' });
  if (r.success) {
    status.fingerprint = r.fingerprint;
    status.state = r.state;
    $('st-tuner').textContent = 'Tuner: ' + (r.dongle_ready ? 'plugged in' : 'not found');
    $('st-tuner').className = 'pill ' + (r.dongle_ready ? 'good' : 'warn');
    $('st-activity').textContent = 'Now: ' + activityWords(r.state);
    $('st-activity').className = 'pill' + (r.state > 1 ? ' busy' : '');
    if (r.state & 16) status.seenScanning = (status.seenScanning || 0) + 1;
    if (status.channels === null || status.lastState !== r.state) refreshChannelCount();
    status.lastState = r.state;
    showWho(r);
    showShare(r.share);
    window.dispatchEvent(new CustomEvent('dtvstatus', { detail: r }));
  } else {
    status.fingerprint = '';
    $('st-activity').textContent = sentence(r);
    $('st-activity').className = 'pill warn';
  }
  if (status.first) {
    status.first = false;
    performance.mark('status-rendered');
  }
  setTimeout(pollStatus, r.success ? 0 : STATUS_RETRY_MS);
}

function bytes(n) {
  if (n >= 1e12) return (n / 1e12).toFixed(1) + ' TB';
  if (n >= 1e9) return (n / 1e9).toFixed(1) + ' GB';
  return Math.round(n / 1e6) + ' MB';
}

// Free space shows as a warning below a twentieth of the share or below
// about two hours of HD television.
function showShare(share) {
  const e = $('st-share');
  e.hidden = !share || !(share.size > 0);
  if (e.hidden) return;
  e.textContent = 'Recordings share: ' + bytes(share.free) + ' free of ' + bytes(share.size);
  e.className = 'pill ' + (share.free < share.size / 20 || share.free < 8e9 ? 'warn' : 'good');
}

// Who records what (the owner's name only for administrators; a plain user
// learns whether it is their own) and what the plain stream serves to how
// many connections (its viewers are not identified: players and media
// centres need no login).
function showWho(r) {
  // Each part a list of texts and nodes; names and titles isolated.
  const parts = [];
  const rec = r.recording;
  if ((r.state & 2) && rec) {
    parts.push(['Recording "', bdi(rec.title), '" on ', bdi(rec.channel),
      rec.user ? ' for ' + rec.user : rec.mine ? ' for you' : '']);
  }
  if (r.state & 4) {
    const id = r.tuned_service_id + '@' + r.tuned_frequency;
    const c = (status.list || []).find((x) => x.id === id);
    const n = r.viewers || 0;
    parts.push(['Streaming ', c ? bdi(channelLabel(c)) : 'a channel', ' · ' + n + (n === 1 ? ' viewer' : ' viewers')]);
  }
  $('st-who').hidden = !parts.length;
  $('st-who').replaceChildren(...parts.flatMap((p, i) => (i ? [' · ', ...p] : p)));
}

export async function refreshChannelCount() {
  const list = await loadChannels(true);
  status.list = list;
  status.channels = list.length;
  $('st-channels').textContent = list.length ? 'Channels: ' + list.length + ' scanned' : 'Channels: none scanned';
  $('st-channels').className = 'pill ' + (list.length ? 'good' : 'warn');
}
