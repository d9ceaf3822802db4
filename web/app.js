// The TV server's page: status strip, guide grid, channels, recordings,
// live TV, and for administrators the channel scan and the settings.  This
// file routes between the views; each view is a module of js/ over the
// shared requests and state of js/core.js and the sentences of
// js/sentences.js.  Plain ES modules: the browser loads them as they are.
import { $, session, loadSession } from './js/core.js';
import { pollStatus } from './js/status.js';
import * as guide from './js/guide.js';
import * as search from './js/search.js';
import { showChannels } from './js/channels.js';
import * as recordings from './js/recordings.js';
import * as live from './js/live.js';
import * as scan from './js/scan.js';
import * as settings from './js/settings.js';

const VIEWS = ['guide', 'search', 'channels', 'recordings', 'live', 'scan', 'settings'];

function route() {
  let name = location.hash.replace('#', '') || 'guide';
  if (!VIEWS.includes(name)) name = 'guide';
  if ((name === 'scan' || name === 'settings') && !session.admin) name = 'guide';
  for (const v of VIEWS) $('view-' + v).hidden = v !== name;
  document.querySelectorAll('nav a').forEach((a) => {
    if (a.getAttribute('href') === '#' + name) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  });
  if (name !== 'live' && live.live.watching) live.liveStop(true);
  if (name === 'guide') guide.show();
  if (name === 'search') search.show();
  if (name === 'channels') showChannels();
  if (name === 'recordings') recordings.showRecordings();
  if (name === 'live') live.liveChannels();
  if (name === 'scan') scan.showScan();
  if (name === 'settings') settings.showSettings();
}

function wire() {
  for (const view of [guide, search, recordings, live, scan, settings]) view.init();
  window.addEventListener('hashchange', route);
}

(async function start() {
  // Requests cannot be built from an address that holds a login.
  if (new URL(location.href).username) { location.replace(location.origin + location.pathname + location.hash); return; }
  wire();
  pollStatus();
  await loadSession();
  route();
})();
