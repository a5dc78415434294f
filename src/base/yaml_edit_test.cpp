/*
 * Checks the layout-keeping writer against hand-edited files. Each case loads the original text,
 * merges a JSON patch into that document and rewrites the original text with the result. The exact
 * output text is compared, and the helper also checks that every output reads back as the merged
 * document.
 */
#include "base/yaml.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

namespace lumaro::base::yaml {
namespace {

namespace bj = boost::json;

// The text as it was, with `changes` (JSON) merged into its document: the
// way a writer builds what it rewrites.
std::string rewritten(std::string_view text, std::string_view changes) {
  bj::value doc = load(text);
  // Empty or comments-only text loads as null, so an empty object is put in its place; the merge
  // can then add keys, and the file of comments only can gain them.
  if (doc.is_null()) doc = bj::object();
  // A std::function is used so the lambda can call itself by reference for nested objects.
  std::function<void(bj::object&, const bj::object&)> merge = [&](bj::object& into, const bj::object& from) {
    for (const auto& [k, v] : from) {
      // A null in the patch removes the key; a key that is not there is left as it is.
      if (v.is_null()) {
        into.erase(k);
      } else if (v.is_object() && into.contains(k) && into.at(k).is_object() && !v.get_object().empty()) {
        merge(into.at(k).as_object(), v.get_object());
      } else {
        // This replaces a value in place or, for a new key, appends it at the end of the object,
        // which is where the writer must place it in the text.
        into[k] = v;
      }
    }
  };
  // The patch must be a JSON object; as_object throws for anything else.
  merge(doc.as_object(), bj::parse(changes).as_object());
  std::string out = dump_keeping_layout(text, doc);
  // This check does not stop the test, so a wrong layout and a wrong value are both reported.
  EXPECT_EQ(load(out), doc) << out;  // whatever the text, it reads back as the document
  return out;
}

TEST(YamlDumpKeepingLayout, MergedChangesKeepCommentsAndTheOrderOfUntouchedKeys) {
  struct Case {
    const char* name;
    const char* before;
    const char* changes;  // JSON; null removes a key
    const char* after;
  };
  const Case cases[] = {
      {"changed scalars keep their trailing comments",
       "# Aider settings\nmodel: gpt-4o   # my model\napi-base: https://old/v1  # old\n# the key\napi-key: 'old'\n"
       "dark-mode: yes\n",
       R"({"api-base": "http://127.0.0.1:8788/v1", "api-key": "lu-key"})",
       "# Aider settings\nmodel: gpt-4o   # my model\napi-base: http://127.0.0.1:8788/v1  # old\n# the key\n"
       "api-key: lu-key\ndark-mode: yes\n"},
      {"a new key goes to the end of its own mapping, in that mapping's indentation",
       "# dsh\nllm-pi-ai:\n    # mine\n    providers:\n        openai:  # real\n            apiKeyEnv: OPENAI\n"
       "    # after providers\ntheme: dark\n",
       R"({"llm-pi-ai": {"providers": {"kato": {"api": "openai-completions", "models": [{"id": "auto"}]}}}})",
       "# dsh\nllm-pi-ai:\n    # mine\n    providers:\n        openai:  # real\n            apiKeyEnv: OPENAI\n"
       "        kato:\n          api: openai-completions\n          models:\n            - id: auto\n"
       "    # after providers\ntheme: dark\n"},
      {"a file of comments only keeps them above the new keys", "## model: gpt-4o\n#api-key: xxx\n",
       R"({"api-key": "k"})", "## model: gpt-4o\n#api-key: xxx\napi-key: k\n"},
      {"a removed key takes its lines; a scalar turned mapping is written out",
       "---\na: 1  # one\nb:\n  - x\n  - y\n# c next\nc: text\n", R"({"b": null, "c": {"d": true}})",
       "---\na: 1  # one\n# c next\nc:\n  d: true\n"},
      {"a list at its key's column is the key's value", "k:\n- a\n- b\nz: 1\n", R"({"k": ["c"], "z": 2})",
       "k:\n  - c\nz: 2\n"},
      {"nothing changed: the same text", "a: 1 # c\n", R"({"a": 1})", "a: 1 # c\n"},
      {"a flow mapping at the top cannot be edited: written out", "{a: 1}  # c\n", R"({"b": 2})", "a: 1\nb: 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trace names the case that failed.
    EXPECT_EQ(rewritten(c.before, c.changes), c.after);
  }
}

}  // namespace
}  // namespace lumaro::base::yaml
