#!/usr/bin/env python3
"""Who may read the console, and what it costs, over plain HTTP against a
real `mproxyctl serve` and a real host:

  - an address beyond loopback is refused without --public, --public without
    a token of 16 characters or more;
  - with a token, every request needs it (query once, then the cookie, or a
    bearer header); a wrong one is refused; the token is never printed;
  - on loopback, a request whose Host is not a loopback name is refused;
  - the pages are read-only (no other method is served) and carry their
    Content-Security-Policy; an unknown process id is 404;
  - the plotting library served is Debian's, byte for byte;
  - many viewers polling at once cost the proxy no more requests than one
    collection per tick (read from the proxy's own local_req_count).

usage: access_test.py PLEXA_HOST MPROXYCTL
"""
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = 'k3Jd9s0QmZp1xLw7Rt5Vb2Nc'
DYGRAPH = '/usr/share/javascript/dygraphs/dygraph.min.js'

failures = 0


def check(condition, text):
    global failures
    print(('ok: ' if condition else 'FAIL: ') + text)
    if not condition:
        failures += 1


def wait_for(what, check_fn, seconds=30):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        value = check_fn()
        if value:
            return value
        time.sleep(0.1)
    raise SystemExit('FAIL: waited %d s for %s' % (seconds, what))


def request(port, path, headers=None, method='GET', host=None):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
    h = dict(headers or {})
    if host is not None:
        h['Host'] = host
    c.request(method, path, headers=h)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, dict((k.lower(), v) for k, v in r.getheaders()), body


class Serve:
    def __init__(self, ctl, env, work, *args):
        self.out = os.path.join(work, 'serve-%d.out' % id(self))
        self.p = subprocess.Popen([ctl, 'serve', '--listen', '127.0.0.1:0'] + list(args), env=env,
                                  stdout=open(self.out, 'wb'), stderr=subprocess.STDOUT)
        m = wait_for('serve to listen', lambda: re.search(r'http://127\.0\.0\.1:([0-9]+)/', self.text()))
        self.port = int(m.group(1))

    def text(self):
        return open(self.out, errors='replace').read()

    def stop(self):
        self.p.kill()
        self.p.wait()


def refusals(ctl, env, work):
    token_file = os.path.join(work, 'short-token')
    with open(token_file, 'w') as f:
        f.write('short\n')
    spaced_file = os.path.join(work, 'spaced-token')
    with open(spaced_file, 'w') as f:
        f.write('a token; with spaces and more\n')
    cases = [
        (['serve', '--listen', '0.0.0.0:0'], 'reaches beyond this machine'),
        (['serve', '--listen', '0.0.0.0:0', '--public'], 'needs a token'),
        (['serve', '--listen', '0.0.0.0:0', '--public', '--token-file', token_file], 'at least 16'),
        (['serve', '--listen', '0.0.0.0:0', '--public', '--token-file', spaced_file], 'at least 16'),
        (['serve', '--listen', '127.0.0.1:0', '--token-file', os.path.join(work, 'none')], 'cannot read'),
    ]
    for argv, text in cases:
        r = subprocess.run([ctl] + argv, env=env, capture_output=True, text=True, timeout=30)
        check(r.returncode == 1 and text in r.stderr, '%s is refused (%s)' % (' '.join(argv[1:]), text))


def token_access(ctl, env, work):
    token_file = os.path.join(work, 'token')
    with open(token_file, 'w') as f:
        f.write(TOKEN + '\n')
    s = Serve(ctl, env, work, '--public', '--token-file', token_file, '--tick', '500')
    try:
        for path, headers in [('/', {}), ('/api/fleet', {}), ('/?token=' + TOKEN[:-1] + 'x', {}),
                              ('/api/fleet', {'Authorization': 'Bearer ' + TOKEN[:-1]}),
                              ('/api/fleet', {'Cookie': 'mproxy_console=' + TOKEN + 'x'}),
                              ('/dygraph.js', {'Authorization': TOKEN})]:
            status, _, body = request(s.port, path, headers)
            check(status == 401 and TOKEN.encode() not in body, 'without the right token %s %s is 401' % (path, headers))
        status, h, _ = request(s.port, '/?token=' + TOKEN)
        cookie = h.get('set-cookie', '')
        check(status == 303 and h.get('location') == '/' and 'HttpOnly' in cookie and 'SameSite=Strict' in cookie,
              'the token once in the query becomes an HttpOnly cookie, and the address loses it')
        status, _, body = request(s.port, '/api/fleet', {'Cookie': 'other=1; ' + cookie.split(';')[0]})
        check(status == 200 and 'hosts' in json.loads(body), 'the cookie opens the fleet')
        status, _, _ = request(s.port, '/', {'Authorization': 'Bearer ' + TOKEN})
        check(status == 200, 'a bearer header opens the page')
        status, _, _ = request(s.port, '/api/fleet', {'Authorization': 'Bearer ' + TOKEN}, host='console.example:80')
        check(status == 200, 'with a token, any Host may ask (the console is public)')
        check(TOKEN not in s.text(), 'the token is never printed')
    finally:
        s.stop()


def loopback_and_pages(ctl, env, work):
    s = Serve(ctl, env, work, '--tick', '500')
    try:
        for host in ('evil.example', 'evil.example:%d' % s.port, '10.0.0.1'):
            status, _, _ = request(s.port, '/', host=host)
            check(status == 403, 'on loopback, Host %s is refused' % host)
        for host in ('localhost:%d' % s.port, '127.0.0.1:%d' % s.port, '[::1]:%d' % s.port):
            status, _, _ = request(s.port, '/', host=host)
            check(status == 200, 'on loopback, Host %s is served' % host)
        status, h, body = request(s.port, '/')
        csp = h.get('content-security-policy', '')
        check(status == 200 and b'console.js' in body and "script-src 'self'" in csp and "default-src 'none'" in csp,
              'the page comes with a policy that allows only its own scripts')
        for method in ('POST', 'PUT', 'DELETE'):
            status, _, _ = request(s.port, '/api/fleet', method=method)
            check(status >= 400, '%s is not served (status %d)' % (method, status))
        for query in ('id=999999', 'id=abc', 'id=', ''):
            status, _, _ = request(s.port, '/api/process?' + query)
            check(status == 404, 'process "%s" is 404' % query)
        if os.path.exists(DYGRAPH):
            status, h, body = request(s.port, '/dygraph.js')
            check(status == 200 and body == open(DYGRAPH, 'rb').read() and h.get('content-type', '').startswith(
                'text/javascript'), "the plots are Debian's dygraphs, served from the program")
    finally:
        s.stop()


def local_requests(ctl, env):
    r = subprocess.run([ctl, '--json', 'status'], env=env, capture_output=True, text=True, timeout=30)
    row = json.loads(r.stdout.strip().splitlines()[-1])['rows'][0]
    return int(row['local_req_count'])


def shared_collection(ctl, env, work):
    tick_s = 1.0
    s = Serve(ctl, env, work, '--tick', str(int(tick_s * 1000)))
    try:
        wait_for('a host in the fleet', lambda: '"serving"' in request(s.port, '/api/fleet')[2].decode())
        before = local_requests(ctl, env)
        started = time.monotonic()
        asked = [0]

        def viewer():
            until = time.monotonic() + 3
            while time.monotonic() < until:
                request(s.port, '/api/fleet')
                asked[0] += 1
        viewers = [threading.Thread(target=viewer) for _ in range(8)]
        for v in viewers:
            v.start()
        for v in viewers:
            v.join()
        elapsed = time.monotonic() - started
        after = local_requests(ctl, env)
        # Each tick asks two functions; the status call above is one more.
        most = 2 * (int(elapsed / tick_s) + 2) + 1
        check(asked[0] > 50 and after - before <= most,
              '%d page requests cost the proxy %d requests (at most %d: one collection per tick)'
              % (asked[0], after - before, most))
    finally:
        s.stop()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 1
    host_program, ctl = sys.argv[1:]
    work = tempfile.mkdtemp(prefix='mproxy-console-access-')
    env = dict(os.environ, PLEXA_PIPE_DIR=os.path.join(work, 'pipes'))
    env.pop('PLEXA_CONSOLE_TOKEN', None)
    env.pop('PLEXA_NATS_URL', None)
    os.mkdir(env['PLEXA_PIPE_DIR'], 0o700)
    host = subprocess.Popen([host_program, '--app', 'acc#1', '--server', 'gw#1', '--log', os.path.join(work, 'h.log')],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for('the host to serve', lambda: subprocess.run([ctl, 'status'], env=env, capture_output=True).returncode == 0)
        refusals(ctl, env, work)
        token_access(ctl, env, work)
        loopback_and_pages(ctl, env, work)
        shared_collection(ctl, env, work)
    finally:
        host.kill()
        host.wait()
        shutil.rmtree(work, ignore_errors=True)
    print('%d failed' % failures)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
