/*
 * Checks how failures are turned into codes and then into text a student may see. A
 * TransportFailure is classified into a NET code, the code or an HTTP status selects a message,
 * and student_error_text decides whether a text is shown or replaced by a fallback. The tests are
 * mostly tables, so a new rule is covered by adding a row, ideally with a near miss that must not
 * match.
 */
#include "app/api/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace ovira::api;
using Kind = ovira::net::TransportFailure::Kind;
using ovira::net::TransportFailure;

// A specific kind wins outright: TLS together with ECONNREFUSED still gives NET-SSL. Only OTHER
// falls through to the numbers, where ECONNREFUSED in os_error and 10061 in win_error lead to the
// same code, and then to the text. Text is matched without regard to case ("read Timed Out"), and
// whatever matches nothing becomes NET-CONN.
TEST(NetworkErrorCode, ClassifiesByKindThenErrorNumberThenText) {
  struct Case {
    TransportFailure failure;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{Kind::DNS, 0, 0, "Could not resolve host"}, "NET-DNS"},
      {{Kind::TLS, ECONNREFUSED, 0, ""}, "NET-SSL"},
      {{Kind::TIMEOUT, 0, 0, ""}, "NET-TIMEOUT"},
      {{Kind::REFUSED, 0, 0, ""}, "NET-REFUSED"},
      {{Kind::OTHER, 0, 11001, "x"}, "NET-DNS"},
      {{Kind::OTHER, 0, 11004, "x"}, "NET-DNS"},
      {{Kind::OTHER, ENETUNREACH, 0, "x"}, "NET-OFFLINE"},
      {{Kind::OTHER, EHOSTUNREACH, 0, "x"}, "NET-OFFLINE"},
      {{Kind::OTHER, ENETDOWN, 0, "x"}, "NET-OFFLINE"},
      {{Kind::OTHER, 0, 10065, "x"}, "NET-OFFLINE"},
      {{Kind::OTHER, 0, 10061, "x"}, "NET-REFUSED"},
      {{Kind::OTHER, ECONNREFUSED, 0, "x"}, "NET-REFUSED"},
      {{Kind::OTHER, ETIMEDOUT, 0, "x"}, "NET-TIMEOUT"},
      {{Kind::OTHER, 0, 10060, "x"}, "NET-TIMEOUT"},
      {{Kind::OTHER, 0, 0, "getaddrinfo failed"}, "NET-DNS"},
      {{Kind::OTHER, 0, 0, "Name or service not known"}, "NET-DNS"},
      {{Kind::OTHER, 0, 0, "nodename nor servname provided"}, "NET-DNS"},
      {{Kind::OTHER, 0, 0, "read Timed Out"}, "NET-TIMEOUT"},
      {{Kind::OTHER, 0, 0, "SSL routines::wrong version"}, "NET-SSL"},
      {{Kind::OTHER, 0, 0, "bad Certificate"}, "NET-SSL"},
      {{Kind::OTHER, ECONNRESET, 0, "Connection reset by peer"}, "NET-CONN"},
      {{Kind::OTHER, 0, 0, "something unheard of"}, "NET-CONN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_error_code(c.failure), c.code)
        << c.failure.text << " " << c.failure.os_error << " " << c.failure.win_error;
  }
}

TEST(ErrorMessages, CarryTheirCodeInParentheses) {
  EXPECT_EQ(network_error_message("NET-OFFLINE"),
            "This computer is not connected to the internet. Connect to Wi-Fi or a mobile "
            "hotspot, then try again. (NET-OFFLINE)");
  // An unknown code borrows the NET-CONN wording but keeps its own name. The 10 characters cut off
  // are "(NET-CONN)" itself.
  EXPECT_EQ(
      network_error_message("NET-WHAT"),
      network_error_message("NET-CONN").substr(0, network_error_message("NET-CONN").size() - 10) +
          "(NET-WHAT)");
  EXPECT_EQ(server_error_message(503),
            "The exam server is busy or restarting. Wait a minute and try again. (SRV-503)");
  // Only the first 20 characters are compared, because the endings differ in their codes. Both
  // ends of the 5xx range should open alike.
  EXPECT_EQ(server_error_message(500).substr(0, 20), server_error_message(599).substr(0, 20));
  EXPECT_EQ(server_error_message(404),
            "The exam server could not handle this request. Try again in a few minutes; if it "
            "keeps happening, contact support. (SRV-404)");
}

// The code SESSION_SUPERSEDED is enough with any status, even 403. The words "another device"
// count only together with 401, in any letter case.
TEST(ApiErrorTest, SessionSupersededByCodeOrBy401AnotherDevice) {
  struct Case {
    ApiError error;
    bool superseded;
  };
  const std::vector<Case> cases = {
      {ApiError("You signed in on ANOTHER DEVICE.", 401), true},
      {ApiError("Token expired", 401), false},
      {ApiError("Token expired", 401, std::string("SESSION_SUPERSEDED")), true},
      {ApiError("another device", 403), false},
      {ApiError("x", 403, std::string("SESSION_SUPERSEDED")), true},
      {ApiError("x", std::nullopt, std::string("NET-DNS")), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.session_superseded(), c.superseded) << c.error.what();
}

// Text is trimmed first, then replaced whole if it looks technical; nothing is cut out of the
// middle. The near misses mark the limits: "S3" must stand as its own word, so "S3X" passes,
// "https" matters only with "://" after it, and "HTTP" needs a three-digit status, so "HTTP 2"
// passes.
TEST(StudentErrorText, ShowsPlainTextsAndHidesTechnicalOnes) {
  const std::string fb = GENERIC_STUDENT_ERROR;
  struct Case {
    std::string text, shown;
  };
  const std::vector<Case> cases = {
      {"This exam has no questions.", "This exam has no questions."},
      {"   Wrong password.  ", "Wrong password."},
      {"", fb},
      {"   ", fb},
      {"Failed to reach https://exam.example.com/api", fb},
      {"see HTTP://x", fb},
      {"[Errno 111] Connection refused", fb},
      {"[WinError 10061] refused", fb},
      {"errno=5", fb},
      {"getaddrinfo failed", fb},
      {"Traceback (most recent call last)", fb},
      {"RuntimeException in handler", fb},
      {"Ostrel gateway down", fb},
      {"API_BASE_URL missing", fb},
      {"S3 bucket unavailable", fb},
      {"Uploading to s3.", fb},
      {"api error occurred", fb},
      {"HTTP 502 from upstream", fb},
      {"<?xml version=\"1.0\"?>", fb},
      {"<HTML><body>", fb},
      {"'NoneType' object is not subscriptable", fb},
      {"object has no attribute 'x'", fb},
      {"bad optional access", fb},
      {"std::bad_optional_access", fb},
      {"[json.exception.type_error.302] type must be string, but is null", fb},
      {"type must be number, but is null", fb},
      // Near misses that are ordinary words.
      {"Your S3X subscription", "Your S3X subscription"},
      {"The https setting is fine", "The https setting is fine"},
      {"Try HTTP 2 later", "Try HTTP 2 later"},
  };
  for (const auto& c : cases) EXPECT_EQ(student_error_text(c.text), c.shown) << c.text;
  // The fallback can be supplied by the caller, and blank text then yields that one.
  EXPECT_EQ(student_error_text("", "custom fallback"), "custom fallback");
}

// A server's error text can be of any length: the check is linear and never
// recurses (a backtracking matcher overflowed the stack on 100,000 word
// characters after "type must be ").
TEST(StudentErrorText, HugeHostileTextsAreClassifiedWithoutCrashing) {
  const std::string run(200000, 'a');
  // The opening words alone are not enough; "but is null" must follow, however far away, as the
  // next check shows.
  EXPECT_FALSE(looks_technical("type must be " + run));
  EXPECT_TRUE(looks_technical("type must be " + run + ", but is null"));
  // Two digits after "http" are no status, while the three of 502 below are.
  EXPECT_FALSE(looks_technical(run + " http 12"));
  EXPECT_TRUE(looks_technical(run + " http 502"));
  EXPECT_TRUE(looks_technical(std::string(200000, ' ') + "S3"));
  // The letter before "s3" makes it part of a longer word, so it does not match.
  EXPECT_FALSE(looks_technical("xs3 " + run));
}

// The type of the error decides first, then its text. Only StudentFacingError and ApiError may
// show their words, and these still pass through the filter for technical text.
TEST(StudentErrorText, ChoosesByErrorKind) {
  const std::string fb = GENERIC_STUDENT_ERROR;
  // Errors of other kinds never show their text.
  EXPECT_EQ(student_error_text(std::runtime_error("This exam has no questions.")), fb);
  EXPECT_EQ(student_error_text(StudentFacingError("This exam has no questions.")),
            "This exam has no questions.");
  EXPECT_EQ(student_error_text(StudentFacingError("see https://x.y")), fb);
  EXPECT_EQ(student_error_text(ApiError(" Your class changed. ", 409)), "Your class changed.");
  // The update code lets the link through, since the student needs it to update. The same text and
  // status without that code is hidden below, so status 426 alone does not lift the filter.
  EXPECT_EQ(student_error_text(ApiError("Update at https://get.example.com now", 426,
                                        std::string(APP_UPDATE_REQUIRED))),
            "Update at https://get.example.com now");
  EXPECT_EQ(student_error_text(ApiError("Update at https://get.example.com now", 426)), fb);
  // Even an update error falls back when it has no text to show.
  EXPECT_EQ(student_error_text(ApiError("", 426, std::string(APP_UPDATE_REQUIRED))), fb);
  EXPECT_EQ(student_error_text(std::make_exception_ptr(ApiError("Wrong password.", 401))),
            "Wrong password.");
  // A thrown int is no std::exception, so it has no message to read and must still be handled.
  EXPECT_EQ(student_error_text(std::make_exception_ptr(42)), fb);
  // Rethrowing a null exception_ptr is undefined behaviour, so null has to be recognised before
  // any rethrow.
  EXPECT_EQ(student_error_text(std::exception_ptr()), fb);
}
