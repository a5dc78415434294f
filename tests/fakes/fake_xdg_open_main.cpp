// A stand-in for xdg-open in the tray's process tests, put first on PATH as
// "xdg-open". It appends "open <address>" to $FAKE_BROWSER_LOG for every
// address, then acts as a browser would for the loopback ones:
// - "<platform>/auth/login?redirect=<callback>": the platform's sign-in page
//   signs in at once and sends the browser to the callback with
//   session_token=$FAKE_BROWSER_TOKEN;
// - any other http://127.0.0.1 address: fetched as it is.
// Redirects are followed with the cookies they set, and "end <status>
// <address>" records where the browser ended (or "fail <error>"), followed by
// "cookies <name>=<value>; ..." when it holds any: the Cookie field the page
// there would send with its own requests.
#include "base/run_coro.h"
#include "http/client.h"
#include "http/headers.h"
#include "http/url_text.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace lumaro;

void note(const std::string& line) {
  const char* log = std::getenv("FAKE_BROWSER_LOG");
  if (!log) return;
  std::ofstream(log, std::ios::app) << line << "\n";
}

// `location` relative to `base`.
std::string resolve(const std::string& base, const std::string& location) {
  auto ref = boost::urls::parse_uri_reference(location);
  auto from = boost::urls::parse_uri(base);
  if (!ref || !from) return location;
  boost::urls::url out;
  if (!boost::urls::resolve(*from, *ref, out)) return location;
  return std::string(out.buffer());
}

// The address the sign-in page sends the browser to, or the address itself.
std::string after_sign_in_page(const std::string& address) {
  const auto at = address.find("/auth/login?");
  if (at == std::string::npos) return address;
  for (auto& [key, value] : http::parse_query(address.substr(address.find('?') + 1))) {
    if (key != "redirect") continue;
    const char* token = std::getenv("FAKE_BROWSER_TOKEN");
    const std::string encoded = boost::urls::encode(token ? token : "", boost::urls::unreserved_chars);
    return value + (value.find('?') == std::string::npos ? "?" : "&") + "session_token=" + encoded;
  }
  return address;
}

// The Cookie field for `cookies`; empty when there are none.
std::string cookie_field(const std::map<std::string, std::string>& cookies) {
  std::string field;
  for (const auto& [name, value] : cookies) field += (field.empty() ? "" : "; ") + name + "=" + value;
  return field;
}

asio::awaitable<void> browse(std::string url) {
  http::Client client(co_await asio::this_coro::executor);
  std::map<std::string, std::string> cookies;
  for (int hop = 0; hop < 10; ++hop) {
    http::Headers headers;
    if (auto jar = cookie_field(cookies); !jar.empty()) headers.emplace_back("Cookie", jar);
    http::Timeouts timeouts{5, 5, 5, 10};
    auto result = co_await client.request(http::ClientRequest("GET", url, std::move(headers), {}, timeouts));
    if (!result) {
      note("fail " + result.error().message + " " + url);
      co_return;
    }
    const auto& response = result.value();
    for (auto& [name, value] : http::set_cookies(response.headers)) cookies[name] = value;
    const auto location = response.header("location");
    if (response.status >= 300 && response.status < 400 && location) {
      url = resolve(url, std::string(*location));
      if (!url.starts_with("http://127.0.0.1")) break;  // leaves this machine: only noted
      continue;
    }
    note("end " + std::to_string(response.status) + " " + url);
    // What a page loaded there sends back with its own requests.
    if (!cookies.empty()) note("cookies " + cookie_field(cookies));
    co_return;
  }
  note("end - " + url);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  const std::string address = argv[1];
  note("open " + address);
  if (!address.starts_with("http://127.0.0.1")) return 0;
  try {
    base::run_coro(browse(after_sign_in_page(address)));
  } catch (const std::exception& e) {
    note(std::string("fail ") + e.what());
  }
  return 0;
}
