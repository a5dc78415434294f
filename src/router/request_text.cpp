/*
 * Reads text out of a message's content in three ways, all built on join_blocks. A block list is
 * walked in order and non-object blocks are skipped. Each block's "type" is handed to a lambda
 * that decides what the block adds, and the pieces are joined with single spaces. text_of_blocks
 * keeps only "text" blocks. classifier_content_text also adds placeholder strings for media and
 * sends other non-null values through text_form. semantic_content_text adds placeholders for
 * images and documents only, and trims the result.
 */
#include "router/request_text.h"

#include "base/text.h"
#include "token_counter/fallback.h"

#include <optional>
#include <vector>

namespace lumaro::router {
namespace {

namespace bj = boost::json;

// Returns an empty view when the key is missing or its value is not a string. A block whose "text"
// is a number therefore gives an empty piece rather than failing. The view points into the object,
// so it lives only as long as the object does.
std::string_view string_member(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string_view(it->value().get_string()) : std::string_view();
}

const bj::value& null_value() {
  // A function-local static lets message_content return a reference even when "content" is
  // missing, without building a temporary.
  static const bj::value null;
  return null;
}

// Joins the parts that `part` yields for each object block of a list.
template <class PartOf>
std::string join_blocks(const bj::array& blocks, PartOf part) {
  std::vector<std::string> parts;
  for (const auto& b : blocks) {
    if (!b.is_object()) continue;
    const bj::object& block = b.get_object();
    // A block whose part returns nullopt adds no piece at all. A "text" block with no string
    // "text" still pushes an empty piece between the separators.
    if (auto p = part(string_member(block, "type"), block)) parts.push_back(std::move(*p));
  }
  return base::text::join(parts, " ");
}

}  // namespace

std::string_view message_role(const bj::object& message) { return string_member(message, "role"); }

const bj::value& message_content(const bj::object& message) {
  auto it = message.find("content");
  return it != message.end() ? it->value() : null_value();
}

std::string text_of_blocks(const bj::value& content) {
  if (content.is_string()) return std::string(content.get_string());
  if (!content.is_array()) return "";
  return join_blocks(content.get_array(),
                     [](std::string_view type, const bj::object& block) -> std::optional<std::string> {
                       if (type == "text") return std::string(string_member(block, "text"));
                       return std::nullopt;
                     });
}

std::string classifier_content_text(const bj::value& content) {
  if (content.is_string()) return std::string(content.get_string());
  // Null is checked before the text_form fallback, so a missing content yields empty text instead
  // of a JSON rendering.
  if (content.is_null()) return "";
  // Numbers, booleans and objects take their JSON form; the tests expect the number 42 to become
  // "42".
  if (!content.is_array()) return token_counter::text_form(content);
  return join_blocks(content.get_array(),
                     [](std::string_view type, const bj::object& block) -> std::optional<std::string> {
                       if (type == "text") return std::string(string_member(block, "text"));
                       if (type == "image" || type == "image_url") return "[图片]";
                       if (type == "audio") return "[音频]";
                       if (type == "video") return "[视频]";
                       if (type == "document" || type == "file") return "[文档]";
                       return std::nullopt;
                     });
}

std::string semantic_content_text(const bj::value& content) {
  // Only the ends are trimmed; inner whitespace such as a newline stays.
  if (content.is_string()) return std::string(base::text::strip(content.get_string()));
  if (!content.is_array()) return "";
  std::string joined = join_blocks(content.get_array(),
                                   [](std::string_view type, const bj::object& block) -> std::optional<std::string> {
                                     if (type == "text") return std::string(string_member(block, "text"));
                                     if (type == "image" || type == "image_url") return "[图片]";
                                     if (type == "document" || type == "file") return "[文档]";
                                     return std::nullopt;
                                   });
  // Trimming after the join removes only the leading space of the first block and the trailing
  // space of the last. In the test, "  look at\n/pro", an image, a file and "and this " become
  // "look at\n/pro", two placeholders and "and this".
  return std::string(base::text::strip(joined));
}

}  // namespace lumaro::router
