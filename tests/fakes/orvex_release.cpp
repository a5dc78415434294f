/*
 * Builds the shell scripts that play the detection tool and the runner, packs them with their
 * answer files and mode into zip member lists, and keeps a release folder on a FakeFileServer.
 * FakeRelease's state is zips_, a list of name and digest pairs. add_zip updates that list and the
 * served file, then publish rewrites SHA256SUMS and signs it with key_. replace_zip_unlisted,
 * sign_with_other_key and remove_list each leave the served files out of step with that signed
 * list.
 */
#include "fakes/orvex_release.h"

#include "base/crypto.h"

namespace lumaro::fakes {

// Each script reads fake-mode from its own folder, taking ok when the file is absent, so one
// unzipped copy behaves as its packer chose. In hang mode it records its background child's PID in
// child.pid beside it. In the other modes a progress line on standard output comes before the file
// contents.
std::string orvex_hwdetect_script() {
  return R"SH(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
mode=$(cat "$here/fake-mode" 2>/dev/null || echo ok)
case "$mode" in
  fail) echo "hwdetect: no usable device found" >&2; exit 3 ;;
  hang) sleep 30 & echo $! > "$here/child.pid"; wait; exit 0 ;;
  notjson) echo "hardware: something"; echo "not json at all" >&2; exit 0 ;;
  badutf8) printf 'bad \377\376 bytes: \344\275\240\345\245\275 done' >&2; exit 4 ;;
esac
echo "orvex-hwdetect 0.1: scanning devices..."
case "$1" in
  detect) cat "$here/detect.json" ;;
  recommend) cat "$here/recommend.json" ;;
  *) echo "unknown command: $1" >&2; exit 2 ;;
esac
)SH";
}

// The target comes from the script's own file name, with orvex- and any .exe cut off. For example,
// orvex-linux-x64 gives target linux-x64, and ${target#*-} in the PID line gives x64. An unknown
// flag exits with status 2 before any command runs.
std::string orvex_runner_script() {
  return R"SH(#!/bin/sh
here=$(cd "$(dirname "$0")" && pwd)
name=$(basename "$0")
target=${name#orvex-}
target=${target%.exe}
mode=$(cat "$here/fake-mode" 2>/dev/null || echo ok)
cmd=$1
[ $# -gt 0 ] && shift
port=8080; host=127.0.0.1; label=; model=
while [ $# -gt 0 ]; do
  case "$1" in
    --daemon) ;;
    --port) port=$2; shift ;;
    --host) host=$2; shift ;;
    --label|--model)
      if [ "$mode" = old_runner ]; then echo "flag provided but not defined: -${1#--}" >&2; exit 2; fi
      if [ "$1" = --label ]; then label=$2; else model=$2; fi
      shift ;;
    *) echo "flag provided but not defined: $1" >&2; exit 2 ;;
  esac
  shift
done
pidname=$target
[ -n "$label" ] && pidname="$target-$label"
pidfile="$HOME/.orvex/$pidname.pid"
case "$cmd" in
  start)
    case "$mode" in
      already_running) echo "实例 $pidname 正在运行中 (already running)" >&2; exit 1 ;;
      not_ready) echo "llama-server did not become ready within 120s" >&2; exit 1 ;;
      hang) sleep 30 & echo $! > "$here/child.pid"; wait; exit 0 ;;
      fail) echo "runner: cannot start llama-server" >&2; exit 1 ;;
    esac
    [ -n "$model" ] || model=Qwen3-4B-Q4_K_M.gguf
    delay=$(cat "$here/fake-delay" 2>/dev/null || echo 0)
    # After a progress line: fake-delay seconds, or while fake-steps is
    # there, until the file step-<n> beside it appears.
    pause() {
      if [ -f "$here/fake-steps" ]; then
        while [ ! -f "$here/step-$1" ]; do sleep 0.02; done
      else
        sleep "$delay"
      fi
    }
    echo "🔍 检测硬件..."
    echo "📦 选择模型: $model"
    echo "开始下载 $model"
    printf '下载中... 10.0%% (1.0MB / 10.0MB) 5.2 MB/s\r'; pause 1
    printf '下载中... 55.0%% (5.5MB / 10.0MB) 5.2 MB/s\r'; pause 2
    printf '下载中... 100.0%% (10.0MB / 10.0MB) 5.2 MB/s\n'
    echo "✅ 下载完成"
    printf 'downloading model  10%%\rdownloading model  55%%\rdownloading model 100%%\n'
    echo "🚀 启动 llama-server"
    mkdir -p "$HOME/.orvex" "$here/models"
    [ -f "$here/models/$model" ] || echo "GGUF" > "$here/models/$model"
    setsid "$here/deps/$target/bin/llama-server" -m "$here/models/$model" -ngl 99 -c 4096 -t 4 -np 1 \
      --host "$host" --port "$port" --reasoning off > "$HOME/.orvex/server.log" 2>&1 < /dev/null &
    echo "$! $host $port 0 llamacpp ${target#*-} $model 0 99 4096 4" > "$pidfile"
    echo "llama-server started on $host:$port"
    echo "✅ orvex 服务已启动"
    [ -f "$here/fake-steps" ] && pause 3
    exit 0 ;;
  stop)
    if [ ! -f "$pidfile" ]; then echo "no running instance $pidname" >&2; exit 1; fi
    read pid rest < "$pidfile"
    kill "$pid" 2>/dev/null
    rm -f "$pidfile"
    echo "stopped $pidname"
    exit 0 ;;
  *) echo "unknown command: $cmd" >&2; exit 2 ;;
esac
)SH";
}

// The variable prefixes the exec, so it is set in the executed program's environment. Its path is
// resolved from the wrapper's own folder when the wrapper runs. `real` sits in single quotes, so
// spaces in it stay one argument.
std::string llama_server_wrapper(const std::filesystem::path& real) {
  return "#!/bin/sh\nFAKE_LLAMA_CONF=\"$(cd \"$(dirname \"$0\")\" && pwd)/llama-server.conf\" exec '" + real.string() +
         "' \"$@\"\n";
}

std::vector<ZipMember> hwdetect_zip_members(const std::string& detect_json, const std::string& recommend_json,
                                            const std::string& mode, const std::string& top) {
  // With top "bundle" the script lands at bundle/orvex-hwdetect; an empty top keeps every member
  // at the zip root.
  const std::string p = top.empty() ? "" : top + "/";
  return {ZipMember::file(p + "orvex-hwdetect", orvex_hwdetect_script(), 0755),
          ZipMember::file(p + "detect.json", detect_json), ZipMember::file(p + "recommend.json", recommend_json),
          ZipMember::file(p + "fake-mode", mode)};
}

std::vector<ZipMember> runner_zip_members(const std::string& target, const std::string& mode,
                                          const std::filesystem::path& llama_server) {
  const std::string deps = "deps/" + target + "/";
  // The llama-server entry must stay at index 1, because the swap below replaces that index.
  std::vector<ZipMember> members = {
      ZipMember::file("orvex-" + target, orvex_runner_script(), 0755),
      ZipMember::file(deps + "bin/llama-server", "#!/bin/sh\necho llama-server stand-in\n", 0755),
      ZipMember::file(deps + "lib/libggml.so.0.9.4", std::string(400, 'L')),
      ZipMember::file(deps + "lib/libggml.so", "libggml.so.0.9.4"),
      ZipMember::file("fake-mode", mode),
  };
  // A given program replaces the stub script with a wrapper that execs it, under the same path and
  // mode.
  if (!llama_server.empty())
    members[1] = ZipMember::file(deps + "bin/llama-server", llama_server_wrapper(llama_server), 0755);
  return members;
}

// Publishing here means a fresh release already serves an empty SHA256SUMS with a valid signature
// before any zip is added.
FakeRelease::FakeRelease(FakeFileServer& server, std::string folder)
    : server_(server), folder_(std::move(folder)), key_(SigningKey::generate()) {
  publish();
}

std::string FakeRelease::base_url() const { return server_.url() + folder_; }

void FakeRelease::add_zip(const std::string& name, const std::string& bytes) {
  // Dropping an earlier entry of the same name keeps one line per zip; a replaced zip moves to the
  // end of the list.
  std::erase_if(zips_, [&](const auto& z) { return z.first == name; });
  zips_.emplace_back(name, base::crypto::sha256_hex(bytes));
  server_.set_file(folder_ + "/" + name, {bytes});
  publish();
}

void FakeRelease::replace_zip_unlisted(const std::string& name, const std::string& bytes) {
  server_.set_file(folder_ + "/" + name, {bytes});
}

void FakeRelease::publish() {
  std::string sums;
  // Each line is the hex digest, two spaces, then the name, in zips_ order, as sha256sum prints
  // it; the signature covers exactly these bytes.
  for (const auto& [name, digest] : zips_) sums += digest + "  " + name + "\n";
  server_.set_file(folder_ + "/SHA256SUMS", {sums});
  server_.set_file(folder_ + "/SHA256SUMS.sig", {key_.sign_base64(sums)});
}

// Builds the same text that publish does, but leaves SHA256SUMS as it is and replaces only the
// signature. It signs with a key made here and then dropped, which is a different key from the one
// key() returns.
void FakeRelease::sign_with_other_key() {
  std::string sums;
  for (const auto& [name, digest] : zips_) sums += digest + "  " + name + "\n";
  server_.set_file(folder_ + "/SHA256SUMS.sig", {SigningKey::generate().sign_base64(sums)});
}

// zips_ is left as it is, so the next add_zip brings both files back.
void FakeRelease::remove_list() {
  server_.remove_file(folder_ + "/SHA256SUMS");
  server_.remove_file(folder_ + "/SHA256SUMS.sig");
}

}  // namespace lumaro::fakes
