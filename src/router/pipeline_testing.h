// Test support for the classifier, multimodal and pipeline tests: a
// dispatcher on a FakeClock with a table slot load and a category list, a
// FakeUpstream serving the providers, message builders and scripted
// classifier answers.
#pragma once

#include "base/json.h"
#include "fakes/fake_upstream.h"
#include "fakes/run_coro.h"
#include "http/client.h"
#include "router/dispatcher.h"
#include "router/router_testing.h"
#include "stats/category.h"
#include "stats/stats_tracker.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumaro::router::testing {

namespace bj = boost::json;

inline bj::object message(std::string_view role, bj::value content) {
  return bj::object{{"role", role}, {"content", std::move(content)}};
}
inline bj::object message(std::string_view role, std::string_view text) {
  return message(role, bj::value(bj::string(text)));
}
inline bj::object message(std::string_view role, std::nullptr_t) { return message(role, bj::value()); }
inline bj::object message(std::string_view role, const char* text) { return message(role, std::string_view(text)); }
inline bj::object message(std::string_view role, const std::string& text) {
  return message(role, std::string_view(text));
}
inline bj::object text_block(std::string_view text) { return bj::object{{"type", "text"}, {"text", text}}; }
inline bj::object typed_block(std::string_view type) { return bj::object{{"type", type}}; }
inline bj::array user_says(std::string_view text) { return bj::array{message("user", text)}; }

// A text of `n` code points made of `unit` repeated.
inline std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A Chat Completions answer whose message content is `content`.
inline fakes::ScriptedReply classifier_answer(std::string_view content, int prompt_tokens = 321,
                                              int completion_tokens = 9) {
  fakes::ScriptedReply reply;
  reply.json = bj::object{
      {"choices",
       bj::array{bj::object{{"index", 0}, {"message", bj::object{{"role", "assistant"}, {"content", content}}}}}},
      {"usage", bj::object{{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}}}};
  return reply;
}

inline stats::Category category(std::string id, std::string model_main = "", std::string compact_prompt = "") {
  stats::Category c;
  c.id = id;
  c.display_name = "Display " + id;
  c.compact_prompt = compact_prompt.empty() ? "requests about " + id : compact_prompt;
  c.model_main = std::move(model_main);
  c.enabled = true;
  return c;
}

// Providers "fake" (every model of the tests, on the FakeUpstream) and
// "other" (a second home for some of them); roles classifier, flash and
// pro with backups, medium empty. Tests change what they need.
class RoutingTest : public ::testing::Test {
 protected:
  explicit RoutingTest(EmbeddingLoader embedding_loader = load_sentence_embedding) {
    auto load = std::make_unique<TableSlotLoad>();
    load_ = load.get();
    CategorySource source{
        [this](std::string_view id) -> std::optional<stats::Category> {
          for (const auto& c : categories_)
            if (c.id == id && c.enabled) return c;
          return std::nullopt;
        },
        [this] {
          auto enabled = std::make_shared<std::vector<stats::Category>>();
          for (const auto& c : categories_)
            if (c.enabled) enabled->push_back(c);
          return CategorySnapshot(std::move(enabled));
        },
        [this] { return category_version_; },
    };
    dispatcher_ = std::make_unique<Dispatcher>(clock_, std::move(load), std::move(source), std::move(embedding_loader));
    cfg_ = make_config(fmt::format(R"({{
      "fake": {{"openai_url": "{}/", "api_key": "sk-fake-0123456789",
                "models": ["cls-main", "cls-backup", "flash-main", "flash-backup", "medium-main",
                           "pro-main", "pro-backup", "cat-model", "cat-backup", "vision-pro", "vision-flash"]}},
      "other": {{"openai_url": "http://127.0.0.1:9", "api_key": "sk-other-0123456789",
                 "models": ["cls-main", "flash-main", "pro-main", "special-model"]}}
    }})",
                                   upstream_.url()));
    auto& m = cfg_.models;
    m.classifier = "cls-main";
    m.classifier_provider = "fake";
    m.classifier_backups = {{"fake", "cls-backup"}};
    m.flash = "flash-main";
    m.flash_provider = "fake";
    m.flash_backups = {{"fake", "flash-backup"}};
    m.medium = "";
    m.pro = "pro-main";
    m.pro_provider = "fake";
    m.pro_backups = {{"fake", "pro-backup"}};
  }

  // Sets a provider member, e.g. time_control or model_capabilities.
  void set_provider(std::string_view provider, std::string_view key, std::string_view json) {
    auto value = base::json::parse(json);
    ASSERT_TRUE(value) << json;
    const config::ProviderConfig* entry = cfg_.providers.find(provider);
    ASSERT_NE(entry, nullptr) << provider;
    bj::object raw = entry->raw;
    raw[key] = *value;
    cfg_.providers.set(provider, raw);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return fakes::run_coro(std::move(task));
  }

  base::FakeClock clock_;
  fakes::FakeUpstream upstream_;
  TableSlotLoad* load_ = nullptr;  // owned by the dispatcher
  std::vector<stats::Category> categories_;
  std::int64_t category_version_ = 1;  // raise with every change of categories_
  std::unique_ptr<Dispatcher> dispatcher_;
  stats::StatsTracker tracker_{clock_};
  config::AppConfig cfg_;
};

}  // namespace lumaro::router::testing
