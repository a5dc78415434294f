#include "compress/capabilities.h"

namespace lumaro::compress {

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

}  // namespace lumaro::compress
