/*
 * Builds a RequestView in a single pass over the message list. For each object message it records
 * tool use, adds media kinds taken from block types and from data URLs found in text, and totals
 * text bytes. For user messages it also keeps positions, text views and media counts. After the
 * pass, the last user message is read three more times through the request_text helpers to fill
 * the derived strings. The views in user_texts and the last_user pointer point into the borrowed
 * messages.
 */
#include "router/request_view.h"

#include "base/text.h"
#include "router/request_text.h"

#include <array>

namespace lumaro::router {
namespace {

namespace bj = boost::json;

struct Mapping {
  std::string_view key;  // a block type or a data-URL prefix
  std::string_view modality;
};

// Block types are matched exactly against these keys, so a type spelled any other way adds no
// modality.
constexpr std::array<Mapping, 9> BLOCK_MODALITIES = {{
    {"image", "image"},
    {"image_url", "image"},
    {"input_image", "image"},
    {"audio", "audio"},
    {"input_audio", "audio"},
    {"video", "video"},
    {"input_video", "video"},
    {"document", "document"},
    {"file", "document"},
}};

// Data URLs by what follows "data:".
constexpr std::string_view DATA_URL = "data:";
// Each key is matched as a prefix of what follows "data:". So "data:image/png;..." gives image,
// while "data:text/plain" gives nothing.
constexpr std::array<Mapping, 4> DATA_URL_MODALITIES = {{
    {"image/", "image"},
    {"audio/", "audio"},
    {"video/", "video"},
    {"application/", "document"},
}};

std::string_view member_text(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string_view(it->value().get_string()) : std::string_view();
}

// One pass over the text, whatever the number of kinds: every "data:" is
// looked at for each kind.
void add_data_url_modalities(std::string_view text, Modalities& out) {
  // The scan resumes just past each "data:", so adjacent URLs are each seen. A "data:" at the very
  // end leaves an empty rest, which matches no prefix.
  for (auto at = text.find(DATA_URL); at != text.npos; at = text.find(DATA_URL, at + DATA_URL.size())) {
    const std::string_view rest = text.substr(at + DATA_URL.size());
    for (const auto& m : DATA_URL_MODALITIES)
      if (rest.starts_with(m.key)) out.emplace(m.modality);
  }
}

// Other types, such as "text", "tool_use" or "tool_result", are not counted. "input_image" has its
// own counter, apart from "image" and "image_url".
void count_user_block(std::string_view type, UserMediaCounts& counts) {
  if (type == "image" || type == "image_url") ++counts.images;
  else if (type == "input_image") ++counts.input_images;
  else if (type == "document" || type == "file") ++counts.documents;
  else if (type == "audio" || type == "video" || type == "input_audio" || type == "input_video") ++counts.audio_video;
}

}  // namespace

// The messages reference is bound to the caller's array. The string views and the last_user
// pointer gathered below stay valid only while that array lives unchanged.
RequestView::RequestView(const bj::array& list) : messages(list) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!messages[i].is_object()) continue;
    const bj::object& message = messages[i].get_object();
    const std::string_view role = message_role(message);
    const bool user = role == "user";
    // A "tool" message sets tool_use whatever its content holds. A "tool_use" block counts only in
    // user or assistant messages.
    if (role == "tool") tool_use = true;
    if (user) {
      user_positions.push_back(i);
      // Each later user message overwrites this, so after the loop it holds the last one;
      // assistant replies after it leave it alone.
      last_user = &message;
    }

    const bj::value& content = message_content(message);
    if (content.is_string()) {
      // String contents of every role count toward text_bytes and are scanned for data URLs. So a
      // system prompt with an embedded image still adds "image".
      text_bytes += content.get_string().size();
      add_data_url_modalities(content.get_string(), modalities);
      if (user) user_texts.emplace_back(content.get_string());
      continue;
    }
    if (!content.is_array()) continue;
    for (const auto& b : content.get_array()) {
      if (!b.is_object()) continue;
      const bj::object& block = b.get_object();
      const std::string_view type = member_text(block, "type");
      // Blocks of every role feed modalities; only the counts and texts below are limited to user
      // messages.
      for (const auto& m : BLOCK_MODALITIES)
        if (type == m.key) modalities.emplace(m.modality);
      if (type == "text") {
        const std::string_view text = member_text(block, "text");
        text_bytes += text.size();
        add_data_url_modalities(text, modalities);
      }
      if (type == "tool_use" && (user || role == "assistant")) tool_use = true;
      // Non-user messages stop here, once their modalities, bytes and tool use are recorded.
      if (!user) continue;
      count_user_block(type, user_media);
      if (type == "text") user_texts.push_back(member_text(block, "text"));
    }
  }

  // Without any user message, the three derived strings stay empty.
  if (!last_user) return;
  const bj::value& content = message_content(*last_user);
  last_user_text = text_of_blocks(content);
  semantic_text = semantic_content_text(content);
  // classifier_content_text does not trim, so both ends are stripped here; a number content keeps
  // its JSON form, for example "42".
  classifier_text = base::text::strip(classifier_content_text(content));
}

}  // namespace lumaro::router
