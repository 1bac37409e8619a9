#!/usr/bin/env python3
"""The fleet at scale: a NATS cluster of three nodes on loopback, N hosts
spread over its nodes, and what the operators' tool costs against it.

Measures, each over several runs (median and worst):
  - `mproxyctl --nats URL ps` and `status --all`: wall time and the tool's
    peak memory;
  - the hosts' memory (resident, and of that their own, not shared pages);
  - one scrape of `mproxyctl serve-metrics --nats URL` (the whole-fleet
    document, and one per-host target where the exporter offers them) while
    --stalled hosts are inside a slow function;
  - with --idle SECONDS: the processor time of one idle host on the broker
    against one without it, over the same window.

Everything runs on this machine (127.0.0.1) and is stopped at the end.
Usage: bench/fleet_scale.py [--hosts 1000] [--stalled 10] [--bin build/linux]
"""
import argparse
import glob
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor


def wait_for(what, test, limit_s):
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        value = test()
        if value:
            return value
        time.sleep(0.1)
    sys.exit(f"fleet_scale: {what} did not happen within {limit_s} s")


class Fleet:
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="fleet_scale.")
        self.procs = []
        self.env = dict(os.environ, PLEXA_PIPE_DIR=os.path.join(self.dir, "pipes"))
        os.makedirs(self.env["PLEXA_PIPE_DIR"], mode=0o700)
        self.host = os.path.join(args.bin, "tools", "plexa-host")
        self.ctl = os.path.join(args.bin, "tools", "mproxyctl")
        self.urls = []

    def start(self, argv, log):
        out = open(os.path.join(self.dir, log), "wb")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             env=self.env, start_new_session=True)
        self.procs.append(p)
        return p

    def start_cluster(self, nodes):
        routes = [f"nats://127.0.0.1:{self.args.route_base + i}" for i in range(nodes)]
        for i in range(nodes):
            ports = os.path.join(self.dir, f"node{i}")
            os.makedirs(ports)
            p = self.start(["nats-server", "-a", "127.0.0.1", "-p", "-1", "--ports_file_dir", ports,
                            "--cluster_name", "plexa", "--cluster", routes[i],
                            "--routes", ",".join(r for r in routes if r != routes[i])],
                           f"node{i}.log")
            files = wait_for(f"node {i}'s port file",
                             lambda: glob.glob(os.path.join(ports, f"nats-server_{p.pid}.ports")), 10)
            with open(files[0]) as f:
                self.urls.append(json.load(f)["nats"][0])

    def start_hosts(self, count):
        for i in range(count):
            url = self.urls[i % len(self.urls)]
            self.start([self.host, "--nats", url, "--app", "fleet#1", "--server", f"gw#{i}",
                        "--workers", "1", "--log", os.path.join(self.dir, f"gw{i}.log")],
                       f"gw{i}.out")

    def ctl_run(self, *argv, timeout=60):
        return subprocess.run([self.ctl, "--nats", self.urls[0], *argv], env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def listed(self):
        r = self.ctl_run("--json", "ps")
        if r.returncode != 0:
            return 0
        try:
            doc = json.loads(r.stdout)
        except ValueError:
            return 0
        return len(doc.get("hosts", []))

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)


def timed(fn, runs):
    times = []
    for _ in range(runs):
        start = time.monotonic()
        fn()
        times.append(time.monotonic() - start)
    return statistics.median(times), max(times)


def run_measured(argv, env):
    """Runs |argv| to its end; (wall seconds, its own peak memory in KiB)."""
    start = time.monotonic()
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(p.pid, 0)
    p.returncode = 0
    return time.monotonic() - start, usage.ru_maxrss


def memory_kib(pid):
    """(resident, resident of its own: anonymous pages) of |pid|, KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "RssAnon", "VmHWM", "Threads"):
                values[key] = int(rest.split()[0])
    return values


def cpu_seconds(pid):
    # The scheduler's run time in nanoseconds: the clock ticks of
    # /proc/PID/stat (10 ms) are too coarse for an idle process.
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--hosts", type=int, default=1000)
    ap.add_argument("--nodes", type=int, default=3)
    ap.add_argument("--stalled", type=int, default=10)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle", type=int, default=0, help="seconds of the idle-CPU comparison (0: none)")
    ap.add_argument("--scrape-timeout", type=float, default=2.0,
                    help="the scrape time-out sent with each scrape, seconds")
    ap.add_argument("--parallel", type=int, default=32, help="per-host targets scraped at a time")
    ap.add_argument("--bin", default="build/linux")
    ap.add_argument("--route-base", type=int, default=16222, help="first of the cluster's route ports")
    args = ap.parse_args()

    fleet = Fleet(args)
    # A stop (Ctrl-C, SIGTERM, a time limit) still ends every program it
    # started and removes its directory.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        fleet.start_cluster(args.nodes)
        print(f"cluster of {args.nodes} nodes: {', '.join(fleet.urls)}")
        start = time.monotonic()
        fleet.start_hosts(args.hosts)
        wait_for(f"{args.hosts} hosts in ps", lambda: fleet.listed() >= args.hosts, 300)
        print(f"{args.hosts} hosts started and listed in {time.monotonic() - start:.1f} s")

        runs = [run_measured([fleet.ctl, "--nats", fleet.urls[0], "ps"], fleet.env) for _ in range(args.runs)]
        times = [t for t, _ in runs]
        print(f"ps of {args.hosts} hosts: median {statistics.median(times):.3f} s, worst {max(times):.3f} s; "
              f"the tool's peak memory {max(m for _, m in runs) / 1024:.1f} MiB")
        for interval in (0, 1000):
            runs = [run_measured([fleet.ctl, "--nats", fleet.urls[0], "status", "--all", "--interval", str(interval)],
                                 fleet.env) for _ in range(args.runs)]
            times = [t for t, _ in runs]
            print(f"status --all --interval {interval} of {args.hosts} hosts: median {statistics.median(times):.3f} s, "
                  f"worst {max(times):.3f} s; the tool's peak memory {max(m for _, m in runs) / 1024:.1f} MiB")
        hosts = [memory_kib(p.pid) for p in fleet.procs[args.nodes:]]
        rss = sum(h["VmRSS"] for h in hosts)
        anon = sum(h["RssAnon"] for h in hosts)
        print(f"hosts' memory: {rss / 1024:.0f} MiB resident ({rss / len(hosts) / 1024:.1f} MiB each), "
              f"{anon / 1024:.0f} MiB of it their own ({anon / len(hosts) / 1024:.2f} MiB each), "
              f"{statistics.median(h['Threads'] for h in hosts):.0f} threads each")
        nodes = [memory_kib(p.pid) for p in fleet.procs[:args.nodes]]
        print("broker nodes' memory: " + ", ".join(f"{n['VmRSS'] / 1024:.0f} MiB" for n in nodes))

        exporter = fleet.start([fleet.ctl, "--nats", fleet.urls[0], "serve-metrics", "--listen",
                                f"127.0.0.1:{args.route_base + 100}"], "exporter.out")
        base = f"http://127.0.0.1:{args.route_base + 100}"

        def scrape(path):
            # As Prometheus asks, with its scrape time-out (scrape_timeout).
            request = urllib.request.Request(
                base + path, headers={"X-Prometheus-Scrape-Timeout-Seconds": str(args.scrape_timeout)})
            with urllib.request.urlopen(request, timeout=30) as r:
                return r.read()

        wait_for("the exporter", lambda: _try(lambda: scrape("/metrics")), 30)
        med, worst = timed(lambda: scrape("/metrics"), args.runs)
        print(f"scrape (whole fleet) with no host stalled: median {med:.3f} s, worst {worst:.3f} s")
        # Each stalled host is kept inside `work` (10 s at most a call, the
        # plug-in's limit) by a loop of calls, so that it stays busy for every
        # scrape below.
        for i in range(args.stalled):
            call = (f'"{fleet.ctl}" --nats {fleet.urls[0]} --app fleet#1 --server "gw#{i}" '
                    f'call work 0 ms=10000 --timeout 20000 >/dev/null 2>&1')
            fleet.start(["bash", "-c", f"while :; do {call}; done"], f"stall{i}.out")
        time.sleep(1)  # the first calls reach their hosts
        for label, path in [("whole fleet", "/metrics"), ("service discovery", "/sd"),
                            ("one host", f"/metrics?server=gw%23{args.stalled}&app=fleet%231"),
                            ("one stalled host", "/metrics?server=gw%230&app=fleet%231")]:
            try:
                med, worst = timed(lambda: scrape(path), args.runs)
                print(f"scrape ({label}) with {args.stalled} hosts stalled: "
                      f"median {med:.3f} s, worst {worst:.3f} s")
            except Exception as e:  # a stalled host's target answers 503
                print(f"scrape ({label}): {e}")
        # Every per-host target once, as Prometheus scrapes them (each on its
        # own, many at a time).
        targets = json.loads(scrape("/sd"))
        paths = ["/metrics?" + "&".join(f"{k[len('__param_'):]}={urllib.parse.quote(v)}"
                                        for k, v in t["labels"].items() if k.startswith("__param_"))
                 for t in targets]

        def one_target(path):
            start = time.monotonic()
            try:
                scrape(path)
                ok = True
            except Exception:
                ok = False
            return time.monotonic() - start, ok

        start = time.monotonic()
        with ThreadPoolExecutor(max_workers=args.parallel) as pool:
            results = list(pool.map(one_target, paths))
        whole = time.monotonic() - start
        times = sorted(t for t, _ in results)
        print(f"every per-host target ({len(paths)}) scraped once, {args.parallel} at a time: {whole:.2f} s; "
              f"each median {statistics.median(times):.3f} s, 99th {times[int(len(times) * 0.99) - 1]:.3f} s, "
              f"worst {times[-1]:.3f} s; {sum(1 for _, ok in results if ok)} answered 200")
        m = memory_kib(exporter.pid)
        print(f"exporter memory: peak {m['VmHWM'] / 1024:.0f} MiB, now {m['VmRSS'] / 1024:.0f} MiB")

        if args.idle:
            solo = fleet.start([fleet.host, "--app", "idle#1", "--server", "solo#1",
                                "--log", os.path.join(fleet.dir, "solo.log")], "solo.out")
            on_bus = fleet.start([fleet.host, "--nats", fleet.urls[0], "--app", "idle#1",
                                  "--server", "bus#1", "--log", os.path.join(fleet.dir, "bus.log")],
                                 "bus.out")
            time.sleep(2)
            a0, b0 = cpu_seconds(solo.pid), cpu_seconds(on_bus.pid)
            time.sleep(args.idle)
            a, b = cpu_seconds(solo.pid) - a0, cpu_seconds(on_bus.pid) - b0
            print(f"idle CPU over {args.idle} s: without the broker {a * 1000:.1f} ms, "
                  f"on the broker {b * 1000:.1f} ms, ratio {b / a if a else float('inf'):.2f}")
    finally:
        fleet.stop()


def _try(fn):
    try:
        return fn() is not None
    except Exception:
        return False


if __name__ == "__main__":
    main()
