#!/usr/bin/env bash
# `./dev run` while another Ondova-Pro holds the data directory's instance
# lock: it says which process it is and where its dashboard is, and stops
# before installing, configuring or building anything. The running instance
# is this script (its pid and a fresh heartbeat in app.lock) with, where
# python3 is there, a listener on a port of the dashboard's range.
#
#   run_refuses_while_running.sh <source root>
set -euo pipefail
root=$1
work=$(mktemp -d)
listener=""
cleanup() {
  [ -z "$listener" ] || kill "$listener" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/clone" "$work/bin" "$work/data"
cp "$root/dev" "$work/clone/dev"
for tool in apt-get sudo dpkg cmake ninja npm node ctest; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/called"\nexit 1\n' "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
printf 'last_updated: 1.0\ntray:\n  heartbeat_at: %s.0\n  pid: %s\n  started_at: 1.0\nversion: 1\n' \
  "$(date +%s)" "$$" >"$work/data/app.lock"

# The dashboard: this shell's child cannot stand for this pid, so the
# listener is exec'd in a subshell whose pid is written to app.lock instead.
expected_url=""
if command -v python3 >/dev/null; then
  for port in $(seq 8818 -1 8799); do
    (exec python3 -c "
import socket, sys, time
s = socket.socket(); s.bind(('127.0.0.1', $port)); s.listen(1)
sys.stdout.write('ready\n'); sys.stdout.flush(); time.sleep(60)" >"$work/listener.out" 2>/dev/null) &
    listener=$!
    for _ in $(seq 50); do
      [ -s "$work/listener.out" ] && break
      kill -0 "$listener" 2>/dev/null || break
      sleep 0.1
    done
    if [ -s "$work/listener.out" ]; then
      expected_url="http://127.0.0.1:$port/admin/dashboard"
      sed -i "s/^  pid: .*/  pid: $listener/" "$work/data/app.lock"
      break
    fi
    listener=""
  done
fi
pid=$(sed -n 's/^  pid: //p' "$work/data/app.lock")

fail=0
for args in "" "--server"; do
  set +e
  # shellcheck disable=SC2086
  out=$(cd "$work/clone" && PATH="$work/bin:/usr/bin:/bin" ONDOVA_SERVER_DATA_DIR="$work/data" \
    timeout 10 ./dev run $args 2>&1)
  status=$?
  set -e
  if [ "$status" -ne 1 ]; then
    echo "FAIL ./dev run $args: exit $status, output: $out"
    fail=1
  fi
  for said in "dev: Ondova-Pro already runs on $work/data (PID $pid)" \
    "dev: its dashboard: ${expected_url:-not serving yet}"; do
    [[ "$out" == *"$said"* ]] || {
      echo "FAIL ./dev run $args does not say '$said': $out"
      fail=1
    }
  done
done
if [ -s "$work/called" ]; then
  echo "FAIL: tools were called:"
  cat "$work/called"
  fail=1
fi
[ -z "$(ls -A "$work/clone" | grep -v '^dev$')" ] || {
  echo "FAIL: the tree changed: $(ls -A "$work/clone")"
  fail=1
}
[ "$fail" -eq 0 ] && echo "./dev run named the running instance${expected_url:+ and its dashboard} and built nothing"
exit "$fail"
