// The texts routing reads out of a message's content: its text with
// placeholders for media, and the plain text of its "text" blocks. Messages and blocks that are not objects are
// skipped, a null content is empty text. Stateless; any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace lumaro::router {

// The message's role, empty when it has none.
std::string_view message_role(const boost::json::object& message);
// The message's content; null when it has none.
const boost::json::value& message_content(const boost::json::object& message);

// A string content whole; for a block list the "text" of its text blocks
// joined with single spaces; anything else empty.
std::string text_of_blocks(const boost::json::value& content);

// The text the classifier reads: a string whole; for a block list, in
// order, the "text" of text blocks and "[图片]", "[音频]", "[视频]",
// "[文档]" for media blocks (tool calls and results give nothing), joined
// with single spaces; null is empty; any other value its JSON form.
std::string classifier_content_text(const boost::json::value& content);

// The semantic cache's text of a content: a string trimmed, or its text
// blocks with "[图片]" and "[文档]" for images and documents, joined with
// single spaces and trimmed; anything else empty.
std::string semantic_content_text(const boost::json::value& content);

}  // namespace lumaro::router
