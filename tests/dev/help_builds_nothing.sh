#!/usr/bin/env bash
# `./dev --help`, `./dev help` and every `./dev <command> --help` print the
# usage and end at once, in a copy of the tree as a fresh clone has it:
# nothing is installed, configured, built or fetched, and no build tree or
# data directory appears. The package, build and npm tools on PATH are
# stand-ins that record any call.
#
#   help_builds_nothing.sh <source root>
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/clone" "$work/bin"
# The tracked files, as a clone has them; outside a git checkout ./dev alone
# (the stand-ins below see any build it would start all the same).
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z | (cd "$root" && xargs -0 cp --parents -t "$work/clone" 2>/dev/null) || true
fi
[ -x "$work/clone/dev" ] || cp "$root/dev" "$work/clone/dev"
for tool in apt-get sudo dpkg cmake ninja npm node ctest clang-tidy; do
  printf '#!/bin/sh\necho "%s $*" >> "%s/called"\nexit 1\n' "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
before=$(ls -A "$work/clone")

fail=0
check() { # arguments of ./dev
  local started ended out status
  started=$(date +%s%N)
  set +e
  out=$(cd "$work/clone" && PATH="$work/bin:/usr/bin:/bin" ./dev "$@" 2>&1)
  status=$?
  set -e
  ended=$(date +%s%N)
  local ms=$(((ended - started) / 1000000))
  if [ "$status" -ne 0 ] || [ "$ms" -ge 1000 ] || [[ "$out" != usage:* ]]; then
    echo "FAIL ./dev $*: exit $status after $ms ms, output: ${out:0:200}"
    fail=1
  fi
  for command in run build test naming bench; do
    [[ "$out" == *"
  $command "* ]] || {
      echo "FAIL ./dev $*: the usage does not describe '$command'"
      fail=1
    }
  done
}

check --help
check -h
check help
check
for command in run build test naming bench; do
  check "$command" --help
  check "$command" -h
done
check run --server --help
check test -R gateway --help
check bench gateway_bench --help

if [ -s "$work/called" ]; then
  echo "FAIL: tools were called:"
  cat "$work/called"
  fail=1
fi
after=$(ls -A "$work/clone")
if [ "$before" != "$after" ]; then
  echo "FAIL: the tree changed:"
  diff <(echo "$before") <(echo "$after") || true
  fail=1
fi
[ "$fail" -eq 0 ] && echo "every help ended at once and built nothing"
exit "$fail"
