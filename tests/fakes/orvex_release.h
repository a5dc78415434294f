// Stand-ins of the outside runner tools for tests, and a signed release
// folder that serves them from a FakeFileServer.
//
// orvex-hwdetect (a shell script) answers `detect --json` and
// `recommend --json` with detect.json / recommend.json beside it, after a
// line of noise. orvex-<target> (a shell script) answers `start` and `stop`:
// start prints progress rewritten with "\r" (pausing fake-delay seconds
// between download lines when that file is there; with the file fake-steps
// there, pausing instead after the 10 % and 55 % lines and the last line
// until step-1, step-2 and step-3 appear beside it), starts deps/<target>/bin/
// llama-server detached (setsid) and writes the PID file
// $HOME/.orvex/<target>[-<label>].pid; stop ends that server. Both read a
// mode from the file fake-mode beside them:
//   hwdetect: ok, fail (exit 3), hang (with a child), notjson, badutf8
//   runner: ok, old_runner (refuses --label/--model), already_running,
//           not_ready, hang, fail
// Plain functions and a value type; any thread.
#pragma once

#include "fakes/fake_file_server.h"
#include "fakes/signing_key.h"
#include "fakes/zip_builder.h"

#include <filesystem>
#include <string>
#include <vector>

namespace lumaro::fakes {

std::string orvex_hwdetect_script();
std::string orvex_runner_script();
// A llama-server for a zip: execs the stand-in program `real` with its
// control file llama-server.conf beside the wrapper.
std::string llama_server_wrapper(const std::filesystem::path& real);

// The members of a detection-tool zip: the script (under `top/` when not
// empty), its answers and mode.
std::vector<ZipMember> hwdetect_zip_members(const std::string& detect_json, const std::string& recommend_json,
                                            const std::string& mode = "ok", const std::string& top = "");
// The members of a runner zip for `target`: the script, deps/<target>/bin/
// llama-server (a wrapper of the stand-in program `llama_server`, or a stub
// script when empty), deps/<target>/lib/ with a library and its link name
// stored as text, and the mode.
std::vector<ZipMember> runner_zip_members(const std::string& target, const std::string& mode = "ok",
                                          const std::filesystem::path& llama_server = {});

// A release folder on a FakeFileServer under /release: zips, SHA256SUMS and
// its signature.
class FakeRelease {
 public:
  explicit FakeRelease(FakeFileServer& server, std::string folder = "/release");

  std::string base_url() const;
  const SigningKey& key() const { return key_; }
  // Adds or replaces a zip and re-signs the list.
  void add_zip(const std::string& name, const std::string& bytes);
  // Serves `bytes` for a zip without listing them (the list keeps the old digest).
  void replace_zip_unlisted(const std::string& name, const std::string& bytes);
  // Publishes the list signed by another key.
  void sign_with_other_key();
  void remove_list();

 private:
  void publish();

  FakeFileServer& server_;
  std::string folder_;
  SigningKey key_;
  std::vector<std::pair<std::string, std::string>> zips_;  // name, digest
};

}  // namespace lumaro::fakes
