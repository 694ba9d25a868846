#!/bin/sh
# A long, lossy link between two network namespaces, for tests and benchmarks across "machines".
#
#   netlab.sh up ID [--delay MS] [--loss PCT] [--rate BYTES_PER_S]
#   netlab.sh down ID            removes everything `up` made for ID
#   netlab.sh cut ID | heal ID   drops every packet on the wire (neither end's kernel sees it)
#   netlab.sh shape ID [--delay MS] [--loss PCT] [--rate BYTES_PER_S]   a new wire, same ends
#   netlab.sh a ID CMD... | b ID CMD...   runs CMD in the server's (a) or the client's (b) end
#   netlab.sh run [--delay MS] [--loss PCT] [--rate BYTES_PER_S] -- CMD...
#       makes a network of its own, runs CMD in this namespace with NETLAB_ID, NETLAB_SERVER,
#       NETLAB_CLIENT and NETLAB (this script) set, and removes the network however CMD ends.
#   netlab.sh check              exit 0 when this machine lets us make network namespaces
#
# Layout: netns ID-a (server, 10.231.77.1) and ID-b (client, 10.231.77.2) each hold one end of
# a veth pair whose other end sits in ID-w; in ID-w bridge brA joins A's veth with vde_switch's
# tapA and brB joins B's veth with wirefilter's tapB. wirefilter delays each direction by
# --delay (so the round trip is twice that), drops --loss percent each way and caps the rate.
# The /24 exists only inside these namespaces. Needs root, iproute2, vde2 and nftables.
set -eu

NETLAB_SUBNET=10.231.77
SERVER_ADDRESS=$NETLAB_SUBNET.1
CLIENT_ADDRESS=$NETLAB_SUBNET.2
STATE_ROOT=${NETLAB_STATE:-/run/kvlink-netlab}
SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

die() {
  echo "netlab: $*" >&2
  exit 1
}

# Why this machine cannot host the network, or nothing when it can.
why_not() {
  [ "$(id -u)" = 0 ] || { echo "not running as root (network namespaces need it)"; return; }
  for tool in ip vde_switch wirefilter nft; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; return; }
  done
  probe=kvlnet-probe-$$
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "this machine does not let us make network namespaces (ip netns add failed)"
    return
  fi
  ip netns del "$probe" 2>/dev/null || true
  [ -c /dev/net/tun ] || echo "no /dev/net/tun (wirefilter's tap)"
}

parse_shape() {
  DELAY=0
  LOSS=0
  RATE=125000000
  while [ $# -gt 0 ]; do
    case $1 in
    --delay) DELAY=$2; shift 2 ;;
    --loss) LOSS=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --) break ;;
    *) die "unknown option $1" ;;
    esac
  done
}

wire_start() {
  id=$1
  dir=$STATE_ROOT/$id
  args="-d $DELAY"
  [ "$LOSS" = 0 ] || args="$args -l $LOSS"
  [ "$RATE" = 0 ] || args="$args -b $RATE"
  # The session leader's pid is the group's id: down ends sleep and wirefilter through it.
  ip netns exec "$id-w" setsid -f sh -c "echo \$\$ >'$dir/wire.pid'; \
    sleep infinity | exec wirefilter -v '$dir/switch':tap://tapB $args" \
    </dev/null >>"$dir/wire.log" 2>&1
  tries=0
  until ip -n "$id-w" link show tapB >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || die "wirefilter made no tapB (see $dir/wire.log)"
    sleep 0.05
  done
  ip -n "$id-w" link set tapB master brB up
  echo "$DELAY $LOSS $RATE" >"$dir/shape"
}

# Ends the process (or, with -GROUP, the process group) named in a pid file and waits for it.
stop_pidfile() {
  file=$1
  group=$2
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  kill -- "$group$pid" 2>/dev/null || true
  tries=0
  while kill -0 "$pid" 2>/dev/null && [ $tries -lt 100 ]; do
    tries=$((tries + 1))
    sleep 0.05
  done
  kill -KILL -- "$group$pid" 2>/dev/null || true
  rm -f "$file"
}

wire_stop() {
  stop_pidfile "$STATE_ROOT/$1/wire.pid" -
  tries=0
  while ip -n "$1-w" link show tapB >/dev/null 2>&1 && [ $tries -lt 100 ]; do
    tries=$((tries + 1))
    sleep 0.05
  done
}

up() {
  id=$1
  shift
  parse_shape "$@"
  reason=$(why_not)
  [ -z "$reason" ] || die "$reason"
  dir=$STATE_ROOT/$id
  [ ! -e "$dir" ] || die "network $id exists already ($dir)"
  mkdir -p "$dir"
  for side in a b w; do
    ip netns add "$id-$side"
    ip -n "$id-$side" link set lo up
  done
  ip -n "$id-w" link add vA type veth peer name eth0 netns "$id-a"
  ip -n "$id-w" link add vB type veth peer name eth0 netns "$id-b"
  ip -n "$id-a" addr add "$SERVER_ADDRESS/24" dev eth0
  ip -n "$id-b" addr add "$CLIENT_ADDRESS/24" dev eth0
  ip -n "$id-a" link set eth0 up
  ip -n "$id-b" link set eth0 up
  for bridge in brA brB; do
    ip -n "$id-w" link add "$bridge" type bridge
    ip -n "$id-w" link set "$bridge" up
  done
  ip -n "$id-w" link set vA master brA up
  ip -n "$id-w" link set vB master brB up
  ip netns exec "$id-w" vde_switch --daemon --hub --tap tapA --sock "$dir/switch" \
    --pidfile "$dir/switch.pid" </dev/null >>"$dir/switch.log" 2>&1
  tries=0
  until ip -n "$id-w" link show tapA >/dev/null 2>&1 && [ -S "$dir/switch/ctl" ]; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || die "vde_switch made no tapA (see $dir/switch.log)"
    sleep 0.05
  done
  ip -n "$id-w" link set tapA master brA up
  wire_start "$id"
}

down() {
  id=$1
  dir=$STATE_ROOT/$id
  wire_stop "$id"
  stop_pidfile "$dir/switch.pid" ""
  for side in a b w; do
    ip netns del "$id-$side" 2>/dev/null || true
  done
  rm -rf "$dir"
}

cut() {
  ip netns exec "$1-w" nft add table bridge cut
  ip netns exec "$1-w" nft add chain bridge cut forward \
    '{ type filter hook forward priority 0; policy drop; }'
}

heal() {
  ip netns exec "$1-w" nft delete table bridge cut
}

run() {
  parse_shape "$@"
  while [ $# -gt 0 ] && [ "$1" != -- ]; do shift; done
  [ $# -gt 1 ] || die "run needs -- CMD"
  shift
  id=kvlnet-$$
  trap 'down "$id"' EXIT
  trap 'exit 130' INT TERM
  up "$id" --delay "$DELAY" --loss "$LOSS" --rate "$RATE"
  status=0
  NETLAB_ID=$id NETLAB_SERVER=$SERVER_ADDRESS NETLAB_CLIENT=$CLIENT_ADDRESS NETLAB=$SELF \
    "$@" || status=$?
  return $status
}

[ $# -ge 1 ] || die "usage: netlab.sh up|down|cut|heal|shape|a|b|run|check ..."
command=$1
shift
case $command in
up) up "$@" ;;
down) down "$1" ;;
cut) cut "$1" ;;
heal) heal "$1" ;;
shape)
  id=$1
  shift
  parse_shape "$@"
  wire_stop "$id"
  wire_start "$id"
  ;;
a | b)
  id=$1
  shift
  exec ip netns exec "$id-$command" "$@"
  ;;
run) run "$@" ;;
check)
  reason=$(why_not)
  [ -z "$reason" ] || { echo "$reason"; exit 1; }
  ;;
*) die "unknown command $command" ;;
esac
