// Live TV: the chosen channel's broadcast in the page's video element.
import { $, el, dtvPost, say, sleep, loadChannels, CGI_DTV } from './core.js';
import { sentence } from './sentences.js';

export const live = { watching: false, hls: null, token: 0 };

export async function liveChannels() {
  const sel = $('live-channel');
  const channels = await loadChannels(false);
  const keep = sel.value;
  sel.replaceChildren(...channels.map((c) => el('option', { value: c.id }, c.title)));
  if (keep) sel.value = keep;
}

export async function liveWatch(id) {
  await liveChannels();
  if (id) $('live-channel').value = id;
  const channel = $('live-channel').value;
  if (!channel) { say('There is no channel to watch yet.'); return; }
  const token = ++live.token;
  performance.clearMarks('watch-start');
  performance.mark('watch-start');
  detachVideo();
  $('live-state').textContent = 'Starting the live stream…';
  const r = await dtvPost({ action: 'broadcast_connect', protocol: 'livehttp', channel });
  if (token !== live.token) return;
  if (!r.success) { $('live-state').textContent = 'Cannot watch: ' + sentence(r); return; }
  live.watching = true;
  const url = r.playlist || '/Vidara/livestream/livestream.m3u8';
  // The player writes the playlist once its first segment is complete.
  const until = Date.now() + 60000;
  for (;;) {
    if (token !== live.token) return;
    try {
      const res = await fetch(url, { cache: 'no-store', credentials: 'same-origin' });
      if (res.ok && (await res.text()).includes('#EXTINF')) break;
    } catch (e) { /* not there yet */ }
    if (Date.now() > until) { $('live-state').textContent = 'The live stream did not start within a minute.'; return; }
    await sleep(500);
  }
  const video = $('video');
  const title = $('live-channel').selectedOptions[0].textContent;
  const onFrame = () => {
    performance.mark('first-frame');
    performance.measure('watch', 'watch-start', 'first-frame');
    $('live-state').textContent = 'Watching ' + title + '.';
  };
  video.onerror = () => {
    if (token === live.token) $('live-state').textContent = 'This browser cannot play the stream of ' + title + ' (its picture or sound format).';
  };
  if ('requestVideoFrameCallback' in video) video.requestVideoFrameCallback(onFrame);
  else video.addEventListener('playing', onFrame, { once: true });
  // hls.js over Media Source where there is one: browsers' own HLS players
  // are younger and pickier about the player's transport streams.
  await loadHls();
  if (token !== live.token) return;
  if (window.Hls && window.Hls.isSupported()) {
    live.hls = new window.Hls({ liveDurationInfinity: true });
    live.hls.on(window.Hls.Events.ERROR, (ev, data) => {
      if (data.fatal && token === live.token) $('live-state').textContent = 'The live stream of ' + title + ' cannot be played (' + data.details + ').';
    });
    live.hls.loadSource(url);
    live.hls.attachMedia(video);
  } else if (video.canPlayType('application/vnd.apple.mpegurl')) {
    video.src = url;
  } else {
    $('live-state').textContent = 'This browser cannot play the live stream.';
    return;
  }
  video.play().catch(() => { video.muted = true; video.play().catch(() => {}); });
}

function loadHls() {
  if (window.Hls) return Promise.resolve();
  return new Promise((resolve) => {
    const s = el('script', { src: 'vendor/hls.js/hls.light.min.js' });
    s.onload = s.onerror = () => resolve();
    document.head.appendChild(s);
  });
}

function detachVideo() {
  const video = $('video');
  video.onerror = null;
  if (live.hls) { live.hls.destroy(); live.hls = null; }
  video.pause();
  video.removeAttribute('src');
  video.load();
}

export async function liveStop(quiet) {
  live.token++;
  detachVideo();
  if (!live.watching) return;
  live.watching = false;
  const r = await dtvPost({ action: 'broadcast_stop' });
  if (!quiet) $('live-state').textContent = r.success || r.errno === 624 ? 'Stopped.' : sentence(r);
}

// Leaving the page must not leave the tuner streaming to nobody.  The
// request outlives the page (keepalive) and is a POST from this origin.
function stopOnLeave() {
  if (!live.watching) return;
  live.watching = false;
  live.token++;
  try {
    fetch(CGI_DTV, { method: 'POST', keepalive: true, credentials: 'same-origin', body: new URLSearchParams({ action: 'broadcast_stop' }) });
  } catch (e) { /* the page is going away */ }
}
window.addEventListener('pagehide', stopOnLeave);
document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') stopOnLeave(); });

export function init() {
  $('live-watch').addEventListener('click', () => liveWatch());
  $('live-stop').addEventListener('click', () => liveStop(false));
}
