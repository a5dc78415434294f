/*
 * Swaps keys in tool text for the placeholders the model sees, and back again. key_mask gathers
 * the entry key, the created tokens and the other hidden keys into one KeyMask. mask_keys and
 * mask_value apply it to text or a JSON tree, and fill_keys undoes it for placeholders.
 */
#include "agent_config/tools/context.h"

#include <boost/json.hpp>

namespace lumaro::agent_config::tools {

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // Searching resumes past the inserted text, so a replacement that contains `from` is never
  // matched again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

void mask_in(boost::json::value& value, const KeyMask& mask) {
  if (value.is_string()) {
    value = boost::json::string(mask.mask(std::string(value.get_string())));
  } else if (value.is_array()) {
    for (auto& item : value.get_array()) mask_in(item, mask);
  } else if (value.is_object()) {
    boost::json::object out;
    for (auto& [name, item] : value.get_object()) {
      mask_in(item, mask);
      // Names can change, so the object is rebuilt; when two names mask alike, the later member
      // overwrites the earlier.
      out[mask.mask(std::string(name))] = std::move(item);
    }
    value = std::move(out);
  }
}

}  // namespace

std::string key_placeholder(const std::string& entry_id) { return "<<ONDOVA_API_KEY:" + entry_id + ">>"; }

std::string ToolContext::fill_keys(std::string text) const {
  for (const auto& [id, key] : keys) replace_all(text, key_placeholder(id), key);
  replace_all(text, ENTRY_KEY_PLACEHOLDER, entry_key);
  return text;
}

KeyMask ToolContext::key_mask() const {
  KeyMask mask;
  mask.add(entry_key, ENTRY_KEY_PLACEHOLDER);
  for (const auto& [id, key] : keys) mask.add(key, key_placeholder(id));
  for (const std::string& key : hidden_keys) {
    // Keys that already have their own placeholder are not also mapped to HIDDEN_KEY.
    bool own = key == entry_key;
    for (const auto& [id, created] : keys) own = own || key == created;
    if (!own) mask.add(key, HIDDEN_KEY);
  }
  return mask;
}

std::string ToolContext::mask_keys(std::string text) const { return key_mask().mask(std::move(text)); }

void ToolContext::mask_value(boost::json::value& value) const {
  const KeyMask mask = key_mask();
  if (!mask.empty()) mask_in(value, mask);
}

}  // namespace lumaro::agent_config::tools
