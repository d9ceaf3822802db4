// The channel scan, for administrators: start, progress with the channels
// found so far, stop.
import { $, el, dtv, dtvPost, say, sleep, loadChannels } from './core.js';
import { sentence } from './sentences.js';
import { status, refreshChannelCount } from './status.js';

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

export async function scanPoll() {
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

export function init() {
  $('scan-start').addEventListener('click', scanStart);
  $('scan-stop').addEventListener('click', scanStop);
}
