#!/bin/bash
# The fleet exporter as operators run it: a real nats-server, a fleet of
# plexa-host processes on it, `mproxyctl --nats serve-metrics`, and a real
# Prometheus scraping it twice over: one target per host found through
# http_sd_configs (job "hosts", Prometheus's up is the host's) and the whole
# fleet as one target (job "fleet", mproxy_up per host).
#
# usage: exporter_test.sh PLEXA_HOST MPROXYCTL [fleet|broker-restart]
#   fleet           a host killed with SIGKILL is down within two scrapes, in
#                   both jobs, and stays so; the others keep their samples
#                   while two hosts are stalled inside slow functions
#   broker-restart  the broker gone is a failed scrape (never an empty
#                   fleet), and the exporter serves the fleet again once the
#                   broker is back, without a restart of its own
# Every wait polls what it waits for (Prometheus's API, the tools' answers)
# with a generous bound; "within two scrapes" is read from the scrapes'
# own samples, not from the clock. Everything started here is stopped.
set -uo pipefail
HOST_PROGRAM=$1
CTL=$2
MODE=${3:-fleet}
for tool in nats-server promtool prometheus; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/mproxy-exporter-XXXXXX")
export PLEXA_PIPE_DIR=$WORK/pipes
mkdir -m 0700 "$PLEXA_PIPE_DIR"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# poll SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds.
poll() {
  local until=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.2
  done
}

# The broker, on a port of its own choosing (again on that port at a restart).
broker_generation=0
start_broker() {
  broker_generation=$((broker_generation + 1))
  local dir=$WORK/ports-$broker_generation
  mkdir -p "$dir"
  nats-server -a 127.0.0.1 -p "$1" --ports_file_dir "$dir" -l "$WORK/broker-$broker_generation.log" &
  broker_pid=$!
  pids+=("$broker_pid")
  ports_file() { cat "$dir"/nats-server_*.ports 2>/dev/null | grep -q '://'; }
  poll 30 ports_file || return 1
  URL=$(grep -oE 'nats://[0-9.]+:[0-9]+' "$dir"/nats-server_*.ports | head -1)
}
start_broker -1 || { fail "nats-server did not start: $(cat "$WORK"/broker-1.log)"; exit 1; }
BROKER_PORT=${URL##*:}

HOSTS=(gw#1 gw#2 gw#3 gw#4 gw#5)
declare -A host_pid
for s in "${HOSTS[@]}"; do
  "$HOST_PROGRAM" --app "fleet#$$" --server "$s" --workers 1 --nats "$URL" --log "$WORK/$s.log" \
    >"$WORK/$s.out" 2>&1 &
  host_pid[$s]=$!
  pids+=($!)
done
all_serving() { [ "$("$CTL" --nats "$URL" ps --csv 2>/dev/null | grep -c ',serving,')" -eq ${#HOSTS[@]} ]; }
poll 60 all_serving || { fail "the hosts did not all serve: $("$CTL" --nats "$URL" ps 2>&1)"; exit 1; }

"$CTL" --nats "$URL" --timeout 5000 serve-metrics --listen 127.0.0.1:0 --refresh 1 --retention 600 \
  >"$WORK/serve.out" 2>&1 &
exporter_pid=$!
pids+=($exporter_pid)
port_of_exporter() { grep -oE 'http://127\.0\.0\.1:[0-9]+/metrics' "$WORK/serve.out" | grep -oE '[0-9]+/' | tr -d /; }
exporter_listens() { [ -n "$(port_of_exporter)" ]; }
poll 30 exporter_listens || { fail "serve-metrics did not listen: $(cat "$WORK/serve.out")"; exit 1; }
EXPORTER=127.0.0.1:$(port_of_exporter)

# GET over bash's /dev/tcp (no HTTP client needed): status line, headers, body.
http_get() {
  exec 3<>"/dev/tcp/${EXPORTER%:*}/${EXPORTER#*:}" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$1" "$EXPORTER" >&3
  tr -d '\r' <&3
  exec 3<&-
}
# Service discovery lists every host, as a target of the exporter with its server as parameter.
sd_lists_all() {
  local sd n=0
  sd=$(http_get /sd)
  for s in "${HOSTS[@]}"; do
    grep -qF "\"__param_server\":\"$s\"" <<<"$sd" && grep -qF "\"targets\":[\"$EXPORTER\"]" <<<"$sd" && n=$((n + 1))
  done
  [ $n -eq ${#HOSTS[@]} ]
}
poll 30 sd_lists_all && pass "/sd lists every host" || fail "/sd: $(http_get /sd)"

cat >"$WORK/prometheus.yml" <<EOF
global:
  scrape_interval: 2s
  scrape_timeout: 2s
scrape_configs:
  - job_name: hosts
    http_sd_configs:
      - url: http://$EXPORTER/sd
        refresh_interval: 1s
  - job_name: fleet
    static_configs:
      - targets: ['$EXPORTER']
EOF
prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/data" \
  --web.listen-address=127.0.0.1:0 >"$WORK/prometheus.log" 2>&1 &
pids+=($!)
port_of_prometheus() { grep -F 'msg="Listening on"' "$WORK/prometheus.log" | grep -oE ':[0-9]+$' | tr -d :; }
prometheus_listens() { [ -n "$(port_of_prometheus)" ]; }
poll 60 prometheus_listens || { fail "Prometheus did not listen: $(tail -5 "$WORK/prometheus.log")"; exit 1; }
PROMETHEUS=http://127.0.0.1:$(port_of_prometheus)
query() { promtool query instant "$PROMETHEUS" "$1" 2>/dev/null; }
# is QUERY VALUE: every series of QUERY has VALUE now, and there is one.
is() { local out; out=$(query "$1"); [ -n "$out" ] && ! grep -qvE "=> $2 @" <<<"$out"; }
# The values of SERIES's scrapes (oldest first) whose time is after T.
samples_after() {
  promtool query instant "$PROMETHEUS" "$1[5m]" 2>/dev/null |
    grep -oE '[0-9.e+-]+ @\[[0-9.]+\]' | tr -d '@[]' |
    awk -v t="$2" '$2 > t { print $1 }'
}

for s in "${HOSTS[@]}"; do
  poll 60 is "up{job=\"hosts\",instance=\"$s\"}" 1 || fail "up of $s: $(query "up{job=\"hosts\"}")"
done
poll 60 is "mproxy_up{job=\"fleet\"}" 1 && poll 60 is "count(mproxy_up{job=\"fleet\"})" ${#HOSTS[@]} &&
  pass "every host is up, in both jobs" || fail "fleet: $(query "mproxy_up{job=\"fleet\"}")"
poll 60 is "count(mproxy_build_info{job=\"hosts\",module_version=\"20080302\"})" ${#HOSTS[@]} &&
  poll 60 is "count(mproxy_start_time_seconds{job=\"hosts\"} > 1000000000)" ${#HOSTS[@]} &&
  pass "each host's build info and start time" || fail "build info: $(query mproxy_build_info)"

fleet_case() {
  # 1. A host killed outright: down within two scrapes in both jobs, and
  # still there (as down, with its labels) afterwards.
  local killed=gw#3 t
  t=$(date +%s.%N)
  kill -9 "${host_pid[$killed]}"
  poll 60 is "up{job=\"hosts\",instance=\"$killed\"}" 0 || fail "$killed never down: $(query "up{job=\"hosts\"}")"
  poll 60 is "mproxy_up{job=\"fleet\",server=\"$killed\"}" 0 || fail "$killed never down in the fleet document"
  for series in "up{job=\"hosts\",instance=\"$killed\"}" "mproxy_up{job=\"fleet\",server=\"$killed\"}"; do
    local values
    values=$(samples_after "$series" "$t" | head -2 | tr '\n' ' ')
    grep -qE '(^| )0 $' <<<"$values" && pass "$series is 0 within two scrapes of the kill ($values)" ||
      fail "$series after the kill: $values"
  done
  is "count(mproxy_up{job=\"fleet\"})" ${#HOSTS[@]} && pass "the killed host keeps its series" ||
    fail "series count: $(query "count(mproxy_up{job=\"fleet\"})")"
  # It stays listed for the retention, so its per-host target stays too.
  poll 30 sd_lists_all && pass "/sd still lists the killed host" || fail "/sd dropped it: $(http_get /sd)"

  # 2. Two hosts stalled inside slow functions (their single worker busy):
  # they are down, the others keep their samples in both jobs. Two loops of
  # calls each, so that the next call already waits in the queue when one
  # ends: no scrape finds the worker idle.
  local stalled=(gw#4 gw#5)
  for s in "${stalled[@]}" "${stalled[@]}"; do
    (while :; do "$CTL" --nats "$URL" --server "$s" --timeout 30000 call work 0 ms=10000 >/dev/null 2>&1; done) &
    pids+=($!)
  done
  for s in "${stalled[@]}"; do
    poll 60 is "up{job=\"hosts\",instance=\"$s\"}" 0 || fail "stalled $s never down: $(query "up{job=\"hosts\"}")"
    poll 60 is "mproxy_up{job=\"fleet\",server=\"$s\"}" 0 || fail "stalled $s never down in the fleet document"
  done
  t=$(date +%s.%N)
  # Three more scrapes of the fleet document, all with the stalled hosts down.
  three_scrapes() { [ "$(samples_after "mproxy_up{job=\"fleet\",server=\"gw#4\"}" "$t" | grep -c .)" -ge 3 ]; }
  poll 60 three_scrapes || fail "the fleet job stopped scraping"
  for s in gw#1 gw#2; do
    for series in "up{job=\"hosts\",instance=\"$s\"}" "mproxy_up{job=\"fleet\",server=\"$s\"}" "up{job=\"fleet\"}"; do
      local values
      values=$(samples_after "$series" "$t" | sort -u | tr '\n' ' ')
      [ "$values" = "1 " ] && pass "$series stays 1 while two hosts are stalled" || fail "$series: $values"
    done
    local requests
    requests=$(samples_after "mproxy_remote_requests_total{job=\"hosts\",server=\"$s\"}" "$t" | grep -c .)
    [ "$requests" -ge 2 ] && pass "$s keeps its counters ($requests samples)" || fail "$s lost its samples"
  done
  for s in "${stalled[@]}"; do
    local values
    values=$(samples_after "mproxy_up{job=\"fleet\",server=\"$s\"}" "$t" | sort -u | tr '\n' ' ')
    [ "$values" = "0 " ] && pass "stalled $s is mproxy_up 0" || fail "stalled $s: $values"
  done
}

broker_restart_case() {
  kill -9 "$broker_pid"
  # The broker gone is a failed scrape: the fleet target down, no empty fleet.
  poll 60 is "up{job=\"fleet\"}" 0 && pass "the fleet scrape fails while the broker is gone" ||
    fail "fleet scrape without a broker: $(query "up{job=\"fleet\"}")"
  local answer
  answer=$(http_get /metrics | head -1)
  grep -q ' 503 ' <<<"$answer" && pass "/metrics is 503 without the broker" || fail "/metrics: $answer"
  start_broker "$BROKER_PORT" || { fail "nats-server did not start again"; return; }
  # The hosts reconnect by themselves; the exporter must too, unrestarted.
  poll 90 all_serving || fail "the hosts did not come back: $("$CTL" --nats "$URL" ps 2>&1)"
  poll 90 is "up{job=\"fleet\"}" 1 && poll 90 is "mproxy_up{job=\"fleet\"}" 1 &&
    poll 90 is "up{job=\"hosts\"}" 1 && pass "the exporter serves the fleet again after the broker's restart" ||
    fail "after the broker's restart: $(query "up") $(http_get /metrics | head -3)"
  kill -0 "$exporter_pid" 2>/dev/null && pass "the same exporter process" || fail "the exporter ended"
}

case $MODE in
  fleet) fleet_case ;;
  broker-restart) broker_restart_case ;;
  *) fail "unknown mode $MODE" ;;
esac

kill -TERM "$exporter_pid"
wait "$exporter_pid"
rc=$?
[ $rc -eq 0 ] && ! grep -q Sanitizer "$WORK/serve.out" && pass "serve-metrics ends cleanly at SIGTERM" ||
  fail "serve-metrics ended with $rc: $(cat "$WORK/serve.out")"

echo "$failures failed"
[ $failures -eq 0 ]
