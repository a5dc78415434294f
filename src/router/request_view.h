// What routing reads of one request's messages, gathered in one walk when
// routing starts, so that no step (media detection, overrides, heuristics,
// caches, classifier) walks the messages again. Built by the routing
// pipeline per request and passed by reference; it borrows the messages, and
// its views and pointers into them live only as long as they do.
#pragma once

#include "router/routing_context.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::router {

// Media blocks counted over the messages with role "user".
struct UserMediaCounts {
  int images = 0;        // "image", "image_url"
  int input_images = 0;  // "input_image"
  int documents = 0;     // "document", "file"
  int audio_video = 0;   // "audio", "video", "input_audio", "input_video"
};

class RequestView {
 public:
  explicit RequestView(const boost::json::array& messages);
  RequestView(const RequestView&) = delete;
  RequestView& operator=(const RequestView&) = delete;

  const boost::json::array& messages;

  // Media over every message of any role: blocks of a media type, and
  // data URLs inside string contents and "text" blocks.
  Modalities modalities;
  // An assistant or user message holding a "tool_use" block, or a message
  // with role "tool".
  bool tool_use = false;
  UserMediaCounts user_media;
  // Every string content and "text" block of the user messages, in order.
  std::vector<std::string_view> user_texts;
  // Positions of the user messages in the list, in order.
  std::vector<std::size_t> user_positions;
  // The bytes of every string content and "text" block: what reading the
  // messages again costs.
  std::size_t text_bytes = 0;

  // The last message with role "user", or nullptr; and three readings of it:
  const boost::json::object* last_user = nullptr;
  // a string content whole, else its "text" blocks joined with single spaces;
  std::string last_user_text;
  // the same with "[图片]" and "[文档]" for images and documents, trimmed;
  std::string semantic_text;
  // the classifier's text (see classifier_content_text), trimmed.
  std::string classifier_text;
};

}  // namespace lumaro::router
