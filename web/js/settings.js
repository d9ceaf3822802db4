// The settings, for administrators: recording margins, stream login and the
// recordings folder, through videofolder.cgi.
import { $, call, say, CGI_FOLDER } from './core.js';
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

export function init() {
  $('settings-form').addEventListener('submit', saveSettings);
}
