#include "config/port_state.h"

#include "base/files.h"
#include "base/log.h"
#include "base/yaml.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <system_error>

namespace lumaro::config {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// A whole number within a port's bounds; YAML gives big ones as uint64 and
// fractions as double, neither of which is a port.
std::optional<int> record_port(const bj::value& v) {
  if (v.is_int64() && v.get_int64() >= 1 && v.get_int64() <= 65535) return static_cast<int>(v.get_int64());
  if (v.is_uint64() && v.get_uint64() >= 1 && v.get_uint64() <= 65535) return static_cast<int>(v.get_uint64());
  return std::nullopt;
}

std::optional<double> record_time(const bj::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

}  // namespace

PortState parse_port_state(const bj::object& document) {
  PortState state;
  auto member = [&](const char* key) -> const bj::value* {
    auto it = document.find(key);
    return it == document.end() || it->value().is_null() ? nullptr : &it->value();
  };
  if (const auto* v = member("version"); v && v->is_int64()) state.version = v->get_int64();
  if (const auto* v = member("allocated_port")) state.allocated_port = record_port(*v);
  if (const auto* v = member("port_range")) {
    // Anything but two ports, low to high, reads as the default range.
    const auto* list = v->if_array();
    if (list && list->size() == 2) {
      auto low = record_port((*list)[0]);
      auto high = record_port((*list)[1]);
      if (low && high && *low <= *high) state.port_range = {*low, *high};
    }
  }
  if (const auto* v = member("allocated_at")) state.allocated_at = record_time(*v);
  if (const auto* v = member("last_verified")) state.last_verified = record_time(*v);
  if (const auto* v = member("moved_from")) state.moved_from = record_port(*v);
  if (const auto* v = member("status"); v && v->is_string()) state.status = std::string(v->get_string());
  if (const auto* v = member("signature"); v && v->is_string()) state.signature = std::string(v->get_string());
  return state;
}

std::string dump_port_state(const PortState& state) {
  auto opt = [](const auto& o) { return o ? bj::value(*o) : bj::value(nullptr); };
  bj::object document;
  document["allocated_at"] = opt(state.allocated_at);
  document["allocated_port"] = opt(state.allocated_port);
  document["last_verified"] = opt(state.last_verified);
  if (state.moved_from) document["moved_from"] = *state.moved_from;
  document["port_range"] = bj::array{state.port_range.first, state.port_range.second};
  document["signature"] = state.signature;
  document["status"] = state.status;
  document["version"] = state.version;
  return base::yaml::dump(document);
}

std::optional<PortState> read_port_state_blocking(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    const bj::value document = base::yaml::load_file_blocking(path);
    if (const auto* o = document.if_object()) return parse_port_state(*o);
  } catch (const std::exception& e) {
    base::logger("lumaro.config.port_state")->warn("Failed to read port state: {}", e.what());
  }
  return std::nullopt;
}

void clear_port_move_blocking(const fs::path& path, int port) {
  auto record = read_port_state_blocking(path);
  if (!record || record->allocated_port != port || !record->moved_from) return;
  record->moved_from.reset();
  base::files::atomic_write_blocking(path, dump_port_state(*record));
}

}  // namespace lumaro::config
