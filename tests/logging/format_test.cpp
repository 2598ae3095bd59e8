/*
 * Tests format_event, which renders one event as a single newline-terminated line in either JSON
 * or pretty text, and the LK_ macros that send enabled events to a sink. JSON lines are ordered
 * timestamp, level, fields (message first, then fields as given), target, then span and spans when
 * there are spans. Pretty lines are the timestamp, the level right-aligned in five columns, the
 * spans outermost first as name{fields}:, the target with a colon, the message, then key=value
 * fields. Escaping keeps every line one line, whatever bytes the message, fields or spans hold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logging/log.hpp"

namespace larkspur::logging {
namespace {

using OJson = nlohmann::ordered_json;

// The timestamp is passed in and written as given, so whole lines can be compared exactly.
constexpr std::string_view kTs = "2026-01-02T03:04:05.123456Z";

// ordered_json keeps keys in the order they appear in the line, so this checks the written order.
std::vector<std::string> keys_of(const OJson& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Checks the framing shared by every line: exactly one line break, at the end.
void expect_one_line(const std::string& line) {
  // Asserted first because back() on an empty string is undefined.
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(line.back(), '\n') << line;
}

TEST(FormatJson, KeyOrderWithoutSpans) {
  // Colour is asked for here, yet a JSON line must still contain no escape byte.
  const std::string line =
      format_event(Format::Json, true, kTs, Level::Info, "larkspur", "larkspur starting",
                   {{"version", "0.22.0"}, {"git_sha", "z6o422r"}}, nullptr);
  expect_one_line(line);
  EXPECT_EQ(line.find('\x1b'), std::string::npos) << "JSON lines never carry colour";
  const OJson j = OJson::parse(line);
  // Span keys appear only when a span context with spans is given.
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(j["timestamp"], kTs);
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["target"], "larkspur");
  EXPECT_EQ(keys_of(j["fields"]), (std::vector<std::string>{"message", "version", "git_sha"}));
  EXPECT_EQ(j["fields"]["message"], "larkspur starting");
  EXPECT_EQ(j["fields"]["version"], "0.22.0");
  EXPECT_EQ(j["fields"]["git_sha"], "z6o422r");

  // An empty span context is the same as none.
  SpanContext empty;
  // A non-null pointer to a context holding no spans must give the same keys as nullptr.
  const OJson k = OJson::parse(
      format_event(Format::Json, false, kTs, Level::Warn, "larkspur", "m", {}, &empty));
  EXPECT_FALSE(k.contains("span"));
  EXPECT_FALSE(k.contains("spans"));
  EXPECT_EQ(k["level"], "WARN");
}

TEST(FormatJson, FieldValueTypes) {
  const std::int64_t neg = -7;
  // The largest uint64 value must survive unchanged, not pass through a signed or double form.
  const std::uint64_t big = 18446744073709551615u;
  const std::string owned = "owned";
  const OJson j = OJson::parse(format_event(Format::Json, false, kTs, Level::Debug,
                                            "larkspur::storage::dispatcher", "Inserted",
                                            {{"flag", true},
                                             {"neg", neg},
                                             {"big", big},
                                             {"s", owned},
                                             {"sv", std::string_view("view")},
                                             {"ratio", 0.5}},
                                            nullptr));
  const OJson& f = j["fields"];
  EXPECT_EQ(f["flag"], true);
  EXPECT_EQ(f["neg"], -7);
  EXPECT_EQ(f["big"].get<std::uint64_t>(), big);
  EXPECT_EQ(f["s"], "owned");
  EXPECT_EQ(f["sv"], "view");
  // 0.5 must stay a JSON float rather than be written as an integer.
  ASSERT_TRUE(f["ratio"].is_number_float());
  EXPECT_EQ(f["ratio"].get<double>(), 0.5);
  EXPECT_EQ(j["level"], "DEBUG");
}

TEST(FormatJson, SpansInnermostAndOutermostFirst) {
  SpanContext ctx;
  // Spans are listed outermost first, so the last one pushed is the innermost.
  ctx.spans.emplace_back("request", std::initializer_list<Field>{{"req", "00000000ff"}});
  ctx.spans.emplace_back(
      "request", std::initializer_list<Field>{{"method", "GET"}, {"uri", "/health"}, {"n", 3}});
  const std::string line = format_event(Format::Json, false, kTs, Level::Debug, "larkspur",
                                        "Request started", {{"path", "/health"}}, &ctx);
  expect_one_line(line);
  const OJson j = OJson::parse(line);
  EXPECT_EQ(keys_of(j),
            (std::vector<std::string>{"timestamp", "level", "fields", "target", "span", "spans"}));
  // The span object holds the span's own fields in order, then "name" last.
  EXPECT_EQ(keys_of(j["span"]), (std::vector<std::string>{"method", "uri", "n", "name"}));
  EXPECT_EQ(j["span"]["name"], "request");
  EXPECT_EQ(j["span"]["n"], 3);
  ASSERT_EQ(j["spans"].size(), 2u);
  EXPECT_EQ(keys_of(j["spans"][0]), (std::vector<std::string>{"req", "name"}));
  EXPECT_EQ(j["spans"][0]["req"], "00000000ff");
  // The last entry of spans is the innermost span, written again in full under "span".
  EXPECT_EQ(j["spans"][1], j["span"]);
}

TEST(FormatJson, EscapesControlCharactersAndQuotes) {
  // A quote, a backslash, a newline, a tab and two other control bytes.
  const std::string text = "a\"b\\c\nd\te\x01\x1f";
  const std::string line = format_event(Format::Json, false, kTs, Level::Error, "larkspur", text,
                                        {{"value", text}}, nullptr);
  expect_one_line(line);
  // No raw control byte may remain except the final newline.
  for (char c = 0; c < 0x20; ++c) {
    if (c != '\n') {
      EXPECT_EQ(line.find(c), std::string::npos) << int(c);
    }
  }
  EXPECT_EQ(line, std::string(R"({"timestamp":"2026-01-02T03:04:05.123456Z","level":"ERROR",)") +
                      R"("fields":{"message":"a\"b\\c\nd\te\u0001\u001f",)" +
                      R"("value":"a\"b\\c\nd\te\u0001\u001f"},"target":"larkspur"})" + "\n");
  const OJson j = OJson::parse(line);
  EXPECT_EQ(j["fields"]["message"], text);
  EXPECT_EQ(j["fields"]["value"], text);
}

TEST(FormatPretty, HoldsLevelTargetMessageAndFields) {
  const std::string line =
      format_event(Format::Pretty, false, kTs, Level::Info, "larkspur::service", "Stored record",
                   {{"tag", "run-1"}, {"seq", 42u}, {"ok", true}}, nullptr);
  expect_one_line(line);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  // rfind with position 0 finds kTs only at the very start, so 0 means the line begins with the
  // timestamp.
  EXPECT_EQ(line.rfind(kTs, 0), 0u) << line;
  for (const char* part :
       {" INFO ", "larkspur::service", "Stored record", " tag=run-1", " seq=42", " ok=true"}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in: " << line;
  }
  // The parts must appear in the order level, target, message, fields.
  EXPECT_LT(line.find("INFO"), line.find("larkspur::service"));
  EXPECT_LT(line.find("larkspur::service"), line.find("Stored record"));
  EXPECT_LT(line.find("Stored record"), line.find("tag="));
}

TEST(FormatPretty, EscapesLineBreaksInValuesAndMessage) {
  const std::string line =
      format_event(Format::Pretty, false, kTs, Level::Warn, "larkspur", "two\nlines",
                   {{"value", "evil\nINFO forged\r\x01"}}, nullptr);
  // A line break in the value would otherwise start a second line that reads like another event.
  expect_one_line(line);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(line.find('\x01'), std::string::npos);
  EXPECT_NE(line.find("two\\nlines"), std::string::npos) << line;
  EXPECT_NE(line.find(R"(value="evil\nINFO forged\r\x01")"), std::string::npos) << line;
  // The message is escaped but not quoted; the value is quoted because it holds blanks and control
  // bytes. The two spaces before WARN come from right-aligning the four-letter level in five
  // columns.
  EXPECT_EQ(line, std::string(kTs) +
                      R"(  WARN larkspur: two\nlines value="evil\nINFO forged\r\x01")" + "\n");
}

TEST(FormatPretty, SpansOutermostFirstBeforeTarget) {
  SpanContext ctx;
  ctx.spans.emplace_back("request", std::initializer_list<Field>{{"req", "0000000001"}});
  // This second span is the inner one, and its value holds a line break so it must be quoted and
  // escaped.
  ctx.spans.emplace_back("inner", std::initializer_list<Field>{{"uri", "/a\nb"}});
  const std::string line = format_event(Format::Pretty, false, kTs, Level::Debug, "larkspur",
                                        "Request completed", {{"status", 200}}, &ctx);
  expect_one_line(line);
  const auto outer = line.find("request{req=0000000001}");
  const auto inner = line.find(R"(inner{uri="/a\nb"})");
  ASSERT_NE(outer, std::string::npos) << line;
  ASSERT_NE(inner, std::string::npos) << line;
  EXPECT_LT(outer, inner);
  // Searching for the target from the inner span's position proves the spans come before it.
  EXPECT_LT(inner, line.find("larkspur:", inner));
  EXPECT_NE(line.find("status=200"), std::string::npos);
}

// A string field value is written as it is unless it could be misread: with a blank, '=', a
// quote, a backslash or a control character it is quoted and escaped, so it can never pass for
// further fields. Bytes that are not valid UTF-8 are written \xNN, quoted or not. Each case is a
// whole line, so plain values are checked to look exactly as they always have.
TEST(FormatPretty, StringValuesQuotedWhenTheyCouldBeMisread) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  };
  // Invalid bytes alone do not cause quoting; a blank or another listed character does, as the
  // last case shows. Only the bad bytes become \xNN, so in the lone continuation case the valid
  // two-byte character after it stays raw. A literal backslash is doubled, so text like \xff
  // cannot be mistaken for an escaped byte.
  const Case cases[] = {
      {"plain", "run-1", "run-1"},
      {"path", "/api/v1/tags", "/api/v1/tags"},
      {"empty", "", ""},
      {"punctuation without blanks", "a:b,c;{d}[e]'f'", "a:b,c;{d}[e]'f'"},
      {"valid multi-byte UTF-8", "caf\xc3\xa9-\xf0\x9f\x98\x80", "caf\xc3\xa9-\xf0\x9f\x98\x80"},
      {"forged fields", "2025 FORGED level=ERROR", R"("2025 FORGED level=ERROR")"},
      {"blank only", " ", R"(" ")"},
      {"equals sign", "a=b", R"("a=b")"},
      {"quote", "say \"hi\"", R"("say \"hi\"")"},
      {"backslash", "C:\\dir", R"("C:\\dir")"},
      {"text that looks like an escape", "\\xff", R"("\\xff")"},
      {"line breaks and tab", "evil\nINFO x\r\ty", R"("evil\nINFO x\r\ty")"},
      {"other control bytes",
       std::string("nul\0bel\x07"
                   "del\x7f",
                   12),
       R"("nul\x00bel\x07del\x7f")"},
      {"invalid byte", "/p\xff", R"(/p\xff)"},
      {"truncated sequence", "a\xe2\x82", R"(a\xe2\x82)"},
      {"overlong encoding", "\xc0\xaf", R"(\xc0\xaf)"},
      {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"lone continuation byte before a valid one", "\x80\xc3\xa9", "\\x80\xc3\xa9"},
      {"invalid byte with a blank", "a b\xfe", R"("a b\xfe")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string line =
        format_event(Format::Pretty, false, kTs, Level::Info, "larkspur::handlers", "Got",
                     {{"value", tc.value}, {"n", 7}}, nullptr);
    // The trailing n=7 shows the value never swallowed the next field.
    EXPECT_EQ(line,
              std::string(kTs) + "  INFO larkspur::handlers: Got value=" + tc.written + " n=7\n");
  }
}

// Messages are never quoted; span fields follow the rules of event fields; invalid bytes are
// \xNN everywhere.
TEST(FormatPretty, MessagesAndSpansEscapeInvalidBytes) {
  struct Case {
    const char* name;
    std::string message;
    Span span;
    std::string written;  // the line after the timestamp and level
  };
  // Messages keep blanks and '=' as they are. A span with no fields is written as its bare name
  // with no braces, and a span value holding '}' is quoted so it cannot close the braces early.
  const Case cases[] = {
      {"plain message and span", "Request started",
       Span("request", {{"req", "0000000001"}, {"n", 3}}),
       "request{req=0000000001 n=3}: larkspur: Request started"},
      {"message with blanks and '='", "Starting server on 127.0.0.1:3000 a=b", Span("request", {}),
       "request: larkspur: Starting server on 127.0.0.1:3000 a=b"},
      {"invalid bytes in the message", "bad \xff\xfe path", Span("request", {}),
       R"(request: larkspur: bad \xff\xfe path)"},
      {"span value with a blank", "m", Span("request", {{"uri", "/a b"}}),
       R"(request{uri="/a b"}: larkspur: m)"},
      {"span value forging a field", "m", Span("request", {{"req", "1} level=ERROR"}}),
       R"(request{req="1} level=ERROR"}: larkspur: m)"},
      {"span value with invalid bytes", "m", Span("request", {{"uri", "/x\xc3"}}),
       R"(request{uri=/x\xc3}: larkspur: m)"},
      {"span name with invalid bytes", "m", Span("re\xffq", {}), R"(re\xffq: larkspur: m)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SpanContext ctx;
    ctx.spans.push_back(tc.span);
    const std::string line =
        format_event(Format::Pretty, false, kTs, Level::Debug, "larkspur", tc.message, {}, &ctx);
    // DEBUG fills all five columns, so only one space follows the timestamp.
    EXPECT_EQ(line, std::string(kTs) + " DEBUG " + tc.written + "\n");
  }
}

TEST(FormatPretty, ColourOnlyWhenAsked) {
  const std::string coloured =
      format_event(Format::Pretty, true, kTs, Level::Error, "larkspur", "boom", {}, nullptr);
  // "\x1b[" opens an ANSI escape sequence; only its presence is checked, not which colour.
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("boom"), std::string::npos);
  expect_one_line(coloured);
}

// The macros consult the installed filter before evaluating any argument, and an enabled
// event reaches the sink as exactly one formatted line.
class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each line handed to the sink is collected for the test to inspect.
    set_test_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    // Resetting the sink and restoring Pretty with a default Filter keeps one test's setup from
    // reaching the next.
    set_test_sink(nullptr);
    configure_for_tests(Format::Pretty, Filter());
  }
  std::vector<std::string> lines_;
};

TEST_F(CapturedLog, DisabledEventsEvaluateNothing) {
  // configure_for_tests installs the format and filter that the macros consult.
  configure_for_tests(Format::Json, *Filter::parse("larkspur=info"));
  int evaluated = 0;
  auto count = [&evaluated] { return ++evaluated; };
  // Debug is below info for larkspur and "other" is not named, so both events are disabled and
  // count() must not run.
  LK_DEBUG("larkspur", "hidden", {"n", count()});
  LK_INFO("other", "hidden", {"n", count()});
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(lines_.empty());

  LK_INFO("larkspur::service", "shown", {"n", count()});
  EXPECT_EQ(evaluated, 1);
  ASSERT_EQ(lines_.size(), 1u);
  const OJson j = OJson::parse(lines_[0]);
  EXPECT_EQ(j["fields"]["message"], "shown");
  // n is 1, so the enabled event evaluated its argument exactly once.
  EXPECT_EQ(j["fields"]["n"], 1);
  EXPECT_EQ(j["target"], "larkspur::service");
}

TEST_F(CapturedLog, EventsInsideSpansCarryThem) {
  configure_for_tests(Format::Json, *Filter::parse("larkspur=debug"));
  SpanContext ctx;
  ctx.spans.emplace_back("request", std::initializer_list<Field>{{"req", "00000000aa"}});
  // The _IN macros take a span context pointer; nullptr gives a line without spans.
  LK_DEBUG_IN(&ctx, "larkspur", "Request started", {"method", "GET"}, {"path", "/health"});
  LK_INFO_IN(nullptr, "larkspur", "outside");
  ASSERT_EQ(lines_.size(), 2u);
  const OJson in = OJson::parse(lines_[0]);
  EXPECT_EQ(in["spans"][0]["req"], "00000000aa");
  EXPECT_EQ(in["fields"]["path"], "/health");
  EXPECT_FALSE(OJson::parse(lines_[1]).contains("spans"));
}

}  // namespace
}  // namespace larkspur::logging
