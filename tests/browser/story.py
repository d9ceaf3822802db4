#!/usr/bin/python3
"""The web page in a real browser against the real system.

A root laid out by scripts/mkroot with the virtual DVB-T adapter, the real
daemon in it, lighttpd in front (scripts/webserver), headless Chromium driven
by Selenium.  The story: a wrong password is refused; the administrator scans
with the progress bar reaching 100 %; the guide grid shows today's
programmes; live TV plays every channel with picture and sound, switches
channel by key, keeps playing behind another tab and stops when the page is
left; a cross-site form
post is refused; the plain user sees no scan and no settings, has a direct
scan request refused, and records a programme of the 30-second channel from
the grid, which goes scheduled -> recording -> done.

Figures read through the Performance API are printed, not asserted.  Every
wait has a deadline.  Usage: story.py SOURCE_DIR BIN_DIR [SCREENSHOT]
"""
import base64
import hashlib
import http.server
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.support.ui import Select

SRC = sys.argv[1] if len(sys.argv) > 1 else ''
BIN = sys.argv[2] if len(sys.argv) > 2 else ''
SHOT = sys.argv[3] if len(sys.argv) > 3 else ''
SHORTS_SID, FREQ = 1104, 506000000
# Orvo One shares Orvo Shorts' multiplex; Orvo Sport is on another.
ONE, SPORT = '1101@506000000', '1201@522000000'
PRE, POST = 3, 3
ADMIN, ADMIN_PW = 'root', 'admin-' + base64.b32encode(os.urandom(10)).decode().lower()
USER, USER_PW = 'nobody', 'user-' + base64.b32encode(os.urandom(10)).decode().lower()
figures = {}


def log(*a):
    print('[story %5.1fs]' % (time.monotonic() - T0), *a, flush=True)


# Every wait's deadline is stretched by this factor: a deadline only decides
# how late a failure is reported, and on a shared machine two CPU-bound jobs
# beside the suite made ten seconds too few for a click the page answers in
# well under one when idle.
SLACK = float(os.environ.get('ORVODTV_TEST_SLACK', '3'))


def wait_for(what, fn, timeout, every=0.25):
    """fn() until it returns something true; the value, or a failure naming what."""
    until = time.monotonic() + timeout * SLACK
    while True:
        # The page redraws its views as replies arrive: an element read a
        # moment ago may have been replaced, which is "not yet", not a fault.
        try:
            v = fn()
        except (StaleElementReferenceException, NoSuchElementException):
            v = None
        if v:
            return v
        if time.monotonic() > until:
            raise AssertionError('waited %ds in vain for: %s' % (timeout * SLACK, what))
        time.sleep(every)


def click(d, css):
    """Clicks the element when it is shown; False while it is not (the grid
    redraws as it scrolls, so the element is looked up afresh each time)."""
    e = d.find_element(By.CSS_SELECTOR, css)
    if not e.is_displayed():
        return False
    e.click()
    return True


def check(cond, what):
    if not cond:
        raise AssertionError(what)
    log('ok:', what)


def free_port():
    # Below the ephemeral range, as the other tests pick theirs.
    import random
    for _ in range(200):
        p = random.randint(20000, 30000)
        with socket.socket() as s:
            try:
                s.bind(('127.0.0.1', p))
                return p
            except OSError:
                pass
    raise RuntimeError('no free port')


class System:
    def __init__(self, adapter_edit=None):
        """adapter_edit(adapter) may change what the virtual adapter broadcasts."""
        self.root = tempfile.mkdtemp(prefix='orvo-web.', dir='/tmp')
        self.share_base = tempfile.mkdtemp(prefix='orvodtv-web.', dir='/dev/shm')
        os.chmod(self.share_base, 0o755)
        self.daemon_port = free_port()
        self.web_port = free_port()
        self.env = dict(os.environ, ORVODTV_ROOT=self.root, ORVODTV_HTTP_PORT=str(self.daemon_port),
                        ORVODTV_BIN=BIN, RECORD_SHARE_DIR=self.share_base + '/video')
        etc = self.root + '/var/packages/Vidara/etc'
        os.makedirs(self.root + '/etc/orvo', exist_ok=True)
        os.makedirs(etc, exist_ok=True)
        with open(SRC + '/receiver/virtual/virtual_dvb_t.json') as f:
            adapter = json.load(f)
        adapter['cache_dir'] = os.path.dirname(BIN) + '/virtual-stream-cache'
        services = adapter['multiplexes'][0]['services']
        if not any(s['service_id'] == SHORTS_SID for s in services):
            services.append({'service_id': SHORTS_SID, 'title': 'Orvo Shorts', 'provider': 'Orvo',
                             'video': 'h264', 'audio': 'mp2', 'programmes': [
                                 {'title': 'Minute Story', 'description': 'A short story on {channel}.', 'duration': 30},
                                 {'title': 'Quick News', 'description': 'The news of {date} in thirty seconds.', 'duration': 30}]})
        if adapter_edit:
            adapter_edit(adapter)
        self.write('/etc/orvo/virtual_dvb_t.json', json.dumps(adapter))
        self.write('/var/packages/Vidara/etc/record.conf',
                   json.dumps({'closestreaming': 'no', 'pre_recording': PRE, 'post_recording': POST}))
        # The scan settings as the package ships them: no region yet.
        with open(SRC + '/packaging/defaults/scan.conf') as f:
            self.write('/var/packages/Vidara/etc/scan.conf', f.read().strip())
        subprocess.run([SRC + '/scripts/mkroot', self.root], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, timeout=180)
        # The administrator and the plain user hold the application privilege.
        self.write('/etc/orvo/privileges.json',
                   json.dumps({'ORVO.ZEP.Vidara.AppInstance': [ADMIN, USER, '@administrators']}))
        # Segment addresses on this server, so the page plays them from its own origin.
        with open(etc + '/stream.conf') as f:
            stream = json.load(f)
        stream['M3U8URL'] = 'http://127.0.0.1:%d/Vidara/livestream/livestream-###.ts' % self.web_port
        self.write('/var/packages/Vidara/etc/stream.conf', json.dumps(stream))
        # A new installation: no schedule, so the daemon plans its guide update
        # a day ahead; the scan's new channel list must bring it forward.
        users = self.root + '/www-conf/htpasswd'
        os.makedirs(os.path.dirname(users), exist_ok=True)
        for i, (name, pw_) in enumerate([(ADMIN, ADMIN_PW), (USER, USER_PW)]):
            subprocess.run(['htpasswd', '-i', '-B', '-C', '5'] + (['-c'] if i == 0 else []) + [users, name],
                           input=pw_.encode(), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([BIN + '/orvodtv'], env=self.env, check=True, timeout=30)
        wait_for('the daemon answers', lambda: self.ask('action=dtv_status').get('success'), 20)
        subprocess.run([SRC + '/scripts/webserver', 'start', self.root, str(self.web_port), users],
                       env=self.env, check=True, timeout=30)
        # The media centres' server runs beside the daemon, off until the
        # settings page switches it on.
        self.lineup_log = open(self.root + '/lineup.log', 'w')
        self.lineup = subprocess.Popen([BIN + '/orvodtv-lineup'], stdout=self.lineup_log, stderr=subprocess.STDOUT,
                                       env=dict(self.env, ORVODTV_LINEUP_DISCOVERY_PORT=str(free_port())))
        self.base = 'http://127.0.0.1:%d/' % self.web_port

    def write(self, rel, text):
        path = self.root + rel
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + '.new', 'w') as f:
            f.write(text + '\n')
        os.replace(path + '.new', path)

    def ask(self, form):
        """One action of the daemon's API, straight to its port."""
        try:
            req = urllib.request.Request('http://127.0.0.1:%d/' % self.daemon_port, data=form.encode())
            with urllib.request.urlopen(req, timeout=90) as r:
                return json.loads(r.read() or b'null') or {}
        except Exception:
            return {}

    def etc_json(self, name):
        try:
            with open(self.root + '/var/packages/Vidara/etc/' + name) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def schedule_file(self):
        try:
            with open(self.root + '/var/packages/Vidara/etc/dtv_schedule.json') as f:
                return f.read()
        except OSError:
            return ''

    def log_tail(self):
        try:
            with open(self.root + '/var/log/orvodtv.log', errors='replace') as f:
                return ''.join(f.readlines()[-30:])
        except OSError:
            return ''

    def close(self):
        if getattr(self, 'lineup', None):
            self.lineup.terminate()
            self.lineup.wait(30)
            self.lineup_log.close()
        subprocess.run([SRC + '/scripts/webserver', 'stop', self.root], env=self.env)
        subprocess.run([BIN + '/orvodtv', 'stop'], env=self.env, timeout=60)
        if not os.environ.get('ORVODTV_KEEP_ROOT'):
            shutil.rmtree(self.root, ignore_errors=True)
            shutil.rmtree(self.share_base, ignore_errors=True)


def browser(profile):
    o = webdriver.ChromeOptions()
    o.binary_location = '/usr/bin/chromium'
    for a in ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
              '--disable-background-networking', '--disable-component-update', '--disable-sync',
              '--user-data-dir=' + profile, '--window-size=1280,900',
              '--autoplay-policy=no-user-gesture-required', '--disable-dev-shm-usage']:
        o.add_argument(a)
    d = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=o)
    d.set_page_load_timeout(60)
    d.set_script_timeout(90)
    return d


def login(d, base, user, password):
    """Logged in as with a typed-in password: the browser keeps the
    credentials for the server and sends them with every request of the
    page, those that outlive it included."""
    u = urllib.parse.urlsplit(base)
    d.get('%s://%s:%s@%s/' % (u.scheme, user, password, u.netloc))
    # A page whose address holds credentials may not build requests from it.
    d.get(base)


def wrong_login(d, base, user, password):
    """A wrong password, sent once without the browser keeping it."""
    d.execute_cdp_cmd('Network.enable', {})
    d.execute_cdp_cmd('Network.setExtraHTTPHeaders', {'headers': {
        'Authorization': 'Basic ' + base64.b64encode(('%s:%s' % (user, password)).encode()).decode()}})
    d.get(base)
    code = js(d, 'const n = performance.getEntriesByType("navigation")[0]; return n ? n.responseStatus : null;')
    d.execute_cdp_cmd('Network.setExtraHTTPHeaders', {'headers': {}})
    return code


def js(d, script, *args):
    return d.execute_script(script, *args)


def page_fetch(d, params, method='POST'):
    """A request of the page's own origin to dtv.cgi; the parsed reply."""
    return d.execute_async_script('''
        const [params, method, done] = arguments;
        const body = new URLSearchParams(params);
        const p = method === 'POST' ? fetch('cgi/dtv.cgi', {method, body}) : fetch('cgi/dtv.cgi?' + body);
        p.then(r => r.text()).then(t => done(JSON.parse(t))).catch(e => done({fetch_error: String(e)}));''',
                                   params, method)


def measure(d, name):
    v = js(d, 'const m = performance.getEntriesByName(arguments[0]); return m.length ? m[m.length-1].duration : null;', name)
    return None if v is None else round(v)


class Evil(http.server.BaseHTTPRequestHandler):
    """A page of another site whose form posts to the TV server."""
    target = ''

    def do_GET(self):
        page = ('<!doctype html><title>prize</title><form id=f method=post action="%scgi/dtv.cgi">'
                '<input name=action value=scan_start></form>'
                '<script>document.getElementById("f").submit()</script>' % Evil.target).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(page)))
        self.end_headers()
        self.wfile.write(page)

    def log_message(self, *a):
        pass


def story(sys_):
    base = sys_.base
    profiles = tempfile.mkdtemp(prefix='orvo-chromium.')
    drivers = []
    try:
        # ---- wrong password ---------------------------------------------------
        d = browser(profiles + '/a')
        drivers.append(d)
        code = wrong_login(d, base, ADMIN, ADMIN_PW + 'x')
        check(code == 401 and not d.find_elements(By.ID, 'status'), 'a wrong password is refused (%s)' % code)

        # ---- administrator: first render, scan ----------------------------------
        login(d, base, ADMIN, ADMIN_PW)
        wait_for('the status strip', lambda: 'plugged in' in d.find_element(By.ID, 'st-tuner').text, 20)
        figures['first render with status strip (ms)'] = round(js(
            d, 'const m = performance.getEntriesByName("status-rendered"); return m.length ? m[0].startTime : null;'))
        wait_for('the administrator links', lambda: d.find_element(By.CSS_SELECTOR, 'a[href="#scan"]').is_displayed(), 10)
        d.find_element(By.CSS_SELECTOR, 'a[href="#scan"]').click()
        # A first scan asks where the aerial is, and says which tables hold
        # DVB-T2 (read here from the tables themselves).
        wait_for('the question for country and region', lambda: d.find_element(By.ID, 'scan-ask').is_displayed(), 20)
        check(not d.find_element(By.ID, 'scan-start').is_enabled(), 'no scan starts before a region is chosen')
        Select(d.find_element(By.ID, 'scan-country')).select_by_value('Germany')
        labels = {o.get_attribute('value'): o.text for o in Select(d.find_element(By.ID, 'scan-region')).options}
        for region, label in labels.items():
            if not region:
                continue
            with open('/usr/share/dvb/dvb-t/de-' + region) as f:
                t2 = 'DVBT2' in f.read()
            check(('DVB-T2' in label) == t2, 'the region "%s" is marked by its table\'s DVB-T2 entries: %s' % (region, label))
        hint = d.find_element(By.ID, 'scan-region-hint').text
        check('All' in hint, 'the hint names Germany\'s DVB-T2 table: ' + hint)
        # The virtual adapter sends on Berlin's DVB-T frequencies.
        Select(d.find_element(By.ID, 'scan-region')).select_by_value('Berlin')
        d.find_element(By.ID, 'scan-start').click()
        wait_for('the choice stored', lambda: (sys_.etc_json('scan.conf') or {}).get('select_region') == 'Berlin', 20)
        conf = sys_.etc_json('scan.conf')
        check(conf.get('select_country') == 'Germany' and conf.get('include_scrambled') is False,
              'the scan settings are saved from the page: %s' % conf)
        seen = set()

        def scan_done():
            seen.add(d.find_element(By.ID, 'scan-percent').text)
            return d.find_element(By.ID, 'scan-progress').get_attribute('value') == '100'
        # The first scan on a cold stream cache generates every channel's stream.
        wait_for('the progress bar at 100 %', scan_done, 300, 0.2)
        # At 100 % the page replaces the names seen while polling by the
        # channel list: read the list whole, once it is the final one.
        found = wait_for('the channel list under the progress bar', lambda: (lambda names: names if len(names) >= 8 else None)(
            js(d, 'return [...document.querySelectorAll("#scan-found li")].map(e => e.textContent);')), 30)
        log('progress seen:', sorted(seen, key=lambda s: int(s.split()[0])), 'found:', found)
        check(d.find_element(By.ID, 'scan-percent').text == '100 %', 'the progress bar reaches 100 %')
        check('Orvo Shorts' in found and len(found) == 8, 'the channels found are listed')
        check('8 channels found' in d.find_element(By.ID, 'scan-text').text, 'the scan reports 8 channels')

        # ---- guide grid: filled the same day, without leaving the page -----------
        d.find_element(By.CSS_SELECTOR, 'a[href="#guide"]').click()
        said = set()

        def grid_filled():
            state = d.find_element(By.ID, 'guide-state')
            if state.is_displayed():
                said.add(state.text)
            return len(js(d, 'return [...document.querySelectorAll("#grid .g-row:not(.g-head)")].filter(r => r.querySelector(".prog"));')) == 8
        wait_for('8 rows with programmes, the page waiting for the guide by itself', grid_filled, 180, 0.3)
        log('guide states seen:', sorted(said))
        check(sys_.ask('action=dtv_status').get('update_process') == 0, 'the grid was drawn once the guide update had ended')
        check(any('update' in t for t in said) or not said, 'the wait for the guide was explained where the grid goes: %s' % sorted(said))
        # Drawn once more, as a user coming back to today sees it (and the
        # figures below measure): the day's one request and the drawing.
        js(d, 'window.guideLoads = performance.getEntriesByName("guide").length;')
        d.find_element(By.ID, 'day-today').click()
        wait_for('the grid drawn again', lambda: js(d, 'return performance.getEntriesByName("guide").length > window.guideLoads;'), 30)
        wait_for('8 rows with programmes', lambda: len(js(
            d, 'return [...document.querySelectorAll("#grid .g-row:not(.g-head)")].filter(r => r.querySelector(".prog"));')) == 8, 30)
        figures['guide grid 8 channels x 1 day, requests and drawing (ms)'] = measure(d, 'guide')
        figures['guide grid 8 channels x 1 day, drawing only (ms)'] = measure(d, 'guide-render')
        server = js(d, '''const e = performance.getEntriesByType("resource").filter(e => e.name.includes("action=guide_day"));
                          const x = e[e.length - 1];
                          return x ? [Math.round(x.responseStart - x.requestStart), Math.round(x.responseEnd - x.responseStart), x.encodedBodySize] : null;''')
        if server:
            figures['guide grid: its one request, until the first byte (ms)'] = server[0]
            figures['guide grid: its one request, transfer (ms, bytes)'] = server[1:]
        # One tab stop for the whole grid; the arrow keys move along a row and
        # between rows.
        stops = js(d, 'return document.querySelectorAll("#grid [tabindex=\'0\']").length;')
        cells = js(d, 'return document.querySelectorAll("#grid button").length;')
        check(stops == 1 and cells > 8, 'the grid is one tab stop (%d buttons drawn)' % cells)

        def focused():
            return js(d, '''const c = document.activeElement && document.activeElement.closest("#grid .prog");
                             return c ? [Number(c.dataset.r), Number(c.dataset.i)] : null;''')
        js(d, 'document.querySelector("#grid [tabindex=\'0\']").focus();')
        first = focused()
        d.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
        right = wait_for('the focus one programme on', lambda: focused() != first and focused(), 5)
        d.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
        down = wait_for('the focus one row down', lambda: focused() != right and focused(), 5)
        check(first and right[0] == first[0] and right[1] > first[1] and down[0] > right[0],
              'the arrow keys move the focus: %s -> %s -> %s' % (first, right, down))
        rows = js(d, 'return [...document.querySelectorAll("#grid .g-row:not(.g-head) .ch-name")].map(e => e.textContent.replace(/^\\d+ /, ""));')
        check('Orvo One' in rows and 'Orvo Shorts' in rows, 'the grid has a row per channel')
        onair = js(d, 'return document.querySelectorAll("#grid .prog.st-onair").length;')
        check(onair >= 7, 'today\'s programmes on air now are marked (%d)' % onair)
        line = js(d, 'const l = document.querySelector("#grid .now-line"); return l && !l.hidden;')
        check(line, 'the now-line is shown on today')
        if SHOT:
            js(d, 'document.getElementById("zoom").value = "4"; document.getElementById("zoom").dispatchEvent(new Event("change"));')
            time.sleep(0.5)
            d.save_screenshot(SHOT)
            log('screenshot', SHOT)

        # ---- finding a programme, recording it, a conflict resolved ----------------
        ids = {c['title']: c['id'] for c in sys_.ask('action=dtv_channels').get('data') or []}
        d.find_element(By.CSS_SELECTOR, 'a[href="#search"]').click()
        box = wait_for('the search field', lambda: (lambda e: e if e.is_displayed() else None)(d.find_element(By.ID, 'find-text')), 10)
        box.send_keys('quiz HOUR')
        wait_for('the results', lambda: js(d, 'return document.querySelectorAll("#find-results .find-hit").length;'), 20)
        figures['search "quiz hour" over the week\'s guide, request and drawing in the page (ms)'] = measure(d, 'search')
        r = sys_.ask('action=guide_search&text=quiz')
        days = js(d, 'return [...document.querySelectorAll("#find-results .find-day")].map(e => e.textContent);')
        check(r.get('success') and len(days) >= 6, 'the results come grouped by day (%d days)' % len(days))
        hits = [h for h in r.get('data') or [] if h['start_time'] >= time.time() + 3 * 3600]
        one = next(h for h in hits if h['id'] == ids['Orvo One'])
        other = next(h for h in hits if h['id'] != ids['Orvo One'] and h['start_time'] == one['start_time'])

        def record_hit(h):
            return js(d, '''
                for (const li of document.querySelectorAll("#find-results .find-hit")) {
                  const head = li.querySelector(".find-head").textContent;
                  if (head.includes(arguments[0]) && head.includes(arguments[1]) &&
                      li.closest("ul").previousElementSibling.textContent === arguments[2]) {
                    li.querySelector(".find-rec").click(); return true; }
                }
                return false;''', time.strftime('%H:%M', time.localtime(h['start_time'])), h['channel_title'], h['day'])
        for h in (one, other):
            h['channel_title'] = next(t for t, i in ids.items() if i == h['id'])
            h['day'] = js(d, 'return new Date(arguments[0] * 1000).toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" });', h['start_time'])
        check(record_hit(one), 'a result is recorded with one click')
        wait_for('the recording confirmed', lambda: 'will be recorded' in d.find_element(By.ID, 'message').text, 20)
        # Before a click: the grid of that day marks the other channel's
        # programme at the same time, as the daemon's check finds it.
        js(d, 'location.hash = "#guide";')
        day = time.strftime('%Y-%m-%d', time.localtime(one['start_time']))
        js(d, 'const e = document.getElementById("day"); e.value = arguments[0]; e.dispatchEvent(new Event("change"));', day)
        wait_for('the overlapping programme marked in the grid',
                 lambda: js(d, 'return guide.conflicts && guide.conflicts.has(arguments[0]);', '%s/%d' % (other['id'], other['start_time'])), 20)
        check(not js(d, 'return guide.conflicts.has(arguments[0]);', '%s/%d' % (one['id'], one['start_time'])),
              'the recorded programme itself is not marked as a conflict')
        js(d, 'location.hash = "#search";')
        wait_for('the results again', lambda: js(d, 'return document.querySelectorAll("#find-results .find-hit").length;'), 20)
        check(record_hit(other), 'the overlapping programme is asked for')
        msg = wait_for('the refusal naming the recording in the way',
                       lambda: (lambda t: t if 'overlaps "Quiz Hour" on Orvo One' in t else None)(d.find_element(By.ID, 'message').text), 20)
        log('conflict message:', msg)
        wait_for('the choice to record it instead', lambda: click(d, '#message .msg-action'), 10)
        wait_for('the swap done', lambda: 'instead of' in d.find_element(By.ID, 'message').text, 20)
        entries = [e for e in json.loads(sys_.schedule_file()) if e.get('command') == 5]
        check(any(e.get('start_time') == other['start_time'] and '%d@%d' % (e['service_id'], e['frequency']) == other['id'] for e in entries) and
              not any('%d@%d' % (e['service_id'], e['frequency']) == one['id'] and e.get('start_time') == one['start_time'] for e in entries),
              'the two recordings were swapped: %s' % [(e.get('channel'), e.get('start_time')) for e in entries])
        sys_.ask('action=schedule_delete&start_time=%d&channel_id=%s' % (other['start_time'], other['id']))

        # ---- live TV ------------------------------------------------------------
        d.find_element(By.CSS_SELECTOR, 'a[href="#live"]').click()
        wait_for('the channel choice', lambda: len(Select(d.find_element(By.ID, 'live-channel')).options) == 8, 10)
        options = js(d, 'return [...document.getElementById("live-channel").options].map(o => [o.value, o.textContent]);')
        adapter_services = {}
        with open(SRC + '/receiver/virtual/virtual_dvb_t.json') as f:
            for m in json.load(f)['multiplexes']:
                for sv in m.get('services', []):
                    adapter_services['%d@%d' % (sv['service_id'], m['frequency'])] = (sv['video'], sv['audio'])
        video_state = ('const v = document.getElementById("video"); '
                       'return [v.currentTime, v.webkitAudioDecodedByteCount || 0, v.webkitVideoDecodedByteCount || 0, '
                       'document.getElementById("live-state").textContent];')

        def watched(what):
            """Waits for the first frame of a watch, then for picture and sound
            going on; the watch's time to its first frame."""
            wait_for('the first video frame of ' + what, lambda: 'Watching' in d.find_element(By.ID, 'live-state').text, 60)
            ms = measure(d, 'watch')
            t0, a0, _, _ = js(d, video_state)
            wait_for('playback going on for ' + what, lambda: (lambda v: v[0] >= t0 + 1.5 and v[1] > a0)(js(d, video_state)), 30)
            return ms

        # Every channel of the adapter, chosen in the list: H.264 with AAC
        # passes untouched, the others are transcoded for the browser.
        first_frames = {}
        for value, title in options:
            Select(d.find_element(By.ID, 'live-channel')).select_by_value(value)
            d.find_element(By.ID, 'live-watch').click()
            first_frames[title] = watched(title)
            codecs = adapter_services.get(value, ('h264', 'mp2'))
            check(True, 'live TV plays %s (%s/%s) with picture and sound, first frame after %s ms'
                  % (title, codecs[0], codecs[1], first_frames[title]))
        times = sorted(first_frames.values())
        figures['watch to first video frame, median of %d channels (ms)' % len(times)] = times[len(times) // 2]
        figures['watch to first video frame, per channel (ms)'] = first_frames
        st = sys_.ask('action=dtv_status')
        check(st.get('stream_process', 0) > 0 and st.get('livehttpstream_process') == 0,
              'the page watches through the plain stream, the segmented one stays for the media application')

        # Channel up and down with the keyboard: the next channel of the list,
        # of the same multiplex or another.
        switches = {'same multiplex': [], 'other multiplex': []}
        body = d.find_element(By.TAG_NAME, 'body')
        for key in [Keys.PAGE_UP] * 2 + [Keys.PAGE_DOWN] * 3:
            before = Select(d.find_element(By.ID, 'live-channel')).first_selected_option.get_attribute('value')
            js(d, 'document.activeElement && document.activeElement.blur();')
            body.send_keys(key)
            after = wait_for('the channel to change', lambda: (lambda v: v if v != before else None)(
                Select(d.find_element(By.ID, 'live-channel')).first_selected_option.get_attribute('value')), 10)
            ms = watched('the channel after ' + ('PageUp' if key == Keys.PAGE_UP else 'PageDown'))
            switches['same multiplex' if before.split('@')[1] == after.split('@')[1] else 'other multiplex'].append(ms)
        for kind, v in switches.items():
            if v:
                figures['channel switch by key, %s: median of %d (ms)' % (kind, len(v))] = sorted(v)[len(v) // 2]
        check(True, 'PageUp and PageDown switch channel: %s' % switches)
        nownext = d.find_element(By.ID, 'live-now').text
        check(nownext.startswith('Now: ') or nownext.startswith('Next: '), 'now and next are shown: ' + nownext)

        # Another tab in front for 10 s: the page's stream goes on.
        js(d, 'window.__hidden = false; document.addEventListener("visibilitychange", () => { if (document.hidden) window.__hidden = true; });')
        page = d.current_window_handle
        d.switch_to.new_window('tab')
        time.sleep(10)  # the scenario: a viewer looking at another tab for ten seconds
        d.close()
        d.switch_to.window(page)
        hidden = js(d, 'return window.__hidden;')
        t0 = js(d, video_state)[0]
        wait_for('playback going on after the tab came back', lambda: js(d, video_state)[0] >= t0 + 1, 30)
        check(sys_.ask('action=dtv_status').get('stream_process', 0) > 0,
              'after 10 s behind another tab (page hidden: %s) the stream still runs and plays' % hidden)

        # CPU of the server's side per viewer: the relay (and its encoder)
        # over a few seconds of a transcoded channel and of one passed as it is.
        def relay_cpu():
            """CPU seconds so far of each relay and encoder process, by pid."""
            out = {}
            for pid in os.listdir('/proc'):
                if not pid.isdigit():
                    continue
                try:
                    with open('/proc/%s/cmdline' % pid, 'rb') as f:
                        cmd = f.read().split(b'\0')[0]
                    if not (cmd.endswith(b'live.cgi') or cmd.endswith(b'ffmpeg')):
                        continue
                    with open('/proc/%s/stat' % pid) as f:
                        fields = f.read().rsplit(')', 1)[1].split()
                    out[pid] = (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')
                except OSError:
                    pass
            return out
        measured = set()
        for value, title in options:
            kind = adapter_services.get(value)
            if kind not in (('h264', 'aac'), ('mpeg2', 'mp2')) or kind in measured:
                continue
            measured.add(kind)
            Select(d.find_element(By.ID, 'live-channel')).select_by_value(value)
            d.find_element(By.ID, 'live-watch').click()
            watched(title)
            c0, w0 = relay_cpu(), time.monotonic()
            t0 = js(d, video_state)[0]
            wait_for('5 s of ' + title, lambda: js(d, video_state)[0] >= t0 + 5, 30)
            c1 = relay_cpu()
            used = sum(c1[p] - c0[p] for p in c1 if p in c0)
            figures['server CPU per live viewer, %s %s/%s (%% of a core)' % (title, kind[0], kind[1])] = round(
                100 * used / (time.monotonic() - w0))

        # The server ends a stream its viewers left (its idle stop sends
        # broadcast_stop): a viewer who comes back to it is told so, with no
        # picture standing still, and Watch brings it back.
        sys_.ask('action=broadcast_stop')
        said = wait_for('the page to say the stream stopped', lambda: (lambda s: s if 'Press Watch' in s else None)(
            d.find_element(By.ID, 'live-state').text), 30)
        # HAVE_NOTHING: the element holds no picture, a still one included.
        check(js(d, 'return document.getElementById("video").readyState;') == 0,
              'a stream the server ended: "%s", no frozen picture left' % said)
        d.find_element(By.ID, 'live-watch').click()
        watched('the stream started again')

        d.get('about:blank')
        wait_for('the stream to stop after the page was left',
                 lambda: sys_.ask('action=dtv_status').get('stream_process') == 0, 30)
        check(True, 'leaving the page stopped the stream')

        # ---- a cross-site form post -------------------------------------------
        Evil.target = base
        # Threads: the browser may hold an idle connection open, which must
        # not keep the server from shutting down.
        evil = http.server.ThreadingHTTPServer(('127.0.0.1', free_port()), Evil)
        evil.daemon_threads = True
        threading.Thread(target=evil.serve_forever, daemon=True).start()
        before = sys_.schedule_file()
        # The browser holds the administrator's login and sends it with the
        # other site's post, as browsers that keep credentials do.
        d.execute_cdp_cmd('Network.enable', {})
        d.execute_cdp_cmd('Network.setExtraHTTPHeaders', {'headers': {
            'Authorization': 'Basic ' + base64.b64encode(('%s:%s' % (ADMIN, ADMIN_PW)).encode()).decode()}})
        d.get('http://127.0.0.1:%d/' % evil.server_address[1])
        reply = wait_for('the form post\'s answer', lambda: (
            d.find_element(By.TAG_NAME, 'body').text if 'cgi/dtv.cgi' in d.current_url else ''), 20)
        evil.shutdown()
        check('error_origin' in reply, 'a cross-site form post is refused: ' + reply)
        time.sleep(1)
        check(sys_.ask('action=dtv_status').get('scan_process') == 0 and sys_.schedule_file() == before,
              'the cross-site post started no scan and changed no schedule')
        d.execute_cdp_cmd('Network.setExtraHTTPHeaders', {'headers': {}})

        # ---- the administrator's settings ------------------------------------------
        folders_before = sys_.etc_json('folder.conf')
        d.get(base + '#settings')
        wait_for('the settings', lambda: d.find_element(By.ID, 's-pre').get_attribute('value') == str(PRE), 20)
        check(d.find_element(By.ID, 's-share').get_attribute('value') != '', 'the settings show the recordings folder')
        pre = d.find_element(By.ID, 's-pre')
        pre.clear()
        pre.send_keys(str(PRE + 2))
        d.find_element(By.CSS_SELECTOR, '#settings-form button[type=submit]').click()
        wait_for('the settings saved', lambda: 'Settings saved' in d.find_element(By.ID, 'message').text, 20)
        record = sys_.etc_json('record.conf')
        check(record.get('pre_recording') == PRE + 2 and record.get('post_recording') == POST,
              'the new margin is stored: %s' % record)
        check(sys_.etc_json('folder.conf') == folders_before, 'the recordings folder stays as it was')

        # Media centres: switched on in the settings, the lineup server takes
        # the port and the networks by itself.
        lport = free_port()

        # A successful save reloads the form: the next change waits for that
        # reload (the addresses' box is redrawn last), or it would be undone.
        d.get(base + '#settings')
        d.refresh()  # the hash alone would not load the page afresh
        wait_for('the settings loaded', lambda: d.find_element(By.ID, 's-lineup-urls').text == 'Off.', 20)

        def save_lineup(on, port, networks):
            js(d, 'document.getElementById("s-lineup-on").checked = arguments[0];'
                  'document.getElementById("s-lineup-port").value = arguments[1];'
                  'document.getElementById("s-lineup-networks").value = arguments[2];'
                  'document.getElementById("message").hidden = true;'
                  'const b = document.getElementById("s-lineup-urls"); if (b.firstChild) b.firstChild.drawnBefore = true;',
               on, str(port), networks)
            d.find_element(By.CSS_SELECTOR, '#settings-form button[type=submit]').click()
            said = wait_for('the answer to the save', lambda: (lambda m: m.text if m.is_displayed() else None)(
                d.find_element(By.ID, 'message')), 20)
            if 'Settings saved' in said:
                wait_for('the form reloaded', lambda: js(
                    d, 'const b = document.getElementById("s-lineup-urls"); return !(b.firstChild && b.firstChild.drawnBefore);'), 20)
            return said

        def lineup_get(path):
            try:
                with urllib.request.urlopen('http://127.0.0.1:%d%s' % (lport, path), timeout=10) as r:
                    return r.status, r.read()
            except urllib.error.HTTPError as e:
                return e.code, b''
            except OSError:
                return None, b''
        said = save_lineup(True, lport, '127.0.0.0/8, 192.168.1.1/24')
        check('"192.168.1.1/24" is not a network' in said and (sys_.etc_json('lineup.conf') or {}).get('enabled') is not True,
              'a network the server cannot use is refused by name: ' + said)
        said = save_lineup(True, lport, '127.0.0.0/8, 192.168.0.0/16')
        check('Settings saved' in said, 'the media centres\' server is switched on: ' + said)
        wait_for('the page finding the server on its port',
                 lambda: d.find_element(By.ID, 's-lineup-state').get_attribute('data-answers') == 'yes', 20)
        status, body = lineup_get('/lineup.json')
        check(status == 200 and len(json.loads(body)) == 8, 'the lineup server serves the 8 channels on port %d' % lport)
        urls = d.find_element(By.ID, 's-lineup-urls').text
        check('/playlist.m3u' in urls and '/guide.xml' in urls, 'the page shows the addresses for the clients: ' + urls)
        save_lineup(True, lport, '10.0.0.0/8')
        wait_for('this address refused once the networks change', lambda: lineup_get('/lineup.json')[0] == 403, 20)
        check(True, 'a network taken off the list is refused (403)')
        save_lineup(False, lport, '10.0.0.0/8')
        wait_for('the server off', lambda: lineup_get('/lineup.json')[0] is None, 20)
        check(True, 'switched off, nothing answers on the port')

        # The status strip: the recordings share's space as df sees it.
        share = js(d, 'return document.getElementById("st-share").textContent;')
        df = subprocess.run(['df', '-B1', '--output=size', sys_.share_base + '/video'], capture_output=True, text=True).stdout.split()
        size_gb = '%.1f GB' % (int(df[-1]) / 1e9) if int(df[-1]) < 1e12 else '%.1f TB' % (int(df[-1]) / 1e12)
        check('free of ' + size_gb in share, 'the strip shows the recordings share\'s space (%s; df: %s)' % (share, size_gb))

        # A short scan started elsewhere (the API, another administrator's
        # tab) shows as running in the scan view while it runs.
        d.get(base + '#scan')
        wait_for('the scan view with the saved region', lambda: d.find_element(By.ID, 'scan-region').get_attribute('value') == 'Berlin', 20)
        js(d, '''window.scanTexts = [];
                 new MutationObserver(() => window.scanTexts.push(document.getElementById("scan-text").textContent))
                   .observe(document.getElementById("scan-text"), {childList: true, characterData: true, subtree: true});''')
        t_scan = time.monotonic()
        check(sys_.ask('action=scan_start').get('success'), 'a scan is started through the API')
        wait_for('the scan over', lambda: sys_.ask('action=dtv_status').get('scan_process') == 0, 120)
        figures['scan started elsewhere, its length (s)'] = round(time.monotonic() - t_scan, 1)
        wait_for('the scan view saying it finished', lambda: 'Scan finished: 8 channels' in d.find_element(By.ID, 'scan-text').text, 20)
        texts = js(d, 'return window.scanTexts;')
        check(any('running' in t or 'so far' in t for t in texts), 'the scan view showed the scan as running: %s' % texts[:6])
        d.quit()
        drivers.remove(d)

        # ---- plain user -----------------------------------------------------------
        u = browser(profiles + '/u')
        drivers.append(u)
        login(u, base, USER, USER_PW)
        wait_for('the plain user\'s session', lambda: 'Logged in as ' + USER in u.find_element(By.ID, 'who').text, 20)
        check(not u.find_element(By.CSS_SELECTOR, 'a[href="#scan"]').is_displayed() and
              not u.find_element(By.CSS_SELECTOR, 'a[href="#settings"]').is_displayed(),
              'the plain user sees no scan and no settings')
        u.get(base + '#scan')
        time.sleep(0.5)
        check(not u.find_element(By.ID, 'view-scan').is_displayed(), 'the scan view stays closed to a plain user')
        r = page_fetch(u, {'action': 'scan_start'})
        check(r.get('success') is False and r.get('errno', {}).get('key') == 'error_privilege_not_enough',
              'a direct scan request of the plain user is refused: %s' % r)
        check(sys_.ask('action=dtv_status').get('scan_process') == 0, 'and no scan runs')

        # Empty states fit the plain user: no scan to run, an administrator to ask.
        conf = sys_.root + '/var/packages/Vidara/etc/channels.conf'
        os.rename(conf, conf + '.away')
        try:
            u.get(base + '#guide')
            u.refresh()  # the page as it opens, not the guide it already holds
            state = wait_for('the explanation of the empty guide', lambda: (lambda e: e.text if e.is_displayed() else None)(
                u.find_element(By.ID, 'guide-state')), 20)
        finally:
            os.rename(conf + '.away', conf)
        check('ask an administrator' in state.lower() and not u.find_element(By.ID, 'grid').is_displayed(),
              'without a channel list the plain user is told to ask an administrator: ' + state)
        u.refresh()
        wait_for('the grid', lambda: js(u, 'return document.querySelectorAll("#grid .prog").length;'), 30)
        js(u, 'const e = document.getElementById("day"); const d = new Date(); d.setDate(d.getDate() + 8);'
              'e.value = d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");'
              'e.dispatchEvent(new Event("change"));')
        state = wait_for('the day past the guide explained', lambda: (lambda e: e.text if e.is_displayed() else None)(
            u.find_element(By.ID, 'guide-state')), 20)
        check('does not reach' in state, 'a day past the guide says so: ' + state)
        inview = js(u, 'const r = document.getElementById("guide-state").getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight;')
        check(inview, 'the explanation is in the visible part of the view')
        u.find_element(By.ID, 'day-today').click()
        wait_for('today\'s grid again', lambda: js(u, 'return document.querySelectorAll("#grid .prog").length;'), 30)

        # A phone's width: nothing wider than the screen, the controls in view.
        u.set_window_size(360, 740)
        for view in ('guide', 'recordings', 'live'):
            u.get(base + '#' + view)
            wait_for('the %s view at 360 px' % view, lambda: u.find_element(By.ID, 'view-' + view).is_displayed(), 10)
            if view == 'guide':
                wait_for('the grid at 360 px', lambda: js(u, 'return document.querySelectorAll("#grid .prog").length;'), 30)
            size = js(u, '''
                const out = [...document.querySelectorAll(arguments[0])].filter(e => !e.closest('[hidden]')).filter(e => {
                  const r = e.getBoundingClientRect();
                  return !(r.width > 0 && r.height > 0 && r.left >= 0 && r.right <= innerWidth);
                }).map(e => e.id || e.textContent.trim());
                return [document.scrollingElement.scrollWidth, innerWidth, out];''',
                      'nav a:not([hidden]), #view-%s .toolbar button, #view-%s select, #view-%s input[type=date]'
                      % (view, view, view))
            log('360 px, %s: scrollWidth %d, innerWidth %d' % (view, size[0], size[1]))
            check(size[1] <= 400 and size[0] <= size[1] and not size[2],
                  'at 360 px the %s view fits and its controls are in view (outside: %s)' % (view, size[2]))
            # Made for fingers: every control shown is at least 44 x 44 CSS px.
            small = js(u, '''
                return [...document.querySelectorAll('nav a, #view-' + arguments[0] + ' button, #view-' + arguments[0] + ' select, #view-' + arguments[0] + ' input')]
                  .filter(e => e.offsetParent !== null && !e.closest('.g-track'))
                  .map(e => [e.id || e.className || e.textContent.trim(), e.getBoundingClientRect()])
                  .filter(([, r]) => r.width < 44 || r.height < 44).map(([n, r]) => n + ' ' + Math.round(r.width) + 'x' + Math.round(r.height));''', view)
            check(not small, 'at 360 px every control of the %s view is at least 44 x 44 px (smaller: %s)' % (view, small))
            if view == 'guide':
                top = js(u, 'return document.getElementById("grid").getBoundingClientRect().top;')
                # Programmes too, at the whole day's zoom as much as at the usual
                # one: there the movie channel's 20-minute trailers between
                # 100-minute films and a 15-minute cartoon are 30-40 px of time.
                cells = []
                for zoom in ('2', '4'):
                    js(u, 'const z = document.getElementById("zoom"); z.value = arguments[0]; z.dispatchEvent(new Event("change"));', zoom)
                    wait_for('the grid at zoom %s' % zoom, lambda: js(u, '''const t = document.querySelector('#grid .g-track');
                      return t && t.offsetWidth === Math.round(1440 * Number(arguments[0])) && document.querySelectorAll('#grid .prog').length;''', zoom), 30)
                    cells += js(u, '''return [...document.querySelectorAll('#grid .p-rec, #grid .fav, #grid .prog, #grid .p-open')].filter(e => e.offsetParent !== null)
                      .map(e => [e.className + ' ' + (e.getAttribute('aria-label') || ''), e.getBoundingClientRect()])
                      .filter(([, r]) => r.width < 44 || r.height < 44).map(([n, r]) => n + ' ' + r.width.toFixed(1) + 'x' + r.height.toFixed(1));''')
                keys = js(u, 'const k = document.querySelector("#grid-help .keys"); return k && k.getBoundingClientRect().width > 1;')
                figures['360 px: the grid starts at (px of 740)'] = round(top)
                check(top < 740 - 150 and not cells and not keys,
                      'at 360 px the grid is in the first screen (at %d px), its programmes, record and favourite buttons are finger-sized (smaller: %s), no keyboard hint' % (top, cells[:5]))
                # A tap on a programme's record button, as a finger gives it.
                u.execute_cdp_cmd('Emulation.setTouchEmulationEnabled', {'enabled': True, 'maxTouchPoints': 1})
                spot = wait_for('a recordable programme in view', lambda: js(u, '''
                    const t = arguments[0];
                    const e = [...document.querySelectorAll('#grid .prog')].find(e => Number(e.dataset.start) >= t &&
                      e.querySelector('.p-rec') && !e.dataset.channel.startsWith(arguments[1]));
                    if (!e) return null;
                    e.querySelector('.p-rec').scrollIntoView({block: 'center', inline: 'center'});
                    const r = e.querySelector('.p-rec').getBoundingClientRect();
                    return [e.dataset.channel, Number(e.dataset.start), r.left + r.width / 2, r.top + r.height / 2, r.width, r.height];''',
                    int(time.time()) + 600, '%d@' % SHORTS_SID), 20)
                for kind in ('touchStart', 'touchEnd'):
                    u.execute_cdp_cmd('Input.dispatchTouchEvent', {'type': kind, 'touchPoints': [] if kind == 'touchEnd' else
                                      [{'x': spot[2], 'y': spot[3]}]})
                tapped = '#grid .prog[data-channel="%s"][data-start="%d"]' % (spot[0], spot[1])
                wait_for('the tapped programme shown as scheduled', lambda: 'st-scheduled' in (js(
                    u, 'const e = document.querySelector(arguments[0]); return e ? e.className : "";', tapped) or ''), 20)
                check(spot[4] >= 44 and spot[5] >= 44 and any(
                    e.get('start_time') == spot[1] and '%d@%d' % (e.get('service_id'), e.get('frequency')) == spot[0]
                    for e in json.loads(sys_.schedule_file())),
                      'at 360 px a tap on ● (%dx%d px) records the programme' % (spot[4], spot[5]))
                sys_.ask('action=schedule_delete&start_time=%d&channel_id=%s' % (spot[1], spot[0]))
                u.execute_cdp_cmd('Emulation.setTouchEmulationEnabled', {'enabled': False})
        u.set_window_size(1280, 900)
        u.get(base + '#guide')
        wait_for('the grid', lambda: js(u, 'return document.querySelectorAll("#grid .prog").length;'), 30)

        # Record the next programme of the 30-second channel from the grid.
        js(u, 'document.getElementById("zoom").value = "100"; document.getElementById("zoom").dispatchEvent(new Event("change"));')
        u.find_element(By.ID, 'to-now').click()
        now = int(time.time())
        start = wait_for('a programme of Orvo Shorts far enough ahead', lambda: js(u, '''
            const t = arguments[0];
            const b = [...document.querySelectorAll('#grid .prog[data-channel="%d@%d"]')]
              .map(e => Number(e.dataset.start)).filter(s => s >= t).sort((a, b) => a - b);
            return b[0];''' % (SHORTS_SID, FREQ), now + PRE + 12), 10)
        sel = '#grid .prog[data-channel="%d@%d"][data-start="%d"]' % (SHORTS_SID, FREQ, start)
        u.execute_script('document.querySelector(arguments[0]).scrollIntoView({inline: "center", block: "center"});', sel)
        # One click on the programme's record button.
        wait_for('a click on the record button', lambda: click(u, sel + ' .p-rec'), 10)

        def cell_class():
            return js(u, 'const e = document.querySelector(arguments[0]); return e ? e.className : "";',
                      '#grid .prog[data-channel="%d@%d"][data-start="%d"]' % (SHORTS_SID, FREQ, start))
        wait_for('the programme shown as scheduled', lambda: 'st-scheduled' in cell_class(), 20)
        check(True, 'the programme is scheduled with one click on its record button')
        entries = json.loads(sys_.schedule_file())
        mine = [e for e in entries if e.get('start_time') == start and e.get('service_id') == SHORTS_SID]
        check(mine and mine[0].get('uid') == pwd.getpwnam(USER).pw_uid, 'the entry carries the plain user\'s uid')

        u.find_element(By.CSS_SELECTOR, 'a[href="#recordings"]').click()
        states = []

        strip = set()

        def row_status():
            strip.add(u.find_element(By.ID, 'st-who').text)
            u.find_element(By.ID, 'rec-refresh').click()
            time.sleep(0.3)
            t = js(u, 'const r = document.querySelector("#rec-body tr[data-start=\\"%d\\"] .rec-status"); return r ? r.textContent : "";' % start)
            if t and (not states or states[-1] != t):
                states.append(t)
                log('recording status:', t)
            return t not in ('', 'scheduled', 'recording now')
        wait_for('the recording to start', lambda: row_status() or 'recording now' in states,
                 start - time.time() + 60, 1)

        # While it records, the one tuner takes no other multiplex: the page
        # says so.  A channel of the recorded multiplex plays beside it.
        u.get(base + '#live')
        wait_for('the live channels', lambda: len(Select(u.find_element(By.ID, 'live-channel')).options) == 8, 20)
        Select(u.find_element(By.ID, 'live-channel')).select_by_value(SPORT)
        u.find_element(By.ID, 'live-watch').click()
        refusal = wait_for('the page\'s answer for another multiplex', lambda: (lambda t: t if 'Cannot watch' in t else None)(
            u.find_element(By.ID, 'live-state').text), 30)
        busy = sys_.ask('action=dtv_status')
        check(refusal == 'Cannot watch: The tuner is busy on another channel.' and busy.get('record_process', 0) > 0
              and busy.get('stream_process') == 0,
              'while Orvo Shorts records, Orvo Sport (another multiplex) is refused with: %s' % refusal)
        Select(u.find_element(By.ID, 'live-channel')).select_by_value(ONE)
        u.find_element(By.ID, 'live-watch').click()
        wait_for('the first frame of Orvo One beside the recording',
                 lambda: 'Watching' in u.find_element(By.ID, 'live-state').text, 60)
        t0, a0 = js(u, video_state)[:2]
        wait_for('Orvo One playing beside the recording', lambda: (lambda v: v[0] >= t0 + 1.5 and v[1] > a0)(js(u, video_state)), 30)
        beside = sys_.ask('action=dtv_status')
        check(beside.get('record_process', 0) > 0 and beside.get('stream_process', 0) > 0
              and beside.get('tune_process') == busy.get('tune_process'),
              'Orvo One (same multiplex) plays with picture and sound while Orvo Shorts records, on the same tuner')
        u.find_element(By.ID, 'live-stop').click()
        wait_for('the stream stopped', lambda: sys_.ask('action=dtv_status').get('stream_process') == 0, 30)
        u.get(base + '#recordings')
        wait_for('the recordings view', lambda: u.find_element(By.ID, 'rec-refresh').is_displayed(), 20)
        wait_for('the recording to end', row_status, start + 30 + POST + 60 - time.time(), 1)
        check(states[:1] == ['scheduled'] and 'recording now' in states and states[-1] == 'done',
              'the recording went scheduled -> recording -> done: %s' % states)
        check(any(t.startswith('Recording "') and 'on Orvo Shorts for you' in t for t in strip),
              'the status strip told the plain user their recording runs: %s' % sorted(strip))

        # ---- the finished recording: played, sought to its middle, downloaded --------
        entry = [e for e in json.loads(sys_.schedule_file()) if e.get('start_time') == start and e.get('service_id') == SHORTS_SID][0]
        path = entry.get('filepath', '')
        check(os.path.isfile(path) and path.startswith(sys_.share_base), 'the entry names its recording file: %s' % path)
        probe = json.loads(subprocess.run(['ffprobe', '-v', 'error', '-show_programs', '-of', 'json', path],
                                          capture_output=True, text=True, timeout=60).stdout or '{}')
        progs = [p.get('program_num') for p in probe.get('programs', [])]
        check(progs == [SHORTS_SID], 'the recording made beside the live stream holds Orvo Shorts alone '
              '(ffprobe\'s programmes: %s)' % progs)
        with open(path, 'rb') as f:
            want = hashlib.sha256(f.read()).hexdigest()
        row = '#rec-body tr[data-start="%d"]' % start
        size_text = wait_for('the recording\'s size and length', lambda: u.find_element(By.CSS_SELECTOR, row + ' .rec-size').text, 20)
        log('recording listed as:', size_text)
        firsts, seeks = [], []
        for round_ in range(3):
            js(u, 'performance.clearMeasures("rec-first-frame"); performance.clearMeasures("rec-seek");')
            wait_for('a click on Play', lambda: click(u, row + ' .rec-play'), 10)
            first = wait_for('the recording\'s first picture', lambda: measure(u, 'rec-first-frame'), 60)
            wait_for('the recording playing', lambda: js(u, 'return document.getElementById("rec-video").currentTime;') > 1, 30)
            firsts.append(first)
            length = js(u, 'return document.getElementById("rec-video").duration;')
            check(length and 25 < length < 60, 'the player knows the recording\'s length: %s s' % length)
            js(u, 'performance.clearMeasures("rec-seek"); const v = document.getElementById("rec-video"); v.currentTime = v.duration / 2;')
            sought = wait_for('the picture at the middle', lambda: measure(u, 'rec-seek'), 60)
            t0 = js(u, 'return document.getElementById("rec-video").currentTime;')
            wait_for('playing on from the middle', lambda: js(u, 'return document.getElementById("rec-video").currentTime;') > t0 + 1, 30)
            check(abs(t0 - length / 2) < 3, 'the seek landed in the middle (%.1f of %.1f s)' % (t0, length))
            seeks.append(sought)
            audio = js(u, 'return document.getElementById("rec-video").webkitAudioDecodedByteCount;')
            check(audio and audio > 0, 'the recording plays with sound (%s bytes decoded)' % audio)
            u.find_element(By.ID, 'rec-close').click()
        figures['recording Play -> first frame (ms, median of %d)' % len(firsts)] = sorted(firsts)[len(firsts) // 2]
        figures['recording seek -> frame (ms, median of %d)' % len(seeks)] = sorted(seeks)[len(seeks) // 2]
        check(True, 'the recording plays from its first picture after %s ms and from its middle after %s ms (medians)' % (
            figures['recording Play -> first frame (ms, median of %d)' % len(firsts)], figures['recording seek -> frame (ms, median of %d)' % len(seeks)]))
        got = u.execute_async_script('''
            const [href, done] = arguments;
            fetch(href).then(async (r) => {
              const buf = await r.arrayBuffer();
              const h = await crypto.subtle.digest('SHA-256', buf);
              done({status: r.status, disposition: r.headers.get('Content-Disposition'),
                    hash: [...new Uint8Array(h)].map(b => b.toString(16).padStart(2, '0')).join('')});
            }).catch(e => done({error: String(e)}));''', u.find_element(By.CSS_SELECTOR, row + ' .rec-download').get_attribute('href'))
        check(got.get('status') == 200 and got.get('hash') == want and os.path.basename(path) in (got.get('disposition') or ''),
              'the download is byte-identical to the file in the share, under its name: %s' % got)
        other = u.execute_async_script('''
            const [q, done] = arguments;
            fetch('cgi/recording.cgi?' + q).then(r => done(r.status)).catch(e => done(String(e)));''',
            'action=download&start_time=%d&channel_id=%d@%d' % (start + 1, SHORTS_SID, FREQ))
        check(other == 404, 'a recording asked for by a changed request is not served (%s)' % other)

        # ---- a repeated recording: made from the details, changed, deleted ---------
        u.find_element(By.CSS_SELECTOR, 'a[href="#guide"]').click()
        later = int(time.time()) + 20 * 60  # the daemon makes an occurrence 5 min ahead

        def pick_later():
            return js(u, '''
                const row = guide.data.findIndex(r => r.channel.title === 'Orvo One');
                const p = row < 0 ? null : guide.data[row].progs.find(p => p.start_time >= arguments[0]);
                if (!p) return null;
                guide.active = null;
                showDetail(guide.data[row].channel, p);
                return p.start_time;''', later)
        rstart = pick_later()
        if not rstart:  # late in the evening: tomorrow's guide
            u.find_element(By.ID, 'day-next').click()
            rstart = wait_for('a programme of Orvo One 20 min ahead', pick_later, 30)
        wait_for('the repeat choice', lambda: u.find_element(By.ID, 'd-repeat').is_displayed(), 10)
        u.find_element(By.CSS_SELECTOR, '#d-repeat input[value=weekly]').click()
        u.find_element(By.ID, 'd-repeat-go').click()
        wait_for('the repeat confirmed', lambda: 'will be recorded on' in u.find_element(By.ID, 'message').text, 20)

        def repeat_entry():
            for e in sys_.etc_json('dtv_repeat_schedule.json') or []:
                if e.get('start_time') == rstart and e.get('id') == 1101:
                    return e
            return None
        e = repeat_entry()
        t = time.gmtime(rstart)
        flags = ['1' if i == (t.tm_wday + 1) % 7 else '0' for i in range(7)]
        until = time.gmtime(rstart + 7 * 86400)
        check(e and e.get('isweekly') is True and e.get('weekdaystatus') == ','.join(flags) and
              e.get('end_date') == '%d-%d-%d' % (until.tm_year, until.tm_mon, until.tm_mday) and
              e.get('uid') == pwd.getpwnam(USER).pw_uid,
              'a weekly repeat on the programme\'s weekday until a week later is stored: %s' % e)
        u.find_element(By.CSS_SELECTOR, 'a[href="#recordings"]').click()
        rep_row = '#rep-body tr[data-start="%d"]' % rstart
        wait_for('the repeat listed', lambda: u.find_element(By.CSS_SELECTOR, rep_row).is_displayed(), 20)
        wait_for('the repeat opened for a change', lambda: click(u, rep_row + ' .rep-edit'), 10)
        form = rep_row + ' + tr.rep-form'
        wait_for('the daily choice', lambda: click(u, form + ' input[value=daily]'), 10)
        wait_for('no end date', lambda: click(u, form + ' .noend'), 10)
        wait_for('the change saved', lambda: click(u, form + ' .go'), 10)
        wait_for('the change stored', lambda: (repeat_entry() or {}).get('isweekly') is False, 20)
        e = repeat_entry()
        check(e.get('end_date') == '1' and e.get('status') == 20, 'the repeat was changed to every day without end: %s' % e)
        wait_for('the change listed', lambda: 'every day, no end date' in u.find_element(By.CSS_SELECTOR, rep_row + ' .rep-when').text, 20)
        wait_for('the repeat deleted', lambda: click(u, rep_row + ' .rep-delete'), 10)
        wait_for('the repeat gone from the list', lambda: not u.find_elements(By.CSS_SELECTOR, rep_row), 20)
        e = repeat_entry()
        check(e and e.get('end_date') == '1970-1-1', 'the deleted repeat records no more: %s' % e)
        check(sys_.ask('action=get_guide&service_id=1101@%d&date=%s' % (FREQ, time.strftime('%Y%m%d', time.gmtime(rstart))))
              .get('success'), 'the daemon still answers after the repeat changes')
    except Exception:
        for drv in drivers:
            try:
                log('page at failure:', drv.current_url, '| message:', drv.find_element(By.ID, 'message').text,
                    '| live:', drv.find_element(By.ID, 'live-state').text,
                    '| video:', js(drv, 'const v = document.getElementById("video"); return [v.currentSrc, v.readyState, v.networkState, v.error && v.error.message];'),
                    '| recording player:', js(drv, 'const v = document.getElementById("rec-video"); return [document.getElementById("rec-state").textContent, v.currentTime, v.duration, v.readyState, v.networkState, v.error && v.error.message];'),
                    '| status:', drv.find_element(By.ID, 'status').text.replace('\n', ' '))
            except Exception:
                pass
        live_dir = sys_.root + '/var/packages/Vidara/tmp/livestream'
        log('segment directory:', sorted(os.listdir(live_dir)) if os.path.isdir(live_dir) else 'missing')
        raise
    finally:
        for drv in drivers:
            try:
                drv.quit()
            except Exception:
                pass
        shutil.rmtree(profiles, ignore_errors=True)


T0 = time.monotonic()


def main():
    system = None
    try:
        system = System()
        log('system up: daemon on port %d, page on %s' % (system.daemon_port, system.base))
        story(system)
        log('figures:', json.dumps(figures))
        for k, v in figures.items():
            print('figure: %s = %s' % (k, v))
        print('browser story: passed')
    except Exception as e:
        import traceback
        traceback.print_exc()
        print('browser story: FAILED:', e, flush=True)
        if system:
            print('--- daemon log tail ---\n' + system.log_tail())
            try:
                with open(system.root + '/www-conf/error.log', errors='replace') as f:
                    print('--- lighttpd error log ---\n' + f.read()[-3000:])
            except OSError:
                pass
        sys.exit(1)
    finally:
        if system:
            system.close()


if __name__ == '__main__':
    main()
