// Playing a recording in the page: the server cuts the file at key frames
// into an HLS playlist (cgi/recording.cgi), passing what the browser
// decodes and transcoding the rest segment by segment; the vendored hls.js
// plays it over Media Source, where the browser cannot play HLS itself.
// Seeking is the video element's own.  Figures for the browser test:
// "rec-first-frame" (Play to the first picture) and "rec-seek" (a seek to
// the picture at the new place), as Performance API measures.
import { $, el, bdi } from './core.js';

export const CGI_RECORDING = 'cgi/recording.cgi';

const player = { hls: null, token: 0, nudge: false };

// The query naming a recording by its schedule entry.
export function recordingQuery(action, e) {
  return CGI_RECORDING + '?' + new URLSearchParams({ action, start_time: e.start_time, channel_id: e.id }).toString();
}

function loadHls() {
  if (window.Hls) return Promise.resolve();
  return new Promise((resolve) => {
    const s = el('script', { src: 'vendor/hls.js/hls.light.min.js' });
    s.onload = s.onerror = () => resolve();
    document.head.appendChild(s);
  });
}

// What a refusal of the server means for the viewer, from its HTTP status.
function failure(code) {
  return ({
    403: 'You can play only recordings you scheduled yourself.',
    404: 'The recording\'s file is no longer there.',
    415: 'This file is not a recording the page can play.',
    416: 'The recording\'s file has changed; open it again.',
  })[code] || 'The recording cannot be played right now.';
}

// Calls fn once the video shows a picture (the next frame presented).  A
// player scrolled out of sight presents no frames to the screen: then the
// clock moving on says it.
function onFrame(video, fn) {
  let done = false;
  const once = () => { if (!done) { done = true; video.removeEventListener('timeupdate', once); fn(); } };
  if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(once);
  video.addEventListener('timeupdate', once);
}

// Chromium now and then holds a freshly filled player at its start (the
// picture's first frame a few hundredths after the sound's), with the
// data buffered and no frame shown; a step onto the buffered picture
// starts it.  Tried every 2 s until the first frame, at most 3 times.
function unstick(video, token) {
  let tries = 0;
  const check = () => {
    if (token !== player.token || performance.getEntriesByName('rec-first-frame').length || tries >= 3) return;
    const b = video.buffered;
    if (video.readyState < 3 && b.length && b.end(0) > video.currentTime + 0.5) {
      tries++;
      player.nudge = true;
      video.currentTime = Math.max(video.currentTime, b.start(0)) + 0.05;
    }
    setTimeout(check, 2000);
  };
  setTimeout(check, 2000);
}

export function stopPlayback() {
  player.token++;
  if (player.hls) { player.hls.destroy(); player.hls = null; }
  const v = $('rec-video');
  if (v) { v.pause(); v.removeAttribute('src'); v.load(); }
  $('rec-player').hidden = true;
}

export async function play(e) {
  stopPlayback();
  const token = player.token;
  performance.clearMarks('rec-play-start');
  performance.clearMeasures('rec-first-frame');
  performance.mark('rec-play-start');
  $('rec-player').hidden = false;
  $('rec-player').scrollIntoView({ block: 'nearest' });
  // Isolated, so that an override a name leaves open stays inside it.
  $('rec-playing').replaceChildren(bdi(e.title), ' (', bdi(e.channel_name), ')');
  const state = $('rec-state');
  state.textContent = 'Starting…';
  const video = $('rec-video');
  const url = recordingQuery('playlist', e);
  await loadHls();
  if (token !== player.token) return;
  const started = () => {
    if (token !== player.token) return;
    performance.measure('rec-first-frame', 'rec-play-start');
    state.textContent = '';
  };
  video.addEventListener('playing', () => onFrame(video, started), { once: true });
  if (window.Hls && window.Hls.isSupported()) {
    const hls = new window.Hls({ startPosition: 0, maxBufferLength: 20, enableWorker: true });
    player.hls = hls;
    hls.on(window.Hls.Events.ERROR, (ev, data) => {
      if (!data.fatal || token !== player.token) return;
      const code = data.response && data.response.code;
      state.textContent = failure(code);
      hls.destroy();
      if (player.hls === hls) player.hls = null;
    });
    hls.loadSource(url);
    hls.attachMedia(video);
    unstick(video, token);
  } else if (video.canPlayType('application/vnd.apple.mpegurl')) {
    video.src = url;
  } else {
    state.textContent = 'This browser cannot play recordings (it has no Media Source).';
    return;
  }
  video.play().catch(() => { /* the user presses play on the controls */ });
}

export function init() {
  const video = $('rec-video');
  video.addEventListener('seeking', () => {
    performance.clearMarks('rec-seek-start');
    if (player.nudge) { player.nudge = false; return; }  // ours, not the viewer's
    performance.mark('rec-seek-start');
  });
  video.addEventListener('seeked', () => {
    onFrame(video, () => {
      if (performance.getEntriesByName('rec-seek-start').length) performance.measure('rec-seek', 'rec-seek-start');
    });
  });
  $('rec-close').addEventListener('click', stopPlayback);
  // Leaving the view ends the playback, as leaving live TV ends that.
  window.addEventListener('hashchange', () => { if (location.hash !== '#recordings') stopPlayback(); });
}
