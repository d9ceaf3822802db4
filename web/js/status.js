// The status strip: whether the tuner is plugged in, how many channels are
// scanned and what the tuner does now.
import { $, dtv, loadChannels } from './core.js';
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

export async function refreshChannelCount() {
  const list = await loadChannels(true);
  status.channels = list.length;
  $('st-channels').textContent = list.length ? 'Channels: ' + list.length + ' scanned' : 'Channels: none scanned';
  $('st-channels').className = 'pill ' + (list.length ? 'good' : 'warn');
}
