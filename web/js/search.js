// Finding a programme in the whole guide: words of its title or text, on
// every channel and day the guide holds, narrowed by channel and category.
// The daemon answers from its index of the guide files (guide_search), so a
// search may run as the user types; results come grouped by day, favourite
// channels first within a day, each with Record and Details.
import { $, el, bdi, dtv, dtvPost, say, hm, nowSec, loadChannels, favourites, channelLabel } from './core.js';
import { sentence } from './sentences.js';
import { setDay, showDetail, guide, offerSwap } from './guide.js';

const TYPING_PAUSE_MS = 250;

// The content descriptor's first level, as DVB numbers it.
const CATEGORIES = {
  1: 'Film and drama', 2: 'News and current affairs', 3: 'Show and game show', 4: 'Sports',
  5: 'Children and youth', 6: 'Music, ballet and dance', 7: 'Arts and culture', 8: 'Society and politics',
  9: 'Education and science', 10: 'Leisure and hobbies', 11: 'Special',
};

const search = { timer: 0, seq: 0, channels: [] };

function dayTitle(t) {
  return new Date(t * 1000).toLocaleDateString(undefined, { weekday: 'long', day: 'numeric', month: 'long' });
}

async function fillChannels() {
  const list = await loadChannels();
  search.channels = list;
  const sel = $('find-channel');
  const keep = sel.value;
  sel.replaceChildren(el('option', { value: '' }, 'all channels'));
  for (const c of list) sel.append(el('option', { value: c.id }, channelLabel(c)));
  sel.value = keep;
}

async function runSearch() {
  const text = $('find-text').value.trim();
  const out = $('find-results');
  const seq = ++search.seq;
  if (!text) { out.replaceChildren(); $('find-count').textContent = ''; return; }
  const params = { action: 'guide_search', text };
  if ($('find-channel').value) params.service_id = $('find-channel').value;
  if ($('find-category').value) params.type = $('find-category').value;
  performance.mark('search-start');
  const r = await dtv(params);
  if (seq !== search.seq) return;  // a later keystroke's answer counts
  if (!r.success) { out.replaceChildren(); $('find-count').textContent = sentence(r); return; }
  const byId = new Map(search.channels.map((c) => [c.id, c]));
  const fav = favourites();
  const days = new Map();
  for (const p of Array.isArray(r.data) ? r.data : []) {
    const d = new Date(p.start_time * 1000).toDateString();
    if (!days.has(d)) days.set(d, []);
    days.get(d).push(p);
  }
  const parts = [];
  for (const [, list] of days) {
    // Favourites first within the day; each part in start order.
    const ordered = list.filter((p) => fav.has(p.id)).concat(list.filter((p) => !fav.has(p.id)));
    parts.push(el('h3', { class: 'find-day' }, dayTitle(list[0].start_time)));
    const ul = el('ul', { class: 'find-list' });
    for (const p of ordered) ul.append(hitItem(p, byId.get(p.id) || { id: p.id, title: p.id }));
    parts.push(ul);
  }
  out.replaceChildren(...parts);
  const shown = Array.isArray(r.data) ? r.data.length : 0;
  $('find-count').textContent = shown ? (r.total > shown ? 'The first ' + shown + ' of ' + r.total + ' programmes found.' : shown + (shown === 1 ? ' programme' : ' programmes') + ' found.')
    : 'No programme found.';
  performance.mark('search-rendered');
  performance.measure('search', 'search-start', 'search-rendered');
}

function hitItem(p, channel) {
  const li = el('li', { class: 'find-hit' + (fav(channel) ? ' fav-hit' : '') });
  const head = el('p', { class: 'find-head' });
  head.append(el('strong', null, hm(p.start_time) + '–' + hm(p.start_time + p.duration)), ' ',
    el('span', { class: 'find-ch' }, channelLabel(channel)), ' ', el('span', { class: 'find-title' }, p.title));
  if (p.category >> 4 && CATEGORIES[p.category >> 4]) head.append(' ', el('span', { class: 'find-cat' }, CATEGORIES[p.category >> 4]));
  li.append(head);
  if (p.description) li.append(el('p', { class: 'find-desc' }, p.description));
  const actions = el('div', { class: 'actions' });
  const scheduled = [3, 4, 5, 11].includes(p.status);
  const rec = el('button', { type: 'button', class: 'find-rec' }, scheduled ? 'Scheduled' : '● Record');
  rec.disabled = scheduled || p.start_time + p.duration <= nowSec();
  rec.addEventListener('click', async () => {
    const r = await dtvPost({ action: 'schedule_add', service_id: p.id, start_time: p.start_time });
    if (r.success) { say(['"', bdi(p.title), '" at ' + hm(p.start_time) + ' will be recorded.'], true); runSearch(); return; }
    if (!offerSwap(channel, p, r, runSearch)) say('Not scheduled: ' + sentence(Object.values(r.error_data || {})[0] || r));
  });
  const details = el('button', { type: 'button', class: 'find-details' }, 'Details');
  details.addEventListener('click', () => openInGuide(channel, p));
  actions.append(rec, details);
  li.append(actions);
  return li;
}

function fav(channel) { return favourites().has(channel.id); }

// The programme's day in the guide, with its details open.
function openInGuide(channel, p) {
  location.hash = '#guide';
  setDay(new Date(p.start_time * 1000));
  const wait = setInterval(() => {
    const row = guide.data.find((x) => x.channel.id === channel.id);
    const q = row && row.progs.find((x) => x.start_time === p.start_time);
    if (q) { clearInterval(wait); showDetail(row.channel, q); }
  }, 100);
  setTimeout(() => clearInterval(wait), 10000);
}

export function show() {
  fillChannels();
  $('find-text').focus();
}

export function init() {
  const cat = $('find-category');
  cat.append(el('option', { value: '' }, 'any category'));
  for (const k of Object.keys(CATEGORIES)) cat.append(el('option', { value: k }, CATEGORIES[k]));
  const later = () => { clearTimeout(search.timer); search.timer = setTimeout(runSearch, TYPING_PAUSE_MS); };
  $('find-text').addEventListener('input', later);
  $('find-channel').addEventListener('change', runSearch);
  $('find-category').addEventListener('change', runSearch);
  $('find-form').addEventListener('submit', (ev) => { ev.preventDefault(); runSearch(); });
}
