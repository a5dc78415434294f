// The small HTML pages of the dashboard's sign-in. Stateless; any thread.
#pragma once

#include "http/server.h"

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace lumaro::admin {

inline constexpr std::string_view DASHBOARD_CSP = "default-src 'self'; frame-ancestors 'none'";

// Every HTML answer of the dashboard: never framed (a framed page under a
// decoy button turns a click into a sign-in), never sniffed into another
// type, and no address of it sent on as a referrer.
http::Response dashboard_page(int status, std::string html);

// "登录失败" with the (escaped) message and a link back to the sign-in.
std::string login_failed_page(const std::string& message);
// The platform address is not configured.
std::string missing_web_url_page();
// Names the account of a sign-in link this dashboard did not start and asks
// the user to confirm it; the button posts the token back same-origin as JSON.
std::string confirm_sign_in_page(const boost::json::object& user, const std::string& session_token);

// Before the first local administrator exists: create it (the setup window
// open until `until`, a local time of day) or sign in with a platform account.
std::string first_run_choice_page(const std::string& until);

// The first-run setup is closed (by time or by the environment).
std::string setup_unavailable_page();

}  // namespace lumaro::admin
