#include "http/headers.h"

#include <gtest/gtest.h>

namespace lumaro::http {
namespace {

using Cookies = std::vector<std::pair<std::string, std::string>>;

TEST(SetCookies, NamesAndValuesOfEveryFieldWithoutAttributes) {
  struct Case {
    Headers headers;
    Cookies cookies;
  } cases[] = {
      {{{"Set-Cookie", "sid=abc; Path=/; HttpOnly"}, {"set-cookie", "lu_session=tok-9; Path=/; Max-Age=600"}},
       {{"sid", "abc"}, {"lu_session", "tok-9"}}},
      // A field may carry more than one pair; blanks around names and values go.
      {{{"SET-COOKIE", " a = 1 ;b=2;Secure; SameSite=Lax; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}},
       {{"a", "1"}, {"b", "2"}}},
      // Attribute names count only in their own case; a value may hold '='.
      {{{"Set-Cookie", "path=x; t=a=b; =orphan; Domain=example.com"}}, {{"path", "x"}, {"t", "a=b"}}},
      {{{"Cookie", "a=1"}, {"Set-Cookie2", "b=2"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front().second);
    EXPECT_EQ(set_cookies(c.headers), c.cookies);
  }
}

TEST(SetCookies, FindTakesTheFirstCookieOfThatName) {
  const Headers headers{{"Set-Cookie", "other=1; Path=/"},
                        {"Set-Cookie", "lu_session=first; Path=/"},
                        {"Set-Cookie", "lu_session=second"}};
  EXPECT_EQ(find_set_cookie(headers, "lu_session"), "first");
  EXPECT_EQ(find_set_cookie(headers, "other"), "1");
  EXPECT_EQ(find_set_cookie(headers, "Path"), std::nullopt);
  EXPECT_EQ(find_set_cookie(headers, "lu"), std::nullopt);
}

TEST(RequestCookies, FirstValueOfTheNameAcrossCookieFields) {
  const Headers headers{{"Host", "x"}, {"cookie", " a=1 ;lu_admin_session= tok ; b"}, {"Cookie", "a=2; c=3"}};
  EXPECT_EQ(find_cookie(headers, "a"), "1");
  EXPECT_EQ(find_cookie(headers, "lu_admin_session"), "tok");
  EXPECT_EQ(find_cookie(headers, "c"), "3");
  EXPECT_EQ(find_cookie(headers, "b"), std::nullopt);
  EXPECT_EQ(find_cookie(headers, "Host"), std::nullopt);
}

}  // namespace
}  // namespace lumaro::http
