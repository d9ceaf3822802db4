// The schedule with each entry's status, and the repeated recordings,
// changed in place or deleted.  A recording with a file (finished or still
// being made) shows its size and length, and can be played in the page or
// downloaded by its owner and administrators.
import { $, el, bdi, call, dtv, dtvPost, say, hm, hms, isoDay, nowSec, duration, pad, session } from './core.js';
import { sentence, recordingWords } from './sentences.js';
import { repeatParams, repeatWords } from './guide.js';
import { status } from './status.js';
import { watchSignal } from './signal.js';
import * as playback from './playback.js';

export function bytes(n) {
  if (n >= 1e9) return (n / 1e9).toFixed(1) + ' GB';
  if (n >= 1e6) return Math.round(n / 1e6) + ' MB';
  return Math.max(1, Math.round(n / 1e3)) + ' kB';
}

// The file part of a row: its size and length, Play and Download.
function fileCell(e, f) {
  const td = el('td', { class: 'rec-file' });
  if (!f) return td;
  if (f.missing) { td.textContent = 'file missing'; return td; }
  td.append(el('span', { class: 'rec-size' }, bytes(f.size) + (f.duration !== undefined ? ', ' + duration(f.duration) : '')));
  if (f.playable) {
    const p = el('button', { type: 'button', class: 'rec-play', 'aria-label': 'Play ' + e.title }, 'Play');
    p.addEventListener('click', () => playback.play(e));
    td.append(' ', p);
  }
  const a = el('a', { class: 'rec-download button', href: playback.recordingQuery('download', e), download: f.name || '' }, 'Download');
  a.setAttribute('aria-label', 'Download ' + e.title);
  td.append(' ', a);
  return td;
}

export async function showRecordings() {
  // While a recording runs, the tuner's figures show how well it receives.
  const box = $('rec-signal');
  const recording = () => location.hash === '#recordings' && (status.state & 2) !== 0;
  box.hidden = !recording();
  if (recording()) watchSignal(box, () => { box.hidden = !recording(); return !box.hidden; });
  const [r, rep, files] = await Promise.all([dtv({ action: 'schedule_list' }), dtv({ action: 'repeat_list' }),
    call(playback.CGI_RECORDING, { action: 'list' }, false)]);
  const fileOf = new Map((files.success && Array.isArray(files.list) ? files.list : []).map((f) => [f.start_time + '|' + f.id, f]));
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
    tr.appendChild(fileCell(e, fileOf.get(e.start_time + '|' + e.id)));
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
  form.querySelector('legend').replaceChildren('Change the repetition of ', bdi(rep.title));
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
          say(d.success ? [bdi(rep.title), ' will be recorded ' + repeatWords(p) + '.'] : 'Not changed: ' + sentence(d), d.success);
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
        say(d.success ? ['The repetition of ', bdi(rep.title), ' is deleted.'] : 'Not deleted: ' + sentence(d), d.success);
        showRecordings();
      });
      td.append(edit, ' ', del);
    }
    tr.appendChild(td);
    body.appendChild(tr);
  });
}

export function init() {
  playback.init();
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
}
