// Capabilities: what compression can do in this process, one immutable
// snapshot replaced whole (the CompressRuntime holds the current one).
// Readers on any thread see the old or the new snapshot, never a mix.
#pragma once

#include <boost/json/object.hpp>

#include <memory>
#include <string>

namespace lumaro::compress {

struct Capabilities {
  bool text_compression = false;
  bool image_compression = false;
  bool local_memory = false;
  bool length_prediction = false;
  bool gpu_acceleration = false;
  std::string backend = "none";
  std::string device = "none";
  bool kompress_ready = false;
  bool image_router_ready = false;

  boost::json::object to_dict() const;
  bool operator==(const Capabilities&) const = default;
};

using CapabilitiesPtr = std::shared_ptr<const Capabilities>;

}  // namespace lumaro::compress
