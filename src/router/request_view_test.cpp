/*
 * Checks RequestView against message lists built with the pipeline_testing helpers. One mixed
 * conversation is checked field by field. A table of texts with and without data URLs places each
 * text both as a string content and as a text block. A last table covers requests that give no
 * user text. Each case builds a fresh view, and every failure message names its case.
 */
#include "router/request_view.h"

#include "router/pipeline_testing.h"

#include <gtest/gtest.h>

namespace lumaro::router {
namespace {

namespace bj = boost::json;
using namespace testing;

TEST(RequestView, OneWalkGathersWhatRoutingReads) {
  // The system message adds image only through a data URL, and the assistant block supplies
  // tool_use. The non-object "not a block" and the tool_result block must be skipped. The closing
  // assistant string must not move last_user off the message at index 3.
  const bj::array messages{
      message("system", "data:image/png;base64,AAAA"),
      message("user", "first question"),
      message("assistant", bj::array{bj::object{{"type", "tool_use"}, {"name", "grep"}}}),
      message("user", bj::array{text_block("  look at\n/pro"), typed_block("image"), typed_block("input_image"),
                                typed_block("file"), typed_block("audio"), typed_block("video"),
                                bj::object{{"type", "tool_result"}, {"content", "ignored"}}, "not a block",
                                text_block("and this ")}),
      message("assistant", "a reply after the last user message"),
  };
  const RequestView view(messages);

  EXPECT_EQ(view.modalities, (Modalities{"audio", "document", "image", "video"}));
  EXPECT_TRUE(view.tool_use);
  EXPECT_EQ(view.user_media.images, 1);
  EXPECT_EQ(view.user_media.input_images, 1);
  EXPECT_EQ(view.user_media.documents, 1);
  // Audio and video share one counter, so the two blocks give 2.
  EXPECT_EQ(view.user_media.audio_video, 2);
  // Only user string contents and "text" blocks appear, untrimmed and in message order.
  EXPECT_EQ(view.user_texts, (std::vector<std::string_view>{"first question", "  look at\n/pro", "and this "}));
  EXPECT_EQ(view.user_positions, (std::vector<std::size_t>{1, 3}));
  ASSERT_EQ(view.last_user, &messages[3].get_object());
  // Just the two text blocks joined by one space; media blocks are dropped and inner whitespace is
  // kept.
  EXPECT_EQ(view.last_user_text, "  look at\n/pro and this ");
  EXPECT_EQ(view.semantic_text, "look at\n/pro [图片] [文档] and this");
  // Unlike semantic_text, this also carries the audio and video placeholders, in block order.
  EXPECT_EQ(view.classifier_text, "look at\n/pro [图片] [文档] [音频] [视频] and this");
}

TEST(RequestView, DataUrlsAnywhereInATextGiveTheirModality) {
  struct Case {
    const char* text;
    Modalities modalities;
  };
  // "data: a label" does not count because what follows "data:" starts with a space. "data:imag"
  // stops before a full prefix. A bare "data:" and "text/" match no entry.
  const Case cases[] = {
      {"plain prose, no data", {}},
      {"data: a label, then data:image/png;base64,AAAA", {"image"}},
      {"data:audio/ogg data:video/mp4 data:application/pdf data:image/", {"audio", "document", "image", "video"}},
      {"data:text/plain,hi data:", {}},
      {"ends with data:imag", {}},
  };
  for (const auto& c : cases) {
    // The same text is placed both as a string content and inside a text block, so both scanning
    // paths must agree on one expected set.
    const bj::array messages{message("user", c.text), message("user", bj::array{text_block(c.text)})};
    EXPECT_EQ(RequestView(messages).modalities, c.modalities) << c.text;
  }
}

TEST(RequestView, RequestsWithoutUserText) {
  struct Case {
    const char* name;
    bj::array messages;
    bool has_user;
    std::string classifier_text;
  };
  // A null content still counts as a user message but gives empty texts. A number content gives an
  // empty last_user_text and semantic_text, yet a classifier text of its JSON form.
  const Case cases[] = {
      {"no messages", bj::array{}, false, ""},
      {"no user message", bj::array{message("assistant", "hello"), message("tool", "out")}, false, ""},
      {"null content", bj::array{message("user", nullptr)}, true, ""},
      {"number content", bj::array{message("user", bj::value(42))}, true, "42"},
  };
  for (const auto& c : cases) {
    const RequestView view(c.messages);
    EXPECT_EQ(view.last_user != nullptr, c.has_user) << c.name;
    EXPECT_EQ(view.last_user_text, "") << c.name;
    EXPECT_EQ(view.semantic_text, "") << c.name;
    EXPECT_EQ(view.classifier_text, c.classifier_text) << c.name;
  }
}

}  // namespace
}  // namespace lumaro::router
