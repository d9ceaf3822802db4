// The status strip: whether the tuner is plugged in, how many channels are
// scanned and what the tuner does now.
import { $, dtv, loadChannels } from './core.js';
import { sentence } from './sentences.js';

const STATUS_EVERY_MS = 3000;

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

// Polls one request at a time: the next one is planned only when the last
// answer is in, so a slow daemon never has requests piling up.
export async function pollStatus() {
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

export async function refreshChannelCount() {
  const list = await loadChannels(true);
  status.channels = list.length;
  $('st-channels').textContent = list.length ? 'Channels: ' + list.length + ' scanned' : 'Channels: none scanned';
  $('st-channels').className = 'pill ' + (list.length ? 'good' : 'warn');
}
