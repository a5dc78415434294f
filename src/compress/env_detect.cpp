/*
 * Works out what compression can do and installs it in a CompressRuntime.
 * detect_environment_blocking fills an EnvReport from the built-in library's version and any
 * backend forced through the hub, then probe_models adds model readiness. env_to_capabilities
 * turns the report into the Capabilities snapshot. init_compress_env_blocking first sets the hub's
 * endpoint and shipped cache, repairs cache refs, detects, applies config overrides and probes
 * again, and only then initialises subsystems. reinitialize_subsystems_blocking repeats the
 * detection, and detect_capabilities sets a fixed light snapshot.
 */
#include "compress/env_detect.h"

#include <boost/json/array.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "compress/headroom.h"

namespace lumaro::compress {
namespace fs = std::filesystem;

namespace {

base::Logger env_detect_log() { return base::logger("lumaro.compress.env_detect"); }

// Any unknown name gives "none", a misspelt one included; for example "onnx_coreml" maps to "cpu"
// and "pytorch_mps" to "mps".
std::string device_for_backend(const std::string& backend) {
  if (backend == "pytorch_mps") return "mps";
  if (backend == "pytorch" || backend == "onnx_coreml" || backend == "onnx" || backend == "onnx_cpu") return "cpu";
  return "none";
}

// Runs inside detect_environment_blocking and again in init_compress_env_blocking after the
// overrides, so it must tolerate a report it has already touched.
void probe_models(EnvReport& report, const HubEnvironment& hub) {
  // Refs are repaired only in a hub cache the user chose, never in the default per-user one.
  if (hub.hub_cache_set_by_user) repair_refs_blocking(hub.hub_cache);
  // The built-in compressor needs no model files.
  report.kompress_model_ready = headroom::load_text_model(headroom::DEFAULT_TEXT_MODEL_REPO, report.device);
  report.image_router_ready = false;
  constexpr std::string_view IMAGE_NOTE = "Image router needs a tensor runtime, which this build does not include";
  // The search keeps a second probe of the same report from adding the note twice.
  if (std::find(report.notes.begin(), report.notes.end(), IMAGE_NOTE) == report.notes.end())
    report.notes.emplace_back(IMAGE_NOTE);
}

}  // namespace

boost::json::object EnvReport::to_dict() const {
  namespace bj = boost::json;
  bj::object o;
  o["gpu"] = bj::object{{"cuda", has_cuda}, {"mps", has_mps}, {"name", gpu_name}};
  o["backend"] = best_backend;
  o["device"] = device;
  // A missing dependency appears as JSON null rather than an empty version string.
  o["dependencies"] = bj::object{{"headroom", headroom_available ? bj::value(headroom_version) : bj::value(nullptr)},
                                 {"torch", torch_available ? bj::value(torch_version) : bj::value(nullptr)},
                                 {"sentence_transformers", sentence_transformers_available},
                                 {"onnxruntime", onnxruntime_available}};
  o["models"] = bj::object{{"kompress", kompress_model_ready}, {"image_router", image_router_ready}};
  bj::array n;
  for (const auto& note : notes) n.emplace_back(note);
  o["notes"] = std::move(n);
  return o;
}

bool gpu_available() { return false; }

EnvReport detect_environment_blocking(const HubEnvironment& hub) {
  EnvReport r;
  r.headroom_available = true;
  r.headroom_version = std::string(headroom::version());
  r.notes.push_back(fmt::format(
      "Active compression backend: the built-in rule-based library {} (this build has no tensor runtime, ONNX "
      "runtime or sentence embeddings)",
      r.headroom_version));
  // Blank space and case are dropped, so " ONNX " forces "onnx" with device "cpu"; blank or "auto"
  // leaves both at "none".
  std::string forced = base::text::lower(base::text::strip(hub.backend));
  if (!forced.empty() && forced != "auto") {
    r.best_backend = forced;
    r.device = device_for_backend(forced);
    r.notes.push_back("Backend forced by env var: " + forced);
  }
  probe_models(r, hub);
  return r;
}

Capabilities env_to_capabilities(const EnvReport& r) {
  Capabilities c;
  // Without the library, every field keeps its default value.
  if (!r.headroom_available) return c;
  c.text_compression = true;
  // Reports from this file's detection always give false here, because probe_models clears
  // image_router_ready.
  c.image_compression = r.torch_available && r.image_router_ready;
  c.local_memory = r.sentence_transformers_available;
  c.length_prediction = true;
  c.gpu_acceleration = r.has_cuda || r.has_mps;
  c.backend = r.best_backend;
  c.device = r.device;
  c.kompress_ready = r.kompress_model_ready;
  c.image_router_ready = r.image_router_ready;
  return c;
}

// Filesystem errors go into ec instead of throwing, so an unreadable cache or a repo without
// snapshots is skipped. refs/main is set to the name that sorts first: for snapshots "b2" and "a1"
// it becomes "a1", and it is left alone if it already holds that after stripping.
void repair_refs_blocking(const fs::path& hub_cache) {
  std::error_code ec;
  if (!fs::is_directory(hub_cache, ec)) return;
  for (const auto& repo : fs::directory_iterator(hub_cache, ec)) {
    std::string name = repo.path().filename().string();
    if (!name.starts_with("models--")) continue;
    std::vector<std::string> revisions;
    for (const auto& snap : fs::directory_iterator(repo.path() / "snapshots", ec))
      revisions.push_back(snap.path().filename().string());
    if (revisions.empty()) continue;
    std::sort(revisions.begin(), revisions.end());
    fs::path ref = repo.path() / "refs" / "main";
    auto current = base::files::read_text_blocking(ref);
    if (current && base::text::strip(*current) == revisions.front()) continue;
    try {
      base::files::ensure_dir_blocking(ref.parent_path());
      // A failure to create or write the ref is only logged, so the other repos are still
      // repaired.
      base::files::atomic_write_blocking(ref, revisions.front(), 0644);
      env_detect_log()->debug("Repaired cache refs: {} -> {}", name, revisions.front());
    } catch (const std::exception& e) {
      env_detect_log()->warn("Cannot repair cache refs of {}: {}", name, e.what());
    }
  }
}

Capabilities init_compress_env_blocking(CompressRuntime& runtime, const CompressEnvConfig& config,
                                        const std::optional<fs::path>& shipped) {
  auto ilog = base::logger("lumaro.compress.init");
  // Whether the shipped cache exists is asked before the lock.
  const bool shipped_present = shipped && fs::is_directory(*shipped);
  runtime.update_hub([&](HubEnvironment& e) {
    // An endpoint the user already set is kept; only an unset one falls back to the mirror.
    if (!e.endpoint) {
      e.endpoint = e.mirror;
      ilog->info("HF_ENDPOINT set to mirror: {}", e.mirror);
    } else {
      ilog->info("HF_ENDPOINT already set (user override): {}", *e.endpoint);
    }
    if (shipped_present) {
      e.shipped_cache = *shipped;
      ilog->info("Using bundled models: {}", shipped->parent_path().string());
    }
  });
  // The hub is read after the update, so a shipped cache set just now, or earlier, gets its refs
  // repaired.
  if (auto s = runtime.hub().shipped_cache) repair_refs_blocking(*s);

  EnvReport report = detect_environment_blocking(runtime.hub());
  // The detected backend is written first, then a config backend overrides both the report and the
  // hub. A config device changes only the report.
  if (report.best_backend != "none") runtime.update_hub([&](HubEnvironment& e) { e.backend = report.best_backend; });
  if (!config.backend.empty() && config.backend != "auto") {
    report.best_backend = config.backend;
    runtime.update_hub([&](HubEnvironment& e) { e.backend = config.backend; });
  }
  if (!config.device.empty() && config.device != "auto") report.device = config.device;
  probe_models(report, runtime.hub());

  Capabilities caps = env_to_capabilities(report);
  runtime.set_capabilities(caps);
  ilog->info("Compress init: backend={}, device={}, gpu={}, kompress={}, image={}, memory={}, prediction={}",
             caps.backend, caps.device, caps.gpu_acceleration, caps.kompress_ready ? "ready" : "NOT ready",
             caps.image_compression, caps.local_memory, caps.length_prediction);
  // With no text compression the subsystems stay uninitialised, but the capabilities are still
  // installed.
  if (!caps.text_compression) {
    ilog->info("Compression unavailable");
    return caps;
  }
  runtime.initialize_subsystems();
  for (const auto& note : report.notes) ilog->info("Compress env note: {}", note);
  return caps;
}

// The device is derived again from the hub's backend, so a device that came from the config at
// init is not carried over.
Capabilities reinitialize_subsystems_blocking(CompressRuntime& runtime) {
  auto current = runtime.capabilities();
  if (!current->text_compression) return *current;
  EnvReport report = detect_environment_blocking(runtime.hub());
  Capabilities caps = env_to_capabilities(report);
  runtime.set_capabilities(caps);
  base::logger("lumaro.compress.init")
      ->info("Reinitialize: kompress={}, image_router={}", caps.kompress_ready ? "ready" : "NOT ready",
             caps.image_router_ready ? "ready" : "NOT ready");
  runtime.initialize_subsystems();
  return caps;
}

// Nothing here reads the hub. An exception from the model load leaves the runtime's previous
// capabilities in place, because set_capabilities has not run yet.
void detect_capabilities(CompressRuntime& runtime) {
  try {
    Capabilities c;
    c.text_compression = true;
    c.image_compression = false;  // no tensor runtime
    c.local_memory = false;
    c.length_prediction = true;
    c.gpu_acceleration = false;
    c.backend = "auto";
    c.device = "cpu";
    c.kompress_ready = headroom::load_text_model(headroom::DEFAULT_TEXT_MODEL_REPO, c.device);
    c.image_router_ready = false;
    runtime.set_capabilities(c);
    base::logger("lumaro.compress.capabilities")
        ->info("Light detection: library {} present, tensor runtime not built in, text model {}", headroom::version(),
               c.kompress_ready ? "ready" : "not ready");
  } catch (const std::exception& e) {
    base::logger("lumaro.compress.capabilities")->debug("light detection failed: {}", e.what());
  }
}

}  // namespace lumaro::compress
