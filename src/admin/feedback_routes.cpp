// /admin/feedback: the dashboard's feedback intake over the feedback module,
// which delivers to the web platform or keeps the item in its offline queue.
// The module blocks; every call runs on the worker pool.
#include "admin/admin_routers.h"
#include "admin/error_answers.h"
#include "admin/route_table.h"
#include "base/blocking.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace lumaro::admin {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Each call asks base::logger for the "lumaro.admin.feedback" logger.
base::Logger feedback_routes_log() { return base::logger("lumaro.admin.feedback"); }

// 200 delivered, 202 queued for a later resend, 500 anything else.
int status_of(const bj::object& answer) {
  // Any other status, including a missing one, maps to 500, and the module's own answer body is
  // still sent with that code.
  const std::string status = base::json::get_string(answer, "status");
  if (status == "ok") return 200;
  if (status == "queued") return 202;
  return 500;
}

bj::object pending_item(const bj::value& queued) {
  static const bj::object none;
  // A non-object item is read as empty, so id, retry_count and created_at become null and the
  // title empty.
  const bj::object& item = queued.is_object() ? queued.get_object() : none;
  const bj::object* payload = nullptr;
  // The title is taken only when payload is an object.
  if (const auto* p = item.if_contains("payload"); p && p->is_object()) payload = &p->get_object();
  const auto member = [&item](std::string_view key) {
    const auto* v = item.if_contains(key);
    return v ? *v : bj::value(nullptr);
  };
  return {{"id", member("id")},
          {"title", payload ? base::json::get_string(*payload, "title") : std::string()},
          {"retry_count", member("retry_count")},
          {"created_at", member("created_at")}};
}

asio::awaitable<http::Reply> submit_feedback(AdminContext& ctx, http::Request& req) {
  std::optional<bj::object> body = base::json::parse_object(req.body);
  if (!body) co_return error_answer(400, "Invalid request body");
  const auto* content = body->if_contains("content");
  // The content must be a string with some text left after stripping; whitespace-only content is
  // refused.
  if (!content || !content->is_string() || base::text::strip(content->get_string()).empty())
    co_return error_answer(400, "问题描述不能为空");
  core::FeedbackService* feedback = ctx.feedback;
  // body lives in the coroutine frame, which persists across the co_await, so the reference
  // captured here stays valid while the pool thread runs.
  auto send = [feedback, &body] { return feedback->submit_blocking(*body); };
  try {
    bj::object answer = co_await base::run_blocking(send);
    const int status = status_of(answer);
    co_return http::Response::json(status, answer);
  } catch (const std::exception& e) {
    feedback_routes_log()->error("Feedback submission error: {}", e.what());
    // The exception's text is appended to the message the caller receives.
    co_return error_answer(500, std::string("提交失败: ") + e.what());
  }
}

asio::awaitable<http::Reply> retry_feedback(AdminContext& ctx, http::Request&) {
  core::FeedbackService* feedback = ctx.feedback;
  // Retry returns nothing; success means only that no exception was thrown.
  auto retry = [feedback] { feedback->retry_all_blocking(); };
  try {
    co_await base::run_blocking(retry);
  } catch (const std::exception& e) {
    feedback_routes_log()->error("Feedback retry error: {}", e.what());
    co_return error_answer(500, std::string("重试失败: ") + e.what());
  }
  co_return http::Response::json(200, bj::object{{"status", "ok"}, {"message", "重试完成"}});
}

asio::awaitable<http::Reply> pending_feedback(AdminContext& ctx, http::Request&) {
  core::FeedbackService* feedback = ctx.feedback;
  auto read = [feedback] { return feedback->pending_blocking(); };
  try {
    bj::array queue = co_await base::run_blocking(read);
    bj::array items;
    // Each queued item is reshaped by pending_item, so count always equals the number of items.
    for (const auto& q : queue) items.push_back(pending_item(q));
    const auto count = static_cast<std::int64_t>(items.size());
    co_return http::Response::json(200, bj::object{{"count", count}, {"items", std::move(items)}});
  } catch (const std::exception& e) {
    feedback_routes_log()->error("Pending feedback error: {}", e.what());
    co_return error_answer(500, e.what());
  }
}

constexpr Route<AdminContext> FEEDBACK_ROUTES[] = {
    {"POST", "/admin/feedback", submit_feedback},
    {"POST", "/admin/feedback/retry", retry_feedback},
    {"GET", "/admin/feedback/pending", pending_feedback},
};

}  // namespace

// All three routes share the one AdminContext, and the feedback pointer is read from it on each
// request.
http::Router build_feedback_router(AdminContext& ctx) { return router_of(ctx, FEEDBACK_ROUTES); }

}  // namespace lumaro::admin
