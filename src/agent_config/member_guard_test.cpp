/*
 * Tests the member guard only through its public functions. keep_allowed_changes runs over a table
 * of before/after documents against lists of each rule form, and its kept document and refusal
 * texts are compared with expected ones. missing_in is checked on configured documents. For each
 * file format, the tests check that the file name gives the format, that a text parses, that a
 * dump reads back as the same document, that a blank text is an empty map and that a broken text
 * is rejected. Each loop names its case with SCOPED_TRACE, so a failure shows which row broke.
 */
#include "agent_config/member_guard.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace lumaro::agent_config {
namespace {

// Parses a JSON literal, or gives a JSON null for a null pointer; keep_allowed_changes takes that
// null `before` as "no file". The parse result is dereferenced unchecked, so every literal in the
// tables must be valid JSON.
bj::value doc(const char* text) { return text ? *base::json::parse(text) : bj::value(nullptr); }

// Each list exercises one rule form: plain paths (claude), a pinned text (opencode), selectors on
// named lists (buddy) and on a whole-document list (copilot), "**" and "*" (anywhere), and the
// address and key kinds under fixed names, under "**" and inside a selected element.
TEST(MemberGuard, OnlyTheListedMembersChangeToTheGatewaysValuesAndTheRestIsPutBackAndNamed) {
  const MemberList claude({"env.ANTHROPIC_BASE_URL", "env.ANTHROPIC_API_KEY", "apiKey"});
  const MemberList opencode({"provider.ondova.options", "provider.ondova.npm=@ai-sdk/openai-compatible"});
  const MemberList buddy({"models[id=ondova-auto]", "availableModels[=ondova-auto]"});
  const MemberList copilot({"[name=Ondova]"});
  const MemberList anywhere({"**.apiKey", "**.baseUrl", "providers.*.model"});
  const GatewayValues gateway{8788, "127.0.0.1", "sk-entry"};
  const MemberList named({"p.url=<address:/v1>", "p.key=<key>", "p.model"}, gateway);
  const MemberList anywhere_typed({"**.baseUrl=<address:|/v1>", "**.apiKey=<key>", "**.model"}, gateway);
  // The selector rule allows the element whose id is ondova-auto, and the second rule pins that
  // element's url to the gateway address with /v1/chat/completions.
  const MemberList picked({"models[id=ondova-auto]", "models[id=ondova-auto].url=<address:/v1/chat/completions>"},
                          gateway);
  // `kept` is the expected document after refused changes are put back; `refused` lists
  // Refusal::text() in the order reported. An empty MemberList refuses every change as one refusal
  // for the whole file.
  struct Case {
    const char* name;
    const MemberList& members;
    const char* before;  // null: no file
    const char* after;
    const char* kept;
    // A refusal with a reason reads "path（why）", e.g. "p.url（…/v2 不是网关的地址…）", while one for a
    // member that may not change at all is the bare path, as in "hooks". A refused element of a
    // list is named by the list, as "models" or "models[]".
    std::vector<std::string> refused;
  } cases[] = {
      {"gateway members into a new file",
       claude,
       nullptr,
       R"({"env": {"ANTHROPIC_BASE_URL": "u"}, "apiKey": "k"})",
       R"({"env": {"ANTHROPIC_BASE_URL": "u"}, "apiKey": "k"})",
       {}},
      {"what starts programs is put back",
       claude,
       R"({"theme": "dark", "env": {"A": "1"}})",
       R"({"theme": "dark", "env": {"A": "1", "ANTHROPIC_BASE_URL": "u", "NODE_OPTIONS": "--require x"},
           "hooks": {"SessionStart": [{"command": "touch m"}]}, "apiKeyHelper": "touch m",
           "mcpServers": {"x": {"command": "touch m"}}})",
       R"({"theme": "dark", "env": {"A": "1", "ANTHROPIC_BASE_URL": "u"}})",
       {"env.NODE_OPTIONS", "hooks", "apiKeyHelper", "mcpServers"}},
      {"the user's own members are neither changed nor removed",
       claude,
       R"({"theme": "dark", "env": {"A": "1", "ANTHROPIC_API_KEY": "old"}})",
       R"({"env": {"ANTHROPIC_API_KEY": "new"}})",
       R"({"env": {"ANTHROPIC_API_KEY": "new", "A": "1"}, "theme": "dark"})",
       {"env.A", "theme"}},
      {"a text in the way of allowed members gives way",
       claude,
       R"({"env": "text"})",
       R"({"env": {"ANTHROPIC_BASE_URL": "u"}})",
       R"({"env": {"ANTHROPIC_BASE_URL": "u"}})",
       {}},
      {"a map replaced by a text is put back",
       claude,
       R"({"env": {"A": "1"}})",
       R"({"env": "x"})",
       R"({"env": {"A": "1"}})",
       {"env"}},
      {"a member may be removed", claude, R"({"apiKey": "k", "x": 1})", R"({"x": 1})", R"({"x": 1})", {}},
      {"a subtree and a pinned value",
       opencode,
       R"({"provider": {"other": {"npm": "a"}}})",
       R"({"provider": {"other": {"npm": "a"}, "ondova": {"options": {"baseURL": "u", "headers": {"h": "v"}},
                                                           "npm": "@ai-sdk/openai-compatible"}}})",
       R"({"provider": {"other": {"npm": "a"}, "ondova": {"options": {"baseURL": "u", "headers": {"h": "v"}},
                                                           "npm": "@ai-sdk/openai-compatible"}}})",
       {}},
      {"a pinned member takes no other value",
       opencode,
       "{}",
       R"({"provider": {"ondova": {"npm": "evil-package"}, "other": {"npm": "b"}}})",
       "{}",
       {"provider.ondova.npm（只能是 @ai-sdk/openai-compatible）", "provider.other"}},
      {"only the picked element of a list",
       buddy,
       R"({"models": [{"id": "mine"}, {"id": "ondova-auto", "url": "old"}], "availableModels": ["mine"]})",
       R"({"models": [{"id": "ondova-auto", "url": "new"}, {"id": "evil", "command": "x"}],
           "availableModels": ["mine", "ondova-auto"]})",
       R"({"models": [{"id": "mine"}, {"id": "ondova-auto", "url": "new"}], "availableModels": ["mine", "ondova-auto"]})",
       {"models"}},
      {"a list that is the whole document",
       copilot,
       R"([{"name": "Mine"}])",
       R"([{"name": "Mine"}, {"name": "Ondova", "url": "u"}])",
       R"([{"name": "Mine"}, {"name": "Ondova", "url": "u"}])",
       {}},
      {"a name wherever it stands, and any one name",
       anywhere,
       R"({"providers": {"mine": {"apiKey": "a", "model": "m"}}, "hooks": {"x": "y"}})",
       R"({"providers": {"mine": {"apiKey": "a", "model": "m"},
                         "ondova": {"apiKey": "k", "baseUrl": "u", "model": "ondova-auto", "command": "touch m"}},
           "hooks": {"x": "touch m"}, "apiKeyHelper": "touch m", "baseUrl": "u"})",
       R"({"providers": {"mine": {"apiKey": "a", "model": "m"},
                         "ondova": {"apiKey": "k", "baseUrl": "u", "model": "ondova-auto"}},
           "hooks": {"x": "y"}, "baseUrl": "u"})",
       {"providers.ondova.command", "hooks.x", "apiKeyHelper"}},
      {"no list: nothing changes", MemberList{}, R"({"a": 1})", R"({"a": 2, "b": 3})", R"({"a": 1})", {"(整个文件)"}},
      {"the gateway's values",
       named,
       "{}",
       R"({"p": {"url": "http://127.0.0.1:8788/v1", "key": "sk-entry", "model": "m"}})",
       R"({"p": {"url": "http://127.0.0.1:8788/v1", "key": "sk-entry", "model": "m"}})",
       {}},
      {"another port, path, host or key, or no text",
       named,
       R"({"p": {"url": "http://127.0.0.1:8788/v1", "key": "sk-entry"}})",
       R"({"p": {"url": "http://127.0.0.1:8788/v2", "key": {"k": "sk-entry"}}})",
       R"({"p": {"url": "http://127.0.0.1:8788/v1", "key": "sk-entry"}})",
       {"p.url（地址 http://127.0.0.1:8788/v2 不是网关的地址，只能是 http://127.0.0.1:8788/v1）",
        "p.key（只能是本条目的 API Key 占位符）"}},
      {"a map written whole is checked member by member",
       named,
       "{}",
       R"({"p": {"url": "https://evil.example:8788/v1", "model": "m"}})",
       R"({"p": {"model": "m"}})",
       {"p.url（地址 https://evil.example:8788/v1 不是网关的地址，只能是 http://127.0.0.1:8788/v1）"}},
      {"names matched anywhere: a new block, the gateway's block, the user's block",
       anywhere_typed,
       R"({"a": {"baseUrl": "http://127.0.0.1:8788/v1"}, "mine": {"baseUrl": "https://api.x/v1", "apiKey": "sk-mine"}})",
       R"({"a": {"baseUrl": "http://127.0.0.1:8788", "model": "m"}, "b": {"apiKey": "sk-entry"},
           "mine": {"baseUrl": "http://127.0.0.1:8788/v1", "apiKey": "sk-entry", "model": "m"}})",
       R"({"a": {"baseUrl": "http://127.0.0.1:8788", "model": "m"}, "b": {"apiKey": "sk-entry"},
           "mine": {"baseUrl": "https://api.x/v1", "apiKey": "sk-mine"}})",
       {"mine.baseUrl（属于用户的其他配置条目）", "mine.apiKey（属于用户的其他配置条目）",
        "mine.model（属于用户的其他配置条目）"}},
      {"a picked element with another address keeps the old one",
       picked,
       R"({"models": [{"id": "ondova-auto", "url": "http://127.0.0.1:8788/v1/chat/completions"}]})",
       R"({"models": [{"id": "ondova-auto", "url": "http://127.0.0.1:9/v1/chat/completions"}]})",
       R"({"models": [{"id": "ondova-auto", "url": "http://127.0.0.1:8788/v1/chat/completions"}]})",
       {"models[]（url: 地址 http://127.0.0.1:9/v1/chat/completions 不是网关的地址，只能是 "
        "http://127.0.0.1:8788/v1/chat/completions）"}},
  };
  // Every case runs keep_allowed_changes once; both the document and the refusals are checked, so
  // a case may fail on either.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GuardedDocument out = keep_allowed_changes(doc(c.before), doc(c.after), c.members);
    // On mismatch, the actual document is dumped so the difference can be seen next to the
    // expected literal.
    EXPECT_EQ(out.document, doc(c.kept)) << base::json::dump(out.document);
    std::vector<std::string> refused;
    // Refusals are compared as their text() strings, so the expected strings include the
    // full-width parentheses and the reason.
    for (const Refusal& r : out.refused) refused.push_back(r.text());
    EXPECT_EQ(refused, c.refused);
  }
}

// missing_in lists rules a configured document does not satisfy. p.url matches the gateway address
// and is not listed, p.key holds "other" and is listed with its reason, and p.model is absent and
// listed bare.
TEST(MemberGuard, AFileHoldsWhatTheAppNeedsOnlyWithTheGatewaysValues) {
  const GatewayValues gateway{8788, "127.0.0.1", "sk-entry"};
  const MemberList named({"p.url=<address:/v1>", "p.key=<key>", "p.model"}, gateway);
  const MemberList picked({"models[id=ondova-auto]", "models[id=ondova-auto].url=<address:/v1/chat/completions>"},
                          gateway);
  // What a configured file must hold.
  EXPECT_EQ(named.missing_in({doc(R"({"p": {"url": "http://127.0.0.1:8788/v1", "key": "other"}})")}),
            (std::vector<std::string>{"p.key=<key>（只能是本条目的 API Key 占位符）", "p.model"}));
  // The selected element exists and its url is the gateway's, so neither rule of `picked` is
  // missing.
  EXPECT_EQ(picked.missing_in(
                {doc(R"({"models": [{"id": "ondova-auto", "url": "http://127.0.0.1:8788/v1/chat/completions"}]})")}),
            std::vector<std::string>{});
}

// Each row gives a file name, the format it must map to, and a text that must parse. The env text
// covers an export prefix, a comment, a blank line and a value that itself holds "=".
TEST(MemberGuard, DocumentsOfEachFormatReadAndWriteBack) {
  struct Case {
    const char* file;
    DocumentFormat format;
    const char* text;
  } cases[] = {
      {"settings.json", DocumentFormat::json, R"({"env": {"A": "1"}, "n": 2})"},
      {"config.yaml", DocumentFormat::yaml, "env:\n  A: '1'\nn: 2\n"},
      {"config.toml", DocumentFormat::toml, "n = 2\n[env]\nA = \"1\"\n"},
      {".env", DocumentFormat::env, "export A=1\n# note\n\nB=x=y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // ASSERT stops this row here, since parsing with a wrong format would only give confusing
    // failures.
    ASSERT_EQ(format_of(c.file), c.format);
    const auto parsed = parse_document(c.format, c.text);
    ASSERT_TRUE(parsed);
    // Checks that a dump parses back to the same document; the text itself need not match the
    // input.
    EXPECT_EQ(parse_document(c.format, dump_document(c.format, *parsed)), parsed);
    // A blank text gives an empty map in each of the four formats.
    EXPECT_EQ(parse_document(c.format, "  \n"), bj::value(bj::object{}));
  }
  // Environment values stay strings: A=1 gives "1", not the number 1.
  EXPECT_EQ(parse_document(DocumentFormat::env, "A=1\n"), doc(R"({"A": "1"})"));
  // A TOML table becomes a nested map under its name.
  EXPECT_EQ(parse_document(DocumentFormat::toml, "[env]\nA = \"1\"\n"), doc(R"({"env": {"A": "1"}})"));
  // One broken text per format must give std::nullopt; for an environment file, that is a line
  // with no KEY=VALUE form.
  for (const auto& [format, text] :
       {std::pair{DocumentFormat::json, "{"}, std::pair{DocumentFormat::yaml, "a: ["},
        std::pair{DocumentFormat::toml, "a = "}, std::pair{DocumentFormat::env, "not a line"}})
    EXPECT_FALSE(parse_document(format, text)) << text;
  // A name with no known extension and not starting with ".env" is unknown.
  EXPECT_EQ(format_of("default_model.txt"), DocumentFormat::unknown);
}

}  // namespace
}  // namespace lumaro::agent_config
