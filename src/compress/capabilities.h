// Capabilities: what compression can do in this process, one immutable
// snapshot replaced whole. Readers on any thread see the old or the new
// snapshot, never a mix. Until a start-up installs one, the all-default
// snapshot (nothing available) is current.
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

CapabilitiesPtr get_capabilities();
// Installs the snapshot and logs its flags.
void set_capabilities(Capabilities caps);

}  // namespace lumaro::compress
