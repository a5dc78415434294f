#include "compress/adapter.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/log.h"
#include "base/utf8.h"

namespace lumaro::compress {
namespace bj = boost::json;

namespace {

base::Logger adapter_log() { return base::logger("lumaro.compress.adapter"); }

constexpr std::string_view DEFAULT_MODEL = "claude-sonnet-4-5-20250929";
constexpr std::int64_t HIGH_DETAIL_TOKENS = 1105;
constexpr std::int64_t LOW_DETAIL_TOKENS = 85;

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::int64_t text_length(const bj::value& content) {
  if (content.is_string()) return static_cast<std::int64_t>(base::utf8::length(content.get_string()));
  std::int64_t n = 0;
  if (const auto* parts = content.if_array())
    for (const auto& part : *parts)
      if (const auto* block = part.if_object()) {
        const auto* type = block->if_contains("type");
        const auto* text = block->if_contains("text");
        if (type && type->is_string() && type->get_string() == "text" && text && text->is_string())
          n += static_cast<std::int64_t>(base::utf8::length(text->get_string()));
      }
  return n;
}

std::int64_t count_high_detail(const bj::array& messages) {
  std::int64_t n = 0;
  for (const auto& m : messages) {
    const auto* o = m.if_object();
    const auto* content = o ? o->if_contains("content") : nullptr;
    const auto* parts = content ? content->if_array() : nullptr;
    if (!parts) continue;
    for (const auto& part : *parts) {
      const auto* block = part.if_object();
      const auto* type = block ? block->if_contains("type") : nullptr;
      if (!type || !type->is_string()) continue;
      if (type->get_string() == "image") {
        ++n;
      } else if (type->get_string() == "image_url") {
        const auto* image = block->if_contains("image_url");
        const auto* fields = image ? image->if_object() : nullptr;
        const auto* detail = fields ? fields->if_contains("detail") : nullptr;
        if (!detail || (detail->is_string() && (detail->get_string() == "high" || detail->get_string() == "auto"))) ++n;
      }
    }
  }
  return n;
}

}  // namespace

struct HeadroomClient::State {
  CapabilitiesPtr caps;
  std::optional<headroom::CompressConfig> config;
};

HeadroomClient::HeadroomClient(LibraryCompress library)
    : library_(library
                   ? std::move(library)
                   : LibraryCompress([](const bj::array& m, const headroom::CompressOptions& o,
                                        const headroom::CompressConfig* c) { return headroom::compress(m, o, c); })) {}

void HeadroomClient::initialize(CapabilitiesPtr caps, const AdapterConfig& config) {
  auto state = std::make_shared<State>();
  state->caps = caps ? std::move(caps) : std::make_shared<const Capabilities>();
  if (!state->caps->text_compression) {
    adapter_log()->info("HeadroomClient: text compression not available, adapter inactive");
  } else {
    headroom::CompressConfig record;
    record.compress_system_messages = config.compress_system_messages;
    record.compress_user_messages = config.compress_user_messages;
    record.protect_recent = config.protect_recent;
    state->config = record;
    adapter_log()->info("HeadroomClient: initialized — backend={}, device={}, image={}", state->caps->backend,
                        state->caps->device, state->caps->image_compression);
  }
  state_.store(std::move(state));
}

bool HeadroomClient::is_available() const {
  auto state = state_.load();
  return state && state->caps->text_compression;
}

bool HeadroomClient::config_built() const {
  auto state = state_.load();
  return state && state->config.has_value();
}

std::string HeadroomClient::get_version() const {
  auto state = state_.load();
  return state && state->caps->text_compression ? std::string(headroom::version()) : std::string();
}

CompressResult HeadroomClient::compress(const bj::array& messages, std::string_view model,
                                        const AdapterCall& call) const {
  auto state = state_.load();
  if (!state || !state->caps->text_compression) return CompressResult::skip(messages, "headroom_not_initialized");
  if (messages.empty()) return CompressResult::skip(messages, "empty_messages");
  try {
    headroom::CompressOptions options;
    options.model = model.empty() ? std::string(DEFAULT_MODEL) : std::string(model);
    options.compress_system_messages = call.compress_system_messages;
    options.compress_user_messages = call.compress_user_messages;
    options.protect_recent = call.protect_recent;
    options.min_tokens = call.min_tokens;
    options.target_ratio = call.target_ratio;
    options.tokens_before = call.tokens_before;
    options.per_message = call.per_message;
    auto out = library_(messages, options, state->config ? &*state->config : nullptr);

    if (out.tokens_before == 0 && out.tokens_saved == 0) {
      adapter_log()->info("Library reported no counts, trying the structured-data fallback");
      if (auto fallback = structured_fallback(messages, call.compress_system_messages, call.compress_user_messages,
                                              call.protect_recent, call.min_tokens))
        return *fallback;
      return CompressResult::skip(messages, "headroom_internal_failure");
    }
    CompressResult result;
    result.messages = std::move(out.messages);
    result.tokens_before = out.tokens_before;
    result.tokens_after = out.tokens_after;
    result.tokens_saved = out.tokens_saved;
    result.compression_ratio = out.compression_ratio;
    result.transforms_applied = std::move(out.transforms);
    if (call.image && !call.per_message && state->caps->image_compression) {
      try {
        result = compress_image_in_result(std::move(result));
      } catch (const std::exception& e) {
        adapter_log()->debug("image step failed: {}", e.what());
      }
    }
    return result;
  } catch (const std::exception& e) {
    adapter_log()->warn("Compression failed: {}", e.what());
    return CompressResult::skip(messages, "error:" + type_name(typeid(e)));
  } catch (...) {
    adapter_log()->warn("Compression failed with an unknown error");
    return CompressResult::skip(messages, "error:unknown");
  }
}

bool has_image_content(const bj::array& messages) { return headroom::has_images(messages); }

CompressResult compress_image_in_result(CompressResult result) {
  if (result.messages.empty() || !has_image_content(result.messages)) return result;
  try {
    std::int64_t before = count_high_detail(result.messages);
    bj::array lowered = headroom::lower_image_detail(result.messages, "openai");
    std::int64_t converted = std::max<std::int64_t>(0, before - count_high_detail(lowered));
    std::int64_t saving = converted * (HIGH_DETAIL_TOKENS - LOW_DETAIL_TOKENS);
    if (saving <= 0) return result;
    result.messages = std::move(lowered);
    // The saving is an estimate and may exceed what the text count holds.
    std::int64_t after = std::max<std::int64_t>(0, result.tokens_after - saving);
    result.tokens_saved += result.tokens_after - after;
    result.tokens_after = after;
    if (result.tokens_before > 0)
      result.compression_ratio =
          1.0 - static_cast<double>(result.tokens_after) / static_cast<double>(result.tokens_before);
    if (std::find(result.transforms_applied.begin(), result.transforms_applied.end(), "image_compression") ==
        result.transforms_applied.end())
      result.transforms_applied.emplace_back("image_compression");
  } catch (const std::exception& e) {
    base::logger("lumaro.compress.image_compress")->warn("Image compression failed: {}", e.what());
  }
  return result;
}

std::int64_t adapter_token_estimate(const bj::array& messages) {
  std::int64_t chars = 0;
  for (const auto& m : messages)
    if (const auto* o = m.if_object())
      if (const auto* content = o->if_contains("content")) chars += text_length(*content);
  return chars / 3;
}

std::optional<CompressResult> structured_fallback(const bj::array& messages, bool compress_system, bool compress_user,
                                                  std::int64_t protect_recent, std::int64_t min_tokens) {
  std::int64_t before = adapter_token_estimate(messages);
  if (before < min_tokens) return std::nullopt;
  bj::array out = messages;
  std::size_t protect = static_cast<std::size_t>(std::max<std::int64_t>(0, protect_recent));
  std::size_t end = out.size() > protect ? out.size() - protect : 0;
  bool changed = false;
  for (std::size_t i = 0; i < end; ++i) {
    auto* message = out[i].if_object();
    if (!message) continue;
    auto* role = message->if_contains("role");
    std::string_view r = role && role->is_string() ? std::string_view(role->get_string()) : "";
    bool candidate =
        (r == "system" && compress_system) || (r == "user" && compress_user) || r == "assistant" || r == "tool";
    auto* content = message->if_contains("content");
    if (!candidate || !content || !content->is_string()) continue;
    std::string_view text = content->get_string();
    std::size_t length = base::utf8::length(text);
    if (length < 200) continue;
    try {
      std::string crushed = headroom::crush_structured(text);
      if (static_cast<double>(base::utf8::length(crushed)) < 0.95 * static_cast<double>(length)) {
        *content = crushed;
        changed = true;
      }
    } catch (const std::exception& e) {
      adapter_log()->debug("fallback crush failed on message {}: {}", i, e.what());
    }
  }
  if (!changed) return std::nullopt;
  CompressResult r;
  r.tokens_before = before;
  r.tokens_after = adapter_token_estimate(out);
  r.tokens_saved = before - r.tokens_after;
  r.compression_ratio = before > 0 ? static_cast<double>(r.tokens_saved) / static_cast<double>(before) : 0.0;
  r.transforms_applied = {"smartcrusher_fallback"};
  r.messages = std::move(out);
  adapter_log()->info("Structured-data fallback: {} -> {} tokens", before, r.tokens_after);
  return r;
}

void LengthPredictor::initialize(const CapabilitiesPtr& caps) {
  auto plog = base::logger("lumaro.compress.predict");
  if (!caps || !caps->text_compression) {
    plog->info("LengthPredictor: text compression not available, predictor inactive");
    available_ = false;
    return;
  }
  available_ = caps->length_prediction;
  plog->info("LengthPredictor: initialized (embeddings={})", caps->local_memory ? "yes" : "no");
}

bool LengthPredictor::is_available() const { return available_.load(); }

LengthPrediction LengthPredictor::predict(const bj::array& messages, std::string_view model) const {
  if (!is_available()) return {};
  std::string text;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* o = it->if_object();
    const auto* role = o ? o->if_contains("role") : nullptr;
    if (!role || !role->is_string() || role->get_string() != "user") continue;
    const auto* content = o->if_contains("content");
    if (content && content->is_string()) {
      text = std::string(content->get_string());
    } else if (content && content->is_array()) {
      for (const auto& part : content->get_array()) {
        const auto* block = part.if_object();
        const auto* type = block ? block->if_contains("type") : nullptr;
        const auto* t = block ? block->if_contains("text") : nullptr;
        if (type && type->is_string() && type->get_string() == "text" && t && t->is_string()) {
          if (!text.empty()) text += ' ';
          text += t->get_string();
        }
      }
    }
    break;
  }
  if (text.empty()) return {true, 0};
  auto features = headroom::extract_prompt_features(base::utf8::cut(text, 2000), model);
  return {true, std::max<std::int64_t>(0, features.available_output_tokens)};
}

std::optional<double> LengthPredictor::suggest_target_ratio(const LengthPrediction& p) {
  if (!p.available || p.estimated_tokens <= 0) return std::nullopt;
  if (p.estimated_tokens > 10000) return 0.3;
  if (p.estimated_tokens > 5000) return 0.5;
  if (p.estimated_tokens > 2000) return 0.7;
  if (p.estimated_tokens > 500) return 0.85;
  return std::nullopt;
}

void MemoryBridge::initialize(const CapabilitiesPtr& caps) {
  auto mlog = base::logger("lumaro.compress.memory_bridge");
  if (!caps || !caps->local_memory) {
    mlog->info("MemoryBridge: local memory not available, bridge inactive");
    active_ = false;
    return;
  }
  // No local memory store is built into this program.
  mlog->info("MemoryBridge: no local memory store in this build, bridge inactive");
  active_ = false;
}

bool MemoryBridge::is_active() const { return active_.load(); }

}  // namespace lumaro::compress
