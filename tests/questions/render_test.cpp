#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTextBrowser>
#include <QUrl>

#include "app/questions/html_assets.h"
#include "app/questions/image_alpha.h"
#include "app/questions/renderer.h"
#include "support/test_support.h"

namespace ovira::questions {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string png_base64(const QImage& img) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes.toBase64().toStdString();
}

QImage decode_data_uri(const std::string& html) {
  const auto start = html.find("data:image/png;base64,");
  if (start == std::string::npos) return {};
  const auto end = html.find('"', start);
  const auto payload = html.substr(start + 22, end - start - 22);
  QImage img;
  img.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(payload)));
  return img;
}

class Formulas : public ::testing::Test {
 protected:
  void TearDown() override { set_formula_renderer_for_tests(std::nullopt); }
  TempDir cache_;
};

TEST_F(Formulas, BecomeCachedPicturesWhenTheRendererExists) {
  if (!find_formula_renderer()) GTEST_SKIP() << "mimetex is not installed";
  const std::string html =
      render_question_html("<p>Area $$ \\pi r^2 $$ here</p>", cache_.path(), false);
  EXPECT_NE(html.find("alt=\"formula\""), std::string::npos) << html;
  EXPECT_EQ(html.find("$$"), std::string::npos);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(cache_.path())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().size(), 16u + 4u);
  QImage img(QString::fromStdString(files[0].string()));
  ASSERT_FALSE(img.isNull());
  EXPECT_TRUE(img.hasAlphaChannel());
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << "background must be transparent";
  EXPECT_GT(img.height(), 2 * 24);  // margins of 0.15 inch at 160 dpi on both sides

  // The second question with the same formula reads the cache: the renderer
  // is gone now, yet the picture still comes.
  const auto mtime = fs::last_write_time(files[0]);
  set_formula_renderer_for_tests(fs::path("/nonexistent/mimetex"));
  const std::string again = render_question_html("$$\\pi r^2$$", cache_.path(), false);
  EXPECT_NE(again.find("alt=\"formula\""), std::string::npos) << again;
  EXPECT_EQ(fs::last_write_time(files[0]), mtime);
}

TEST_F(Formulas, TextWhenNoPictureCanBeMade) {
  set_formula_renderer_for_tests(fs::path());  // no renderer at all
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"$$x^2$$ and $$ a &lt; b $$", "x^2 and a &lt; b"},
      {"empty $$   $$ gone", "empty  gone"},
      {"<img src=\"data:image/png;base64,AAAA\"> $$x$$",
       "<img src=\"data:image/png;base64,AAAA\"> $$x$$"},
      {"one $$ only", "one $$ only"},
      {"$$a\nb$$", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(render_question_html(c.in, cache_.path(), false), c.out);
  }
}

TEST_F(Formulas, FailingRendererGivesText) {
  set_formula_renderer_for_tests(fs::path("/bin/false"));
  EXPECT_EQ(render_question_html("$$x$$", cache_.path(), false), "x");
}

TEST(WrapDocument, HasCharsetAndStyle) {
  EXPECT_EQ(wrap_question_document(""), "");
  const std::string doc = wrap_question_document("<p>q</p>");
  EXPECT_EQ(doc.rfind("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>", 0), 0u);
  EXPECT_NE(doc.find(QUESTION_DOC_STYLE), std::string::npos);
  EXPECT_NE(doc.find("<body><p>q</p></body></html>"), std::string::npos);
}

TEST(ImageElements, RebuiltInTheSimpleForm) {
  TempDir cache;
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"<img src=\"data:image/png;base64,AAAA\" style=\"width:120.7px\" width=\"200\" "
       "onerror=\"x\">",
       "<img src=\"data:image/png;base64,AAAA\" alt=\"figure\" width=\"200\" "
       "style=\"max-width:100%;\">"},
      {"<img src=\"data:image/png;base64,AAAA\" style=\"width: 120.7px; height:0\">",
       "<img src=\"data:image/png;base64,AAAA\" alt=\"figure\" width=\"120\" "
       "style=\"max-width:100%;\">"},
      {"<IMG alt='a b' SRC='rel/x.png' height=40 width=\"3.5\"/>",
       "<img src=\"rel/x.png\" alt=\"a b\" height=\"40\" style=\"max-width:100%;\">"},
      {"<img src=x.png>", "<img src=x.png>"},
      {"<img alt=\"no source\">", "<img alt=\"no source\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(materialize_html_images(c.in, cache.path()), c.out);
  }
  EXPECT_EQ(materialize_html_images("", cache.path()), "");
}

TEST(ImageElements, LocalFilesEmbedAndRefusalsStay) {
  TempDir dir;
  QImage red(4, 4, QImage::Format_RGB32);
  red.fill(Qt::red);
  const fs::path png = dir / "fig one.png";
  red.save(QString::fromStdString(png.string()));
  testing::write_text(dir / "tiny.png", "0123456789");
  testing::write_text(dir / "desc.png", "image/png\n" + std::string(40, ' '));
  const std::string uri = QUrl::fromLocalFile(QString::fromStdString(png.string()))
                              .toString(QUrl::FullyEncoded)
                              .toStdString();
  const std::string html = materialize_html_images(
      "<img src=\"" + uri + "\"><img src=\"file://" + (dir / "tiny.png").string() +
          "\"><img src=\"file://" + (dir / "desc.png").string() + "\">",
      dir.path());
  EXPECT_EQ(decode_data_uri(html).pixelColor(1, 1), QColor(Qt::red)) << html;
  EXPECT_NE(html.find("tiny.png"), std::string::npos);
  EXPECT_NE(html.find("desc.png"), std::string::npos);

  EXPECT_THROW(file_to_data_uri(dir / "tiny.png"), std::runtime_error);
  EXPECT_THROW(file_to_data_uri(dir / "desc.png"), std::runtime_error);
  testing::write_text(dir / "x.mime", std::string(64, 'a'));
  EXPECT_THROW(file_to_data_uri(dir / "x.mime"), std::runtime_error);
  EXPECT_EQ(file_to_data_uri(png).rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(file_to_data_uri(png, "image/webp; q=1").rfind("data:image/webp;base64,", 0), 0u);
  EXPECT_EQ(file_to_data_uri(png, "text/html").rfind("data:image/png;base64,", 0), 0u);
}

TEST(ImageElements, UnloadedImagesAreDetected) {
  EXPECT_TRUE(has_unloaded_images("<p><img alt=x src=\"HTTPS://cdn.example/a.png\"></p>"));
  EXPECT_TRUE(has_unloaded_images("<img src=' http://a/b'>"));
  EXPECT_FALSE(has_unloaded_images("<img src=\"data:image/png;base64,AAAA\">"));
  EXPECT_FALSE(has_unloaded_images("<a src=\"http://x\">no image</a>"));
}

TEST(WhiteToTransparent, PaleBackgroundFadesStrokesStay) {
  QImage img(20, 10, QImage::Format_RGB32);
  img.fill(QColor(230, 230, 230));                                            // pale grey paper
  for (int x = 0; x < 20; ++x) img.setPixelColor(x, 5, QColor(20, 40, 200));  // a blue stroke
  img.setPixelColor(0, 0, Qt::white);
  img.setPixelColor(1, 0, Qt::black);
  const std::string html = "<img src=\"data:image/png;base64," + png_base64(img) + "\">";
  const std::string out = transparent_white_images(html);
  const QImage res = decode_data_uri(out).convertToFormat(QImage::Format_RGBA8888);
  ASSERT_FALSE(res.isNull()) << out.substr(0, 80);
  EXPECT_EQ(res.pixelColor(0, 0).alpha(), 0);             // white: fully transparent
  EXPECT_EQ(res.pixelColor(1, 0), QColor(0, 0, 0, 255));  // black stays
  EXPECT_NEAR(res.pixelColor(5, 2).alpha(), 25, 1);       // pale grey: mostly transparent
  // Composited on white, every pixel shows its old colour.
  QImage on_white(res.size(), QImage::Format_RGB32);
  on_white.fill(Qt::white);
  QPainter p(&on_white);
  p.drawImage(0, 0, res);
  p.end();
  for (const auto& [x, y] : {std::pair{5, 2}, std::pair{7, 5}, std::pair{1, 0}}) {
    const QColor before = img.pixelColor(x, y), after = on_white.pixelColor(x, y);
    EXPECT_NEAR(after.red(), before.red(), 2);
    EXPECT_NEAR(after.green(), before.green(), 2);
    EXPECT_NEAR(after.blue(), before.blue(), 2);
  }
  // Same payload again: the remembered result.
  EXPECT_EQ(transparent_white_images(html), out);
  // Not an image: left as written.
  const std::string broken = "<img src='data:image/png;base64,!!notanimage'>";
  EXPECT_EQ(transparent_white_images(broken), broken);
}

// A rendered question for a person to look at: a formula, an image and a
// table in a rich-text view.
TEST(Screenshot, RenderedQuestion) {
  TempDir cache;
  QImage fig(60, 40, QImage::Format_RGB32);
  fig.fill(Qt::white);
  QPainter p(&fig);
  p.setPen(QPen(Qt::darkBlue, 3));
  p.drawEllipse(10, 5, 40, 30);
  p.end();
  // A text that holds an image keeps its dollar signs, so the formula and
  // the figure come from two fragments, as a question and its option do.
  const std::string html =
      render_question_html(
          "<p style=\"color:#fff\">A circle of radius r has area $$\\pi r^2$$.</p>"
          "<table border=\"1\"><tr><th>r</th><th>area</th></tr><tr><td>1</td><td>3.14</td></tr>"
          "</table>",
          cache.path()) +
      transparent_white_images(render_question_html(
          "<img src=\"data:image/png;base64," + png_base64(fig) + "\" width=\"60\">",
          cache.path()));
  // Both pictures reach the view embedded (the formula's file was read into
  // a data URI), and the author's white text colour is gone.
  size_t embedded = 0;
  for (size_t at = html.find("src=\"data:image/png;base64,"); at != std::string::npos;
       at = html.find("src=\"data:image/png;base64,", at + 1)) {
    ++embedded;
  }
  EXPECT_EQ(embedded, find_formula_renderer() ? 2u : 1u) << html.substr(0, 300);
  EXPECT_EQ(html.find("#fff"), std::string::npos);
  QTextBrowser view;
  view.resize(480, 320);
  view.setHtml(QString::fromStdString(wrap_question_document(html)));
  const QImage shot = view.grab().toImage();
  ASSERT_FALSE(shot.isNull());
  if (find_formula_renderer()) {
    // The formula sits on its sentence's line, not raised above it by its
    // picture's clear margin: the rows that hold ink of the sentence's words
    // and of the formula (to their right) overlap.
    // The sentence's line: the columns with ink in the top rows, the words
    // first and, after a clear gap (the picture's margin), the formula.
    constexpr int TOP_ROWS = 70;
    auto dark = [&shot](int x, int y) { return qGray(shot.pixel(x, y)) < 110; };
    std::vector<bool> inked(static_cast<std::size_t>(shot.width()), false);
    for (int x = 0; x < shot.width(); ++x) {
      for (int y = 0; y < TOP_ROWS && !inked[x]; ++y) inked[x] = dark(x, y);
    }
    // Runs of inked columns, joined across gaps narrower than 12 px (the
    // space between words).
    std::vector<std::pair<int, int>> runs;
    for (int x = 2; x < shot.width() - 2; ++x) {
      if (!inked[x]) continue;
      if (!runs.empty() && x - runs.back().second < 12) {
        runs.back().second = x;
      } else {
        runs.push_back({x, x});
      }
    }
    ASSERT_GE(runs.size(), 2u) << "the words and the formula";
    auto ink_rows = [&](std::pair<int, int> columns) {
      int top = -1, bottom = -1;
      for (int y = 0; y < TOP_ROWS; ++y) {
        for (int x = columns.first; x <= columns.second; ++x) {
          if (dark(x, y)) {
            if (top < 0) top = y;
            bottom = y;
            break;
          }
        }
      }
      return std::pair{top, bottom};
    };
    const auto words = ink_rows(runs[0]);
    const auto formula = ink_rows(runs[1]);
    ASSERT_GE(words.first, 0);
    ASSERT_GE(formula.first, 0);
    EXPECT_LE(formula.first, words.second)
        << "formula rows " << formula.first << "-" << formula.second << ", words " << words.first
        << "-" << words.second;
    EXPECT_GE(formula.second, words.first);
  }
  const fs::path out_dir = fs::path(OVIRA_TEST_BINARY_DIR) / "screenshots";
  fs::create_directories(out_dir);
  EXPECT_TRUE(shot.save(QString::fromStdString((out_dir / "question_render.png").string())));
}

}  // namespace
}  // namespace ovira::questions
