#!/usr/bin/python3
"""A broadcaster's text without a space in it stays inside the programme
details: the page's own index.html and app.css in headless Chromium, the
panel filled as the guide fills it (textContent), at a desktop and a phone
width.  No daemon is needed: only the layout is looked at.

Usage: long_words.py SOURCE_DIR
"""
import os
import pathlib
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

SRC = sys.argv[1]

# Every part of the panel a broadcaster's text reaches, and how far it
# reaches past the panel's inner right edge (0 when it stays inside).
OVERFLOW = '''
const [title, when, desc, width] = arguments;
document.querySelectorAll('.view').forEach((v) => { v.hidden = v.id !== 'view-guide'; });
const panel = document.getElementById('detail');
panel.hidden = false;
document.getElementById('d-title').textContent = title;
document.getElementById('d-when').textContent = when;
document.getElementById('d-desc').textContent = desc;
const box = panel.getBoundingClientRect();
const inner = box.right - parseFloat(getComputedStyle(panel).paddingRight)
    - parseFloat(getComputedStyle(panel).borderRightWidth);
const out = {};
for (const id of ['d-title', 'd-when', 'd-desc']) {
  const el = document.getElementById(id);
  // The text's own extent, not its box's: a box stays in its parent while
  // the text runs out of it.
  const range = document.createRange();
  range.selectNodeContents(el);
  let right = 0;
  for (const r of range.getClientRects()) right = Math.max(right, r.right);
  out[id] = Math.max(0, right - inner);
}
out.page = Math.max(0, document.documentElement.scrollWidth - width);
return out;
'''


def browser(profile, width):
    o = webdriver.ChromeOptions()
    o.binary_location = '/usr/bin/chromium'
    for a in ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
              '--disable-background-networking', '--disable-component-update', '--disable-sync',
              '--user-data-dir=' + profile, '--window-size=%d,900' % width, '--disable-dev-shm-usage']:
        o.add_argument(a)
    d = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=o)
    d.set_page_load_timeout(60)
    return d


def main():
    word = 'W' * 250
    cases = [
        ('a 250-character title', word, 'One, 17/12/2026 20:15–21:00 (45 min)', 'A film.'),
        ('a 250-character word in the description', 'Film', 'One, 17/12/2026 20:15–21:00 (45 min)',
         'Before ' + word + ' after.'),
        ('a 250-character channel name', 'Film', 'C' * 250 + ', 17/12/2026', ''),
        ('250 two-byte letters', 'Ж' * 250, 'One', 'Ж' * 250),
    ]
    failed = 0
    page = pathlib.Path(SRC, 'web', 'index.html').as_uri()
    for width in (1280, 360):
        profile = tempfile.mkdtemp(prefix='orvo-words-')
        d = browser(profile, width)
        try:
            d.get(page)
            inner = d.execute_script('return document.documentElement.clientWidth;')
            for name, title, when, desc in cases:
                out = d.execute_script(OVERFLOW, title, when, desc, inner)
                bad = {k: round(v, 1) for k, v in out.items() if v > 0.5}
                if bad:
                    failed += 1
                    print('FAIL %s at %d px: past the panel by %s px' % (name, width, bad))
                else:
                    print('ok   %s at %d px' % (name, width))
        finally:
            d.quit()
            shutil.rmtree(profile, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
