#include "agent_config/tools/context.h"

namespace lumaro::agent_config::tools {

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string key_placeholder(const std::string& entry_id) { return "<<ONDOVA_API_KEY:" + entry_id + ">>"; }

std::string ToolContext::fill_keys(std::string text) const {
  for (const auto& [id, key] : keys) replace_all(text, key_placeholder(id), key);
  replace_all(text, ENTRY_KEY_PLACEHOLDER, entry_key);
  return text;
}

std::string ToolContext::mask_keys(std::string text) const {
  for (const auto& [id, key] : keys) replace_all(text, key, key_placeholder(id));
  replace_all(text, entry_key, ENTRY_KEY_PLACEHOLDER);
  return text;
}

}  // namespace lumaro::agent_config::tools
