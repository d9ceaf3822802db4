#!/usr/bin/python3
"""A hostile broadcaster's names and titles through the page: markup meant to
run, the EIT's control codes, words longer than any panel, right-to-left
overrides.  The virtual adapter sends them in its SDT and EIT; the real daemon
scans and grabs the guide; headless Chromium opens every view that shows a
channel or programme name (scan result, channel list, guide grid, programme
details, now/next while watching, schedule, repeats, the finished recording).

In each view: no payload ran (its sentinel `window.__pwned` stays unset, no
dialog), no element a payload would make exists, every name shown is the text
the bytes on air decode to by the standard's rules (decoded here, not by our
decoder), and no text runs out of its panel.  Then one such programme is
recorded: the file is in the share under a name without control characters,
within the file system's 255 bytes, and holds the channel.

Usage: titles.py SOURCE_DIR BIN_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import story  # noqa: E402  (the same system and browser as the story)
from story import ADMIN, ADMIN_PW, USER, USER_PW, System, browser, check, js, log, login, page_fetch, wait_for  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

FREQ = 506000000
PRE, POST = story.PRE, story.POST


def on_air(text):
    """The bytes a broadcaster sends: the default table for ASCII with its
    control codes, else UTF-8 behind the 0x15 marker."""
    return text if isinstance(text, bytes) else b'\x15' + text.encode('utf-8')


def decode(b):
    """What a DVB text shows, from the standard's character table rules:
    0x8A (U+008A in the UTF-8 table) breaks the line, the other codes
    0x80-0x9F (emphasis and the rest) carry no character."""
    if not b:
        return ''
    if b[:1] == b'\x15':
        chars = b[1:].decode('utf-8')
    else:
        # Our default-table texts are ASCII and control bytes only, where
        # that table agrees with Latin-1's code points.
        assert b[:1] >= b'\x20' and all(c < 0x7f or 0x80 <= c <= 0x9f for c in b), b
        chars = b.decode('latin-1')
    out = ''
    for ch in chars:
        o = ord(ch)
        if o == 0x8a:
            out += '\n'
        elif not 0x80 <= o <= 0x9f:
            out += ch
    return out


def for_adapter(b):
    """The adapter's definition takes text, and sends ASCII with control code
    points U+0080-U+009F in the default table, byte for byte."""
    return b[1:].decode('utf-8') if b[:1] == b'\x15' else b.decode('latin-1')


# The programmes, each (title, description) as sent.  One title fills the
# short event descriptor's 250 bytes; a 500-byte word goes in the
# description (extended event descriptors, cut inside a letter between two).
PROGRAMMES = [
    (b'<img src=x onerror="window.__pwned=1">Film',
     b'<script>window.__pwned=2</script><b id=pwned-b>bold</b>'),
    (b'<script>window.__pwned=3</script>',
     b'<svg onload=window.__pwned=4></svg><iframe src="javascript:window.top.__pwned=5"></iframe>&amp;&lt;'),
    (b'News\x8aLate\x86Night\x87\x07 bell\x1b esc\x01\x1f!',
     b'Line one\x8aLine two\x8a\x8a\x86Stress\x87 and\x0b\x09tab'),
    (b'W' * 250, b''),
    (on_air('\u0416' * 124), on_air('\u0416' * 250)),
    (on_air('\u202eevil.exe\u202c title \u200fRTL\u200e \u2067iso\u2069'), on_air('\u202bRight to left\u202c end.')),
    # An override the broadcaster never closes: it must not turn round the
    # page's own words after it.
    (on_air('\u202eReversed'), on_air('\u202eopen override')),
]
# Service names in the SDT (the adapter keeps colons and control characters
# out of them: they are channel list fields and tuner arguments).
# Each with its programmes' length; the last sends only the title with the
# open override, so that it is on now and next whenever it is watched.
SERVICES = [
    (2101, b'<img src=x onerror=window.__pwned=6>One', 600, PROGRAMMES),
    (2102, b'<script>window.__pwned=7</script>Two', 600, PROGRAMMES),
    # Only the control-code programme, a minute each: a segment of the
    # schedule holds three hours in eight sections, and 360 thirty-second
    # events of the long titles did not fit, so a broadcaster (ours too)
    # drops the segment's last ones - their hour was then missing from the
    # guide, and the recording below waited for the next segment.
    (2103, on_air('\u202eTV evil\u202c \u200fThree'), 60, PROGRAMMES[2:3]),
    (2104, on_air('\u202eFour'), 600, PROGRAMMES[-1:]),
]
TITLES = [decode(t) for t, _ in PROGRAMMES]
DESCS = [decode(d) for _, d in PROGRAMMES]
NAMES = {sid: decode(n) for sid, n, _, _ in SERVICES}
SHOWS = {sid: [decode(t) for t, _ in progs] for sid, _, _, progs in SERVICES}

# Scripts that ran, dialogs opened, elements a payload makes.
PWNED = '''
return {pwned: window.__pwned === undefined ? null : String(window.__pwned),
        made: [...document.querySelectorAll('main img, main svg, main iframe, main b, main [onerror], main [onload], main script')]
                .map((e) => e.outerHTML.slice(0, 80))};
'''

# How far the visible part of each matching element's text reaches past
# `panel` (0 when inside); a clipping ancestor (the grid's cells, its
# scrolled track) hides what runs past it.  Also the page's own overflow.
OVERFLOW = '''
const [sel, panelSel] = arguments;
const panel = document.querySelector(panelSel).getBoundingClientRect();
const out = [];
for (const el of document.querySelectorAll(sel)) {
  const range = document.createRange();
  range.selectNodeContents(el);
  let right = 0;
  for (const r of range.getClientRects()) {
    let L = r.left, R = r.right;
    for (let a = el; a && a !== document.body; a = a.parentElement) {
      if (getComputedStyle(a).overflowX !== 'visible') {
        const b = a.getBoundingClientRect();
        L = Math.max(L, b.left);
        R = Math.min(R, b.right);
      }
    }
    if (R > L) right = Math.max(right, R);
  }
  if (right - panel.right > 0.5) out.push([el.textContent.slice(0, 40), Math.round(right - panel.right)]);
}
const page = document.documentElement.scrollWidth - document.documentElement.clientWidth;
return {out, page};
'''


def adapter_edit(adapter):
    adapter['multiplexes'] = [{'frequency': FREQ, 'cn_db': 27.5, 'services': [
        {'service_id': sid, 'title': for_adapter(name), 'provider': for_adapter(on_air('\u202eOrvo\u202c')),
         'video': 'h264', 'audio': 'mp2',
         'programmes': [{'title': for_adapter(t), 'description': for_adapter(d), 'duration': length}
                        for t, d in progs]}
        for sid, name, length, progs in SERVICES]}]
    # Short streams: four to generate on a cold cache.
    adapter['stream']['seconds'] = 4


# Characters of `el`'s text from logical offset `from` to `to` (blanks
# left out) that stand left of the one before them on the same line: our
# own left-to-right words turned round by a broadcaster's override.
TURNED = '''
const [el, from, to] = arguments;
const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
const boxes = [];
let pos = 0, n;
while ((n = walker.nextNode())) {
  for (let i = 0; i < n.data.length; i++) {
    const at = pos + i;
    if (at < from || at >= to || /\\s/.test(n.data[i])) continue;
    const r = document.createRange();
    r.setStart(n, i);
    r.setEnd(n, i + 1);
    const b = r.getBoundingClientRect();
    if (b.width) boxes.push([b.left, b.top]);
  }
  pos += n.data.length;
}
let turned = 0;
for (let k = 1; k < boxes.length; k++)
  if (Math.abs(boxes[k][1] - boxes[k - 1][1]) < 2 && boxes[k][0] < boxes[k - 1][0]) turned++;
return {turned, count: boxes.length};
'''


def in_order(d, el_id, spans, what):
    """Our own words at `spans` of the element's text read left to right."""
    for a, b in spans:
        got = js(d, TURNED, d.find_element(By.ID, el_id), a, b)
        check(got['count'] >= 4 and got['turned'] == 0,
              '%s: our own words %r stay in their order (%s)' % (what, js(
                  d, 'return arguments[0].textContent;', d.find_element(By.ID, el_id))[a:b], got))


def safe(d, what):
    """No payload ran or left an element in the page."""
    try:
        alert = d.switch_to.alert.text
    except Exception:
        alert = None
    got = js(d, PWNED)
    check(alert is None and got['pwned'] is None and not got['made'],
          '%s: no script ran, no dialog, no element from a payload (%s, %s)' % (what, alert, got))


def inside(d, sel, panel, what):
    got = js(d, OVERFLOW, sel, panel)
    check(not got['out'] and got['page'] <= 0, '%s: the names stay inside %s (%s; page past its width by %s px)'
          % (what, panel, got['out'], got['page']))


def texts(d, sel):
    return js(d, 'return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);', sel)


def show(d, view):
    js(d, 'location.hash = arguments[0];', view)
    wait_for('the view ' + view, lambda: d.find_element(By.ID, 'view-' + view[1:]).is_displayed(), 20)


def run(sys_):
    profiles = tempfile.mkdtemp(prefix='orvo-titles.')
    d = browser(profiles + '/a')
    try:
        login(d, sys_.base, ADMIN, ADMIN_PW)
        wait_for('the status strip', lambda: 'plugged in' in d.find_element(By.ID, 'st-tuner').text, 30)

        # ---- scan: the names found ---------------------------------------------
        show(d, '#scan')
        wait_for('the question for country and region', lambda: d.find_element(By.ID, 'scan-ask').is_displayed(), 20)
        Select(d.find_element(By.ID, 'scan-country')).select_by_value('Germany')
        Select(d.find_element(By.ID, 'scan-region')).select_by_value('Berlin')
        d.find_element(By.ID, 'scan-start').click()
        wait_for('the progress bar at 100 %',
                 lambda: d.find_element(By.ID, 'scan-progress').get_attribute('value') == '100', 300, 0.3)
        want = sorted(NAMES.values())
        found = wait_for('the channel list under the progress bar',
                         lambda: (lambda n: n if len(n) == len(want) else None)(texts(d, '#scan-found li')), 30)
        check(sorted(found) == want, 'the scan lists the SDT\'s names as sent: %r' % found)
        safe(d, 'scan')
        inside(d, '#scan-found li', '#view-scan', 'scan')

        # The rest as the plain user, who may make repeats (the
        # administrator here is root, uid 0, whom the daemon takes for no owner).
        d.quit()
        d = browser(profiles + '/u')
        login(d, sys_.base, USER, USER_PW)
        wait_for('the status strip', lambda: 'plugged in' in d.find_element(By.ID, 'st-tuner').text, 30)

        channels = {c['title']: c['id'] for c in sys_.ask('action=dtv_channels').get('data') or []}
        check(sorted(channels) == want, 'the daemon lists the names as sent: %r' % sorted(channels))
        ids = {sid: channels[name] for sid, name in NAMES.items()}

        # ---- channel list ---------------------------------------------------------
        show(d, '#channels')
        shown = wait_for('the channel list', lambda: (lambda n: n if len(n) == len(want) else None)(
            texts(d, '#channel-list .ch-name')), 20)
        check(sorted(shown) == want, 'the channel list shows the names as sent')
        safe(d, 'channel list')
        inside(d, '#channel-list li', '#view-channels', 'channel list')

        # ---- guide grid -------------------------------------------------------------
        show(d, '#guide')
        wait_for('a row with programmes per channel, once the guide update is over', lambda: len(js(
            d, 'return [...document.querySelectorAll("#grid .g-row:not(.g-head)")].filter(r => r.querySelector(".prog"));'))
            == len(SERVICES), 240, 0.5)
        # A zoom where the 10-minute programmes are wide enough for their titles.
        js(d, 'const z = document.getElementById("zoom"); z.value = "20"; z.dispatchEvent(new Event("change"));')
        d.find_element(By.ID, 'to-now').click()
        rows = wait_for('the channel column', lambda: (lambda n: n if len(n) == len(SERVICES) else None)(js(
            d, 'return [...document.querySelectorAll("#grid .g-row:not(.g-head) .ch-name")].map(e => e.textContent);')), 20)
        check(sorted(re.sub(r'^\d+ ', '', r) for r in rows) == want, 'the grid\'s channel column shows the names as sent')

        def cells():
            return [t for t in texts(d, '#grid .prog .p-open') if t]
        shown = wait_for('titles in the grid\'s cells', lambda: (lambda c: c if len(set(c)) >= 3 else None)(cells()), 20)
        strange = sorted(set(shown) - set(TITLES))
        check(not strange, 'every title in a grid cell is one as sent (%d cells, %d titles; not sent: %r)'
              % (len(shown), len(set(shown)), strange))
        # The rest of the day, so that every title has had its cell.
        seen = set(shown)
        for _ in range(8):
            js(d, 'document.getElementById("grid").scrollLeft += 600;')
            time.sleep(0.3)
            c = cells()
            check(not set(c) - set(TITLES), 'scrolled on, the grid\'s titles are still ones as sent')
            seen |= set(c)
            if seen >= set(TITLES):
                break
        check(seen == set(TITLES), 'each of the %d titles is shown in the grid (missing: %r)'
              % (len(TITLES), sorted(set(TITLES) - seen)))
        safe(d, 'guide grid')
        inside(d, '#grid .p-open, #grid .ch-name', '#grid', 'guide grid')

        # ---- programme details ---------------------------------------------------------
        for width in (1280, 360):
            d.set_window_size(width, 900)
            for t, desc in zip(TITLES, DESCS):
                got = js(d, '''
                    const [t, name] = arguments;
                    for (const row of guide.data) {
                      if (row.channel.title !== name) continue;
                      const p = row.progs.find((p) => p.title === t);
                      if (!p) return null;
                      showDetail(row.channel, p);
                      return [document.getElementById('d-title').textContent, document.getElementById('d-desc').textContent,
                              document.getElementById('d-when').textContent];
                    }
                    return null;''', t, NAMES[2101])
                check(got and got[0] == t and got[1] == desc and got[2].startswith(NAMES[2101] + ', '),
                      'the details of %r at %d px show title, description and channel as sent' % (t[:30], width))
                inside(d, '#d-title, #d-desc, #d-when', '#detail', 'details of %r at %d px' % (t[:30], width))
            # The channel whose name opens an override it never closes: the
            # date and times after it read as ever.
            when = js(d, '''
                const row = guide.data.find((r) => r.channel.title === arguments[0]);
                showDetail(row.channel, row.progs[0]);
                return document.getElementById('d-when').textContent;''', NAMES[2104])
            check(when.startswith(NAMES[2104] + ', '), 'the details name the channel as sent: %r' % when)
            in_order(d, 'd-when', [(len(NAMES[2104]), len(when))], 'details at %d px' % width)
            safe(d, 'programme details at %d px' % width)
        d.set_window_size(1280, 900)

        # ---- our messages around a title that opens an override ---------------------------
        # A later showing of it recorded from its details and cancelled
        # again: the message's own words after the title read as ever.
        t = TITLES[-1]
        js(d, '''
            const row = guide.data.find((r) => r.channel.title === arguments[0]);
            showDetail(row.channel, row.progs.find((p) => p.start_time > Date.now() / 1000 + 900));''', NAMES[2104])
        for button, after in (('d-record', '" will be recorded.'), ('d-cancel', '" is cancelled.')):
            # Cancel is offered once the guide, reloaded after the record,
            # shows the programme scheduled.
            wait_for(button + ' offered', lambda: d.find_element(By.ID, button).is_displayed() and d.find_element(By.ID, button).is_enabled(), 20)
            js(d, 'document.getElementById("message").hidden = true;')
            d.find_element(By.ID, button).click()
            said = wait_for('the message after ' + button, lambda: (lambda m: m if not m['hidden'] and m['text'].endswith(after) else None)(
                js(d, 'const m = document.getElementById("message"); return {hidden: m.hidden, text: m.textContent};')), 20)['text']
            check(t in said, 'the message names the title as sent: %r' % said)
            in_order(d, 'message', [(said.index(t) + len(t), len(said))], 'the message after ' + button)
        js(d, 'document.getElementById("detail").hidden = true;')

        # ---- now and next while watching -------------------------------------------------
        show(d, '#live')
        for sid in (2101, 2103, 2104):
            shows = SHOWS[sid]
            n = len(shows)
            Select(d.find_element(By.ID, 'live-channel')).select_by_value(ids[sid])
            d.find_element(By.ID, 'live-watch').click()
            wait_for('watching ' + repr(NAMES[sid]), lambda: 'Watching' in d.find_element(By.ID, 'live-state').text, 90)
            now = wait_for('now and next', lambda: d.find_element(By.ID, 'live-now').get_attribute('textContent'), 20)
            hm = r'\d\d:\d\d–\d\d:\d\d '
            match = [m for m in (re.fullmatch('(Now: ' + hm + ')' + re.escape(shows[i]) + '( · Next: ' + hm + ')(' + re.escape(
                shows[(i + 1) % n]) + '|' + re.escape(shows[0]) + ')', now, re.S) for i in range(n)) if m]
            check(match, 'while watching %r, now and next are two titles as sent, in their order: %r' % (NAMES[sid], now))
            in_order(d, 'live-now', [match[0].span(1), match[0].span(2)], 'now and next on %r' % NAMES[sid])
            check(NAMES[sid] in d.find_element(By.ID, 'live-state').get_attribute('textContent'),
                  'the live state names the channel as sent')
            safe(d, 'live TV on %r' % NAMES[sid])
            inside(d, '#live-now, #live-state, #live-channel', '#view-live', 'live TV')
        # The server ends the stream of the channel whose name opens an
        # override (what its idle stop does): the page's words after the
        # name read as ever.
        sys_.ask('action=broadcast_stop')
        said = wait_for('the page to say the stream stopped', lambda: (lambda t: t if 'Press Watch' in t else None)(
            d.find_element(By.ID, 'live-state').get_attribute('textContent')), 30)
        check(NAMES[2104] in said, 'the stopped stream is named as sent: %r' % said)
        in_order(d, 'live-state', [(said.index(NAMES[2104]) + len(NAMES[2104]), len(said))], 'the stopped stream')
        d.find_element(By.ID, 'live-stop').click()
        wait_for('the stream stopped', lambda: sys_.ask('action=dtv_status').get('stream_process') == 0, 30)

        # ---- the schedule and the repeats -------------------------------------------------
        # Each title's next showing on the first channel, and one repeat.
        guide = sys_.ask('action=get_guide&service_id=%s&date=%s' % (ids[2101], time.strftime('%Y%m%d')))
        # Far enough ahead that none starts while the views are looked at.
        later = [p for p in guide.get('data') or [] if p['start_time'] > time.time() + 900]
        firsts = {}
        for p in later:
            firsts.setdefault(p['title'], p)
        starts = sorted(p['start_time'] for p in firsts.values())
        check(len(starts) == len(TITLES), 'a later showing of each title is in the guide (%d)' % len(starts))
        for s in starts:
            r = page_fetch(d, {'action': 'schedule_add', 'service_id': ids[2101], 'start_time': str(s)})
            check(r.get('success'), 'the showing at %d is scheduled: %s' % (s, r))
        # The second channel runs the same 10-minute programmes from
        # midnight; one after those, clear of their padding, every day, the
        # programme's weekday ticked as the page sends it.
        again = starts[-1] + 1200
        wday = (time.localtime(again).tm_wday + 1) % 7
        rep = page_fetch(d, {'action': 'schedule_repeat_add', 'service_id': ids[2102], 'start_time': str(again),
                             'isweekly': 'false', 'end_date': '1',
                             'weekdaystatus': ','.join('1' if i == wday else '0' for i in range(7))})
        check(rep.get('success'), 'a daily repeat of the second channel\'s programme is made: %s' % rep)
        show(d, '#recordings')
        d.find_element(By.ID, 'rec-refresh').click()

        def sched_rows():
            return js(d, 'return [...document.querySelectorAll("#rec-body tr")].map((r) => [...r.cells].slice(1, 3).map((c) => c.textContent));')
        rows = wait_for('the scheduled showings listed', lambda: (lambda r: r if len(
            [c for c, _ in r if c == NAMES[2101]]) >= len(TITLES) else None)(sched_rows()), 20)
        check(sorted(t for c, t in rows if c == NAMES[2101]) == sorted(TITLES)
              and all(c in NAMES.values() and t in TITLES for c, t in rows),
              'the schedule shows each channel and title as sent')
        reps = wait_for('the repeat listed', lambda: js(
            d, 'return [...document.querySelectorAll("#rep-body tr")].map((r) => [...r.cells].slice(1, 3).map((c) => c.textContent));'), 20)
        check(len(reps) == 1 and reps[0][0] == NAMES[2102] and reps[0][1] in TITLES,
              'the repeats show channel and title as sent: %r' % reps)
        safe(d, 'recordings view')
        inside(d, '#rec-body td, #rep-body td', '#view-recordings', 'recordings view')
        for s in starts:
            page_fetch(d, {'action': 'schedule_delete', 'start_time': str(s), 'channel_id': ids[2101]})

        # ---- one such programme recorded --------------------------------------------------
        # The control-code title on the one-minute channel.
        target = TITLES[2]
        g3 = sys_.ask('action=get_guide&service_id=%s&date=%s' % (ids[2103], time.strftime('%Y%m%d')))
        p = next(p for p in sorted(g3.get('data') or [], key=lambda p: p['start_time'])
                 if p['title'] == target and p['start_time'] >= time.time() + PRE + 15)
        r = page_fetch(d, {'action': 'schedule_add', 'service_id': ids[2103], 'start_time': str(p['start_time'])})
        check(r.get('success'), 'the control-code title is scheduled: %s' % r)

        def entry():
            for e in json.loads(sys_.schedule_file() or '[]'):
                if e.get('start_time') == p['start_time'] and e.get('service_id') == 2103:
                    return e
            return None
        wait_for('the recording done', lambda: (entry() or {}).get('status') == 11,
                 p['start_time'] + p['duration'] + POST + 90 - time.time(), 1)
        path = entry().get('filepath', '')
        name = os.path.basename(path).encode()
        check(os.path.isfile(path) and path.startswith(sys_.share_base + '/'), 'the recording is in the share: %r' % path)
        # Each control character of the title (the line break included)
        # becomes one space in the name; nothing else of it changes.
        words = re.sub('[\x00-\x1f\x7f\x80-\x9f\u2028\u2029]', ' ', target)
        check(len(name) <= 255 and not re.search(rb'[\x00-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\xa8\xa9]', name)
              and words.encode() in name, 'the file\'s name holds the title without control characters: %r' % name)
        # The channel's name opens and closes an override and holds a mark:
        # none of them reaches the file's name, whose letters stay.
        check(not re.search('[\u202a-\u202e\u2066-\u2069\u200e\u200f\u061c]', name.decode())
              and 'TV evil Three'.encode() in name, 'the file\'s name holds no bidirectional format character: %r' % name)
        probe = json.loads(subprocess.run(['ffprobe', '-v', 'error', '-show_programs', '-of', 'json', path],
                                          capture_output=True, text=True, timeout=60).stdout or '{}')
        progs = [q.get('program_num') for q in probe.get('programs', [])]
        check(progs == [2103], 'the recording holds the channel (ffprobe\'s programmes: %s)' % progs)
        show(d, '#recordings')
        d.find_element(By.ID, 'rec-refresh').click()
        row = '#rec-body tr[data-start="%d"]' % p['start_time']
        cells_ = wait_for('the finished recording listed', lambda: js(
            d, 'const r = document.querySelector(arguments[0]); return r && [...r.cells].map((c) => c.textContent);', row), 20)
        check(cells_[1] == NAMES[2103] and cells_[2] == target,
              'the finished recording is listed under its channel and title as sent: %r' % cells_[1:3])
        safe(d, 'finished recording')
        inside(d, '#rec-body td', '#view-recordings', 'finished recording')

        # The daemon quoted the titles in its log: each of its lines still
        # begins with its time stamp, no title forged one or holds an escape.
        with open(sys_.root + '/var/log/orvodtv.log', 'rb') as f:
            lines = f.read().split(b'\n')[:-1]
        forged = [x for x in lines if not re.match(rb'\d\d/\d\d/\d\d \d\d:\d\d:\d\d ', x) or b'\x1b' in x]
        check(lines and not forged and any(b'LateNight' in x for x in lines),
              'the daemon\'s log keeps one line per entry with the titles in it (%d lines; not: %r)' % (len(lines), forged[:3]))
    finally:
        try:
            d.quit()
        except Exception:
            pass
        shutil.rmtree(profiles, ignore_errors=True)


def main():
    system = None
    try:
        system = System(adapter_edit)
        log('system up: daemon on port %d, page on %s' % (system.daemon_port, system.base))
        run(system)
        print('hostile titles: passed')
    except Exception as e:
        import traceback
        traceback.print_exc()
        print('hostile titles: FAILED:', e, flush=True)
        if system:
            print('--- daemon log tail ---\n' + system.log_tail())
        sys.exit(1)
    finally:
        if system:
            system.close()


if __name__ == '__main__':
    main()
