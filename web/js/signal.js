// Signal figures of whoever holds the tuner (live TV, a recording, a scan),
// once a second while a view shows them: a bar for the C/N and the numbers.
// A figure the tuner does not measure reads "not measured", never a guess.
import { $, el, dtv, sleep } from './core.js';

const dash = 'not measured';
const num = (v, digits) => (typeof v === 'number' ? v.toFixed(digits) : null);
const ber = (v) => (typeof v === 'number' ? v.toExponential(1) : dash);

// The figures as words, and the bar's value: C/N in dB (0-35), else the
// tuner's own relative quality scaled to that range.
export function describe(s) {
  if (!s) return { text: 'No program holds the tuner.', bar: null };
  const parts = [s.lock ? 'Locked' : 'No lock'];
  const cn = num(s.cn_db, 1);
  const q = num(s.quality_percent, 0);
  parts.push('C/N ' + (cn !== null ? cn + ' dB' : q !== null ? q + ' %' : dash));
  const dbm = num(s.strength_dbm, 1);
  const pct = num(s.strength_percent, 0);
  parts.push('strength ' + (dbm !== null ? dbm + ' dBm' : pct !== null ? pct + ' %' : dash));
  parts.push('BER before ' + ber(s.pre_ber) + ', after ' + ber(s.post_ber));
  parts.push('uncorrected blocks ' + (typeof s.uncorrected_blocks === 'number' ? s.uncorrected_blocks : dash));
  const bar = typeof s.cn_db === 'number' ? s.cn_db
    : typeof s.quality_percent === 'number' ? s.quality_percent * 0.35 : null;
  return { text: parts.join(' · '), bar };
}

function render(box, s) {
  const d = describe(s);
  let meter = box.querySelector('meter');
  if (!meter) {
    meter = el('meter', { min: 0, max: 35, low: 15, high: 25, optimum: 30, 'aria-label': 'Signal C/N' });
    box.replaceChildren(meter, el('span', { class: 'signal-text' }));
  }
  meter.hidden = d.bar === null;
  if (d.bar !== null) meter.value = Math.max(0, Math.min(35, d.bar));
  box.querySelector('.signal-text').textContent = d.text;
  box.dataset.cn = typeof (s && s.cn_db) === 'number' ? String(s.cn_db) : '';
}

const running = new WeakSet();

// Polls into `box` while `keep()` says so.
export async function watchSignal(box, keep) {
  if (running.has(box)) return;
  running.add(box);
  try {
    while (keep()) {
      const r = await dtv({ action: 'dtv_signal' });
      if (!keep()) break;
      if (r.success) render(box, r.signal || null);
      await sleep(1000);
    }
  } finally { running.delete(box); }
}

export const signalBox = (id) => $(id);
