/*
 * Checks how exam papers are listed, addressed, named and saved to disk. The plain tests feed
 * literal values to the string and JSON helpers and need no server. The fixture tests run a whole
 * download against a loopback server: the link route gives a relative address and a raw file name,
 * the file route gives the bytes, and the result lands in a temporary folder. A test steers the
 * outcome by changing the fixture's body or status before it calls the download.
 */
#include "app/exam/runtime/papers.h"

#include <gtest/gtest.h>

#include "app/api/api_client.h"
#include "app/api/errors.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

namespace ovira::exam {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using testing::LoopbackRequest;
using testing::LoopbackResponse;

TEST(Papers, ReleasedInTheFixedOrder) {
  const auto exam = nlohmann::ordered_json::parse(
      R"({"papers":[{"kind":"answer_key"},{"kind":"solutions"},{"kind":"question_paper"}]})");
  // The input order does not matter: the question paper comes first although it is listed last,
  // and the kind "solutions" is dropped. A null list counts as empty.
  const auto papers = released_papers(exam);
  ASSERT_EQ(papers.size(), 2u);
  EXPECT_EQ(papers[0], (std::pair<std::string, std::string>{"question_paper", "Question paper"}));
  EXPECT_EQ(papers[1], (std::pair<std::string, std::string>{"answer_key", "Answer key"}));
  EXPECT_TRUE(released_papers(nlohmann::ordered_json::parse(R"({"papers":null})")).empty());
}

TEST(Papers, AbsoluteUrls) {
  struct Case {
    const char* base;
    const char* address;
    const char* out;
  };
  // The first element has to name Case, because the type of the braced list is deduced from it;
  // the bare braces after it are then converted.
  for (const Case c :
       {Case{"https://s.example/", "/files/a.pdf", "https://s.example/files/a.pdf"},
        {"https://s.example//", "//files/a.pdf", "https://s.example/files/a.pdf"},
        {"https://s.example", "files/a.pdf", "https://s.example/files/a.pdf"},
        {"https://s.example", "HTTPS://cdn.example/x.pdf", "HTTPS://cdn.example/x.pdf"}}) {
    EXPECT_EQ(absolute_url(c.base, c.address), c.out);
  }
}

TEST(Papers, SafeFileNames) {
  struct Case {
    std::string name, kind, out;
  };
  // A run of unusable characters becomes one dash, so "a<>|b" gives "a-b.pdf". A name with nothing
  // left after trimming falls back to the kind. An ending in capitals is kept, and 200 letters are
  // cut to 116 so that ".pdf" makes 120.
  const Case cases[] = {
      {"Physics: Mock 1?.pdf", "question_paper", "Physics- Mock 1-.pdf"},
      {"", "answer_key", "answer-key.pdf"},
      {" ..-- ", "question_paper", "question-paper.pdf"},
      {"a<>|b", "answer_key", "a-b.pdf"},
      {"Key.PDF", "answer_key", "Key.PDF"},
      {"tab\there", "answer_key", "tab-here.pdf"},
      {std::string(200, 'x'), "answer_key", std::string(116, 'x') + ".pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safe_file_name(c.name, c.kind), c.out);
  }
  EXPECT_EQ(safe_file_name(std::string(300, 'y') + ".pdf", "x").size(), 120u);
}

TEST(Papers, FailureTexts) {
  EXPECT_EQ(download_failed_text("answer_key"),
            "Could not download the answer key. Check your internet connection and try again.");
  EXPECT_EQ(download_failed_text("other"),
            "Could not download the file. Check your internet connection and try again.");
}

// The server: the link route answers with a relative address; the file route
// answers with whatever the test puts in `file_`.
class PaperDownload : public ::testing::Test {
 protected:
  PaperDownload()
      : server_([this](const LoopbackRequest& req) {
          LoopbackResponse r;
          if (req.path.starts_with("/api/student/exams/7/papers/")) {
            r.body = R"({"url":"/files/p.pdf","file_name":"Mock: 1?.pdf","expires_in":60})";
            return r;
          }
          if (req.path == "/files/p.pdf") {
            // The file request must go out without the bearer token that the client holds.
            EXPECT_EQ(req.header("Authorization"), "");
            EXPECT_EQ(req.header("Accept"), "application/pdf");
            r.status = file_status_;
            r.content_type = "application/pdf";
            r.body = file_;
            return r;
          }
          r.status = 404;
          return r;
        }),
        client_(server_.url() + "/", "secret-token") {}

  // The order of these members matters: the handler's data is built before the server and
  // destroyed after it, and the client needs the server's address.
  std::string file_ = "%PDF-1.4\n%test\n";
  int file_status_ = 200;
  LoopbackHttpServer server_;
  api::ApiClient client_;
  testing::TempDir dir_;
};

TEST_F(PaperDownload, SavesReplacesAndFallsBackWhenInUse) {
  const fs::path first = download_paper(client_, 7, "question_paper", dir_.path());
  EXPECT_EQ(first, dir_ / "Mock- 1-.pdf");
  EXPECT_EQ(testing::read_text(first), file_);

  file_ = "%PDF-1.7\nsecond";
  EXPECT_EQ(download_paper(client_, 7, "question_paper", dir_.path()), first);
  EXPECT_EQ(testing::read_text(first), file_);

  // A target that cannot be replaced (here: a folder of that name holding a
  // file, as a locked file would refuse) keeps the old one and saves beside it.
  fs::remove(first);
  testing::write_text(first / "locked", "x");
  const fs::path other = download_paper(client_, 7, "question_paper", dir_.path());
  // The fallback name adds the process id and the body size to the stem. The second body has 15
  // bytes, so the name is "Mock- 1-", a dash, the process id and "-15.pdf".
  EXPECT_EQ(other, dir_ / ("Mock- 1--" + std::to_string(::getpid()) + "-" +
                           std::to_string(file_.size()) + ".pdf"));
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
}

TEST_F(PaperDownload, RefusesWhatIsNotAPdf) {
  // Status and content type still claim a PDF here, so the refusal has to come from the bytes
  // themselves.
  file_ = "<!DOCTYPE html><html>login page</html>";
  try {
    download_paper(client_, 7, "answer_key", dir_.path());
    FAIL();
  } catch (const api::ApiError& e) {
    EXPECT_STREQ(e.what(), download_failed_text("answer_key").c_str());
  }
  file_status_ = 403;
  try {
    download_paper(client_, 7, "answer_key", dir_.path());
    FAIL();
  } catch (const api::ApiError& e) {
    EXPECT_STREQ(e.what(), download_failed_text("answer_key").c_str());
    EXPECT_EQ(e.status(), 403);
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(PaperDownload, RefusesTooLargeBodies) {
  // The body starts with the PDF marker, which leaves its size of 210,000,005 bytes as the reason
  // for the refusal.
  file_ = "%PDF-" + std::string(210'000'000, 'a');
  try {
    download_paper(client_, 7, "question_paper", dir_.path());
    FAIL();
  } catch (const api::ApiError& e) {
    EXPECT_STREQ(e.what(), TOO_LARGE_TEXT);
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace ovira::exam
