#include "compress/runtime.h"

#include "base/log.h"

namespace lumaro::compress {

CompressRuntime::CompressRuntime(HubEnvironment hub, LibraryCompress library)
    : hub_(std::move(hub)), capabilities_(std::make_shared<const Capabilities>()), headroom_(std::move(library)) {}

HubEnvironment CompressRuntime::hub() const {
  std::lock_guard lock(hub_mutex_);
  return hub_;
}

void CompressRuntime::set_hub(HubEnvironment hub) {
  std::lock_guard lock(hub_mutex_);
  hub_ = std::move(hub);
}

void CompressRuntime::set_capabilities(Capabilities caps) {
  base::logger("lumaro.compress.capabilities")
      ->info("Capabilities set: backend={}, device={}, gpu={}, text={}, image={}, memory={}, prediction={}",
             caps.backend, caps.device, caps.gpu_acceleration, caps.text_compression, caps.image_compression,
             caps.local_memory, caps.length_prediction);
  capabilities_.store(std::make_shared<const Capabilities>(std::move(caps)));
}

void CompressRuntime::initialize_subsystems() {
  auto snapshot = capabilities();
  headroom_.initialize(snapshot);
  memory_.initialize(snapshot);
  predictor_.initialize(snapshot);
}

}  // namespace lumaro::compress
