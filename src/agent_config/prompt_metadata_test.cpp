/*
 * Table and golden tests for the front-matter parser and writer, plus file reading and map
 * conversion. The table runs PromptMetadataParser::parse on each text under a log capture and
 * compares the metadata, as the JSON text of its to_dict, along with the body and any logged
 * warning. The golden test writes prompts with build_prompt, compares them to exact texts, and
 * parses them back to the same metadata. The last two tests cover parse_file_blocking naming and
 * trimming, and the conversion of scalars and nulls in from_dict.
 */
#include "agent_config/prompt_metadata.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "base/log_capture.h"
#include "base/temp_dir.h"

namespace lumaro::agent_config {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

TEST(PromptMetadataParse, Table) {
  // One parse case: a null metadata_json means the parse must give no metadata, and a null warning
  // means the capture must stay empty.
  struct Case {
    const char* name;
    std::string text;
    const char* metadata_json;  // nullptr: no metadata
    std::string body;
    const char* warning;  // a warning the parse logs, or nullptr
  };
  // A YAML list between the fences is valid YAML but not a map, so it yields no metadata and one
  // warning, and the body is the whole text.
  const std::string list_front = "---\n- a\n- b\n---\nbody\n";
  const std::string bad_yaml = "---\napp_id: [x\n---\nbody\n";
  // Front matter only counts at the very start, so an intro line before the fences leaves the
  // whole text as body, and nothing is logged.
  const std::string late = "intro\n---\napp_id: x\n---\nbody\n";
  const std::string unclosed = "---\napp_id: x\nbody\n";
  // The closing fence must end with a line break; with none, the text counts as having no front
  // matter.
  const std::string unterminated = "---\napp_id: x\n---";
  const Case cases[] = {
      {"empty text", "", nullptr, "", nullptr},
      {"no front matter", "# Title\n", nullptr, "# Title\n", nullptr},
      {"only front matter", "---\napp_id: x\n---\n",
       R"({"app_id":"x","name":"","version":"1.0.0","author":"Ondova","protocols":[],"platforms":[],"tags":[],)"
       R"("description":"","config_method":"file","requires_restart":false,"min_client_version":"0.0.0"})",
       "", nullptr},
      {"a YAML list", list_front, nullptr, list_front, "Frontmatter 不是有效的 YAML dict"},
      {"bad YAML", bad_yaml, nullptr, bad_yaml, "Frontmatter YAML 解析失败: "},
      {"version numbers keep their text, yes is true",
       "---  \napp_id: a\nversion: 2\nmin_client_version: 1.10\n"
       "requires_restart: yes\nprotocols: [openai]\ntags: solo\n---\n\nbody\n",
       R"({"app_id":"a","name":"","version":"2","author":"Ondova","protocols":["openai"],"platforms":[],)"
       R"("tags":["solo"],"description":"","config_method":"file","requires_restart":true,"min_client_version":"1.10"})",
       "\nbody\n", nullptr},
      {"CRLF", "---\r\napp_id: c\r\nname: 名字\r\n---\r\nline\r\n",
       R"({"app_id":"c","name":"名字","version":"1.0.0","author":"Ondova","protocols":[],"platforms":[],"tags":[],)"
       R"("description":"","config_method":"file","requires_restart":false,"min_client_version":"0.0.0"})",
       "line\r\n", nullptr},
      {"the first closing line ends it", "---\napp_id: x\n---\nmore\n---\nend",
       R"({"app_id":"x","name":"","version":"1.0.0","author":"Ondova","protocols":[],"platforms":[],"tags":[],)"
       R"("description":"","config_method":"file","requires_restart":false,"min_client_version":"0.0.0"})",
       "more\n---\nend", nullptr},
      {"no app_id", "---\nname: n\n---\nb",
       R"({"app_id":"","name":"n","version":"1.0.0","author":"Ondova","protocols":[],"platforms":[],"tags":[],)"
       R"("description":"","config_method":"file","requires_restart":false,"min_client_version":"0.0.0"})",
       "b", nullptr},
      {"not at the start", late, nullptr, late, nullptr},
      {"no closing line", unclosed, nullptr, unclosed, nullptr},
      {"closing line without a line break", unterminated, nullptr, unterminated, nullptr},
  };
  // Each case gets a fresh capture, so warnings from one case never show up in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture log("lumaro.agent-config.prompt-metadata");
    const auto [metadata, body] = PromptMetadataParser::parse(c.text);
    if (c.metadata_json) {
      ASSERT_TRUE(metadata.has_value());
      // The expected texts pin to_dict's key order and its defaults. For example, "version: 2"
      // reads back as "2", "1.10" keeps its text instead of becoming a number, and "yes" becomes
      // true.
      EXPECT_EQ(base::json::dump(metadata->to_dict()), c.metadata_json);
    } else {
      EXPECT_FALSE(metadata.has_value());
    }
    // The body starts right after the closing fence line and is not trimmed, so a blank line after
    // the fence is kept as a leading "\n".
    EXPECT_EQ(body, c.body);
    if (c.warning) {
      // Exactly one message is expected, so a second warning from the same parse would fail the
      // case.
      EXPECT_EQ(log.messages().size(), 1u) << log.text();
      EXPECT_TRUE(log.contains(c.warning)) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

// A prompt built from metadata must equal its golden text and parse back to equal metadata. Values
// that YAML would otherwise read as numbers or booleans ('1.0', '1.10', 'yes') are quoted, and
// only the members that differ from the defaults are written.
TEST(PromptMetadataBuild, GoldensReadBackEqual) {
  PromptMetadata full;
  full.app_id = "cherry-studio";
  full.name = "Cherry Studio";
  full.version = "1.0";
  full.author = "某人";
  full.protocols = {"openai", "anthropic"};
  full.platforms = {"linux"};
  full.tags = {"yes", "chat"};
  full.description = "多模型桌面 AI 聊天客户端";
  full.config_method = "cli";
  full.requires_restart = true;
  full.min_client_version = "1.10";

  // Only app_id differs from the defaults, so the golden front matter holds that one line.
  PromptMetadata defaults;
  defaults.app_id = "llm";

  struct Case {
    const char* name;
    PromptMetadata metadata;
    std::string golden;
  };
  const Case cases[] = {
      {"defaults give app_id alone", defaults, "---\napp_id: llm\n---\n\n# 正文\n"},
      {"every member", full,
       "---\n"
       "app_id: cherry-studio\n"
       "name: Cherry Studio\n"
       "version: '1.0'\n"
       "author: 某人\n"
       "protocols:\n"
       "- openai\n"
       "- anthropic\n"
       "platforms:\n"
       "- linux\n"
       "tags:\n"
       "- 'yes'\n"
       "- chat\n"
       "description: 多模型桌面 AI 聊天客户端\n"
       "config_method: cli\n"
       "requires_restart: true\n"
       "min_client_version: '1.10'\n"
       "---\n\n# 正文\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // build_prompt puts a blank line between the closing fence and the body, which is why the
    // parsed body below starts with "\n".
    const std::string text = PromptMetadataParser::build_prompt(c.metadata, "# 正文\n");
    EXPECT_EQ(text, c.golden);
    const auto [metadata, body] = PromptMetadataParser::parse(text);
    ASSERT_TRUE(metadata.has_value());
    // The comparison covers every member, including commands and config_paths, which stay empty on
    // both sides.
    EXPECT_EQ(*metadata, c.metadata);
    EXPECT_EQ(body, "\n# 正文\n");
  }
}

TEST(PromptMetadataFile, NamesAndTrimsAPromptWithoutFrontMatter) {
  base::TempDir tmp;
  // This file has no front matter, so its app_id and name come from the file name without ".md",
  // and its content is the text with surrounding whitespace removed.
  std::ofstream(tmp.path() / "tabby.md") << "\n  # Tabby\n\n";
  std::ofstream(tmp.path() / "other.md") << "---\napp_id: real-id\n---\n\n body \n";

  const auto plain = PromptMetadataParser::parse_file_blocking(tmp.path() / "tabby.md");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->metadata.app_id, "tabby");
  EXPECT_EQ(plain->metadata.name, "tabby");
  EXPECT_EQ(plain->content, "# Tabby");

  const auto fronted = PromptMetadataParser::parse_file_blocking(tmp.path() / "other.md");
  ASSERT_TRUE(fronted.has_value());
  EXPECT_EQ(fronted->metadata.app_id, "real-id");
  // to_dict puts content after the eleven metadata members, trimmed from " body " to "body".
  EXPECT_EQ(base::json::dump(fronted->to_dict()).ends_with(R"("min_client_version":"0.0.0","content":"body"})"), true);
  EXPECT_FALSE(fronted->to_dict(false).contains("content"));

  // A missing file gives no prompt rather than an empty one.
  EXPECT_FALSE(PromptMetadataParser::parse_file_blocking(tmp.path() / "missing.md").has_value());
}

// from_dict turns number scalars into their text and the string "true" into a true flag. A null
// keeps the default, and null items are dropped from a list.
TEST(PromptMetadataFromDict, ConvertsScalarsOfOtherTypes) {
  const auto m = PromptMetadata::from_dict(
      bj::parse(R"({"version": 1.0, "min_client_version": 3, "requires_restart": "true", "name": null,
                    "platforms": null, "protocols": ["openai", null]})")
          .as_object());
  EXPECT_EQ(m.version, "1.0");
  EXPECT_EQ(m.min_client_version, "3");
  EXPECT_TRUE(m.requires_restart);
  EXPECT_EQ(m.name, "");
  EXPECT_TRUE(m.platforms.empty());
  EXPECT_EQ(m.protocols, std::vector<std::string>{"openai"});
}

}  // namespace
}  // namespace lumaro::agent_config
