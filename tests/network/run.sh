#!/bin/bash
# Behaviour over a long, lossy link (make test-network): a kvlink server in one network
# namespace, a client in another (each netns and the wire between them made by netlab.sh).
#
#   run.sh BUILD_DIR [CASE...]     every case when none is named; exit 1 when one fails
#
# Cases (each on a network of its own; keepalive runs beside the others, it waits longest):
#   loss-typed, loss-plain  100 ms round trip, 1 % loss each way: every accepted frame arrives
#                           intact and in order
#   cut-typed, cut-plain    the link cut mid-stream: a frame fails once nothing moved for 10 s,
#                           and Connect works once the link is back
#   slow-big                an 8,294,393-byte plain frame over 500 KB/s at 100 ms succeeds
#   keepalive               the link cut under an idle connection: the server lets it go
set -u

HERE=$(cd "$(dirname "$0")" && pwd)
NETLAB=$HERE/netlab.sh
PORT=24100
STREAM_FRAMES=${NETLAB_STREAM_FRAMES:-20000}
ALL="loss-typed loss-plain cut-typed cut-plain slow-big"

# Inside a network of netlab.sh run: NETLAB_ID, NETLAB_SERVER set.
inside() {
  local case=$1 build=$2 work=$3
  local check=$build/kvlink_net_check
  local protocol=${case##*-}
  [ "$case" = slow-big ] || [ "$case" = keepalive ] && protocol=plain
  local limit=120
  [ "$case" = keepalive ] && limit=400
  "$NETLAB" a "$NETLAB_ID" timeout $((limit + 30)) "$check" serve "$protocol" $PORT $limit \
    >"$work/server.out" 2>"$work/server.err" &
  local server=$!
  local tries=0
  until "$NETLAB" a "$NETLAB_ID" ss -Hltn "sport = :$PORT" | grep -q LISTEN; do
    tries=$((tries + 1))
    [ $tries -lt 200 ] || { echo "the server never listened"; return 1; }
    sleep 0.05
  done
  local status=0
  case $case in
  loss-*)
    "$NETLAB" b "$NETLAB_ID" timeout $limit "$check" send "$protocol" "$NETLAB_SERVER" $PORT \
      stream "$STREAM_FRAMES" >"$work/client.out" 2>"$work/client.err" ||
      { status=1 && kill $server; }
    wait $server || status=1
    grep -qx "ok $STREAM_FRAMES" "$work/client.out" || status=1
    grep -qx "frames $STREAM_FRAMES" "$work/server.out" || status=1
    ;;
  cut-*)
    mkfifo "$work/control"
    "$NETLAB" b "$NETLAB_ID" timeout $limit "$check" send "$protocol" "$NETLAB_SERVER" $PORT \
      cut 10 <"$work/control" >"$work/client.out" 2>"$work/client.err" &
    local client=$!
    exec 3>"$work/control"
    await_ready "$work/client.out" 1 && sleep 2 && "$NETLAB" cut "$NETLAB_ID" && echo >&3 &&
      await_ready "$work/client.out" 2 && "$NETLAB" heal "$NETLAB_ID" && echo >&3 || status=1
    exec 3>&-
    wait $client || { status=1 && kill $server; }
    wait $server || status=1
    local failed frames first last
    failed=$(sed -n 's/^failed \([0-9]*\)\..*/\1/p' "$work/client.out")
    first=$(sed -n 's/^ok //p' "$work/client.out" | head -1)
    last=$(sed -n 's/^ok //p' "$work/client.out" | tail -1)
    frames=$(sed -n 's/^frames //p' "$work/server.out")
    # Failed after 9 s at least (nothing moved for 10 s, timers aside), and not much later.
    [ -n "$failed" ] && [ "$failed" -ge 9 ] && [ "$failed" -le 60 ] || status=1
    # Every frame accepted before the cut came; those accepted during it may be lost.
    [ -n "$frames" ] && [ "$frames" -ge "${first:-1}" ] && [ "$frames" -le "${last:-0}" ] ||
      status=1
    ;;
  slow-big)
    "$NETLAB" b "$NETLAB_ID" timeout $limit "$check" send plain "$NETLAB_SERVER" $PORT big \
      8294393 >"$work/client.out" 2>"$work/client.err" || { status=1 && kill $server; }
    wait $server || status=1
    grep -qx "frames 1" "$work/server.out" || status=1
    ;;
  keepalive)
    mkfifo "$work/control"
    "$NETLAB" b "$NETLAB_ID" timeout $limit "$check" send plain "$NETLAB_SERVER" $PORT \
      hold <"$work/control" >"$work/client.out" 2>"$work/client.err" &
    local client=$!
    exec 3>"$work/control"
    await_ready "$work/client.out" 1 || status=1
    sleep 1
    # The kernel's view (established) and the server's own (its open sockets): once keepalive
    # fails the connection, the server must close it as it closes a peer that ended.
    local pid sockets
    pid=$(process_of "$server")
    sockets=$(sockets_of "$pid")
    established "$NETLAB_ID" >"$work/before"
    echo "server $pid: $sockets sockets, $(wc -l <"$work/before") established" >>"$work/client.out"
    [ "$(wc -l <"$work/before")" = 1 ] && [ -n "$pid" ] || status=1
    "$NETLAB" cut "$NETLAB_ID"
    local start=$SECONDS gone=
    # Found within about two minutes of the last byte; 180 s leaves room for a loaded machine.
    while [ $((SECONDS - start)) -lt 180 ]; do
      if [ -z "$(established "$NETLAB_ID")" ] && [ "$(sockets_of "$pid")" -lt "$sockets" ]; then
        gone=$((SECONDS - start))
        break
      fi
      sleep 1
    done
    echo "gone after ${gone:-more than 180} s ($(sockets_of "$pid") sockets)" >>"$work/client.out"
    [ -n "$gone" ] || status=1
    exec 3>&-
    wait $client || true
    kill $server 2>/dev/null
    wait $server 2>/dev/null
    ;;
  esac
  return $status
}

# The kvlink_net_check under a job started as `netlab.sh a ID timeout ... kvlink_net_check`.
process_of() {
  local pid=$1 tries
  for tries in 1 2 3 4; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = kvlink_net_chec ] && { echo "$pid"; return; }
    pid=$(pgrep -P "$pid" | head -1)
    [ -n "$pid" ] || return
  done
}

sockets_of() {
  find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l
}

established() {
  "$NETLAB" a "$1" ss -Htn state established "sport = :$PORT"
}

# Waits until FILE holds COUNT lines "ready" (the client's cue), 60 s at most.
await_ready() {
  local tries=0
  until [ "$(grep -cx ready "$1")" -ge "$2" ]; do
    tries=$((tries + 1))
    [ $tries -lt 1200 ] || return 1
    sleep 0.05
  done
}

shape_of() {
  case $1 in
  loss-*) echo "--delay 50 --loss 1" ;;
  cut-* | keepalive) echo "--delay 50" ;;
  slow-big) echo "--delay 50 --rate 500000" ;;
  esac
}

one() {
  local case=$1 build=$2 work=$3/$1
  rm -rf "$work" && mkdir -p "$work"
  local start=$SECONDS
  # shellcheck disable=SC2046
  if "$NETLAB" run $(shape_of "$case") -- "$0" --inside "$case" "$build" "$work" \
    >"$work/run.log" 2>&1; then
    echo "network: $case passed ($((SECONDS - start)) s)"
    return 0
  fi
  echo "network: $case FAILED ($((SECONDS - start)) s):"
  for file in run.log client.out client.err server.out server.err; do
    [ -s "$work/$file" ] && sed "s/^/  $file: /" "$work/$file"
  done
  return 1
}

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
  exit
fi

[ $# -ge 1 ] || { echo "usage: run.sh BUILD_DIR [CASE...]" >&2; exit 2; }
build=$(cd "$1" && pwd)
shift
[ -x "$build/kvlink_net_check" ] || {
  echo "network: no $build/kvlink_net_check; build first" >&2
  exit 2
}
work=$build/network
mkdir -p "$work"
cases=${*:-keepalive $ALL}
status=0
background=
if [[ " $cases " == *" keepalive "* ]]; then
  one keepalive "$build" "$work" >"$work/keepalive.result" 2>&1 &
  background=$!
  cases=${cases//keepalive/}
fi
for case in $cases; do
  one "$case" "$build" "$work" || status=1
done
if [ -n "$background" ]; then
  wait $background || status=1
  cat "$work/keepalive.result"
fi
exit $status
