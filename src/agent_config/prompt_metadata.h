// The configuration agent's system prompts carry an optional YAML front
// matter: a first line "---", YAML lines and a closing "---" line, at the
// very start of the text (LF or CRLF line ends). PromptMetadata is what that
// front matter says about the prompt's application; PromptMetadataParser
// reads and writes it. Values and stateless functions; any thread.
#pragma once

#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumaro::agent_config {

struct PromptMetadata {
  std::string app_id;
  std::string name;
  std::string version = "1.0.0";
  std::string author = "Ondova";
  std::vector<std::string> protocols;  // openai, anthropic, responses
  std::vector<std::string> platforms;  // macos, windows, linux
  std::vector<std::string> tags;
  std::string description;
  std::string config_method = "file";
  bool requires_restart = false;
  std::string min_client_version = "0.0.0";
  // What the configuration agent may touch for this app: its own programs
  // (names on the search path) and where its configuration lives ("~/..."
  // paths; a folder ends in "/"). Read from the front matter; not part of
  // to_dict.
  std::vector<std::string> commands;
  std::vector<std::string> config_paths;

  // Missing or null members keep the defaults; other scalars are taken as
  // their text (a number 2 gives "2"), a single text as a one-item list.
  static PromptMetadata from_dict(const boost::json::object& map);
  // The eleven members from app_id to min_client_version, in declaration order.
  boost::json::object to_dict() const;

  bool operator==(const PromptMetadata&) const = default;
};

struct ConfigPrompt {
  PromptMetadata metadata;
  std::string content;  // the body, surrounding whitespace removed

  // The metadata's map, then `content` when asked.
  boost::json::object to_dict(bool include_content = true) const;
};

// The front matter's YAML and the body after it, when the text starts with one.
struct FrontMatter {
  std::string yaml;
  std::string body;
};
std::optional<FrontMatter> find_front_matter(std::string_view text);

class PromptMetadataParser {
 public:
  // (metadata, body); without a usable front matter (none, not a map, bad
  // YAML) the metadata is std::nullopt and the body the whole text.
  static std::pair<std::optional<PromptMetadata>, std::string> parse(std::string_view text);
  // The prompt of a file; without front matter its app_id and name are the
  // file name without ".md". std::nullopt when the file is missing or
  // unreadable.
  static std::optional<ConfigPrompt> parse_file_blocking(const std::filesystem::path& path);
  // The text with a front matter of app_id and the members that differ
  // from the defaults, then the body.
  static std::string build_prompt(const PromptMetadata& metadata, std::string_view body);
};

}  // namespace lumaro::agent_config
