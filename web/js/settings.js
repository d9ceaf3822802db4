// The settings, for administrators: recording margins, stream login, the
// guide's language, the recordings folder and the media centres' server
// (lineup), through videofolder.cgi.
import { $, el, call, say, sleep, CGI_FOLDER } from './core.js';
import { sentence } from './sentences.js';

const PASSWD_PLACEHOLDER = '90817263';
let settingsFolders = [];

export async function showSettings() {
  const r = await call(CGI_FOLDER, { action: 'list' }, true);
  if (!r.success) { say(sentence(r)); return; }
  settingsFolders = r.folders || [];
  $('s-pre').value = r.pre_recording;
  $('s-post').value = r.post_recording;
  $('s-auth').checked = r.enableauth === 'yes';
  $('s-account').value = r.account || '';
  $('s-passwd').value = r.passwd || '';
  const lang = $('s-language');
  const code = r.guide_language || '';
  // A code set elsewhere stays choosable as it is.
  if (code && ![...lang.options].some((o) => o.value === code)) lang.append(new Option(code, code));
  lang.value = code;
  const rec = settingsFolders.find((f) => f.section === 'tv_record') || {};
  $('s-share').value = rec.share || '';
  $('s-subpath').value = rec.subpath || '';
  settingsFolders.extra = { closestreaming: r.closestreaming, limit: r.streaminglimit, limitOn: r.enable_viewer_limit };
  $('s-lineup-on').checked = !!r.lineup_enabled;
  $('s-lineup-port').value = r.lineup_port || 5004;
  $('s-lineup-networks').value = r.lineup_networks || '';
  showLineup(r.lineup_enabled ? Number(r.lineup_port) : 0, r.lineup_error);
}

// ---- media centres ----------------------------------------------------------------

let lineupCheck = 0;

// The addresses to enter in the clients, and whether the server answers
// there: it reads its settings by itself within a second of a save.
async function showLineup(port, error) {
  const box = $('s-lineup-urls');
  const check = ++lineupCheck;
  if (!port) {
    box.replaceChildren(error ? 'The settings file of the media centres\' server cannot be used: ' + error : 'Off.');
    return;
  }
  const base = location.protocol + '//' + location.hostname + ':' + port;
  const line = (label, url) => { const p = el('p', null, label + ': '); p.append(el('code', null, url)); return p; };
  const state = el('p', { id: 's-lineup-state' }, 'Looking for the server on port ' + port + '…');
  box.replaceChildren(line('Playlist (M3U)', base + '/playlist.m3u'), line('Guide (XMLTV)', base + '/guide.xml'),
    line('HDHomeRun tuner', base), state);
  // A page of https cannot look at a plain http port: say nothing then.
  if (location.protocol !== 'http:') { state.textContent = ''; return; }
  const until = Date.now() + 5000;
  for (;;) {
    let answered = false;
    try {
      // An opaque answer is enough: a reply of any kind means it listens.
      await fetch(base + '/discover.json', { mode: 'no-cors', cache: 'no-store' });
      answered = true;
    } catch (e) { /* nothing listens (yet) */ }
    if (check !== lineupCheck) return;
    if (answered) { state.textContent = 'The server answers on port ' + port + '.'; state.dataset.answers = 'yes'; return; }
    if (Date.now() > until) {
      state.textContent = 'Nothing answers on port ' + port + ': the service orvodtv-lineup is not running, or the port is taken.';
      state.dataset.answers = 'no';
      return;
    }
    await sleep(500);
  }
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
    lineup_enabled: $('s-lineup-on').checked ? 'true' : 'false',
    lineup_port: $('s-lineup-port').value.trim(),
    lineup_networks: $('s-lineup-networks').value.trim(),
    guide_language: $('s-language').value,
    folders: JSON.stringify(folders),
    modified: JSON.stringify(changed ? [{ share: rec.share, subpath: rec.subpath }] : []),
  }, true);
  say(r.success ? 'Settings saved.' : 'Not saved: ' + (r.reason || sentence(r)), r.success);
  if (!r.success && r.param && r.param.startsWith('lineup_')) $(r.param === 'lineup_port' ? 's-lineup-port' : 's-lineup-networks').focus();
  if (r.success) showSettings();
}

export function init() {
  $('settings-form').addEventListener('submit', saveSettings);
}
