// CompressRuntime: what compression knows and holds in one process — the hub
// environment, the capability snapshot, and the adapter, predictor and memory
// bridge initialised from it. Owned by the process's composition root (inside
// its Compression) and built before the engine and the model downloader,
// which borrow it. Any thread: the hub environment is guarded by a small
// lock never held across I/O; the capabilities and the adapter's state are
// immutable snapshots replaced whole.
#pragma once

#include <memory>
#include <mutex>

#include "compress/adapter.h"
#include "compress/capabilities.h"
#include "compress/hub_environment.h"

namespace lumaro::compress {

class CompressRuntime {
 public:
  // `library`: the compression library's entry point (tests substitute one).
  // Until set_capabilities(), nothing is available.
  explicit CompressRuntime(HubEnvironment hub = hub_environment_from_process(), LibraryCompress library = {});
  CompressRuntime(const CompressRuntime&) = delete;
  CompressRuntime& operator=(const CompressRuntime&) = delete;

  HubEnvironment hub() const;
  void set_hub(HubEnvironment hub);
  // Applies fn to the value under its lock (read-modify-write); fn must not block.
  template <class F>
  void update_hub(F&& fn) {
    std::lock_guard lock(hub_mutex_);
    fn(hub_);
  }

  CapabilitiesPtr capabilities() const { return capabilities_.load(); }
  // Installs the snapshot and logs its flags.
  void set_capabilities(Capabilities caps);
  // Initialises the adapter, the predictor and the memory bridge from the
  // current capabilities.
  void initialize_subsystems();

  const HeadroomClient& headroom() const { return headroom_; }
  const LengthPredictor& predictor() const { return predictor_; }
  const MemoryBridge& memory() const { return memory_; }

 private:
  mutable std::mutex hub_mutex_;
  HubEnvironment hub_;
  std::atomic<CapabilitiesPtr> capabilities_;
  HeadroomClient headroom_;
  LengthPredictor predictor_;
  MemoryBridge memory_;
};

}  // namespace lumaro::compress
