#!/usr/bin/env bash
# Makes the raw tool outputs of the compression corpus (raw/), each by a real
# command on the development machine, as an agent's tool would have run it.
# The outputs are committed; this script says how each was made and makes
# them again (the figures in bench/RESULTS.md are for the committed files).
#   bench/compress_corpus/make_corpus.sh
# Needs the sanitized build tree (./dev build) for the test-runner outputs.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
RAW="$HERE/raw"
mkdir -p "$RAW"
cd "$ROOT"

# --- build: a real release build of the compression library from a copy of
# the tree at HEAD, with one compile error put into headroom.cpp (a call of a
# function that does not exist); ninja goes on past it (-k 0) as agents do.
SRC=$(mktemp -d /tmp/lumaro_corpus_src.XXXXXX)
git archive HEAD | tar -x -C "$SRC"
sed -i 's|^std::string_view version() { return "1.1.0"; }|std::string_view version() { return library_version_text(); }|' \
  "$SRC/src/compress/headroom.cpp"
cmake -S "$SRC" -B "$SRC/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMARO_TESTS=OFF -DLUMARO_SANITIZE=OFF \
  >"$RAW/build_configure.txt" 2>&1
(cd "$SRC" && cmake --build build --target lumaro_compress -j 3 -- -k 0 2>&1 || true) >"$RAW/build.log"
# The agent then reads the file around the error, numbered.
cat -n "$SRC/src/compress/headroom.cpp" | sed -n '480,640p' >"$RAW/build_read_headroom.txt"
rm -rf "$SRC"

# --- read: a 1,500-line numbered file read (cat -n), in three pages of 500
# lines as an agent's read tool pages a long file, and one read in the
# arrow-numbered form some agents' read tools print.
cat -n /usr/include/boost/json/value.hpp | sed -n '1,500p' >"$RAW/read_value_1.txt"
cat -n /usr/include/boost/json/value.hpp | sed -n '501,1000p' >"$RAW/read_value_2.txt"
cat -n /usr/include/boost/json/value.hpp | sed -n '1001,1500p' >"$RAW/read_value_3.txt"
awk '{ printf "%6d\xe2\x86\x92%s\n", NR, $0 }' /usr/include/boost/json/impl/object.ipp | sed -n '1,600p' \
  >"$RAW/read_object_arrow.txt"

# --- git: the history of this repository, with patches.
git log --stat -n 25 -- src/compress >"$RAW/git_log_stat.txt"
git log -p --no-merges -n 4 -- src/compress/engine.cpp src/compress/compress_store.cpp >"$RAW/git_log_p_1.txt"
git log -p --no-merges -n 4 --skip 4 -- src/compress >"$RAW/git_log_p_2.txt"

# --- ls: recursive long listings of installed headers.
ls -laR /usr/include/boost/asio >"$RAW/ls_asio.txt"
ls -laR /usr/include/boost/beast >"$RAW/ls_beast.txt"
# A process table of the corpus's own processes only: a few idle ones started
# for it (nothing of other programs goes into the corpus).
bash -c 'for i in $(seq 8); do sleep 60 & tail -f /dev/null & done
  ps -o user,pid,ppid,pcpu,pmem,vsz,rss,tty,stat,start,time,comm --ppid $$ --pid $$ --sort=pid
  kill $(jobs -p)' >"$RAW/ps.txt" 2>/dev/null || true

# --- json: JSON documents as tools answer them.
(cd build && ctest --show-only=json-v1) >"$RAW/json_ctest.json"
cp tests/interop/package-lock.json "$RAW/json_package_lock.json"
node -e 'const c = require(process.argv[1]); process.stdout.write(JSON.stringify(c.slice(0, 40), null, 2) + "\n")' \
  "$ROOT/build/compile_commands.json" >"$RAW/json_compile_commands.json"
node -e 'process.stdout.write(JSON.stringify({process: process.versions, release: process.release,
  features: process.features, config: process.config}, null, 4) + "\n")' >"$RAW/json_node_config.json"

# --- tests: test runner output, one case failing (a test that is not built).
TEST=$(find build -name compress_store_test -type f | head -1)
"$TEST" >"$RAW/tests_gtest.txt" 2>&1 || true
(cd build && ctest -R 'compress|Compress|Headroom|Engine' -j 3 --output-on-failure 2>&1 || true) >"$RAW/tests_ctest.txt"
(cd build && ctest -N 2>&1 || true) >"$RAW/tests_list.txt"

ls -la "$RAW"

# --- small look-ups the agents make between the long outputs.
ls -la src/compress >"$RAW/ls_compress.txt"
wc -l src/compress/*.cpp src/compress/*.h >"$RAW/wc_compress.txt"
grep -rn "target_ratio" src/compress --include=*.cpp --include=*.h >"$RAW/grep_target_ratio.txt"
