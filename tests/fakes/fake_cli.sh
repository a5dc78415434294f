#!/bin/sh
# Stands in for an application's command-line tool (hermes, openclaw,
# claude, ...): link it into a folder under the tool's name. Each call is
# recorded in <folder>/<name>.calls/<n>/ (argv NUL-separated, env, pid of
# the call, its process group and a background child). <folder>/<name>.conf, when present, is
# sourced first and may set EXIT, OUT, ERR, SLEEP and BACKGROUND (seconds a
# background child sleeps), or run any shell code looking at "$@".
name=$(basename "$0")
dir=$(dirname "$0")
EXIT=0
OUT=""
ERR=""
SLEEP=0
BACKGROUND=""
n=1
while [ -e "$dir/$name.calls/$n" ]; do n=$((n + 1)); done
rec="$dir/$name.calls/$n"
mkdir -p "$rec"
printf '%s\0' "$@" > "$rec/argv"
env > "$rec/env"
echo $$ > "$rec/pid"
sed 's/.*) //' /proc/$$/stat | cut -d' ' -f3 > "$rec/pgid"
if [ -f "$dir/$name.conf" ]; then . "$dir/$name.conf"; fi
if [ -n "$BACKGROUND" ]; then
  sleep "$BACKGROUND" &
  echo $! > "$rec/background.pid"
fi
if [ "$SLEEP" != 0 ]; then sleep "$SLEEP"; fi
if [ -n "$OUT" ]; then printf '%s\n' "$OUT"; fi
if [ -n "$ERR" ]; then printf '%s\n' "$ERR" >&2; fi
exit "$EXIT"
