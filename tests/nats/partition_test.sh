#!/bin/bash
# One host cut off from the broker for longer than the broker's ping, and a
# second host with the same identities started on another machine meanwhile:
# while the cut lasts every request reaches the live host, and once the
# network is back (the cut host reconnects and serves again) the two find
# each other and resolve to one host serving the identity, the one started
# first.
#
# The first host runs in a network namespace of its own, joined to this one
# by a veth pair; the cut is nftables dropping everything on its side. The
# broker listens on this side's address of the pair only. Needs root, ip
# and nft; without them it says SKIPPED and passes.
#
# usage: partition_test.sh PLEXA_HOST MPROXYCTL
set -uo pipefail
HOST_PROGRAM=$1
CTL=$2
# shellcheck source=../support/harness.sh
source "$(dirname "$0")/../support/harness.sh"
harness_init partition

skip() { echo "SKIPPED: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "a network namespace needs root"
command -v ip >/dev/null && command -v nft >/dev/null || skip "needs ip (iproute2) and nft (nftables)"
command -v nats-server >/dev/null || skip "needs nats-server"

NS=plexa-cut-$$
OUTER=vc$$a
INNER=vc$$b
NET=10.231.$(($$ % 250 + 1))
netns_cleanup() { ip netns del "$NS" 2>/dev/null; ip link del "$OUTER" 2>/dev/null; }
trap 'harness_cleanup; netns_cleanup' EXIT
ip netns add "$NS" 2>/dev/null || skip "cannot make a network namespace here"
if ! { ip link add "$OUTER" type veth peer name "$INNER" && ip link set "$INNER" netns "$NS" &&
       ip addr add "$NET.1/30" dev "$OUTER" && ip link set "$OUTER" up &&
       ip netns exec "$NS" ip addr add "$NET.2/30" dev "$INNER" &&
       ip netns exec "$NS" ip link set "$INNER" up && ip netns exec "$NS" ip link set lo up; }; then
  fail "the veth pair between the namespaces"
  harness_end
  exit
fi

# The broker pings an idle client every 2 s and drops it after two missed
# pongs (its debug log says when).
printf 'ping_interval: "2s"\nping_max: 2\n' >"$WORK/broker.conf"
start_bg nats-server -c "$WORK/broker.conf" -a "$NET.1" -p -1 --ports_file_dir "$WORK" -l "$WORK/broker.log" -D
BROKER_PID=$last_pid
wait_for 30 grep -qs '://' "$WORK/nats-server_$BROKER_PID.ports" || { fail "the broker did not start"; harness_end; exit; }
URL=$(grep -o 'nats://[0-9.]*:[0-9]*' "$WORK/nats-server_$BROKER_PID.ports" | head -1)
IDENTITY=(--app part#1 --server dup#1)

# The pid of the process that answers status for the identity, or nothing.
answered_by() { "$CTL" --nats "$URL" "${IDENTITY[@]}" --json status 2>/dev/null | sed -n 's/.*"pid":\([0-9]*\).*/\1/p'; }
answers_from() { [ "$(answered_by)" = "$1" ]; }
logs() { grep -qsF -- "$2" "$WORK/$1.log"; }

mkdir -m 0700 "$WORK/a-pipes" "$WORK/b-pipes"
start_bg ip netns exec "$NS" env PLEXA_PIPE_DIR="$WORK/a-pipes" \
  "$HOST_PROGRAM" --nats "$URL" "${IDENTITY[@]}" --workers 1 --log "$WORK/a.log" >"$WORK/a.out" 2>&1
A_PID=$last_pid
wait_for 30 answers_from "$A_PID" && pass "the host in the namespace serves" ||
  { fail "the host in the namespace never served: $(cat "$WORK/a.log")"; harness_end; exit; }

ip netns exec "$NS" nft -f - <<'EOF'
table inet cut {
  chain out { type filter hook output priority 0; oifname != "lo" drop; }
  chain in { type filter hook input priority 0; iifname != "lo" drop; }
}
EOF
# Until the broker drops the cut host's connection, a claim of its
# identity goes there and is answered by nobody: not a free subject. The
# second host starts once the broker has dropped it.
wait_for 60 grep -qs "Stale Client Connection" "$WORK/broker.log" && pass "the broker dropped the cut host" ||
  fail "the broker never dropped the cut host"
start_bg env PLEXA_PIPE_DIR="$WORK/b-pipes" \
  "$HOST_PROGRAM" --nats "$URL" "${IDENTITY[@]}" --workers 1 --log "$WORK/b.log" >"$WORK/b.out" 2>&1
B_PID=$last_pid
wait_for 60 logs b "serving plexa.mgmt." && pass "a second host with the identities serves meanwhile" ||
  fail "the second host never served: $(cat "$WORK/b.log")"
answered=0
for _ in 1 2 3 4 5 6 7 8 9 10; do answers_from "$B_PID" && answered=$((answered + 1)); done
[ $answered -eq 10 ] && pass "every request during the cut reached the live host" ||
  fail "$answered of 10 requests during the cut reached the live host"

ip netns exec "$NS" nft delete table inet cut
# Both serve the identity now; within a recheck (10 s) of each the one
# started later yields.
wait_for 90 logs b "this one yields" && pass "the host started later yields" ||
  fail "the second host never yielded: $(cat "$WORK/b.log")"
# (The host started first says so only when its own check came first: the
# one that yields always says it.)
serving=$("$CTL" --nats "$URL" --json ps 2>/dev/null | grep -o '"state":"serving"' | wc -l)
[ "$serving" -eq 1 ] && pass "one host serves the identity" || fail "$serving hosts serve the identity"
answered=0
for _ in 1 2 3 4 5; do answers_from "$A_PID" && answered=$((answered + 1)); done
[ $answered -eq 5 ] && pass "requests reach the host that kept it" || fail "$answered of 5 requests reached the host that kept it"

harness_end
