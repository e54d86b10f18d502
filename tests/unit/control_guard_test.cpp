// Who may use the control page: the token, the page's own origin and host name, the methods.
#include <gtest/gtest.h>

#include "control/access_token.hpp"
#include "control/request_guard.hpp"

namespace {

using namespace vantrel_host::control;

// A fixed 64-character token and port 7437, shared by every test. The cookie name carries the
// port, so kCookie is the exact name=value pair a browser would send back to this guard.
const std::string kToken(64, 'a');
const RequestGuard kGuard(kToken, 7437);
const std::string kCookie = "vantrel_control_7437=" + kToken;

RequestFacts request(std::string_view method, std::string_view target) {
  RequestFacts facts;
  facts.method = method;
  facts.target = target;
  facts.host = "127.0.0.1:7437";
  return facts;
}

// What a browser sends for the page's own fetch() POST.
RequestFacts page_post(std::string_view target) {
  // Carries every proof at once, so a test that removes or changes one field sees the verdict that
  // field alone decides.
  RequestFacts facts = request("POST", target);
  facts.origin = "http://127.0.0.1:7437";
  facts.fetch_site = "same-origin";
  facts.cookie = kCookie;
  facts.token = kToken;
  return facts;
}

// Two fresh tokens must be 64 characters long and differ. same_token must reject a copy one
// character shorter and one character longer, so the whole length is compared, not only the
// shorter string.
TEST(ControlToken, IsLongRandomAndComparedWhole) {
  auto a = make_access_token();
  auto b = make_access_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(same_token(*a, *a));
  EXPECT_FALSE(same_token(*a, a->substr(0, 63)));
  EXPECT_FALSE(same_token(*a, *a + "0"));
  EXPECT_FALSE(same_token("", ""));  // an unset token lets nobody in
}

TEST(ControlGuard, LogsInWithThePrintedAddressOnly) {
  // Only the exact printed token in the query logs in. A wrong token of the same length and an
  // empty value both give NoToken.
  EXPECT_EQ(kGuard.check(request("GET", "/?token=" + kToken)).verdict, Verdict::LogIn);
  EXPECT_EQ(kGuard.check(request("GET", "/?token=" + std::string(64, 'b'))).verdict, Verdict::NoToken);
  EXPECT_EQ(kGuard.check(request("GET", "/?token=")).verdict, Verdict::NoToken);
  // A link from elsewhere may log in (the token is the proof), but nothing else comes that way.
  const std::string login = "/?token=" + kToken;
  RequestFacts linked = request("GET", login);
  linked.fetch_site = "cross-site";
  EXPECT_EQ(kGuard.check(linked).verdict, Verdict::LogIn);
  // With no origin and no token header, a cross-site read of /api/state must not be allowed even
  // when it carries the valid cookie. The token in the query serves the login address only.
  EXPECT_NE(kGuard.check(RequestFacts{linked.method, "/api/state", linked.host, {}, "cross-site", kCookie, {}}).verdict,
            Verdict::Allow);
  // HttpOnly keeps the cookie from page scripts, and SameSite=Strict keeps browsers from sending
  // it on cross-site requests.
  EXPECT_EQ(kGuard.login_cookie(), kCookie + "; Path=/; HttpOnly; SameSite=Strict");
}

TEST(ControlGuard, ReadingNeedsTheCookie) {
  const struct {
    std::optional<std::string> cookie;
    Verdict verdict;
  } cases[] = {
      {std::nullopt, Verdict::NoToken},
      {"vantrel_control_7437=" + std::string(64, 'b'), Verdict::NoToken},
      {"vantrel_control_8000=" + kToken, Verdict::NoToken},  // another agent's cookie
      {"theme=dark; " + kCookie + "; x=1", Verdict::Allow},
      {kCookie, Verdict::Allow},
  };
  // Reads of /api/events are judged by the cookie alone. Its name must carry this guard's port,
  // its value must be the whole token, and it may sit among other cookies in the header.
  for (const auto& c : cases) {
    RequestFacts facts = request("GET", "/api/events");
    facts.cookie = c.cookie;
    EXPECT_EQ(kGuard.check(facts).verdict, c.verdict) << c.cookie.value_or("(none)");
  }
}

TEST(ControlGuard, ChangesNeedTheTokenHeaderAndThePagesOrigin) {
  EXPECT_EQ(kGuard.check(page_post("/api/pause")).verdict, Verdict::Allow);

  RequestFacts no_header = page_post("/api/pause");
  no_header.token.reset();
  EXPECT_EQ(kGuard.check(no_header).verdict, Verdict::NoToken);  // the cookie alone is not enough

  RequestFacts wrong_header = page_post("/api/pause");
  wrong_header.token = std::string(64, 'b');
  EXPECT_EQ(kGuard.check(wrong_header).verdict, Verdict::NoToken);

  const std::optional<std::string_view> foreign_origins[] = {
      std::nullopt,                  // a program that names no page: not the page
      "http://127.0.0.1:8080",       // the viewer, or any other local port: same site, other origin
      "http://evil.example:7437",    // a name made to point at 127.0.0.1
      "https://127.0.0.1:7437",
      "null",
  };
  for (const auto& origin : foreign_origins) {
    RequestFacts facts = page_post("/api/kick");
    facts.origin = origin;
    EXPECT_EQ(kGuard.check(facts).verdict, Verdict::WrongOrigin) << origin.value_or("(none)");
  }
  RequestFacts same_site = page_post("/api/kick");
  // A same-site request that is not same-origin is refused too, so fetch_site must say
  // same-origin.
  same_site.fetch_site = "same-site";
  EXPECT_EQ(kGuard.check(same_site).verdict, Verdict::WrongOrigin);

  // Reaching the page as localhost on the same port is accepted when Host and Origin agree.
  RequestFacts by_name = page_post("/api/kick");
  by_name.host = "localhost:7437";
  by_name.origin = "http://localhost:7437";
  EXPECT_EQ(kGuard.check(by_name).verdict, Verdict::Allow);
}

TEST(ControlGuard, OnlyItsOwnHostNameAndMethods) {
  for (std::string_view host : {"evil.example:7437", "127.0.0.1:7438", "127.0.0.1", "127.0.0.1:74370",
                                "192.168.1.5:7437", "", "localhost.evil.example:7437"}) {
    RequestFacts facts = request("GET", "/");
    facts.host = host;
    facts.cookie = kCookie;
    EXPECT_EQ(kGuard.check(facts).verdict, Verdict::WrongHost) << host;
  }
  // Every method other than GET and POST gets MethodNotAllowed, even with all of the page's
  // proofs.
  for (std::string_view method : {"PUT", "DELETE", "OPTIONS", "PATCH", "TRACE", "CONNECT"}) {
    RequestFacts facts = page_post("/api/pause");
    facts.method = method;
    EXPECT_EQ(kGuard.check(facts).verdict, Verdict::MethodNotAllowed) << method;
  }
}

// query_value matches whole parameter names in any position, so tokens= does not count as token=.
// path_of drops the query.
TEST(ControlGuard, QueryValues) {
  EXPECT_EQ(query_value("/?token=abc&x=1", "token"), "abc");
  EXPECT_EQ(query_value("/?x=1&token=abc", "token"), "abc");
  EXPECT_EQ(query_value("/?tokens=abc", "token"), std::nullopt);
  EXPECT_EQ(query_value("/", "token"), std::nullopt);
  EXPECT_EQ(path_of("/api/state?x"), "/api/state");
}

}  // namespace
