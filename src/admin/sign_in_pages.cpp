/*
 * Builds the dashboard's sign-in HTML pages as strings. Each page function hands a title and a
 * body fragment to page, which wraps them in one shared document linking the sign-in stylesheet,
 * script and icon. dashboard_page turns any such HTML into a response that carries framing,
 * sniffing, referrer and content-security headers. Titles and every caller-supplied text (message,
 * account name, session token, time of day) pass through html_escape; the fixed fragments are
 * inserted as written.
 */
#include "admin/sign_in_pages.h"

#include "base/json.h"
#include "base/text.h"

namespace lumaro::admin {
namespace {

using base::text::html_escape;

// Only the title is escaped here. The body goes in verbatim, so each caller escapes whatever
// outside text it puts into its fragment.
std::string page(const std::string& title, const std::string& body) {
  return R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<link rel="icon" href="/admin/auth/icon.svg" type="image/svg+xml">
<title>)" +
         html_escape(title) +
         R"(</title>
<link rel="stylesheet" href="/admin/auth/auth.css">
<script src="/admin/auth/auth.js" defer></script>
</head>
<body>
<div class="card">
)" + body +
         R"(
</div>
</body>
</html>
)";
}

}  // namespace

http::Response dashboard_page(int status, std::string html) {
  auto response = http::Response::html(status, std::move(html));
  response.headers.emplace_back("X-Frame-Options", "DENY");
  // Scripts and styles come only from this server's own files.
  response.headers.emplace_back("Content-Security-Policy", std::string(DASHBOARD_CSP));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  return response;
}

std::string login_failed_page(const std::string& message) {
  return page("Lumaro - 登录失败", "<h1>⚠️ 登录失败</h1>\n<p>" + html_escape(message) +
                                       "</p>\n<p>请清除浏览器 Cookie 后重新登录。</p>\n"
                                       "<a class=\"btn\" href=\"/admin/auth/login\">重新登录</a>");
}

std::string missing_web_url_page() {
  return page("Lumaro - 登录",
              "<h1>⚠️ 未配置 KATO-web 地址</h1>\n<p>请设置 <code>web_url</code> 配置项<br>或 "
              "<code>LU_WEB_URL</code> 环境变量后重试。</p>");
}

std::string confirm_sign_in_page(const boost::json::object& user, const std::string& session_token) {
  // Missing members read as empty text here, which the choice below relies on.
  std::string name = base::json::get_string(user, "nickname");
  std::string phone = base::json::get_string(user, "phone");
  // Example: nickname "A" and phone "138" give "A (138)". With only one of them present, that one
  // alone is shown. With both empty, the strong tag is left empty.
  std::string who = name.empty() ? phone : (phone.empty() ? name : name + " (" + phone + ")");
  // The token travels in a data attribute (escaped), never inside script text.
  return page("Lumaro - 确认登录",
              "<h1>确认登录</h1>\n<p>是否以账号 <strong>" + html_escape(who) +
                  "</strong> 登录本机控制台？</p>\n<p>如果不是您本人发起的登录，请关闭此页面。</p>\n"
                  "<button class=\"btn\" id=\"confirm\" data-token=\"" +
                  html_escape(session_token) + R"(">确认登录</button>
<p id="status"></p>)");
}

// `until` is shown exactly as given, only escaped. The two buttons lead to /admin/auth/setup and
// to the platform sign-in with ?web=1.
std::string first_run_choice_page(const std::string& until) {
  return page("Lumaro - 开始使用",
              "<h1>开始使用</h1>\n<p>本机还没有管理员账号。请选择登录方式：</p>\n"
              "<a class=\"btn\" id=\"create-admin\" href=\"/admin/auth/setup\">创建本地管理员</a>\n"
              "<div class=\"hint\" id=\"setup-until\">设置窗口开放至 " +
                  html_escape(until) +
                  "；之后需重启岚舟才能创建。本地管理员无需联网即可登录。</div>\n"
                  "<a class=\"btn secondary\" id=\"web-login\" href=\"/admin/auth/login?web=1\">使用平台账号登录</a>\n"
                  "<div class=\"hint\">平台账号登录需要连接岚舟平台。</div>");
}

std::string setup_unavailable_page() {
  // Unlike the other pages, this one's title and text are English; the 15 minutes stated here is
  // fixed text, not read from any setting.
  return page("Setup unavailable",
              "<h1>Setup unavailable</h1>\n<p>Setup window has closed. Restart the dashboard to re-open it; setup is "
              "possible for 15 minutes after each start until an administrator exists.</p>");
}

}  // namespace lumaro::admin
