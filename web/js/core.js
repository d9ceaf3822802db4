// What every view of the page shares: requests to the server's web
// programs, the message line, element and time helpers, who is logged in
// and the channel list.  Everything goes through the server's web programs
// (cgi/dtv.cgi for the daemon's actions, cgi/videofolder.cgi for the
// settings); nothing is loaded from other sites.
import { sentence } from './sentences.js';

export const CGI_DTV = 'cgi/dtv.cgi';
export const CGI_FOLDER = 'cgi/videofolder.cgi';
const REQUEST_TIMEOUT_MS = 90000;   // the daemon's slowest answer stops two children

// One request to a web program.  Reading actions go as GET; everything that
// changes something as a POST from this page (the browser adds Origin).
export async function call(cgi, params, post) {
  const body = new URLSearchParams(params);
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), REQUEST_TIMEOUT_MS);
  try {
    const res = post
      ? await fetch(cgi, { method: 'POST', body, credentials: 'same-origin', signal: ctl.signal })
      : await fetch(cgi + '?' + body.toString(), { credentials: 'same-origin', signal: ctl.signal, cache: 'no-store' });
    const text = await res.text();
    try { return JSON.parse(text); } catch (e) { return { success: false, errno: { key: 'error_system' } }; }
  } catch (e) {
    return { success: false, errno: { key: 'error_system' } };
  } finally {
    clearTimeout(timer);
  }
}
export const dtv = (params) => call(CGI_DTV, params, false);
export const dtvPost = (params) => call(CGI_DTV, params, true);

export function $(id) { return document.getElementById(id); }
export function el(tag, attrs, text) {
  const e = document.createElement(tag);
  if (attrs) for (const k in attrs) {
    if (k === 'class') e.className = attrs[k];
    else if (k === 'style') e.style.cssText = attrs[k];
    else e.setAttribute(k, attrs[k]);
  }
  if (text !== undefined) e.textContent = text;
  return e;
}

// A broadcaster's name or title inside our own sentence: isolated, so that
// an override it opens and never closes cannot turn our words round.
export const bdi = (text) => el('bdi', null, text);

let messageTimer = 0;
// A message for the user, a text or a list of texts and nodes (names in
// bdi()); `action` ({label, run}, the label made the same way) adds one
// button to it (an undo), and keeps the message up longer.
export function say(text, ok, action) {
  const m = $('message');
  m.replaceChildren(...[].concat(text));
  // One action or a choice of several (a conflict: swap or keep).
  for (const a of Array.isArray(action) ? action : action ? [action] : []) {
    const b = el('button', { type: 'button', class: 'msg-action' });
    b.append(...[].concat(a.label));
    b.addEventListener('click', () => { m.hidden = true; a.run(); });
    m.append(' ', b);
  }
  m.className = 'message ' + (ok ? 'ok' : 'bad');
  m.hidden = false;
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => { m.hidden = true; }, action ? 15000 : ok ? 5000 : 12000);
}

export const pad = (n) => String(n).padStart(2, '0');
export const hm = (t) => { const d = new Date(t * 1000); return pad(d.getHours()) + ':' + pad(d.getMinutes()); };
export const hms = (t) => { const d = new Date(t * 1000); return hm(t) + ':' + pad(d.getSeconds()); };
export const ymd = (d) => d.getFullYear() + pad(d.getMonth() + 1) + pad(d.getDate());
export const isoDay = (d) => d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
export const nowSec = () => Math.floor(Date.now() / 1000);
export function duration(s) {
  if (s < 120) return s + ' s';
  if (s < 7200) return Math.round(s / 60) + ' min';
  return Math.floor(s / 3600) + ' h ' + Math.round((s % 3600) / 60) + ' min';
}

export const esc = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// ---- who is logged in --------------------------------------------------------

export const session = { user: '', admin: false };

export async function loadSession() {
  const r = await dtv({ action: 'login_info' });
  if (!r.success) { say(sentence(r)); return; }
  session.user = r.user; session.admin = !!r.admin;
  $('who').textContent = 'Logged in as ' + r.user + (r.admin ? ' (administrator)' : '');
  document.querySelectorAll('[data-admin]').forEach((e) => { e.hidden = !session.admin; });
}

// ---- the channel list ----------------------------------------------------------

let channelsCache = null;
export async function loadChannels(force) {
  if (channelsCache && !force) return channelsCache;
  const r = await dtv({ action: 'dtv_channels' });
  channelsCache = r.success && Array.isArray(r.data) ? r.data : [];
  channelsCache.error = r.success ? null : r;
  return channelsCache;
}

// A channel list that came with another reply (the guide's) serves as well.
export function keepChannels(list) {
  channelsCache = list;
  channelsCache.error = null;
}

// A channel as people know it: its number (when the scan knows it) and name.
export function channelLabel(c) {
  const n = c && (c.number ?? c.lcn);
  return (n !== undefined && n !== null && n !== '' ? n + ' ' : '') + (c ? c.title : '');
}

// Favourite channels, kept in this browser per user: they come first in the
// guide and in search results.
function favouritesKey() { return 'orvodtv.favourites.' + (session.user || ''); }
export function favourites() {
  try {
    const v = JSON.parse(localStorage.getItem(favouritesKey()) || '[]');
    return new Set(Array.isArray(v) ? v : []);
  } catch (e) { return new Set(); }
}
export function toggleFavourite(id) {
  const f = favourites();
  if (f.has(id)) f.delete(id); else f.add(id);
  try { localStorage.setItem(favouritesKey(), JSON.stringify([...f])); } catch (e) { /* private mode: for this page only */ }
  return f.has(id);
}
