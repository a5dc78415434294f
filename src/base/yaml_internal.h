// Pieces of the YAML reader and writer that the layout-keeping writer
// (yaml_edit.cpp) shares; not for other folders.
#pragma once

#include <yaml-cpp/yaml.h>

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace lumaro::base::yaml::detail {

// The single document of `text` (a null node when there is none); throws Error.
YAML::Node load_node(std::string_view text);
// A parsed node as the value load() gives for it.
boost::json::value convert(const YAML::Node& node);
// A mapping key as dump() writes it (quoted when it must be).
std::string key_string(std::string_view key);

}  // namespace lumaro::base::yaml::detail
