/*
 * Holds the question HTML sanitiser to exact expected strings, and then to general rules on
 * random, huge and deeply nested input. For random input no expected text exists, so
 * expect_only_allowed parses the output again with Gumbo and checks tags, attributes and styles
 * against its own list. A second rule is that sanitising a result again must change nothing. The
 * textual preprocessing step and the URL scheme check are also tested on their own.
 */
#include "app/questions/sanitize.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <random>

#include "app/core/text.h"

namespace ovira::questions {
namespace {

// Output is compared byte for byte, so the cases also fix how the HTML is written back. A refused
// tag goes but its text stays: the script case leaves alert(1) as plain text. Styles are rebuilt
// from the declarations that remain, each as "name: value;", and the attribute vanishes when none
// is left. The tbody in the table case and the closing tags in the last one come from HTML
// parsing.
TEST(Sanitize, TableOfCases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"<p>Hello</p>", "<p>Hello</p>"},
      {"<script>alert(1)</script><p>x</p>", "alert(1)<p>x</p>"},
      {"<a href=\"http://x\">link text</a>", "link text"},
      {"<p onclick=\"evil()\" class=\"q\">t</p>", "<p class=\"q\">t</p>"},
      {"<p style=\"color: red; font-weight: bold\">t</p>", "<p style=\"font-weight: bold;\">t</p>"},
      {"<p style=\"background-color:#000\">t</p>", "<p>t</p>"},
      {"<span style=\"font-size: 12px !important\">t</span>",
       "<span style=\"font-size: 12px;\">t</span>"},
      {"<img src=\"javascript:alert(1)\" alt=\"a\">", "<img alt=\"a\">"},
      {"<img src=\"data:image/png;base64,AAAA\">", "<img src=\"data:image/png;base64,AAAA\">"},
      {"<img src=\"pics/a.png\">", "<img src=\"pics/a.png\">"},
      {"<!-- note --><b>bold</b>", "<b>bold</b>"},
      {"a<br>b<hr >c", "a<br>b<hr>c"},
      {"x \xC2\xA0y", "x &nbsp;y"},
      {"1 < 2 & 3 > 2", "1 &lt; 2 &amp; 3 &gt; 2"},
      {"<font color=\"red\" onload=\"x\">f</font>", "<font color=\"red\">f</font>"},
      {"<table border=\"1\"><tr><td colspan=\"2\" onmouseover=\"x\">c</td></tr></table>",
       "<table border=\"1\"><tbody><tr><td colspan=\"2\">c</td></tr></tbody></table>"},
      {"<style>p{color:red}</style>text", "p{color:red}text"},
      {"<iframe src=\"http://x\"></iframe>after", "after"},
      {"<p style=\"width: expression(alert(1)); height: 10px\">t</p>",
       "<p style=\"height: 10px;\">t</p>"},
      {"<p style=width:url(javascript:x)>t</p>", "<p>t</p>"},
      {"<p style=\"position: absolute; left: 0; behavior: url(x.htc)\">t</p>",
       "<p style=\"position: absolute; left: 0;\">t</p>"},
      {"<b><i>unclosed", "<b><i>unclosed</i></b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_question_html(c.in), c.out);
  }
  // A question without any text is treated like an empty one.
  EXPECT_EQ(sanitize_question_html(std::nullopt), "");
}

// The scheme has to be recognised after entities are decoded, whitespace and control characters
// ignored and case folded. For example &#106; is the letter j, and &#x09; is a tab that browsers
// drop from inside a URL.
TEST(Sanitize, ScriptSchemesInEveryDisguise) {
  for (const char* src :
       {"javascript:alert(1)", "JAVASCRIPT:alert(1)", " javascript:alert(1)",
        "java\tscript:alert(1)", "java&#x09;script:alert(1)", "&#106;avascript:alert(1)",
        "vbscript:msgbox", "VbScRiPt:x", "jav&#x0A;ascript:x", "livescript:x", "mocha:x"}) {
    SCOPED_TRACE(src);
    // The src attribute is removed whole, not emptied, while the element itself stays.
    const std::string out = sanitize_question_html(std::string("<img src=\"") + src + "\">");
    EXPECT_EQ(out, "<img>");
  }
}

// A colon ends a scheme only if no slash or question mark comes before it. So a/b:c.png and ?q=1:2
// are relative addresses and pass, whereas :x has an empty scheme and is refused.
TEST(Sanitize, UrlSchemes) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case c : {Case{"http://a/b.png", true},
                       {"HTTPS://a", true},
                       {"data:image/png;base64,", true},
                       {"file:///tmp/a.png", true},
                       {"a/b:c.png", true},
                       {"?q=1:2", true},
                       {"ftp://x", false},
                       {"javascript:x", false},
                       {":x", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_scheme_allowed(c.url), c.allowed);
  }
}

// An allow-list check written independently of the sanitiser: parse its
// output again and look at every element, attribute and style.
void expect_only_allowed(const std::string& html) {
  // Kept apart from the sanitiser's own list on purpose of the check: a tag newly allowed there
  // must be added here too, or the fuzz test fails as soon as it appears in an output.
  static const std::set<std::string> tags = {
      "p",  "div", "span", "strong", "b",  "em",    "i",     "u",   "sub",        "sup",   "ul",
      "ol", "li",  "tr",   "center", "h1", "h2",    "h3",    "h4",  "blockquote", "table", "th",
      "td", "img", "font", "br",     "hr", "thead", "tbody", "pre", "code"};
  // Parses the text as the content of a div, the way a fragment is read, rather than as a full
  // document.
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_DIV;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  std::vector<const GumboNode*> stack = {out->root};
  // The root is an html element that Gumbo adds itself, so it is not held against the list; only
  // its children come from the text.
  bool first = true;
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_COMMENT) ADD_FAILURE() << "comment survived: " << html;
    // The node's data is a union, and v.element may be read here only once the type is known to be
    // an element.
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    if (!first) {
      // Gumbo gives an empty name for tags it does not know, which is not in the list and
      // therefore fails as well.
      const std::string name = gumbo_normalized_tagname(n->v.element.tag);
      EXPECT_TRUE(tags.count(name)) << "tag " << name << " in " << html.substr(0, 200);
      for (unsigned i = 0; i < n->v.element.attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(n->v.element.attributes.data[i]);
        const std::string attr = core::to_lower(a->name);
        EXPECT_FALSE(attr.starts_with("on")) << attr;
        // Gumbo has already decoded entities in the value, so an encoded script address would show
        // up here in plain letters.
        const std::string value = core::to_lower(a->value);
        EXPECT_EQ(value.find("javascript:"), std::string::npos) << value;
        EXPECT_EQ(value.find("vbscript:"), std::string::npos) << value;
        if (attr == "style") {
          EXPECT_EQ(value.find("expression"), std::string::npos) << value;
          EXPECT_EQ(value.find("url("), std::string::npos) << value;
        }
      }
    }
    first = false;
    for (unsigned i = 0; i < n->v.element.children.length; ++i) {
      stack.push_back(static_cast<const GumboNode*>(n->v.element.children.data[i]));
    }
  }
  // Frees the whole tree, so no node may be used after this. The EXPECT checks above do not return
  // early, which means this line is reached after a failed check too.
  gumbo_destroy_output(&options, out);
}

TEST(Sanitize, FuzzedInputNeverEscapesTheAllowLists) {
  const std::vector<std::string> pieces = {"<",
                                           ">",
                                           "</",
                                           "/>",
                                           "<script>",
                                           "</script>",
                                           "<p",
                                           "<img",
                                           " src=",
                                           " style=",
                                           " onload=",
                                           "\"",
                                           "'",
                                           "javascript:",
                                           "java\tscript:",
                                           "&#106;",
                                           "&lt;",
                                           "&amp;",
                                           "expression(",
                                           "url(",
                                           "color:red;",
                                           "font-weight:bold",
                                           "!important",
                                           "<!--",
                                           "-->",
                                           "<table>",
                                           "<tr>",
                                           "<td>",
                                           "<a href=x>",
                                           "<iframe>",
                                           "<style>",
                                           "</style>",
                                           "\xC2\xA0",
                                           "<br>",
                                           "$$x^2$$",
                                           "<svg onload=x>",
                                           "<math>",
                                           "<b>",
                                           "<i>",
                                           "text ",
                                           "=",
                                           ";",
                                           "<![CDATA[",
                                           "]]>",
                                           "\0",
                                           "<img src=data:image/png;base64,AAAA>",
                                           "<font color=red face=x>",
                                           "<div id=a>",
                                           "<template>",
                                           "<noscript>",
                                           "<object data=x>",
                                           "<embed src=x>",
                                           "<form action=x>"};
  // The fixed seed makes a failure repeatable. The generator's sequence is laid down by the C++
  // standard, and plain remainders are used instead of the library's distributions, whose results
  // may differ between implementations.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 6000; ++round) {
    std::string html;
    // Gives 0 to 39 parts, so empty input is covered too.
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
      // About one part in five is a raw byte, which brings in NUL characters and broken UTF-8
      // between the markup pieces.
      if (rng() % 5 == 0) {
        html += static_cast<char>(rng() % 256);
      } else {
        html += pieces[rng() % pieces.size()];
      }
    }
    const std::string once = sanitize_question_html(html);
    expect_only_allowed(once);
    // A text may pass through the sanitiser more than once. If a second pass changed it, the first
    // had written something that parses differently from what was meant.
    ASSERT_EQ(sanitize_question_html(once), once) << "not idempotent for: " << html;
    // The checks in expect_only_allowed only record failures. This stops at the first bad round
    // and prints the input that caused it.
    if (::testing::Test::HasFailure()) {
      FAIL() << "input: " << html;
    }
  }
}

TEST(Sanitize, LargeAndDeepInputs) {
  std::string big;
  while (big.size() < 5 * 1024 * 1024) {
    big +=
        "<p style=\"color:red; margin: 1px !important\">para <b>bold</b> "
        "<img src=\"javascript:x\"> 1 &lt; 2</p>";
  }
  const std::string out = sanitize_question_html(big);
  // Of each 99 characters added above, 59 can remain once the colour, the !important and the
  // script address are gone. A third is thus a loose floor that catches output cut short.
  EXPECT_GT(out.size(), big.size() / 3);
  EXPECT_EQ(out.find("javascript"), std::string::npos);
  EXPECT_EQ(out.find("color"), std::string::npos);

  std::string deep;
  // The 20000 elements are never closed, so a walk that recursed once per level could exhaust the
  // call stack. The innermost text must survive, and the result must be stable here too.
  for (int i = 0; i < 20000; ++i) deep += "<div>";
  deep += "core";
  const std::string deep_out = sanitize_question_html(deep);
  EXPECT_NE(deep_out.find("core"), std::string::npos);
  EXPECT_EQ(sanitize_question_html(deep_out), deep_out);

  // Two MiB of blanks before a single declaration would make a pattern that backtracks over
  // whitespace extremely slow. The declaration must still be found and written without the blanks.
  std::string long_style = "<p style=\"" + std::string(2 * 1024 * 1024, ' ') + "height:1px\">x</p>";
  EXPECT_EQ(sanitize_question_html(long_style), "<p style=\"height: 1px;\">x</p>");
}

// This step edits the text and does not parse it: tags stay unclosed, quotes and the case of BR
// are kept, and !IMPORTANT goes even outside a style. Removing a style whose only declaration is a
// background leaves the blank before it, hence "<p >". The color attribute of font is not a style
// and stays.
TEST(Preprocess, StepsInOrder) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"<BR>", "<BR/>"},
      {"<hr  >", "<hr/>"},
      {"<br/>", "<br/>"},
      {"a !IMPORTANT b", "a b"},
      {"<p style='COLOR:red;font-weight:bold'>", "<p style='font-weight:bold'>"},
      {"<p style=\"font-weight:bold;;background:#000;;margin:0\">",
       "<p style=\"font-weight:bold;margin:0\">"},
      {"<p style=\"background-image: url(x)\">", "<p >"},
      {"<font color=\"red\">", "<font color=\"red\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(preprocess_question_html(c.in), c.out);
  }
}

}  // namespace
}  // namespace ovira::questions
