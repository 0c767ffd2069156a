/*
 * Checks how text sent by a client computer becomes a ClientReport. A LineBuffer joins chunks and
 * cuts them into lines, parse_report turns one line into a report or nothing, and
 * RemoteClientChannel combines the two and keeps the latest report for a limited time. The input
 * is treated as unreliable throughout: odd field values fall back or are clamped, text is stripped
 * and shortened, and sizes and nesting have limits. Times are passed in as numbers, so freshness
 * is tested without waiting.
 */
#include "app/screen/client_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovira::screen {
namespace {

TEST(ParseReport, FieldRules) {
  struct Case {
    const char* name;
    std::string line;
    int displays;
    std::int64_t seq;
    std::int64_t version;
    std::string computer;
  };
  // A bad field costs only that field, never the whole report. The number rules differ by field:
  // displays is clamped to 0..32 and drops a fraction (2.7 gives 2), so a huge value becomes 32.
  // For seq and v, a value that is negative, fractional or too large for a signed 64-bit integer
  // becomes 0 instead of the nearest limit. Numbers sent as text are accepted, but "4a" is not
  // read as 4.
  const std::vector<Case> cases = {
      {"plain", R"({"displays":2,"computer":"PC1","seq":7,"v":1})", 2, 7, 1, "PC1"},
      {"noise before the object", R"(noise{"displays":"x"})", 0, 0, 0, ""},
      {"displays clamped high", R"({"displays":99})", 32, 0, 0, ""},
      {"displays clamped low", R"({"displays":-4})", 0, 0, 0, ""},
      {"displays as text", R"({"displays":" 3 "})", 3, 0, 0, ""},
      {"displays as fraction", R"({"displays":2.7})", 2, 0, 0, ""},
      {"displays too long for 64 bits", R"({"displays":123456789012345678901234567890})", 32, 0, 0,
       ""},
      {"displays text too long for 64 bits", R"({"displays":"-123456789012345678901234567890"})", 0,
       0, 0, ""},
      {"negative seq", R"({"seq":-3,"v":"4"})", 0, 0, 4, ""},
      {"fractional seq", R"({"seq":2.5,"v":"4a"})", 0, 0, 0, ""},
      {"seq too long for 64 bits", R"({"seq":123456789012345678901234567890})", 0, 0, 0, ""},
      {"seq text too long for 64 bits",
       R"({"seq":"99999999999999999999","v":"9223372036854775807"})", 0, 0, 9223372036854775807LL,
       ""},
      {"seq above int64", R"({"seq":18446744073709551615})", 0, 0, 0, ""},
      {"seq true", R"({"seq":true})", 0, 0, 0, ""},
      {"computer cut to 64", R"({"computer":")" + std::string(80, 'c') + R"("})", 0, 0, 0,
       std::string(64, 'c')},
      {"computer control chars", "{\"computer\":\"PC\\u001b[2J\\u0085one\"}", 0, 0, 0, "PC[2Jone"},
      {"computer not text", R"({"computer":5})", 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_report(c.line, 10.0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->displays, c.displays);
    EXPECT_EQ(r->seq, c.seq);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->computer, c.computer);
    EXPECT_EQ(r->received_at, 10.0);
  }
}

TEST(ParseReport, NotReports) {
  // Text before the first brace is tolerated, but text after the closing one is not. The last
  // entry has its bad byte outside a string, where replacing it still leaves no valid JSON.
  const std::vector<std::string> lines = {
      "",
      "   ",
      "[1,2]",
      "no brace here",
      R"({"displays":2)",
      R"({"a":1} trailing)",
      "{\"a\":\xff}",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parse_report(line, 0.0).has_value());
  }
}

TEST(ParseReport, NestingCap) {
  // The outer object counts as one level, so depth - 1 arrays inside it give exactly the wanted
  // depth.
  auto nested = [](int depth) {
    return R"({"displays":1,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
  };
  const auto within = parse_report(nested(MAX_REPORT_NESTING), 0.0);
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(within->displays, 1);
  EXPECT_FALSE(parse_report(nested(MAX_REPORT_NESTING + 1), 0.0).has_value());
  // Brackets inside strings are text, not nesting.
  const std::string quoted = R"({"displays":1,"x":")" + std::string(500, '[') + R"("})";
  EXPECT_TRUE(parse_report(quoted, 0.0).has_value());
}

TEST(ParseReport, NameLists) {
  // 450 names, p0 to p449, exceed the limit of 400 for processes; the first 400 are kept, so the
  // last one is p399.
  std::string many = "[";
  for (int i = 0; i < 450; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\"";
  many += "]";
  const std::string line = R"({"display_names":["A"," ","",5,"B","C","D","E","F","G","H","I"],)"
                           R"("windows":[")" +
                           std::string(200, 'w') + R"(","\u00e9t\u00e9\u0007"],"processes":)" +
                           many + "}";
  const auto r = parse_report(line, 0.0);
  ASSERT_TRUE(r.has_value());
  // Of the first 8 entries, the non-blank strings.
  EXPECT_EQ(r->display_names, (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  ASSERT_EQ(r->processes.size(), 400u);
  EXPECT_EQ(r->processes.back(), "p399");
  ASSERT_EQ(r->windows.size(), 2u);
  // Each window title is cut to 128 characters, while the computer name is cut to 64.
  EXPECT_EQ(r->windows[0], std::string(128, 'w'));
  EXPECT_EQ(r->windows[1], "\xC3\xA9t\xC3\xA9");
  // Cut counts characters, not bytes.
  std::string e_acute;
  for (int i = 0; i < 70; ++i) e_acute += "\xC3\xA9";
  const auto cut = parse_report(R"({"computer":")" + e_acute + "\"}", 0.0);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->computer.size(), 128u);  // 64 two-byte characters
}

TEST(ParseReport, InvalidUtf8IsReplaced) {
  const auto r = parse_report("{\"computer\":\"PC\xC3(\"}", 0.0);
  ASSERT_TRUE(r.has_value());
  // The byte C3 opens a two-byte character, but the bracket after it cannot continue one. Only C3
  // becomes the replacement character U+FFFD; the bracket and the closing quote survive, so the
  // JSON still parses.
  EXPECT_EQ(r->computer, "PC\xEF\xBF\xBD(");
}

TEST(StripControlCharacters, Table) {
  // Stripping works on characters, not bytes: C2 85 is the control character U+0085 and goes,
  // while C3 A9 is a letter and stays. Bytes that form no valid character are replaced one by one,
  // so the overlong form yields three replacements.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zoom", "zoom"},
      {"a\nb\tc\rd", "abcd"},
      {"x\x7fy", "xy"},
      {"c1\xC2\x85here", "c1here"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong NUL
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_control_characters(in), want);
}

TEST(LineBuffer, SplitChunksAndNoise) {
  LineBuffer buffer;
  EXPECT_TRUE(buffer.feed(R"({"displays": 2,)").empty());
  const auto lines = buffer.feed("\"computer\":\"PC1\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  const auto r = parse_report(lines[0], 0.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->displays, 2);
  EXPECT_EQ(r->computer, "PC1");

  // Control bytes vanish, CR LF ends a line, several lines per chunk.
  const auto more = buffer.feed("\x01{\"seq\":\r\n1}\r\n\n{\"seq\":2}\n{\"se");
  // A line break always ends a line, even in the middle of an object, so the first object arrives
  // as two pieces. Empty lines are returned too and left for parse_report to reject. The
  // unfinished tail of 4 bytes waits for the next chunk.
  ASSERT_EQ(more.size(), 4u);
  EXPECT_EQ(more[0], "{\"seq\":");
  EXPECT_EQ(more[1], "1}");
  EXPECT_EQ(more[2], "");
  EXPECT_EQ(more[3], "{\"seq\":2}");
  EXPECT_EQ(buffer.pending(), 4u);
}

TEST(LineBuffer, OversizedPartialLineIsDiscarded) {
  LineBuffer buffer;
  const std::string junk(65536, 'j');
  // Four chunks of 65536 bytes make 262144, which is the limit. The two bytes fed next push the
  // line over it, and everything held is dropped, not just the excess.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(buffer.feed(junk).empty());
  EXPECT_EQ(buffer.pending(), MAX_PARTIAL_LINE);  // exactly the limit is kept
  EXPECT_TRUE(buffer.feed("jj").empty());
  EXPECT_EQ(buffer.pending(), 0u);

  EXPECT_TRUE(buffer.feed(std::string(300000, 'z')).empty());
  EXPECT_EQ(buffer.pending(), 0u);
  // After a discard the buffer starts afresh with the next byte and does not skip ahead to a line
  // break, so this line is returned whole.
  const auto lines = buffer.feed("{\"displays\":1}\n");
  ASSERT_EQ(lines.size(), 1u);
  const auto r = parse_report(lines[0], 0.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->displays, 1);
}

TEST(RemoteClientChannel, FreshnessAndFeed) {
  RemoteClientChannel channel;
  channel.start();
  EXPECT_FALSE(channel.latest(0.0).has_value());
  // The result is the number of reports accepted, not of lines seen. The junk line counts for
  // nothing, and the cut-off object is held until the next call completes it.
  EXPECT_EQ(channel.feed("junk\n{\"displays\":3,\"com", 100.0), 0);
  EXPECT_EQ(channel.feed("puter\":\"PC9\",\"seq\":1}\n[1]\n{\"seq\":2}\n", 100.0), 2);
  // A report received at 100 is still valid at an age of exactly 15 s and gone at 16 s.
  auto r = channel.latest(115.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->seq, 2);  // the later report replaces the earlier one
  EXPECT_FALSE(channel.latest(116.0).has_value());

  ClientReport report;
  report.displays = 1;
  report.received_at = 200.0;
  // Handing over a finished report skips the parsing; its own received_at decides how long it
  // stays fresh.
  channel.accept(report);
  r = channel.latest(201.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->displays, 1);
  channel.stop();
}

TEST(ClientReport, ToDictKeepsWireKeys) {
  const auto r = parse_report(R"({"v":2,"displays":1,"computer":"PC","seq":"5","x":1})", 0.0);
  ASSERT_TRUE(r.has_value());
  // The version goes out under its short key v, seq sent as text comes back as a number, and the
  // unknown key x is dropped. Missing lists appear as empty arrays, and received_at is not part of
  // the output.
  EXPECT_EQ(
      r->to_dict().dump(),
      R"({"displays":1,"display_names":[],"processes":[],"windows":[],"computer":"PC","seq":5,"v":2})");
}

}  // namespace
}  // namespace ovira::screen
