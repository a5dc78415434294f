#!/usr/bin/env bash
# Requests per second of GET /health against GET /ready on one gateway
# pinned to one core, and their ratio. /ready is the cheapest answer the
# gateway has, so the ratio says what /health costs beyond a bare answer
# (target: at least 0.6).
#
#   bench/health_bench.sh [path/to/Ondova-Pro]
#
# Without a path it builds the release-ish binary as `./dev run` does. wrk
# comes from Debian and is installed here when missing (only here: the
# tests do not need it). Knobs: BENCH_SECONDS (5), BENCH_CONNECTIONS (32),
# BENCH_SERVER_CPU (0), BENCH_CLIENT_CPU (1).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_EACH=${BENCH_SECONDS:-5}
CONNECTIONS=${BENCH_CONNECTIONS:-32}
SERVER_CPU=${BENCH_SERVER_CPU:-0}
CLIENT_CPU=${BENCH_CLIENT_CPU:-1}

if ! command -v wrk >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq wrk
fi

BINARY=${1:-}
if [ -z "$BINARY" ]; then
  cmake -S "$ROOT" -B "$ROOT/build-run" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMARO_TESTS=OFF >/dev/null
  cmake --build "$ROOT/build-run" --target Ondova-Pro -j "$(nproc)"
  BINARY="$ROOT/build-run/src/main/Ondova-Pro"
fi

WORK=$(mktemp -d)
PORT=""  # the port the gateway binds, read from the file it writes
cleanup() {
  if [ -n "${PID:-}" ] && [ -n "$PORT" ] && kill -0 "$PID" 2>/dev/null; then
    curl -s -X POST -H "X-Stop-Token: $(cat "$WORK/data/.stop_token" 2>/dev/null)" \
      "http://127.0.0.1:$PORT/_service/stop" >/dev/null || true
    for _ in $(seq 50); do kill -0 "$PID" 2>/dev/null || break; sleep 0.2; done
  fi
  [ -n "${PID:-}" ] && kill -0 "$PID" 2>/dev/null && kill "$PID"
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/data" "$WORK/home"

env -i PATH="$PATH" HOME="$WORK/home" ONDOVA_SERVER_DATA_DIR="$WORK/data" LU_PORT=0 \
  KATO_NO_GUI=1 LU_LOG_LEVEL=WARNING \
  taskset -c "$SERVER_CPU" "$BINARY" --server >"$WORK/stdout.log" 2>"$WORK/stderr.log" &
PID=$!
for _ in $(seq 150); do
  [ -n "$PORT" ] || PORT=$(cat "$WORK/data/.bound_port" 2>/dev/null || true)
  [ -n "$PORT" ] && curl -fs "http://127.0.0.1:$PORT/ready" >/dev/null 2>&1 && break
  kill -0 "$PID" 2>/dev/null || { cat "$WORK/stderr.log" >&2; exit 1; }
  sleep 0.2
done

rate() { # path -> requests/s
  taskset -c "$CLIENT_CPU" wrk -t1 -c"$CONNECTIONS" -d"${SECONDS_EACH}s" "http://127.0.0.1:$PORT$1" |
    awk '/^Requests\/sec:/ { print $2 }'
}
rate /health >/dev/null  # warm-up
HEALTH=$(rate /health)
READY=$(rate /ready)
RATIO=$(awk -v h="$HEALTH" -v r="$READY" 'BEGIN { printf "%.2f", h / r }')
echo "GET /health: $HEALTH requests/s"
echo "GET /ready:  $READY requests/s"
echo "ratio /health / /ready: $RATIO (target >= 0.6)"
