/*
 * Checks how remote and local question images are fetched, cached, embedded as data URIs or left
 * alone, using real HTTP requests to servers on the loopback address. The Downloads fixture gives
 * a test its own cache and log folders, so the request counts of the server and the record counts
 * in the log show how often the downloader really tried. Cache files are named by image_cache_key,
 * which lets the tests plant broken entries before a call and look at what is on disk after it.
 * cache_remote_image is called directly for the caching and retry rules, and
 * materialize_html_images where the resulting HTML matters.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <nlohmann/json.hpp>

#include "app/config/settings.h"
#include "app/logging/log.h"
#include "app/questions/html_assets.h"
#include "app/questions/image_download.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

namespace ovira::questions {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using testing::LoopbackRequest;
using testing::LoopbackResponse;
using testing::TempDir;

// Encodes a small picture in memory. A PNG's signature, header chunk and end chunk alone take 8 +
// 25 + 12 = 45 bytes, so the result is above the 32-byte minimum that the downloader puts on an
// image body.
std::string png_bytes(QColor colour) {
  QImage img(8, 8, QImage::Format_RGB32);
  img.fill(colour);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes.toStdString();
}

// Leaves the status at the default of LoopbackResponse; tests that need an error or a redirect set
// it themselves.
LoopbackResponse image(const std::string& body, const std::string& type = "image/png") {
  LoopbackResponse r;
  r.body = body;
  r.content_type = type;
  return r;
}

// Log records of the html_assets logger, read from a log folder of the test's own.
class Downloads : public ::testing::Test {
 protected:
  // LOG_DIR has to be set before the two resets: settings and logging are then built anew from the
  // test's folder and not from values remembered from an earlier test.
  void SetUp() override {
    env_.set("LOG_DIR", log_dir_.path().string());
    config::reset_settings_cache();
    logging::reset_logging_for_tests();
  }
  // Fixture members are destroyed after TearDown, so logging is reset while log_dir_ still exists.
  void TearDown() override {
    logging::reset_logging_for_tests();
    config::reset_settings_cache();
  }
  // Counts over the whole test so far, so later expectations add to earlier ones. A missing log
  // counts as 0, and a line that is not JSON throws and fails the test. rfind with position 0
  // matches the prefix at the start of the message only.
  int log_lines_starting(const std::string& prefix) {
    int n = 0;
    const auto file = log_dir_.path() / "ovira.log";
    if (!fs::exists(file)) return 0;
    for (const auto& line : testing::read_lines(file)) {
      const auto rec = nlohmann::json::parse(line);
      if (rec["message"].get<std::string>().rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }
  testing::EnvGuard env_;
  TempDir log_dir_, cache_;
};

TEST_F(Downloads, CachedOnceAndEmbedded) {
  const std::string red = png_bytes(Qt::red);
  LoopbackHttpServer server([&](const LoopbackRequest& req) {
    EXPECT_EQ(req.header("User-Agent"), "Mozilla/5.0 (compatible; QuorvaneOvira/1.0)");
    EXPECT_EQ(req.header("Accept"), "image/avif,image/webp,image/apng,image/*,*/*;q=0.8");
    return image(red);
  });
  // The escaped space and the query belong to the address but must not disturb the .png extension
  // of the cached file checked below.
  const std::string url = server.url() + "/figs/circle%20one.png?v=2";
  const std::string html = "<p><img src=\"" + url + "\" style=\"width:50px\"></p>";
  const std::string out = materialize_html_images(html, cache_.path());
  EXPECT_NE(out.find("src=\"data:image/png;base64,"), std::string::npos) << out;
  // The 50px of the style attribute comes back as a plain width attribute.
  EXPECT_NE(out.find("width=\"50\""), std::string::npos);
  EXPECT_FALSE(has_unloaded_images(out));
  // A second question with the same picture reads the cache.
  materialize_html_images(html, cache_.path());
  EXPECT_EQ(server.request_count(), 1u);
  // One key names the whole entry: the picture, a .mime side file with its media type, and a .part
  // file that must be gone once the download is complete.
  const std::string key = image_cache_key(url);
  EXPECT_EQ(key.size(), 40u);
  EXPECT_TRUE(fs::exists(cache_ / (key + ".png")));
  EXPECT_EQ(testing::read_text(cache_ / (key + ".mime")), "image/png");
  EXPECT_FALSE(fs::exists(cache_ / (key + ".part")));
}

TEST_F(Downloads, ExtensionFromPathThenContentType) {
  struct Case {
    std::string path;
    std::string content_type;
    std::string extension;
  };
  const std::string body = png_bytes(Qt::blue);
  // A known extension in the path wins over the content type and is normalised, so /a.JPEG sent as
  // image/png gives .jpg. Without one the media type decides, with its parameters cut off, and an
  // unknown type gives .bin. The query is no part of the path: /e.gif?x=.png stays .gif.
  const Case cases[] = {{"/a.JPEG", "image/png", ".jpg"},
                        {"/b", "image/webp; charset=x", ".webp"},
                        {"/c", "image/svg+xml", ".svg"},
                        {"/d", "text/plain", ".bin"},
                        {"/e.gif?x=.png", "image/png", ".gif"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LoopbackHttpServer server([&](const LoopbackRequest&) { return image(body, c.content_type); });
    const auto path = cache_remote_image(server.url() + c.path, cache_.path());
    ASSERT_TRUE(path);
    EXPECT_EQ(path->extension().string(), c.extension);
  }
}

TEST_F(Downloads, TinyCachedFileIsFetchedAgainAndStaleSideFileGoes) {
  const std::string body = png_bytes(Qt::green);
  LoopbackHttpServer server([&](const LoopbackRequest&) { return image(body); });
  const std::string url = server.url() + "/g.png";
  const std::string key = image_cache_key(url);
  // Twenty bytes are below the 32-byte minimum, so this entry must not count as a cache hit; the
  // single request counted below proves the new fetch.
  testing::write_text(cache_ / (key + ".png"), std::string(20, 'x'));
  const auto path = cache_remote_image(url, cache_.path());
  ASSERT_TRUE(path);
  EXPECT_EQ(testing::read_text(*path), body);
  EXPECT_EQ(server.request_count(), 1u);

  const std::string other = server.url() + "/h.png";
  const std::string other_key = image_cache_key(other);
  // A side file with no picture beside it. The failed download has to remove it, or its media type
  // would outlive the picture it described.
  testing::write_text(cache_ / (other_key + ".mime"), "image/png");
  server.set_handler([](const LoopbackRequest&) { return image("short"); });
  EXPECT_FALSE(cache_remote_image(other, cache_.path()));  // under 32 bytes: nothing
  EXPECT_FALSE(fs::exists(cache_ / (other_key + ".mime")));
}

TEST_F(Downloads, TriesAndTheNotFoundRule) {
  LoopbackHttpServer server([](const LoopbackRequest&) {
    LoopbackResponse r;
    r.status = 404;
    r.body = "not here";
    return r;
  });
  EXPECT_FALSE(cache_remote_image(server.url() + "/missing.png", cache_.path()));
  EXPECT_EQ(server.request_count(), 1u);  // an error status ends the download at once
  EXPECT_EQ(log_lines_starting("Question image try "), 0);
  EXPECT_EQ(log_lines_starting("Question image download failed "), 1);

  // Nothing listens on this port, so each connection fails before any HTTP status exists. Unlike
  // the 404 above, such a failure is tried again and each try is logged.
  const int port = LoopbackHttpServer::unused_port();
  EXPECT_FALSE(
      cache_remote_image("http://127.0.0.1:" + std::to_string(port) + "/a.png", cache_.path()));
  EXPECT_EQ(log_lines_starting("Question image try "), 2);  // two rounds, one context
  EXPECT_FALSE(
      cache_remote_image("https://127.0.0.1:" + std::to_string(port) + "/a.png", cache_.path()));
  EXPECT_EQ(log_lines_starting("Question image try "), 2 + 4);  // two rounds, two contexts

  server.set_handler([](const LoopbackRequest&) {
    LoopbackResponse r;
    r.drop = true;
    return r;
  });
  // Forgets the 404 request made earlier, so the 2 below counts only the two rounds of the dropped
  // connection.
  server.clear_requests();
  EXPECT_FALSE(cache_remote_image(server.url() + "/dropped.png", cache_.path()));
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(Downloads, FailedImageKeepsItsRemoteSource) {
  // When the download fails the src stays remote, which is what has_unloaded_images looks for. The
  // ftp address at the end yields no file either.
  const int port = LoopbackHttpServer::unused_port();
  const std::string html = "<img src=\"http://127.0.0.1:" + std::to_string(port) + "/x.png\">";
  const std::string out = materialize_html_images(html, cache_.path());
  EXPECT_TRUE(has_unloaded_images(out));
  EXPECT_FALSE(cache_remote_image("ftp://example.invalid/x.png", cache_.path()));
}

TEST_F(Downloads, BadCachedFileIsReplaced) {
  const std::string body = png_bytes(Qt::yellow);
  LoopbackHttpServer server([&](const LoopbackRequest&) { return image(body); });
  const std::string url = server.url() + "/y.png";
  const std::string key = image_cache_key(url);
  // A media-type text saved where the picture should be.
  testing::write_text(cache_ / (key + ".png"), "image/png" + std::string(40, ' '));
  // The planted text is 9 + 40 = 49 bytes long and passes the 32-byte minimum, so only its content
  // gives it away. It must be logged, fetched again and overwritten under the same key.
  const std::string out = materialize_html_images("<img src=\"" + url + "\">", cache_.path());
  EXPECT_NE(out.find("data:image/png;base64,"), std::string::npos) << out;
  EXPECT_EQ(testing::read_text(cache_ / (key + ".png")), body);
  EXPECT_EQ(log_lines_starting("Skip bad cached image "), 1);
}

// An image on a private https address (no certificate checks) that
// redirects to an address that must be checked: that hop is checked, its
// self-signed certificate refused, and no picture is cached. A redirect to
// the same private server still works.
TEST_F(Downloads, RedirectedImagesAreCheckedAtEveryHop) {
  TempDir cert_a, cert_b;
  const std::string body = png_bytes(Qt::green);
  // Has to be built before private_host, whose handler calls checked.url(); being declared first,
  // it is also destroyed last.
  LoopbackHttpServer checked(
      [&](const LoopbackRequest&) { return image(body); }, "127.0.0.2",
      testing::make_self_signed_certificate(cert_b.path().string(), "127.0.0.2"));
  LoopbackHttpServer private_host(
      [&](const LoopbackRequest& q) {
        LoopbackResponse r = image(body);
        // Other paths fall through to the plain picture, so /pic.png ends the /moved.png redirect.
        // That Location is relative and resolves against the private server itself.
        if (q.path == "/away.png") {
          r.status = 302;
          r.headers = {{"Location", checked.url() + "/pic.png"}};
        } else if (q.path == "/moved.png") {
          r.status = 301;
          r.headers = {{"Location", "/pic.png"}};
        }
        return r;
      },
      "127.0.0.1", testing::make_self_signed_certificate(cert_a.path().string(), "127.0.0.1"));
  EXPECT_FALSE(cache_remote_image(private_host.url() + "/away.png", cache_.path()));
  // Zero requests show that the connection was given up during the TLS handshake, before any HTTP
  // was sent to the second server.
  EXPECT_EQ(checked.request_count(), 0u);
  EXPECT_TRUE(cache_remote_image(private_host.url() + "/moved.png", cache_.path()));
}

// A question image naming a local file larger than the cap of downloaded
// images (a sparse file: no disk is used) is not read at all; one within the
// cap still is.
TEST_F(Downloads, LocalFilesOverTheImageCapAreNotEmbedded) {
  TempDir dir;
  const fs::path big = dir / "big.png";
  const std::string head = png_bytes(Qt::red);
  testing::write_text(big, head);
  // Growing the file keeps the valid PNG start and fills the rest with zeros, so the size is the
  // only ground for refusal. One byte over MAX_IMAGE_BYTES tests the exact edge of the cap.
  fs::resize_file(big, MAX_IMAGE_BYTES + 1);
  const fs::path small = dir / "small.png";
  testing::write_text(small, head);
  const std::string html =
      "<img src=\"file://" + big.string() + "\"><img src=\"file://" + small.string() + "\">";
  const std::string out = materialize_html_images(html, cache_.path());
  // The large image keeps its file address, while that of the small one is replaced by its data.
  EXPECT_NE(out.find("src=\"file://" + big.string() + "\""), std::string::npos);
  EXPECT_EQ(out.find("file://" + small.string()), std::string::npos);
  EXPECT_NE(out.find("data:image/png;base64,"), std::string::npos);
  EXPECT_LT(out.size(), 4096u);
  // Called directly, file_to_data_uri throws; inside materialize_html_images the same refusal
  // became a log record and the rest of the HTML was still handled. That earlier call accounts for
  // the one record counted next.
  EXPECT_THROW(file_to_data_uri(big), std::runtime_error);
  EXPECT_EQ(log_lines_starting("Question image not embedded: Image file too large"), 1);
}

}  // namespace
}  // namespace ovira::questions
