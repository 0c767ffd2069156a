// Redirects from hostile servers over loopback: which hops are followed,
// what travels with them, and how each hop's certificate is checked.
#include <gtest/gtest.h>

#include "app/net/http.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

namespace ovira::net {
namespace {

using testing::LoopbackHttpServer;
using testing::LoopbackRequest;
using testing::LoopbackResponse;

LoopbackResponse redirect(int status, const std::string& location) {
  LoopbackResponse r;
  r.status = status;
  r.headers = {{"Location", location}};
  return r;
}

LoopbackResponse text(const std::string& body) {
  LoopbackResponse r;
  r.content_type = "text/plain";
  r.body = body;
  return r;
}

TEST(HttpRedirects, Origins) {
  EXPECT_EQ(url_origin("https://Exams.Example/api?x=1"), "https://exams.example:443");
  EXPECT_EQ(url_origin("http://127.0.0.1:8080/a"), "http://127.0.0.1:8080");
  EXPECT_EQ(url_origin("http://127.0.0.1/a"), "http://127.0.0.1:80");
  EXPECT_NE(url_origin("http://127.0.0.1:8080/"), url_origin("http://127.0.0.1:8081/"));
  EXPECT_NE(url_origin("http://h/"), url_origin("https://h/"));
  EXPECT_EQ(url_origin("not an address"), "");
}

// Every redirect status to another origin, for a request that carries a
// body and a token: under SAME_ORIGIN the reply is the redirect itself and
// the other server hears nothing.
TEST(HttpRedirects, SameOriginRequestsNeverLeaveTheirServer) {
  LoopbackHttpServer elsewhere([](const LoopbackRequest&) { return text("stolen"); });
  LoopbackHttpServer server;
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    server.set_handler(
        [&](const LoopbackRequest&) { return redirect(status, elsewhere.url() + "/collect"); });
    HttpRequest request;
    request.method = "POST";
    request.url = server.url() + "/api/auth/login";
    request.headers = {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}};
    request.body = R"({"username":"asha","password":"hunter2"})";
    const HttpResponse r = http_request(request);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.redirect_url, elsewhere.url() + "/collect");
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

// Redirects followed to another origin (downloads) carry no credentials
// header and never re-send a body; 303 and a POST's 301/302 become a GET.
TEST(HttpRedirects, CrossOriginHopsDropCredentialsAndBodies) {
  LoopbackHttpServer elsewhere([](const LoopbackRequest&) { return text("landed"); });
  LoopbackHttpServer server;
  struct Case {
    int status;
    std::string method;
    bool with_body;
    bool followed;
    std::string method_there;
  };
  const Case cases[] = {
      {302, "GET", false, true, "GET"}, {301, "POST", true, true, "GET"},
      {303, "PUT", true, true, "GET"},  {307, "GET", false, true, "GET"},
      {307, "POST", true, false, ""},   {308, "PUT", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    elsewhere.clear_requests();
    server.set_handler(
        [&](const LoopbackRequest&) { return redirect(c.status, elsewhere.url() + "/file"); });
    HttpRequest request;
    request.method = c.method;
    request.url = server.url() + "/link";
    request.redirects = Redirects::ANY_ORIGIN;
    request.headers = {{"Authorization", "Bearer tok"}, {"Cookie", "s=1"}, {"Accept", "*/*"}};
    if (c.with_body) request.body = "password=hunter2";
    const HttpResponse r = http_request(request);
    if (!c.followed) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(elsewhere.request_count(), 0u);
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "landed");
    EXPECT_EQ(r.url, elsewhere.url() + "/file");
    const auto got = elsewhere.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method_there);
    EXPECT_EQ(got[0].body, "");
    EXPECT_EQ(got[0].header("Authorization"), "");
    EXPECT_EQ(got[0].header("Cookie"), "");
    EXPECT_EQ(got[0].header("Accept"), "*/*");
  }
}

// Within one origin a 307 keeps method, body and headers; loops end.
TEST(HttpRedirects, SameOriginHopsKeepTheRequestAndLoopsEnd) {
  LoopbackHttpServer server;
  server.set_handler([&](const LoopbackRequest& q) {
    if (q.path == "/old") return redirect(307, "/new");
    if (q.path == "/loop") return redirect(302, server.url() + "/loop");
    return text(q.method + " " + q.body + " " + q.header("Authorization"));
  });
  HttpRequest request;
  request.method = "POST";
  request.url = server.url() + "/old";
  request.headers = {{"Authorization", "Bearer tok"}};
  request.body = "b=1";
  EXPECT_EQ(http_request(request).body, "POST b=1 Bearer tok");

  server.clear_requests();
  request.method = "GET";
  request.body.reset();
  request.url = server.url() + "/loop";
  EXPECT_THROW(http_request(request), TransportError);
  EXPECT_EQ(server.request_count(), 6u);  // the first request and 5 redirects
}

// A hop from an address that skips certificate checks (https on 127.0.0.1)
// to one that must be checked is checked: a self-signed certificate there
// fails. The check is made per hop, so a hop back to a private address is
// again unchecked.
TEST(HttpRedirects, EveryHopGetsItsOwnCertificateDecision) {
  testing::TempDir dir_a, dir_b;
  // 127.0.0.2 is a loopback address but not one of the private hosts.
  LoopbackHttpServer checked(
      [](const LoopbackRequest&) { return text("unchecked content"); }, "127.0.0.2",
      testing::make_self_signed_certificate(dir_b.path().string(), "127.0.0.2"));
  LoopbackHttpServer private_host(
      [&](const LoopbackRequest& q) {
        if (q.path == "/to-checked") return redirect(302, checked.url() + "/x");
        if (q.path == "/to-self") return redirect(302, "/final");
        return text("private content");
      },
      "127.0.0.1", testing::make_self_signed_certificate(dir_a.path().string(), "127.0.0.1"));

  HttpRequest request;
  request.redirects = Redirects::ANY_ORIGIN;
  request.url = private_host.url() + "/to-self";
  EXPECT_EQ(http_request(request).body, "private content");

  request.url = private_host.url() + "/to-checked";
  try {
    const HttpResponse r = http_request(request);
    ADD_FAILURE() << "an unchecked certificate was accepted: " << r.body;
  } catch (const TransportError& e) {
    EXPECT_EQ(e.failure().kind, TransportFailure::Kind::TLS) << e.what();
  }
  EXPECT_EQ(checked.request_count(), 0u);

  // Straight to the checked address: refused too; with checks turned off
  // for that address itself, its content arrives (the server works).
  request.url = checked.url() + "/x";
  EXPECT_THROW(http_request(request), TransportError);
  request.verify = false;
  EXPECT_EQ(http_request(request).body, "unchecked content");
  // An explicit "do not verify" covers the caller's own server only.
  request.url = private_host.url() + "/to-checked";
  request.verify = false;
  EXPECT_THROW(http_request(request), TransportError);
}

}  // namespace
}  // namespace ovira::net
