#include "http/server.h"
#include "http/url_text.h"

#include "fakes/run_coro.h"

#include <gtest/gtest.h>

namespace lumaro::http {
namespace {

namespace net = boost::asio;
using fakes::run_coro;

// A handler answering its own name and the parameters it was given.
Handler named(std::string name) {
  return [name](Request& request) -> net::awaitable<Reply> {
    std::string text = name;
    for (const auto& [key, value] : request.path_params) text += " " + key + "=" + value;
    co_return Response::text(200, text);
  };
}

Response dispatch(const Router& router, std::string method, std::string path) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  return std::get<Response>(run_coro(router.dispatch(request)));
}

TEST(Router, MatchesInOrderWithParametersAnd404Or405) {
  Router admin;
  admin.add("GET", "/health", named("health"));
  admin.add("GET", "/v1/models", named("shadowed-by-main"));

  Router router;
  router.add("GET", "/v1/models", named("list"));
  router.add("GET", "/v1/models/{model_id}", named("one"));
  router.add("GET", "/v1/models/special", named("special"));  // never reached: the parameter route is first
  router.add("POST", "/v1/messages", named("messages"));
  router.add("GET", "/v1/{kind}/{id}/files", named("files"));
  router.add("GET", "/", named("root"));
  router.include(admin);

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/models", 200, "list"},
      {"HEAD", "/v1/models", 200, "list"},
      {"GET", "/v1/models/gpt-4o", 200, "one model_id=gpt-4o"},
      {"GET", "/v1/models/special", 200, "one model_id=special"},
      {"GET", "/v1/models/a b", 200, "one model_id=a b"},
      {"GET", "/v1/models/", 404, R"({"detail":"Not Found"})"},
      {"GET", "/v1/models/a/b", 404, R"({"detail":"Not Found"})"},
      {"GET", "/v1/agents/7/files", 200, "files id=7 kind=agents"},
      {"GET", "/", 200, "root"},
      {"GET", "/health", 200, "health"},
      {"GET", "/nowhere", 404, R"({"detail":"Not Found"})"},
      {"POST", "/v1/models", 405, R"({"detail":"Method Not Allowed"})"},
      {"GET", "/v1/messages", 405, R"({"detail":"Method Not Allowed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto response = dispatch(router, c.method, c.path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  EXPECT_EQ(find_header(dispatch(router, "DELETE", "/v1/messages").headers, "Allow"), "POST");
}

// A fallback answers what would be 404 or 405; matching routes still win.
TEST(Router, FallbackTakesWhatNoRouteMatches) {
  Router router;
  router.add("GET", "/health", named("health"));
  router.set_fallback(named("fallback"));
  EXPECT_EQ(dispatch(router, "GET", "/health").body, "health");
  EXPECT_EQ(dispatch(router, "POST", "/health").body, "fallback");
  EXPECT_EQ(dispatch(router, "GET", "/api/user").body, "fallback");
}

TEST(UrlText, DecodesPercentEscapesAndQueries) {
  EXPECT_EQ(percent_decode("/v1/models/claude%20x%2Fy"), "/v1/models/claude x/y");
  EXPECT_EQ(percent_decode("a+b%zz%4"), "a+b%zz%4");  // broken escapes stay as they are
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  auto params = parse_query("a=1&b=x+y%21&&c&=e&a=2");
  std::vector<std::pair<std::string, std::string>> expected{
      {"a", "1"}, {"b", "x y!"}, {"c", ""}, {"", "e"}, {"a", "2"}};
  EXPECT_EQ(params, expected);
}

TEST(SseEvent, FormatsNamedAndUnnamedEvents) {
  EXPECT_EQ(sse_event("ping", R"({"type":"ping"})"), "event: ping\ndata: {\"type\":\"ping\"}\n\n");
  EXPECT_EQ(sse_event("", "[DONE]"), "data: [DONE]\n\n");
  EXPECT_EQ(sse_event("x", "a\nb"), "event: x\ndata: a\ndata: b\n\n");
}

}  // namespace
}  // namespace lumaro::http
