#!/usr/bin/env python3
"""The console in a real browser (headless Chromium driven by Selenium)
against real hosts started here, on the local channel or over a real
nats-server on loopback:

  - the fleet table lists every host, a hostile identity shown as text that
    runs no script (no element made of it, no handler run);
  - the plots draw (their canvases hold coloured pixels);
  - filtering and sorting work without a reload;
  - one process's page shows its counters as plots, its workers, its
    plug-ins and the proxy's functions;
  - a host killed turns stale, then gone, in the page that stays open;
  - over NATS, a second process of a server's identities shows as a
    duplicate, and the page goes on after the broker restarts (the hosts
    serve again in the same page); the console logs in as a read-only
    operator of the broker, whose permissions reach the read level alone.

Screenshots of each view are left in OUT_DIR. Every wait polls what it
waits for with a generous bound.

usage: console_test.py PLEXA_HOST MPROXYCTL OUT_DIR local|nats
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77

HOSTILE = '<img src=x onerror=window.pwned=1>#1'


def skip(why):
    print('SKIPPED: ' + why)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    skip('python3-selenium is not installed (scripts/install-deps.sh installs it)')

CHROMIUM = shutil.which('chromium')
DRIVER = shutil.which('chromedriver')
if not CHROMIUM or not DRIVER:
    skip('chromium and chromium-driver are not installed (scripts/install-deps.sh installs them)')


class Failure(Exception):
    pass


def wait_for(what, check, seconds=60, every=0.2):
    """Polls check() until it gives a true value, which it returns."""
    until = time.monotonic() + seconds
    last = None
    while True:
        try:
            value = check()
            if value:
                return value
        except Exception as e:  # the page may be between two updates
            last = e
        if time.monotonic() > until:
            raise Failure('waited %d s for %s%s' % (seconds, what, ' (%s)' % last if last else ''))
        time.sleep(every)


class Rig:
    def __init__(self, host_program, ctl, out_dir, channel):
        self.host_program, self.ctl, self.out_dir, self.channel = host_program, ctl, out_dir, channel
        self.work = tempfile.mkdtemp(prefix='mproxy-console-')
        self.env = dict(os.environ, PLEXA_PIPE_DIR=os.path.join(self.work, 'pipes'))
        for name in ('PLEXA_NATS_URL', 'PLEXA_NATS_USER', 'PLEXA_NATS_PASSWORD', 'PLEXA_NATS_TOKEN',
                     'PLEXA_NATS_INBOX', 'PLEXA_NATS_CA'):
            self.env.pop(name, None)
        os.mkdir(self.env['PLEXA_PIPE_DIR'], 0o700)
        self.procs = []
        self.hosts = {}
        self.url = None
        self.broker = None
        self.broker_port = None

    def start(self, argv, name, env=None):
        log = open(os.path.join(self.work, name + '.out'), 'wb')
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env or self.env)
        self.procs.append(p)
        return p

    # The broker's users: the hosts' role, and a read-only operator for the
    # console and the test's ps (the mproxy functions 0 to 2 and the host's
    # plug-in lists are on the read level: the console needs nothing more).
    BROKER_USERS = '''authorization { users = [
  {user: host, password: h0st-pass, permissions: {
    publish: {allow: ["plexa.claim.>"]},
    subscribe: {allow: ["plexa.mgmt.>", "plexa.claim.>", "plexa.discover", "_INBOX.host.>"]},
    allow_responses: true}},
  {user: reader, password: r3ad-pass, permissions: {
    publish: {allow: ["plexa.mgmt.*.*.*.read", "plexa.discover", "plexa.claim.>"]},
    subscribe: {allow: ["_INBOX.reader.>"]}}}
] }
'''

    def auth_file(self, user, password):
        path = os.path.join(self.work, user + '.auth')
        with open(path, 'w') as f:
            f.write('user = %s\npassword = %s\n' % (user, password))
        os.chmod(path, 0o600)
        return path

    def start_broker(self, port=-1):
        ports = tempfile.mkdtemp(dir=self.work)
        config = os.path.join(self.work, 'broker.conf')
        with open(config, 'w') as f:
            f.write(self.BROKER_USERS)
        self.host_auth = self.auth_file('host', 'h0st-pass')
        self.reader_auth = self.auth_file('reader', 'r3ad-pass')
        self.broker = self.start(['nats-server', '-a', '127.0.0.1', '-p', str(port), '--ports_file_dir', ports,
                                  '-c', config], 'broker')

        def url():
            for f in os.listdir(ports):
                m = re.search(r'nats://[0-9.]+:[0-9]+', open(os.path.join(ports, f)).read())
                if m:
                    return m.group(0)
            return None
        self.url = wait_for('nats-server to listen', url, 30)
        self.broker_port = int(self.url.rsplit(':', 1)[1])

    def start_host(self, app, server, *extra, key=None, env=None):
        argv = [self.host_program, '--app', app, '--server', server, '--workers', '2',
                '--log', os.path.join(self.work, (key or server).replace(' ', '-') + '.log')] + list(extra)
        if self.url:
            argv += ['--nats', self.url, '--nats-auth', self.host_auth]
        self.hosts[key or server] = self.start(argv, (key or server).replace(' ', '-'), env)

    def ctl_args(self):
        return [self.ctl] + (['--nats', self.url, '--nats-auth', self.reader_auth, '--window', '300']
                             if self.url else [])

    def serving(self):
        argv = self.ctl_args() + ['ps', '--csv']
        out = subprocess.run(argv, env=self.env, capture_output=True, text=True).stdout
        return out.count('serving') if self.url else max(0, len(out.strip().splitlines()) - 1)

    def start_console(self):
        p = self.start(self.ctl_args() + ['--timeout', '1500', 'serve', '--listen', '127.0.0.1:0', '--tick', '500',
                                          '--gone-after', '4', '--refresh', '1'], 'serve')
        out = os.path.join(self.work, 'serve.out')

        def address():
            m = re.search(r'http://127\.0\.0\.1:[0-9]+/', open(out).read())
            if p.poll() is not None:
                raise Failure('serve ended: ' + open(out).read())
            return m and m.group(0)
        return wait_for('the console to listen', address, 30)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        for p in self.procs:
            p.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def browser(work):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for a in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
              '--window-size=1200,700', '--user-data-dir=' + os.path.join(work, 'chromium'),
              '--no-first-run', '--disable-background-networking', '--disable-component-update'):
        options.add_argument(a)
    return webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)


# The rows of the fleet table as {server: {key: text}}, with their state,
# but for the rows of the ids given.
ROWS_JS = """
const out = {};
for (const tr of document.querySelectorAll('#fleet tbody tr')) {
  if (arguments[0].includes(tr.dataset.hostId)) continue;
  const row = {hidden: tr.hidden, id: tr.dataset.hostId};
  for (const td of tr.children) row[td.dataset.key] = td.textContent;
  row.shown = row.state;
  row.state = tr.dataset.state;
  out[tr.querySelector('td[data-key=server] a').textContent] = row;
}
return out;
"""

# How many pixels with colour the canvases under |selector| hold.
INKED_JS = """
let n = 0;
for (const c of document.querySelectorAll(arguments[0] + ' canvas')) {
  if (!c.width || !c.height) continue;
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
}
return n;
"""


# The rows the test leaves aside (a duplicate shares its server with another).
IGNORED = set()


def rows(driver):
    return driver.execute_script(ROWS_JS, sorted(IGNORED))


def check(condition, text):
    if not condition:
        raise Failure(text)
    print('ok: ' + text)


def run(rig, driver, out_dir, channel):
    if channel == 'nats':
        rig.start_broker()
    rig.start_host('shop#1', 'gw#1', '--feed', '20')
    rig.start_host('shop#1', 'gw#2')
    rig.start_host(HOSTILE, 'gw#3')
    wait_for('three hosts to serve', lambda: rig.serving() == 3, 60)
    address = rig.start_console()
    if channel == 'nats':
        # A second process with gw#1's identities, as on another machine
        # (pipes of its own): the subject's claim refuses it.
        elsewhere = dict(rig.env, PLEXA_PIPE_DIR=os.path.join(rig.work, 'elsewhere'))
        os.mkdir(elsewhere['PLEXA_PIPE_DIR'], 0o700)
        rig.start_host('shop#1', 'gw#1', key='gw#1 again', env=elsewhere)

    driver.get(address)
    driver.execute_script('window.sameDocument = 42;')
    if channel == 'nats':
        wait_for('the second gw#1 to show as a duplicate', lambda: driver.execute_script(
            "return [...document.querySelectorAll('#fleet tbody tr')].filter(tr => "
            "tr.querySelector('td[data-key=server]').textContent === 'gw#1').map(tr => tr.dataset.state).sort()"
            ".join()") == 'duplicate,serving', 60)
        print('ok: a second process of gw#1 shows as a duplicate beside the one serving')
        driver.save_screenshot(os.path.join(out_dir, 'console-fleet-duplicate-%s.png' % channel))
        IGNORED.update(driver.execute_script(
            "return [...document.querySelectorAll('#fleet tbody tr[data-state=duplicate]')].map(tr => tr.dataset.hostId)"))
        # Ended, so that no race after the broker's restart can give it the claim.
        rig.hosts['gw#1 again'].kill()
    wait_for('the fleet table to list three serving hosts',
             lambda: [r['state'] for r in rows(driver).values()].count('serving') == 3, 60)
    r = rows(driver)
    check(sorted(r) == ['gw#1', 'gw#2', 'gw#3'], 'the fleet lists gw#1, gw#2, gw#3')
    check(r['gw#1']['app'] == 'shop#1' and r['gw#1']['workers'] == '2', 'a row shows application and workers')
    check(r['gw#3']['app'] == HOSTILE, 'the hostile identity is shown as its text')
    check(driver.execute_script("return document.querySelectorAll('#fleet img, main img').length") == 0,
          'the hostile identity made no element')
    check(driver.execute_script('return window.pwned === undefined'), 'the hostile identity ran no script')

    # gw#1 is fed requests: its request plot draws a line.
    wait_for('the request plots to draw',
             lambda: driver.execute_script(INKED_JS, '#fleet tr[data-host-id="%s"] td[data-key=requests]'
                                           % r['gw#1']['id']) > 20, 60)
    print('ok: the request plot of gw#1 holds points')
    driver.save_screenshot(os.path.join(out_dir, 'console-fleet-%s.png' % channel))

    # Filtering and sorting, in the same page.
    box = driver.find_element(By.ID, 'filter')
    box.send_keys('gw#2')
    wait_for('the filter to leave gw#2 alone',
             lambda: [s for s, v in rows(driver).items() if not v['hidden']] == ['gw#2'], 10)
    print('ok: the filter shows gw#2 alone')
    box.clear()
    box.send_keys(' ')  # clear() fires no input event
    box.clear()
    driver.execute_script("document.getElementById('filter').dispatchEvent(new Event('input'))")
    wait_for('every row back', lambda: not any(v['hidden'] for v in rows(driver).values()), 10)
    driver.find_element(By.CSS_SELECTOR, '#fleet th[data-key=server]').click()  # server, descending now

    def order():  # a duplicate sits beside its server's other row
        return list(dict.fromkeys(tr.find_element(By.CSS_SELECTOR, 'td[data-key=server]').text
                                  for tr in driver.find_elements(By.CSS_SELECTOR, '#fleet tbody tr')))
    wait_for('the rows sorted by server, descending', lambda: order() == ['gw#3', 'gw#2', 'gw#1'], 10)
    print('ok: a click on a column sorts by it')

    # One process: counters plotted, workers, plug-ins, functions.
    driver.find_element(By.CSS_SELECTOR, '#fleet tr[data-host-id="%s"] td[data-key=server] a' % r['gw#1']['id']).click()
    wait_for('the process page with plug-ins and functions', lambda: driver.execute_script(
        "return [...document.querySelectorAll('#p-plugins td')].some(t => t.textContent === 'echo') && "
        "[...document.querySelectorAll('#p-functions td')].some(t => t.textContent === 'GetFuncList')"), 30)
    print('ok: the process page lists the plug-ins and the proxy functions')
    check(driver.find_element(By.ID, 'p-title').text == 'shop#1 / gw#1', 'the process page names its process')
    check(len(driver.find_elements(By.CSS_SELECTOR, '#p-workers tr')) == 3, 'the workers table has two workers')
    wait_for('the counter plots to draw', lambda: driver.execute_script(INKED_JS, '#p-plots') > 100, 30)
    print('ok: the counter plots hold points')
    driver.save_screenshot(os.path.join(out_dir, 'console-process-%s.png' % channel))
    if channel == 'nats':
        # The console's user reaches nothing beyond the read level.
        refused = subprocess.run(rig.ctl_args() + ['--app', 'shop#1', '--server', 'gw#1', 'call', 'echo', '0'],
                                 env=rig.env, capture_output=True, text=True, timeout=60)
        check(refused.returncode == 5 and 'refused' in refused.stderr,
              "the console's broker user is refused a plug-in function (exit %d)" % refused.returncode)
    driver.find_element(By.LINK_TEXT, '\u2190 the fleet').click()
    wait_for('the fleet again', lambda: driver.find_element(By.ID, 'fleet-view').is_displayed(), 10)

    # A host killed: stale, then gone, in this same page.
    rig.hosts['gw#2'].send_signal(signal.SIGKILL)
    wait_for('gw#2 to turn stale or gone', lambda: rows(driver)['gw#2']['state'] in ('stale', 'gone'), 60)
    print('ok: the killed host turned ' + rows(driver)['gw#2']['state'])
    wait_for('gw#2 to turn gone', lambda: rows(driver)['gw#2']['state'] == 'gone', 60)
    print('ok: the killed host is gone')
    check(rows(driver)['gw#1']['state'] == 'serving', 'the other hosts go on serving')
    driver.save_screenshot(os.path.join(out_dir, 'console-fleet-gone-%s.png' % channel))

    if channel == 'nats':
        updates = int(driver.execute_script('return document.body.dataset.updates'))
        rig.broker.kill()
        rig.broker.wait()
        wait_for('the page to say the broker is gone',
                 lambda: not driver.find_element(By.ID, 'problem').get_attribute('hidden'), 60)
        print('ok: the page says the broker is gone')
        wait_for('the hosts to turn stale while the broker is gone',
                 lambda: rows(driver)['gw#1']['state'] == 'stale' and rows(driver)['gw#3']['state'] == 'stale', 60)
        print('ok: the hosts turned stale')
        driver.save_screenshot(os.path.join(out_dir, 'console-fleet-broker-gone-%s.png' % channel))
        rig.start_broker(rig.broker_port)
        wait_for('gw#1 and gw#3 serving again in the same page', lambda: (
            rows(driver)['gw#1']['state'] == 'serving' and rows(driver)['gw#3']['state'] == 'serving'), 90)
        check(int(driver.execute_script('return document.body.dataset.updates')) > updates,
              'the page kept updating through the broker restart')
    check(driver.execute_script('return window.sameDocument') == 42, 'the page was never reloaded')


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in ('local', 'nats'):
        print(__doc__)
        return 1
    host_program, ctl, out_dir, channel = sys.argv[1:]
    if channel == 'nats' and not shutil.which('nats-server'):
        print('FAIL: nats-server is missing (scripts/install-deps.sh installs it)')
        return 1
    os.makedirs(out_dir, exist_ok=True)
    rig = Rig(host_program, ctl, out_dir, channel)
    driver = None
    started = time.monotonic()
    try:
        driver = browser(rig.work)
        run(rig, driver, out_dir, channel)
    except Failure as e:
        print('FAIL: %s' % e)
        if driver:
            driver.save_screenshot(os.path.join(out_dir, 'console-failure-%s.png' % channel))
        for name in ('serve', 'broker', 'gw#1-again'):
            path = os.path.join(rig.work, name + '.out')
            if os.path.exists(path):
                print('--- %s:\n%s' % (name, open(path, errors='replace').read()[-3000:]))
        return 1
    finally:
        if driver:
            driver.quit()
        rig.stop()
    print('console test (%s) passed in %.1f s; screenshots in %s' % (channel, time.monotonic() - started, out_dir))
    return 0


if __name__ == '__main__':
    sys.exit(main())
