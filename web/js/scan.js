// The channel scan, for administrators: where the aerial is (country and
// region of the shipped tuning tables), whether pay services are listed,
// then start, progress with the channels found so far, stop.
import { $, el, call, dtv, dtvPost, say, sleep, loadChannels, CGI_FOLDER } from './core.js';
import { sentence } from './sentences.js';
import { status, refreshChannelCount } from './status.js';

const scan = { polling: false, found: [], countries: [], saved: null };

// ---- where the aerial is ------------------------------------------------------

function regionsOf(country) {
  const c = scan.countries.find((x) => x.name === country);
  return c ? c.regions : [];
}

function regionLabel(r) {
  const n = r.frequencies + (r.frequencies === 1 ? ' frequency' : ' frequencies');
  if (!r.t2) return r.name + ' (' + n + ', DVB-T only)';
  return r.name + ' (' + n + ', DVB-T2' + (r.t2 < r.frequencies ? ' on ' + r.t2 : '') + ')';
}

function fillRegions(keep) {
  const country = $('scan-country').value;
  const regions = regionsOf(country);
  const sel = $('scan-region');
  sel.replaceChildren(el('option', { value: '' }, regions.length ? 'choose a region' : '—'));
  for (const r of regions) sel.append(el('option', { value: r.name }, regionLabel(r)));
  sel.value = regions.some((r) => r.name === keep) ? keep : '';
  // Most stick owners now live on DVB-T2, and a table without it finds
  // nothing there: say which tables of the country hold it.
  const t2 = regions.filter((r) => r.t2).map((r) => r.name);
  $('scan-region-hint').textContent = !country ? ''
    : t2.length === regions.length ? 'Every table of ' + country + ' holds DVB-T2 frequencies.'
    : t2.length ? 'Only these tables of ' + country + ' hold DVB-T2 frequencies: ' + t2.join(', ') +
      '. Where DVB-T has been switched off (as in Germany), choose one of them.'
    : 'No table of ' + country + ' holds DVB-T2 frequencies: where DVB-T2 is on the air, a newer tuning file is needed (see the README).';
  markChoice();
}

function choice() {
  return { country: $('scan-country').value, region: $('scan-region').value, scrambled: $('scan-scrambled').checked };
}

function markChoice() {
  const c = choice();
  $('scan-start').disabled = !c.region;
}

export async function showScan() {
  const r = await call(CGI_FOLDER, { action: 'scan_regions' });
  if (!r.success) { say(sentence(r)); return; }
  scan.countries = Array.isArray(r.countries) ? r.countries : [];
  scan.saved = r.chosen ? { country: r.select_country, region: r.select_region } : null;
  const sel = $('scan-country');
  sel.replaceChildren(el('option', { value: '' }, 'choose a country'));
  for (const c of scan.countries) {
    const t2 = c.regions.filter((x) => x.t2).length;
    sel.append(el('option', { value: c.name }, c.name + (t2 ? ' (DVB-T2)' : '')));
  }
  sel.value = scan.saved ? scan.saved.country : '';
  $('scan-scrambled').checked = !!r.include_scrambled;
  scan.savedScrambled = !!r.include_scrambled;
  fillRegions(scan.saved ? scan.saved.region : '');
  // The shipped settings name no region: a first scan asks instead of
  // searching a table that may not match the air.
  $('scan-ask').hidden = !!scan.saved;
  scanPoll();
}

// Saves the choice when it differs from the stored one; true when the
// stored settings are the ones shown.
async function saveChoice() {
  const c = choice();
  if (scan.saved && scan.saved.country === c.country && scan.saved.region === c.region &&
      scan.savedScrambled === c.scrambled) return true;
  const r = await call(CGI_FOLDER, {
    action: 'scan_save', country: c.country, region: c.region, include_scrambled: c.scrambled ? 'true' : 'false',
  }, true);
  if (!r.success) { say('The scan settings were not saved: ' + sentence(r)); return false; }
  scan.saved = { country: r.select_country, region: r.select_region };
  scan.savedScrambled = c.scrambled;
  $('scan-ask').hidden = true;
  return true;
}

// ---- the scan -----------------------------------------------------------------

async function scanStart(ev) {
  ev.preventDefault();
  if (!choice().region) { say('Choose the country and the region first.'); $('scan-country').focus(); return; }
  if (!await saveChoice()) return;
  const r = await dtvPost({ action: 'scan_start' });
  if (!r.success) { say('The scan did not start: ' + sentence(r)); return; }
  scan.found = [];
  $('scan-found').replaceChildren();
  showFrequencies([]);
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
      showFrequencies(r.frequencies);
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

// Each frequency tuned with its lock and C/N: where the antenna receives well.
function showFrequencies(list) {
  if (!Array.isArray(list)) return;
  $('scan-freqs').hidden = list.length === 0;
  $('scan-freqs-body').replaceChildren(...list.map((f) => {
    const cn = typeof f.cn_db === 'number' ? f.cn_db.toFixed(1) + ' dB'
      : typeof f.quality_percent === 'number' ? f.quality_percent.toFixed(0) + ' %' : 'not measured';
    const tr = el('tr', { 'data-frequency': f.frequency });
    tr.append(el('td', null, (f.frequency / 1e6).toFixed(1) + ' MHz'),
      el('td', null, f.lock ? 'locked' : 'no signal'),
      el('td', { class: 'cn' }, cn));
    return tr;
  }));
}

async function scanStop() {
  const r = await dtvPost({ action: 'scan_stop' });
  $('scan-text').textContent = r.success ? 'The scan was stopped.' : sentence(r);
}

// A scan started elsewhere (another tab, another administrator, the API)
// shows here as soon as the status strip learns of it, however short.
function onStatus(ev) {
  const scanning = !!(ev.detail.state & 16);
  $('view-scan').dataset.scanning = scanning ? 'yes' : '';
  if (!scanning || $('view-scan').hidden) return;
  if (!scan.polling) {
    scan.found = [];
    $('scan-found').replaceChildren();
    setProgress(0);
    $('scan-text').textContent = 'A channel scan is running…';
    scanPoll();
  }
}

export function init() {
  window.addEventListener('dtvstatus', onStatus);
  $('scan-form').addEventListener('submit', scanStart);
  $('scan-stop').addEventListener('click', scanStop);
  $('scan-country').addEventListener('change', () => fillRegions(''));
  $('scan-region').addEventListener('change', markChoice);
}
