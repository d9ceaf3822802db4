#!/usr/bin/python3
"""Live TV latency in a real browser: Watch -> first frame, channel switch
within a multiplex and to another one, in rounds; medians printed with the
machine's load.  The system is the browser story's (the real daemon on the
virtual adapter behind lighttpd, headless Chromium); nothing is asserted.

Run inside its own network namespace, as the tests are:
  unshare -n bash -c 'ip link set lo up; bench/live_page.py SRC BIN [ROUNDS]'
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'browser'))
import story  # noqa: E402  (the system and browser set-up of the story)
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
# Watch from idle; then the other channel of the same multiplex; then a
# channel of another multiplex.
START, SAME, OTHER = '1101@506000000', '1102@506000000', '1201@522000000'


def first_frame(d, seen):
    """Waits inside the page for a watch measure beyond the `seen` ones: a
    driver polling the page every few milliseconds would take the processor
    the stream's start is measured on."""
    d.execute_async_script('''
        const [seen, done] = arguments;
        const more = () => performance.getEntriesByName('watch').length > seen;
        if (more()) { done(true); return; }
        const o = new PerformanceObserver(() => { if (more()) { o.disconnect(); done(true); } });
        o.observe({ entryTypes: ['measure'] });''', seen)
    return story.measure(d, 'watch')


def watch(d, channel):
    seen = story.js(d, "return performance.getEntriesByName('watch').length;")
    # Chosen through the page: the list may be redrawn under the driver.
    story.js(d, "document.getElementById('live-channel').value = arguments[0];", channel)
    d.find_element(By.ID, 'live-watch').click()
    ms = first_frame(d, seen)
    steps = {n: story.measure(d, 'watch-' + n) for n in ('connected', 'media')}
    story.log('%s: daemon answered %s ms, relay media %s ms, first frame %s ms' %
              (channel, steps['connected'], steps['media'], ms))
    return ms


def idle(sys_, d):
    d.find_element(By.ID, 'live-stop').click()
    story.wait_for('the stream to stop', lambda: sys_.ask('action=dtv_status').get('stream_process') == 0, 30)
    story.wait_for('the tuner to stop', lambda: sys_.ask('action=dtv_status').get('tune_process', 0) == 0, 30)


def main():
    sys_ = story.System()
    d = None
    figures = {'watch': [], 'same multiplex': [], 'other multiplex': []}
    loads = [os.getloadavg()[0]]
    try:
        sys_.write('/var/packages/Vidara/etc/scan.conf',
                   '{"select_country":"Germany","select_region":"Berlin","include_scrambled":false}')
        story.check(sys_.ask('action=scan_start').get('success'), 'scan started')
        story.wait_for('the scan', lambda: sys_.ask('action=scan_query').get('progress') == 100 and
                       sys_.ask('action=dtv_status').get('scan_process') == 0, 120)
        d = story.browser(story.tempfile.mkdtemp(prefix='orvo-chromium.'))
        story.login(d, sys_.base, story.ADMIN, story.ADMIN_PW)
        d.get(sys_.base + '#live')
        story.wait_for('the channel choice',
                       lambda: len(Select(d.find_element(By.ID, 'live-channel')).options) >= 8, 30)
        # One watch first, so that every round finds the stream cache and
        # the player's script ready, as a viewer's second watch would.
        watch(d, START)
        for r in range(ROUNDS):
            idle(sys_, d)
            figures['watch'].append(watch(d, START))
            figures['same multiplex'].append(watch(d, SAME))
            figures['other multiplex'].append(watch(d, OTHER))
            loads.append(os.getloadavg()[0])
            story.log('round %d: %s' % (r + 1, {k: v[-1] for k, v in figures.items()}))
        for k, v in figures.items():
            print('live page, %s: median %d ms of %s' % (k, statistics.median(v), v))
        print('load average (1 min) during the rounds: %.1f-%.1f' % (min(loads), max(loads)))
    finally:
        if d:
            d.quit()
        sys_.close()


if __name__ == '__main__':
    story.SRC, story.BIN = sys.argv[1], sys.argv[2]
    story.T0 = time.monotonic()
    main()
