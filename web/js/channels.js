// The channel list, each with a Watch button.
import { $, el, loadChannels } from './core.js';
import { sentence } from './sentences.js';
import { liveWatch } from './live.js';

export async function showChannels() {
  const list = $('channel-list');
  const channels = await loadChannels(true);
  list.replaceChildren();
  if (!channels.length) {
    list.appendChild(el('li', null, channels.error ? sentence(channels.error) : 'No channels yet: an administrator runs a channel scan.'));
    return;
  }
  for (const c of channels) {
    const li = el('li');
    li.appendChild(el('span', { class: 'ch-name' }, c.title));
    const watch = el('button', { type: 'button' }, 'Watch');
    watch.addEventListener('click', () => { location.hash = '#live'; liveWatch(c.id); });
    li.appendChild(watch);
    list.appendChild(li);
  }
}
