#include "main/common_stores.h"

#include "control/limiter.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>

namespace lumaro::main {
namespace {

namespace asio = boost::asio;

// A local server with one slot serves a role model and the legacy backup of
// another role: both get their slots up front, clamped to that one slot.
TEST(CommonStores, LegacyBackupOnALocalServerIsClampedLikeTheRoles) {
  auto cfg = std::make_shared<config::AppConfig>();
  cfg->providers = config::Providers::from_json(
      boost::json::object{{"box", boost::json::object{{"openai_url", "http://127.0.0.1:9/v1"},
                                                      {"local_llm", true},
                                                      {"models", boost::json::array{"big", "small"}}}}});
  cfg->models.flash = "big";
  cfg->models.pro_backup = "small";
  cfg->concurrency.per_model = {{"big", 8}};

  control::ConcurrencyLimiter limiter([](std::string, double) -> asio::awaitable<control::PropsAnswer> {
    co_return control::PropsAnswer{200, R"({"total_slots": 1})", ""};
  });
  asio::io_context io;
  asio::co_spawn(io, limiter.configure(limiter_config(cfg)), asio::detached);
  io.run();

  std::map<std::string, int> caps;
  for (const auto& s : limiter.get_all_status()) caps[s.key.str()] = s.max_concurrent;
  EXPECT_EQ(caps["box:big"], 1);
  EXPECT_EQ(caps["box:small"], 1);
}

}  // namespace
}  // namespace lumaro::main
