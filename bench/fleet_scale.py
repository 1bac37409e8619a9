#!/usr/bin/env python3
"""The fleet at scale: a NATS cluster of three nodes on loopback, N hosts
spread over its nodes, and what the operators' tool costs against it.

Measures, each over several runs (median and worst):
  - `mproxyctl --nats URL ps`: wall time and the tool's peak memory;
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
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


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


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--hosts", type=int, default=1000)
    ap.add_argument("--nodes", type=int, default=3)
    ap.add_argument("--stalled", type=int, default=10)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle", type=int, default=0, help="seconds of the idle-CPU comparison (0: none)")
    ap.add_argument("--scrape-timeout", type=float, default=2.0,
                    help="the scrape time-out sent with each scrape, seconds")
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

        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        med, worst = timed(lambda: fleet.ctl_run("ps"), args.runs)
        rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        print(f"ps of {args.hosts} hosts: median {med:.3f} s, worst {worst:.3f} s; "
              f"peak memory of the children so far {max(rss, before) / 1024:.0f} MiB")

        # Each stalled host is kept inside `work` (10 s at most a call, the
        # plug-in's limit) by a loop of calls, so that it stays busy for every
        # scrape below.
        for i in range(args.stalled):
            call = (f'"{fleet.ctl}" --nats {fleet.urls[0]} --app fleet#1 --server "gw#{i}" '
                    f'call work 0 ms=10000 --timeout 20000 >/dev/null 2>&1')
            fleet.start(["bash", "-c", f"while :; do {call}; done"], f"stall{i}.out")
        time.sleep(1)  # the first calls reach their hosts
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
        for label, path in [("whole fleet", "/metrics"), ("service discovery", "/sd"),
                            ("one host", f"/metrics?server=gw%23{args.stalled}&app=fleet%231"),
                            ("one stalled host", "/metrics?server=gw%230&app=fleet%231")]:
            try:
                med, worst = timed(lambda: scrape(path), args.runs)
                print(f"scrape ({label}) with {args.stalled} hosts stalled: "
                      f"median {med:.3f} s, worst {worst:.3f} s")
            except Exception as e:  # a stalled host's target answers 503
                print(f"scrape ({label}): {e}")
        with open(f"/proc/{exporter.pid}/status") as f:
            hwm = [l for l in f if l.startswith("VmHWM")][0].split()[1]
        print(f"exporter peak memory {int(hwm) / 1024:.0f} MiB")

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
            print(f"idle CPU over {args.idle} s: without the broker {a * 1000:.0f} ms, "
                  f"on the broker {b * 1000:.0f} ms, ratio {b / a if a else float('inf'):.2f}")
    finally:
        fleet.stop()


def _try(fn):
    try:
        return fn() is not None
    except Exception:
        return False


if __name__ == "__main__":
    main()
