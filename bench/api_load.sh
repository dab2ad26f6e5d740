#!/usr/bin/env bash
# Requests per second of GET /blocks under wrk: the query server (its INFO line per request on and
# filtered off) next to a minimal static Beast responder on the same threading.
#
#   bench/api_load.sh            uses build/ (TIDEMARK_BUILD_DIR overrides)
#   DURATION=10s THREADS=4 CONNECTIONS=64 bench/api_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TIDEMARK_BUILD_DIR:-$root/build}
bin=$build/bench/api_load_server
duration=${DURATION:-10s}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
path=/blocks/base/12345
command -v wrk >/dev/null || { echo "wrk not found (apt-get install wrk)" >&2; exit 1; }
[ -x "$bin" ] || { echo "$bin not built" >&2; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the target ($1: api|static, log filter in SPDLOG_LEVEL), runs wrk against it, stops it.
measure() {
  local label=$1 mode=$2 port=
  : > "$work/err"
  "$bin" "$mode" 0 > /dev/null 2> "$work/err" &
  pid=$!
  for _ in $(seq 1 200); do
    port=$(sed -n 's/^port //p' "$work/err")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "$label: did not start" >&2; cat "$work/err" >&2; exit 1; }
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$path")
  [ "$status" = 200 ] || { echo "$label: GET $path answered $status" >&2; exit 1; }
  wrk -t "$threads" -c "$connections" -d "$duration" "http://127.0.0.1:$port$path" > "$work/wrk"
  local rps
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk")
  printf '%-34s %12s req/s   (%s)\n' "$label" "$rps" "$(awk '/Latency/ {print "latency avg " $2 ", max " $4}' "$work/wrk")"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  pid=
}

echo "GET $path, wrk -t $threads -c $connections -d $duration, $(nproc) cores"
SPDLOG_LEVEL=info measure "query server (INFO line on)" api
SPDLOG_LEVEL=warn measure "query server (INFO line off)" api
measure "static Beast responder" static
