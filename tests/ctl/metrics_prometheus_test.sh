#!/bin/bash
# mproxyctl's metrics against the real consumers: promtool lints what
# `mproxyctl metrics` prints and what `serve-metrics` serves to a client of
# the classic text format, and a real Prometheus (its own, on a free
# loopback port, its data in a temporary directory) scrapes `serve-metrics`
# in the OpenMetrics format and answers queries for the series.
#
# usage: metrics_prometheus_test.sh PLEXA_HOST MPROXYCTL
# Every wait polls what it waits for, with a generous bound; everything
# started here is stopped and removed at the end.
set -uo pipefail
HOST_PROGRAM=$1
CTL=$2
for tool in promtool prometheus; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

# shellcheck source=../support/harness.sh
source "$(dirname "$0")/../support/harness.sh"
harness_init metrics

APP="metrics#$$"
SERVER="scrape#1"
start_host host "$APP" "$SERVER" --feed 50
start_host host2 "other#$$" "scrape#2"
# Until remote requests were counted.
counted() { "$CTL" --app "$APP" --server "$SERVER" --vertical status 2>/dev/null | grep -Eq 'req_count +[1-9]'; }
wait_for 60 counted || fail "no remote request was counted"

# 1. `metrics` without identities: every proxy this user runs, OpenMetrics.
"$CTL" metrics >"$WORK/om.txt" 2>"$WORK/om.err"
rc=$?
[ $rc -eq 0 ] && pass "metrics exits 0" || fail "metrics exited $rc: $(cat "$WORK/om.err")"
[ "$(tail -1 "$WORK/om.txt")" = "# EOF" ] && pass "OpenMetrics ends with # EOF" || fail "no # EOF at the end"
for series in "mproxy_up{app=\"$APP\",server=\"$SERVER\"} 1" \
              "mproxy_up{app=\"other#$$\",server=\"scrape#2\"} 1" \
              "mproxy_workers{app=\"$APP\",server=\"$SERVER\"} 2" \
              "mproxy_worker_queue_length{app=\"$APP\",server=\"$SERVER\",worker=\"1\"} " \
              "mproxy_remote_requests_total{app=\"$APP\",server=\"$SERVER\"} " \
              "mproxy_start_time_seconds{app=\"$APP\",server=\"$SERVER\"} " \
              "# TYPE mproxy_remote_requests counter" "# TYPE mproxy_build info"; do
  grep -qF "$series" "$WORK/om.txt" && pass "has $series" || fail "no $series in: $(cat "$WORK/om.txt")"
done

# The worker's latest request is no label: it would make a series per request.
grep -q 'plugin=' "$WORK/om.txt" && fail "a per-request label: $(grep 'plugin=' "$WORK/om.txt")" ||
  pass "no per-request labels"

# 2. The classic text format passes promtool's lint, also for one proxy.
for args in "" "--app $APP --server $SERVER"; do
  # shellcheck disable=SC2086
  if "$CTL" $args metrics --format prometheus | promtool check metrics >"$WORK/lint" 2>&1; then
    pass "promtool check metrics ($args)"
  else
    fail "promtool check metrics ($args): $(cat "$WORK/lint")"
  fi
done

# 3. A proxy named but not running: mproxy_up 0, exit 2, still a document.
"$CTL" --app "gone#$$" --server "none#1" --timeout 2000 metrics >"$WORK/gone.txt" 2>"$WORK/gone.err"
rc=$?
[ $rc -eq 2 ] && grep -qF "mproxy_up{app=\"gone#$$\",server=\"none#1\"} 0" "$WORK/gone.txt" &&
  [ "$(tail -1 "$WORK/gone.txt")" = "# EOF" ] && pass "an absent proxy is up 0, exit 2" ||
  fail "absent proxy: exit $rc, $(cat "$WORK/gone.txt" "$WORK/gone.err")"

# 4. serve-metrics on a free port.
start_bg "$CTL" serve-metrics --listen 127.0.0.1:0 >"$WORK/serve.out" 2>&1
exporter_pid=$last_pid
port_of_exporter() { grep -oE 'http://127\.0\.0\.1:[0-9]+/metrics' "$WORK/serve.out" | grep -oE '[0-9]+/' | tr -d /; }
exporter_listens() { [ -n "$(port_of_exporter)" ]; }
wait_for 30 exporter_listens || { fail "serve-metrics did not listen: $(cat "$WORK/serve.out")"; exit 1; }
EXPORTER=$(port_of_exporter)
# GET with a given Accept header, over bash's /dev/tcp (no HTTP client needed).
http_get() {
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: %s\r\nConnection: close\r\n\r\n' "$2" "$3" >&3
  cat <&3
  exec 3<&-
}
http_get "$EXPORTER" /metrics "text/plain;version=0.0.4" | tr -d '\r' >"$WORK/http.txt"
grep -q '^Content-Type: text/plain; version=0.0.4' "$WORK/http.txt" && pass "text format served as 0.0.4" ||
  fail "content type: $(head -8 "$WORK/http.txt")"
sed '1,/^$/d' "$WORK/http.txt" | promtool check metrics >"$WORK/lint" 2>&1 && pass "served text passes promtool" ||
  fail "served text: $(cat "$WORK/lint")"
http_get "$EXPORTER" /metrics "application/openmetrics-text;version=1.0.0" | tr -d '\r' >"$WORK/http-om.txt"
grep -q '^Content-Type: application/openmetrics-text; version=1.0.0' "$WORK/http-om.txt" &&
  [ "$(tail -1 "$WORK/http-om.txt")" = "# EOF" ] && pass "OpenMetrics served when asked" ||
  fail "OpenMetrics: $(head -8 "$WORK/http-om.txt")"

# Per-host targets on this machine too: /sd lists both proxies, a known one
# is served alone, identities nobody has are refused.
http_get "$EXPORTER" /sd "application/json" | tr -d '\r' >"$WORK/sd.txt"
grep -qF '"__param_server":"scrape#1"' "$WORK/sd.txt" && grep -qF '"__param_server":"scrape#2"' "$WORK/sd.txt" &&
  pass "/sd lists the proxies here" || fail "/sd: $(cat "$WORK/sd.txt")"
http_get "$EXPORTER" "/metrics?server=scrape%231&app=metrics%23$$" "text/plain" | tr -d '\r' >"$WORK/one.txt"
grep -qF "mproxy_up{app=\"$APP\",server=\"$SERVER\"} 1" "$WORK/one.txt" && ! grep -q 'scrape#2' "$WORK/one.txt" &&
  pass "one proxy alone at /metrics?server=" || fail "one proxy: $(cat "$WORK/one.txt")"
http_get "$EXPORTER" "/metrics?server=..%2Fnone%231" "text/plain" | head -1 | grep -q ' 404 ' &&
  pass "unknown identities are refused" || fail "unknown identities: $(http_get "$EXPORTER" "/metrics?server=..%2Fnone%231" "")"

# 5. A real Prometheus scrapes it every second and answers queries.
cat >"$WORK/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: mproxy
    static_configs:
      - targets: ['127.0.0.1:$EXPORTER']
EOF
start_bg prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/data" \
  --web.listen-address=127.0.0.1:0 >"$WORK/prometheus.log" 2>&1
port_of_prometheus() { grep -F 'msg="Listening on"' "$WORK/prometheus.log" | grep -oE ':[0-9]+$' | tr -d :; }
prometheus_listens() { [ -n "$(port_of_prometheus)" ]; }
wait_for 60 prometheus_listens || { fail "Prometheus did not listen: $(tail -5 "$WORK/prometheus.log")"; exit 1; }
PROMETHEUS=http://127.0.0.1:$(port_of_prometheus)
query() { promtool query instant "$PROMETHEUS" "$1" 2>/dev/null; }
has() { grep -qE "$2" <<<"$(query "$1")"; }  # not a pipe: grep -q and pipefail
for q in "mproxy_remote_requests_total{app=\"$APP\",server=\"$SERVER\"}|=> [1-9][0-9]* @" \
         "mproxy_up{job=\"mproxy\"}|=> 1 @" \
         "mproxy_worker_queue_length{worker=\"0\"}|=> [0-9]+ @" \
         "mproxy_build_info{app=\"$APP\"}|tool_version=\"[0-9.]+\"" \
         "rate(mproxy_worker_takes_total[5s])|=> [0-9.e+-]+ @"; do
  if wait_for 60 has "${q%%|*}" "${q#*|}"; then
    pass "Prometheus answers ${q%%|*}"
  else
    fail "Prometheus query ${q%%|*}: $(query "${q%%|*}") (targets: $(tail -3 "$WORK/prometheus.log"))"
  fi
done

# 6. The exporter ends cleanly at SIGTERM (as at Ctrl-C).
kill -TERM "$exporter_pid"
wait "$exporter_pid"
rc=$?
[ $rc -eq 0 ] && ! grep -q Sanitizer "$WORK/serve.out" && pass "serve-metrics ends cleanly at SIGTERM" ||
  fail "serve-metrics ended with $rc: $(cat "$WORK/serve.out")"

harness_end
