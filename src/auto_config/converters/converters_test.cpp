/*
 * Exercises the blocking JSON, YAML, TOML and environment-file writers on real files in a per-test
 * temporary folder, with VARS supplying what "{{name}}" placeholders resolve to. The checks pin
 * exact output text and show four things: content the template does not name survives, repeating a
 * write changes nothing, a failing write leaves the text as it was, and permission bits, symbolic
 * links and the absence of leftover temporary files hold across replacements.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include <fstream>

#include "auto_config/apps/test_support.h"
#include "auto_config/converters/env_converter.h"
#include "auto_config/converters/file_io.h"
#include "auto_config/converters/json_converter.h"
#include "auto_config/converters/toml_converter.h"
#include "auto_config/converters/yaml_converter.h"
#include "base/files.h"
#include "base/json.h"
#include "base/temp_dir.h"

namespace lumaro::auto_config {
namespace {

using testing::object_of;
using testing::read_text;
using testing::write_text;

namespace fs = std::filesystem;

// Masking with 07777 drops the file-type bits and keeps permission, setuid, setgid and sticky
// bits, so results compare directly with literals like 0664.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

const Variables VARS{
    {"api_key", "sk-key"}, {"base_url", "http://127.0.0.1:8788"}, {"base_url_v1", "http://127.0.0.1:8788/v1"}};

class ConvertersTest : public ::testing::Test {
 protected:
  base::TempDir dir_;
};

// A whitespace-only file starts from default_content, so the dotted env key lands in its empty env
// object and the number 3 passes through unchanged; the expected text shows two-space indentation
// and no trailing newline.
TEST_F(ConvertersTest, JsonMergesTemplateIntoBlankOrExistingFiles) {
  const auto default_content = bj::parse(R"({"env": {}})");
  const auto tmpl = object_of(R"({"env.ANTHROPIC_BASE_URL": "{{base_url}}", "apiKey": "{{api_key}}", "n": 3})");
  const fs::path blank = dir_ / "blank.json";
  write_text(blank, "  \n");
  EXPECT_TRUE(write_json_blocking(blank, tmpl, VARS, false, default_content));
  EXPECT_EQ(read_text(blank),
            "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:8788\"\n  },\n"
            "  \"apiKey\": \"sk-key\",\n  \"n\": 3\n}");

  // `env` as text becomes a map; other keys and non-ASCII text stay.
  const fs::path text_env = dir_ / "text_env.json";
  // A string env cannot hold a nested key, so it becomes an object; the non-ASCII pair is written
  // as raw UTF-8, not as escapes.
  write_text(text_env, R"({"名": "值", "env": "x"})");
  write_json_blocking(text_env, tmpl, VARS);
  EXPECT_EQ(base::json::parse(read_text(text_env)),
            bj::parse(R"({"名": "值", "env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:8788"},
                          "apiKey": "sk-key", "n": 3})"));
  EXPECT_NE(read_text(text_env).find("名"), std::string::npos);

  // Two new files from one default content start from the same empty `env`.
  write_json_blocking(dir_ / "a.json", object_of(R"({"env.A": "1"})"), VARS, true, default_content);
  // The default is copied for each new file and never modified, so b.json holds only B and the
  // default still equals its original.
  write_json_blocking(dir_ / "b.json", object_of(R"({"env.B": "2"})"), VARS, true, default_content);
  EXPECT_EQ(default_content, bj::parse(R"({"env": {}})"));
  EXPECT_EQ(base::json::parse(read_text(dir_ / "b.json")), bj::parse(R"({"env": {"B": "2"}})"));

  // Without create_if_missing a missing file throws MissingFileError and nothing is created;
  // unparseable JSON throws before any write.
  EXPECT_THROW(write_json_blocking(dir_ / "missing.json", tmpl, VARS), MissingFileError);
  EXPECT_FALSE(fs::exists(dir_ / "missing.json"));
  write_text(dir_ / "broken.json", "{");
  EXPECT_THROW(write_json_blocking(dir_ / "broken.json", tmpl, VARS), std::runtime_error);
  EXPECT_EQ(read_text(dir_ / "broken.json"), "{");
}

// Each case fills the file with `start`, applies `ops` with an empty template and compares the
// parsed result with `end`. The default add_or_update with a match_key swaps the whole matching
// element, so its v is lost. add_unique adds nothing when the value or the match_key value is
// already present, and replace empties the list first. Strings nested below the entry's first
// level stay unresolved, and append adds a duplicate. A missing path becomes a new list, while a
// non-list target is skipped.
TEST_F(ConvertersTest, JsonArrayOperations) {
  struct Case {
    const char* start;
    const char* ops;
    const char* end;
  };
  const Case cases[] = {
      {R"({"models": [{"id": "a", "v": 1}, {"id": "ondova", "v": 1}, {"id": "c"}]})",
       R"([{"path": "models", "match_key": "id", "entry": {"id": "ondova", "url": "{{base_url}}"}}])",
       R"({"models": [{"id": "a", "v": 1}, {"id": "ondova", "url": "http://127.0.0.1:8788"}, {"id": "c"}]})"},
      {R"({"tags": ["ondova-auto"]})", R"([{"path": "tags", "operation": "add_unique", "entry": "ondova-auto"}])",
       R"({"tags": ["ondova-auto"]})"},
      {R"({"m": [{"id": "x"}]})",
       R"([{"path": "m", "operation": "add_unique", "match_key": "id", "entry": {"id": "x", "n": 2}}])",
       R"({"m": [{"id": "x"}]})"},
      {R"({"a": {}})", R"([{"path": "a.b.list", "operation": "replace", "entry": "{{api_key}}"}])",
       R"({"a": {"b": {"list": ["sk-key"]}}})"},
      {R"({"l": [1, 2]})", R"([{"path": "l", "operation": "replace", "entry": {"k": {"nested": "{{api_key}}"}}}])",
       R"({"l": [{"k": {"nested": "{{api_key}}"}}]})"},
      {R"([1])", R"([{"path": "$root", "operation": "append", "entry": 1}])", R"([1, 1])"},
      {R"({"x": 1})", R"([{"path": "$root", "entry": "y"}, {"path": "x", "entry": "z"}, {"path": "w", "entry": 2}])",
       R"({"x": 1, "w": [2]})"},
  };
  for (const auto& c : cases) {
    const fs::path file = dir_ / "ops.json";
    write_text(file, c.start);
    write_json_blocking(file, {}, VARS, false, nullptr, bj::parse(c.ops).as_array());
    EXPECT_EQ(base::json::parse(read_text(file)), bj::parse(c.end)) << c.ops;
  }
  // A template on a list document fails the write.
  write_text(dir_ / "list.json", "[]");
  // A template key needs an object document to nest into, so on a list the write throws.
  EXPECT_THROW(write_json_blocking(dir_ / "list.json", object_of(R"({"a": "b"})"), VARS), std::runtime_error);
}

// Existing keys keep their place and style (keep: yes stays bare), new keys follow the last key of
// their map, and the template strings 8192 and yes are single-quoted so they read back as strings.
TEST_F(ConvertersTest, YamlKeepsTypesAndOrder) {
  const fs::path file = dir_ / "conf.yml";
  write_text(file, "zeta: 1\nalpha:\n  keep: yes\nmodel: old\n");
  write_yaml_blocking(file, object_of(R"({"model": "{{base_url}}", "limit": "8192", "flag": "yes", "alpha.new": "x"})"),
                      VARS);
  EXPECT_EQ(read_text(file),
            "zeta: 1\nalpha:\n  keep: yes\n  new: x\nmodel: http://127.0.0.1:8788\nlimit: '8192'\nflag: 'yes'\n");
  write_text(file, "");
  // An empty file starts from the given default, whose empty map is written as {}.
  write_yaml_blocking(file, object_of(R"({"a.b": "c"})"), VARS, false, bj::parse(R"({"z": {}})"));
  EXPECT_EQ(read_text(file), "z: {}\na:\n  b: c\n");
}

// Dotted keys sharing one provider prefix form a single table, and the string false is written as
// a TOML boolean.
const char* const CODEX_TEMPLATE = R"({
  "model_provider": "ondova", "model": "ondova-auto",
  "model_providers.ondova.name": "Ondova Auto Route",
  "model_providers.ondova.base_url": "{{base_url_v1}}",
  "model_providers.ondova.env_key": "KATO_CODEX_API_KEY",
  "model_providers.ondova.wire_api": "responses",
  "model_providers.ondova.requires_openai_auth": "false"})";

// Top-level keys come first in template order, then a blank line and one table header for the
// rest; a second identical write reproduces the text byte for byte.
TEST_F(ConvertersTest, TomlCodexTemplateIsStable) {
  const fs::path file = dir_ / ".codex" / "config.toml";
  fs::create_directories(file.parent_path());
  write_toml_blocking(file, object_of(CODEX_TEMPLATE), VARS, true);
  const std::string first = read_text(file);
  EXPECT_EQ(first,
            "model_provider = \"ondova\"\nmodel = \"ondova-auto\"\n\n[model_providers.ondova]\n"
            "name = \"Ondova Auto Route\"\nbase_url = \"http://127.0.0.1:8788/v1\"\n"
            "env_key = \"KATO_CODEX_API_KEY\"\nwire_api = \"responses\"\nrequires_openai_auth = false\n");
  write_toml_blocking(file, object_of(CODEX_TEMPLATE), VARS, true);
  EXPECT_EQ(read_text(file), first);
}

// The user's file is theirs: comments, blank lines and the order of the keys
// the template does not name stay as they were written.
TEST_F(ConvertersTest, TomlEditsOnlyTheTemplateKeys) {
  const std::string ondova_table =
      "\n[model_providers.ondova]\nname = \"Ondova Auto Route\"\nbase_url = \"http://127.0.0.1:8788/v1\"\n"
      "env_key = \"KATO_CODEX_API_KEY\"\nwire_api = \"responses\"\nrequires_openai_auth = false\n";
  struct Case {
    const char* name;
    const char* before;
    std::string after;
  };
  // In the third case base_url keeps its trailing comment, the multi-line array keeps its inner
  // comment, and the missing keys land after the array, before the blank line above [other].
  const Case cases[] = {
      {"top-level keys replaced in place and added after the last one; the table added at the end",
       "# Codex settings\nmodel = \"gpt-5\"  # my default\napproval_policy = \"on-request\"\n\n"
       "# Providers I use\n[model_providers.azure]\nname = \"Azure\"  # work\n\n[profiles.fast]\nmodel = \"o4-mini\"\n",
       "# Codex settings\nmodel = \"ondova-auto\"  # my default\napproval_policy = \"on-request\"\n"
       "model_provider = \"ondova\"\n\n# Providers I use\n[model_providers.azure]\nname = \"Azure\"  # work\n\n"
       "[profiles.fast]\nmodel = \"o4-mini\"\n" +
           ondova_table},
      {"no top-level keys: they go above the first header and its comment",
       "# Providers\n[model_providers.azure]\nname = \"Azure\"\n",
       "model_provider = \"ondova\"\nmodel = \"ondova-auto\"\n\n# Providers\n[model_providers.azure]\n"
       "name = \"Azure\"\n" +
           ondova_table},
      {"an existing table: values replaced with their comments, new keys after its last one",
       "model_provider = \"ondova\"\nmodel = \"ondova-auto\"\n\n[model_providers.ondova]\n# ours\n"
       "base_url = \"http://old\"   # was here\nextra = [\n  1, # one\n  2,\n]\n\n[other]\nx = 1\n",
       "model_provider = \"ondova\"\nmodel = \"ondova-auto\"\n\n[model_providers.ondova]\n# ours\n"
       "base_url = \"http://127.0.0.1:8788/v1\"   # was here\nextra = [\n  1, # one\n  2,\n]\n"
       "name = \"Ondova Auto Route\"\nenv_key = \"KATO_CODEX_API_KEY\"\nwire_api = \"responses\"\n"
       "requires_openai_auth = false\n\n[other]\nx = 1\n"},
  };
  const fs::path file = dir_ / "config.toml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file, c.before);
    write_toml_blocking(file, object_of(CODEX_TEMPLATE), VARS);
    EXPECT_EQ(read_text(file), c.after);
    write_toml_blocking(file, object_of(CODEX_TEMPLATE), VARS);
    EXPECT_EQ(read_text(file), c.after);  // a second write changes nothing
  }
}

// The source mixes literal, escaped and multi-line strings, nested arrays, inline tables, dates,
// exponent floats, hex integers, dotted keys, arrays of tables and an empty table, none of which
// an edit elsewhere may disturb.
TEST_F(ConvertersTest, TomlKeepsEveryConstruct) {
  const char* source = R"(# comment
title = 'literal \n kept'
"quoted key" = "tab\tquote\" é"
multi = """
two
lines"""
ints = [1, 2, [3, "x"]]
inline = { b = 1, a = { c = true } }
when = 1979-05-27T07:32:00Z
day = 1979-05-27
pi = 3.14
big = 1e+16
hex = 0xff
model = "old"

[server]
port = 8080
a.dotted = "d"

[[plugins]]
name = "one"
[plugins.opts]
x = 1

[[plugins]]
name = "two"

[empty]
)";
  const fs::path file = dir_ / "all.toml";
  write_text(file, source);
  write_toml_blocking(file, object_of(R"({"model": "{{api_key}}", "server.limit": "8192", "server.ratio": "0.5",
                                    "server.name": "abc", "server.neg": "-7", "new.deep.key": "true"})"),
                      VARS);
  const std::string out = read_text(file);

  // The expected document is the source parsed by toml++ with the same edits, so this compares
  // values and types, not layout: template strings holding an integer, float or boolean are
  // written as those types, while "abc" stays a string.
  auto expected = toml::parse(source);
  expected.insert_or_assign("model", "sk-key");
  auto& server = *expected["server"].as_table();
  server.insert_or_assign("limit", std::int64_t{8192});
  server.insert_or_assign("ratio", 0.5);
  server.insert_or_assign("name", "abc");
  server.insert_or_assign("neg", std::int64_t{-7});
  expected.insert_or_assign("new", toml::table{{"deep", toml::table{{"key", true}}}});
  EXPECT_EQ(toml::parse(out), expected) << out;

  // Source order, values above their tables, added keys last.
  const auto at = [&](std::string_view needle) { return out.find(needle); };
  EXPECT_LT(at("title ="), at("\"quoted key\" ="));
  EXPECT_LT(at("model ="), at("[server]"));
  EXPECT_LT(at("port ="), at("limit ="));
  EXPECT_LT(at("[[plugins]]"), at("[plugins.opts]"));
  EXPECT_LT(at("[empty]"), at("[new.deep]"));
  EXPECT_NE(at("inline = { b = 1, a = { c = true } }"), std::string::npos) << out;
  EXPECT_NE(at("big = 1e+16"), std::string::npos) << out;

  write_toml_blocking(file, object_of(R"({"model": "{{api_key}}"})"), VARS);
  EXPECT_EQ(read_text(file), out);
}

// A document written over the file it came from: removed pairs and tables
// lose their own lines, the comments around them stay; what the text
// cannot hold is written whole, keys in the file's order.
TEST_F(ConvertersTest, TomlWrittenOverItsTextRemovesOnlyWhatWent) {
  // In the second case [a] and its sub-table [a.b] go with their pairs and inline comment, yet the
  // free-standing comment line before [a.b] stays; in the third the changed inline table leads to
  // a whole rewrite, so the leading comment is gone.
  struct Case {
    const char* name;
    const char* before;
    const char* document;
    const char* after;
  } cases[] = {
      {"pairs at the top and in a table",
       "# mine\nmodel_provider = \"azure\"  # the provider\nmodel = \"gpt-5\"\n\n[model_providers.azure]\n"
       "# work\nbase_url = \"https://x\"\nwire_api = \"chat\"  # old\n",
       R"({"model": "gpt-5", "model_providers": {"azure": {"base_url": "https://x"}}})",
       "# mine\nmodel = \"gpt-5\"\n\n[model_providers.azure]\n# work\nbase_url = \"https://x\"\n"},
      {"a table with its sub-table", "z = 1\n\n[a]\nx = 1  # one\n\n# below\n[a.b]\ny = 2\n\n[c]\nw = 3\n",
       R"({"z": 1, "c": {"w": 3}})", "z = 1\n\n# below\n\n[c]\nw = 3\n"},
      {"an inline table's member changed", "# mine\nzeta = 1\nalpha = { base_url = \"http://old\", n = 2 }\n",
       R"({"zeta": 1, "alpha": {"base_url": "http://new", "n": 2}})",
       "zeta = 1\nalpha = { base_url = \"http://new\", n = 2 }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bj::object document = object_of(c.document);
    const std::string text = dump_toml_text_over(c.before, document);
    EXPECT_EQ(text, c.after);
    EXPECT_EQ(parse_toml_text(text), document);
  }
}

// Each failure comes before any replacement: unparseable text stays as it was, a list value in the
// template is refused even on an empty file, and a missing file without create_if_missing throws
// MissingFileError.
TEST_F(ConvertersTest, TomlRefusesWhatItCannotWrite) {
  const fs::path file = dir_ / "c.toml";
  write_text(file, "a = [");
  EXPECT_THROW(write_toml_blocking(file, object_of(R"({"x": "1"})"), VARS), std::runtime_error);
  EXPECT_EQ(read_text(file), "a = [");
  write_text(file, "");
  EXPECT_THROW(write_toml_blocking(file, object_of(R"({"x": ["1"]})"), VARS), std::runtime_error);
  EXPECT_THROW(write_toml_blocking(dir_ / "none.toml", object_of(R"({"x": "1"})"), VARS), MissingFileError);
}

TEST_F(ConvertersTest, EnvFileLines) {
  const fs::path file = dir_ / ".env";
  write_text(file, "KEY=old\nOTHER=1\nKEY=older\nexport URL=x\n  URL=y");
  const auto mappings = object_of(R"({"KEY": "api_key", "URL": "base_url", "NONE": "missing"})");
  // Both KEY lines are replaced. Neither export URL=x nor the indented line starts with URL=, so
  // URL is appended, after a newline the unterminated text lacked. NONE names no variable, so its
  // placeholder is written literally.
  EXPECT_TRUE(write_env_blocking(file, mappings, VARS));
  EXPECT_EQ(read_text(file),
            "KEY=sk-key\nOTHER=1\nKEY=sk-key\nexport URL=x\n  URL=y\nURL=http://127.0.0.1:8788\nNONE={{missing}}\n");
  // The same mappings render the same text, so the second write returns false and replaces
  // nothing.
  EXPECT_FALSE(write_env_blocking(file, mappings, VARS));

  const Variables bad{{"api_key", "a\nEVIL=1"}};
  // A value holding a newline fails even where creation is allowed, before the file exists; with
  // valid values creation also makes the missing sub folder.
  EXPECT_THROW(write_env_blocking(file, mappings, bad), std::runtime_error);
  EXPECT_THROW(write_env_blocking(dir_ / "new.env", object_of(R"({"K": "api_key"})"), bad, true), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir_ / "new.env"));
  EXPECT_THROW(write_env_blocking(dir_ / "new.env", mappings, VARS), MissingFileError);
  EXPECT_TRUE(write_env_blocking(dir_ / "sub" / "new.env", object_of(R"({"K": "api_key"})"), VARS, true));
  EXPECT_EQ(read_text(dir_ / "sub" / "new.env"), "K=sk-key\n");
}

TEST_F(ConvertersTest, ModesAndLinksAreKept) {
  // umask 022 would clear the group write bit of 0664, so getting 0664 back shows the mode comes
  // from the replaced file, and a new file gets 0600 rather than 0644.
  const mode_t old_mask = ::umask(022);
  const fs::path shared = dir_ / "shared.json";
  write_text(shared, "{}");
  ::chmod(shared.c_str(), 0664);
  write_json_blocking(shared, object_of(R"({"a": "b"})"), VARS);
  EXPECT_EQ(mode_of(shared), 0664u);
  write_toml_blocking(dir_ / "new.toml", object_of(R"({"a": "b"})"), VARS, true);
  EXPECT_EQ(mode_of(dir_ / "new.toml"), 0600u);
  ::umask(old_mask);

  // A linked file is rewritten at its target; the link stays a link.
  fs::create_directory(dir_ / "dotfiles");
  write_text(dir_ / "dotfiles" / "settings.json", "{}");
  // The relative link target is resolved against the link's own folder, and the link is not turned
  // into a regular file.
  fs::create_symlink("dotfiles/settings.json", dir_ / "settings.json");
  write_json_blocking(dir_ / "settings.json", object_of(R"({"k": "v"})"), VARS);
  EXPECT_TRUE(fs::is_symlink(dir_ / "settings.json"));
  EXPECT_EQ(read_text(dir_ / "dotfiles" / "settings.json"), "{\n  \"k\": \"v\"\n}");
}

TEST_F(ConvertersTest, FailedReplaceLeavesNoTemporaryFile) {
  fs::create_directories(dir_ / "cfg" / "taken" / "inner");
  // A non-empty folder where the file should go makes the replacement fail with std::system_error,
  // and the listing afterwards holds only that folder, so no temporary file is left beside it.
  EXPECT_THROW(write_config_blocking(dir_ / "cfg" / "taken", "{}"), std::system_error);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(dir_ / "cfg")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"taken"});
  // A file where a folder is expected.
  write_text(dir_ / "plain", "x");
  // A regular file where the parent folder should be fails with std::system_error even though
  // creation is allowed.
  EXPECT_THROW(write_json_blocking(dir_ / "plain" / "x.json", {}, VARS, true), std::system_error);
}

}  // namespace
}  // namespace lumaro::auto_config
