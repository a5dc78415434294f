#include "compress/capabilities.h"

#include <atomic>

#include "base/log.h"

namespace lumaro::compress {

namespace {
std::atomic<std::shared_ptr<const Capabilities>>& current() {
  static std::atomic<std::shared_ptr<const Capabilities>> caps{std::make_shared<const Capabilities>()};
  return caps;
}
}  // namespace

boost::json::object Capabilities::to_dict() const {
  boost::json::object o;
  o["text_compression"] = text_compression;
  o["image_compression"] = image_compression;
  o["local_memory"] = local_memory;
  o["length_prediction"] = length_prediction;
  o["gpu_acceleration"] = gpu_acceleration;
  o["backend"] = backend;
  o["device"] = device;
  o["kompress_ready"] = kompress_ready;
  o["image_router_ready"] = image_router_ready;
  return o;
}

CapabilitiesPtr get_capabilities() { return current().load(); }

void set_capabilities(Capabilities caps) {
  base::logger("lumaro.compress.capabilities")
      ->info("Capabilities set: backend={}, device={}, gpu={}, text={}, image={}, memory={}, prediction={}",
             caps.backend, caps.device, caps.gpu_acceleration, caps.text_compression, caps.image_compression,
             caps.local_memory, caps.length_prediction);
  current().store(std::make_shared<const Capabilities>(std::move(caps)));
}

}  // namespace lumaro::compress
