/*
 * Tests for ObjectReader, which reads a top-level JSON object into a flat list of members, each
 * with a name, a ValueKind and either decoded string text or an unsigned number, and for
 * find_object_syntax_error, which reports the first fault with its line and column. Each test
 * copies the reader's members into owned Got records and compares whole vectors, so order, repeats
 * and unused fields all count. One reader is reused across the cases of a test, so state left over
 * from an earlier read would show in a later one. The last test mutates two texts byte by byte and
 * checks the reader against the exact check and nlohmann::json.
 */
#include "json/object_reader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/syntax.hpp"
#include "util/json_text.hpp"

namespace larkspur::json {
namespace {

// A member copied out of the reader's buffers.
struct Got {
  std::string name;
  ValueKind kind;
  std::string text;
  // Filled only for Unsigned members; the helpers below leave it 0 otherwise.
  std::uint64_t number;
  // Defaulted equality compares all four fields, so stray text or a nonzero number on an Other
  // member fails a test.
  friend bool operator==(const Got&, const Got&) = default;
};

// Builds owned strings from each member's name and text, so the results can be compared after the
// reader runs its next read.
std::vector<Got> copy(std::span<const Member> members) {
  std::vector<Got> out;
  for (const Member& m : members) {
    out.push_back({std::string(m.name), m.kind, std::string(m.text), m.number});
  }
  return out;
}

// A refusal becomes nullopt and its message is dropped, so one EXPECT_EQ can expect either a
// refusal or a member list.
std::optional<std::vector<Got>> read_members(ObjectReader& reader, const std::string& text) {
  auto got = reader.read(text);
  if (!got.ok()) return std::nullopt;
  return copy(got.value());
}

// These helpers set the fields a kind does not use to "" and 0, which the reader's members must
// match under the defaulted equality.
Got string_member(std::string name, std::string text) {
  return {std::move(name), ValueKind::String, std::move(text), 0};
}
Got unsigned_member(std::string name, std::uint64_t n) {
  return {std::move(name), ValueKind::Unsigned, "", n};
}
Got other_member(std::string name) { return {std::move(name), ValueKind::Other, "", 0}; }

// What one value reads as. Each case is read alone, and again beside a member written -0, which
// sends the whole text through the exact pass: both readings must agree.
TEST(ObjectReader, ValueKinds) {
  struct Case {
    const char* raw;
    Got want;  // the member "k"
  };
  // Four hundred nines, far beyond 64 bits, must read as Other rather than be refused.
  const std::string digits400(400, '9');
  // 18446744073709551615 is 2^64-1, the largest value read as Unsigned; one more is Other. Every
  // signed, fractional or exponent form is Other, even -0 and 7.0, and containers are Other
  // whatever they hold.
  const Case cases[] = {
      {"0", unsigned_member("k", 0)},
      {"7", unsigned_member("k", 7)},
      {"9223372036854775807", unsigned_member("k", 9223372036854775807u)},
      {"9223372036854775808", unsigned_member("k", 9223372036854775808u)},
      {"18446744073709551615", unsigned_member("k", 18446744073709551615u)},
      {"18446744073709551616", other_member("k")},
      {digits400.c_str(), other_member("k")},
      {"-0", other_member("k")},
      {" \n-0\t", other_member("k")},
      {"-1", other_member("k")},
      {"-9223372036854775808", other_member("k")},
      {"0.0", other_member("k")},
      {"-0.0", other_member("k")},
      {"7.0", other_member("k")},
      {"1e2", other_member("k")},
      {"1E-2", other_member("k")},
      {"1e-400", other_member("k")},
      {"1e400", other_member("k")},
      {"-1e400", other_member("k")},
      {"true", other_member("k")},
      {"false", other_member("k")},
      {"null", other_member("k")},
      {"[]", other_member("k")},
      {"{}", other_member("k")},
      {"[0,-0]", other_member("k")},
      {R"({"a":-0})", other_member("k")},
      {R"("")", string_member("k", "")},
      {R"("plain")", string_member("k", "plain")},
      {R"("-0")", string_member("k", "-0")},
      {R"("a:-0")", string_member("k", "a:-0")},
      {R"("q\"\\\/\b\f\n\r\t")", string_member("k", "q\"\\/\b\f\n\r\t")},
      {R"("\u00e9\u20AC\ud83d\ude00")", string_member("k", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")},
      {R"("nul\u0000inside")", string_member("k", std::string("nul\0inside", 10))},
      {"\"\xc3\xa9\"", string_member("k", "\xc3\xa9")},
  };
  // One reader serves every case, so members from a previous case would surface as extras.
  ObjectReader reader;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    const std::string alone = std::string(R"({"k":)") + tc.raw + "}";
    EXPECT_EQ(read_members(reader, alone), std::vector<Got>{tc.want});
    // "z" must come first, as Other, so this also checks that members keep document order.
    const std::string exact = std::string(R"({"z":-0,"k":)") + tc.raw + "}";
    EXPECT_EQ(read_members(reader, exact), (std::vector<Got>{other_member("z"), tc.want}));
  }
}

TEST(ObjectReader, MembersInDocumentOrderWithRepeatsAndDecodedNames) {
  ObjectReader reader;
  // An empty object is accepted and yields an empty list, not a refusal.
  EXPECT_EQ(read_members(reader, "{}"), std::vector<Got>{});
  EXPECT_EQ(read_members(reader, R"( {"b":1,"a":"x","b":"y","\u0062":2,"":null} )"),
            (std::vector<Got>{unsigned_member("b", 1), string_member("a", "x"),
                              string_member("b", "y"), unsigned_member("b", 2), other_member("")}));
  // The members of one read do not leak into the next, also after a refused text.
  EXPECT_FALSE(reader.read(R"({"a":1,)").ok());
  EXPECT_EQ(read_members(reader, R"({"c":3})"), std::vector<Got>{unsigned_member("c", 3)});
}

// Texts larger than the reader keeps buffers for, between small ones, nested to the limit.
TEST(ObjectReader, LargeAndDeepTexts) {
  // The top-level object is one level, so nested(kMax - 1, ...) reaches exactly kMax levels and
  // nested(kMax, ...) goes one beyond.
  constexpr int kMax = util::kMaxJsonDepth;
  const std::string big(100'000, 'x');
  // `levels` containers below the top-level object: arrays and objects taking turns around a 0,
  // or arrays with an empty one innermost.
  auto nested = [](int levels, bool empty_innermost) {
    // For levels 3 this gives [[[]]]: two outer brackets each side around an empty array.
    if (empty_innermost) {
      return std::string(levels - 1, '[') + "[]" + std::string(levels - 1, ']');
    }
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += i % 2 == 0 ? "[" : R"({"a":)";
      // Closer i pairs with opener levels-1-i, so with levels 3 the text is [{"a":[0]}].
      close += (levels - 1 - i) % 2 == 0 ? ']' : '}';
    }
    return open + "0" + close;
  };
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<Got>> want;  // nullopt: refused
  };
  // The large cases sit between small ones so that a read after a 100,000-byte string, or after a
  // refused one, is checked on the same reader.
  const Case cases[] = {
      {"a large string", R"({"s":")" + big + R"(","n":5})",
       std::vector<Got>{string_member("s", big), unsigned_member("n", 5)}},
      {"small after large", R"({"n":6})", std::vector<Got>{unsigned_member("n", 6)}},
      {"a large string, then a fault", R"({"s":")" + big + R"(",})", std::nullopt},
      {"a large text with a -0", R"({"s":")" + big + R"(","n":-0})",
       std::vector<Got>{string_member("s", big), other_member("n")}},
      {"non-empty containers to the limit", R"({"d":)" + nested(kMax - 1, false) + "}",
       std::vector<Got>{other_member("d")}},
      {"an empty container at the limit", R"({"d":)" + nested(kMax - 1, true) + "}",
       std::vector<Got>{other_member("d")}},
      {"an empty container beyond the limit", R"({"d":)" + nested(kMax, true) + "}", std::nullopt},
      {"non-empty containers beyond the limit", R"({"d":)" + nested(kMax, false) + "}",
       std::nullopt},
  };
  ObjectReader reader;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(read_members(reader, tc.text), tc.want);
  }
}

// Every fault the exact check words, from the reader and from the check itself.
TEST(ObjectReader, RefusalsNameTheFaultAndItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The object is level 1 and the bracket at column 6 is level 2, so the bracket at column 133
  // opens level 129, the first past 128.
  const std::string deep = R"({"a":)" + std::string(200, '[');
  // Columns count bytes: in the invalid UTF-8 case the key's two-byte character spans columns 3
  // and 4, putting the bad lead byte at column 8. A byte order mark is not skipped, and the \r\n
  // pair advances the line only once. In the last case the fault at column 6 is reported before
  // the nesting limit is reached.
  const Case cases[] = {
      {"", "unexpected end of input at line 1 column 1"},
      {" \n ", "unexpected end of input at line 2 column 2"},
      {R"({"a":1)", "unexpected end of input at line 1 column 7"},
      {R"({"a":tr)", "unexpected end of input at line 1 column 8"},
      {R"({"a":"\u12)", "unexpected end of input at line 1 column 11"},
      {"[1]", "expected a JSON object at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected a JSON object at line 1 column 1"},
      {"  5", "expected a JSON object at line 1 column 3"},
      {"{} {}", "trailing characters after the JSON object at line 1 column 4"},
      {"{}\n\n]", "trailing characters after the JSON object at line 3 column 1"},
      {"{\"a\":1,\r\n}", "expected string as object key at line 2 column 1"},
      {"{a:1}", "expected string as object key at line 1 column 2"},
      {R"({"a" 1})", "expected ':' after object key at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected ',' or '}' after object member at line 1 column 8"},
      {R"({"a":[1 2]})", "expected ',' or ']' after array element at line 1 column 9"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {R"({"a":True})", "expected value at line 1 column 6"},
      {R"({"a":-x})", "invalid number at line 1 column 6"},
      {R"({"a":1.})", "invalid number at line 1 column 8"},
      {R"({"a":1e+})", "invalid number at line 1 column 9"},
      {"{\"a\":\"\x01\"}", "control character in string at line 1 column 7"},
      {"{\"\xc3\xa9\":\"\xc3\x28\"}", "invalid UTF-8 in string at line 1 column 8"},
      {R"({"a":"\x"})", "invalid escape in string at line 1 column 8"},
      {R"({"a":"\u00g0"})", "invalid \\u escape at line 1 column 11"},
      {R"({"a":"\udc00"})", "unpaired surrogate in \\u escape at line 1 column 7"},
      {R"({"a":"\ud800\u0041"})", "unpaired surrogate in \\u escape at line 1 column 7"},
      {deep, "nesting deeper than 128 levels at line 1 column 133"},
      {R"({"a":x,"b":)" + std::string(200, '['), "expected value at line 1 column 6"},
  };
  ObjectReader reader;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text.substr(0, 40));
    const auto got = reader.read(tc.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), tc.message);
    // The reader and the free function must word each fault identically.
    EXPECT_EQ(find_object_syntax_error(tc.text), tc.message);
  }
}

// With a copy argument, an accepted text is written out unchanged except that each number that is
// not a plain unsigned value within 64 bits becomes -1 padded with spaces to its width, so every
// byte keeps its offset. For example, 1.5e3 becomes "-1   ". Strings that look like numbers are
// left alone.
TEST(FindObjectSyntaxError, PlainNumbersCopyOverwritesEveryOtherNumber) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"a":0,"b":18446744073709551615})", R"({"a":0,"b":18446744073709551615})"},
      {R"({"a":-0,"b":-12})", R"({"a":-1,"b":-1 })"},
      {R"({"a":1.5e3,"b":[18446744073709551616]})", R"({"a":-1   ,"b":[-1                  ]})"},
      {R"({"s":"-0 1.5 1e400","t":{"u":1e400}})", R"({"s":"-0 1.5 1e400","t":{"u":-1   }})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    // The old contents must be replaced entirely, not appended to.
    std::string copy = "left over";
    EXPECT_EQ(find_object_syntax_error(tc.text, copy), std::nullopt);
    EXPECT_EQ(copy, tc.want);
  }
}

// The reader against nlohmann::json over one-byte mutations of a text that has every kind of
// value: it refuses exactly what the exact check refuses, in its words, and what it accepts it
// reads as nlohmann does, each name's last value counting.
TEST(ObjectReader, AgreesWithExactCheckAndReferenceParser) {
  ObjectReader reader;
  // An ASSERT failing inside the lambda returns only from the lambda, so the loops go on to the
  // next mutation.
  auto check = [&](const std::string& t) {
    const auto got = reader.read(t);
    const auto fault = find_object_syntax_error(t);
    ASSERT_EQ(got.ok(), !fault.has_value()) << t;
    if (!got.ok()) {
      EXPECT_EQ(got.error(), *fault) << t;
      return;
    }
    nlohmann::json want;
    try {
      want = nlohmann::json::parse(t);
    } catch (const nlohmann::json::out_of_range&) {
      return;  // a number beyond the double range, which nlohmann will not hold
    }
    // Only the last value per name is kept, since nlohmann::json keeps the last value for a
    // repeated key.
    std::map<std::string, Got> last;
    for (const Got& m : copy(got.value())) last[m.name] = m;
    // Equal sizes together with the at() lookups below show that both sides hold the same set of
    // names.
    ASSERT_EQ(last.size(), want.size()) << t;
    for (const auto& [name, m] : last) {
      const nlohmann::json& v = want.at(name);
      switch (m.kind) {
        case ValueKind::String:
          EXPECT_TRUE(v.is_string() && v.get<std::string>() == m.text) << t;
          break;
        case ValueKind::Unsigned:
          EXPECT_TRUE(v.is_number_unsigned() && v.get<std::uint64_t>() == m.number) << t;
          break;
        case ValueKind::Other:
          // Numbers nlohmann reads as signed or floating point land here, along with literals and
          // containers.
          EXPECT_FALSE(v.is_string() || v.is_number_unsigned()) << t;
          break;
      }
    }
  };
  // One text read by simdjson alone, one that takes the exact pass (a member written -0).
  for (const std::string base :
       {R"({"s":"a\u00e9:-0","u":18446744073709551615,"z":0,"f":1.5e3,"a":[1,{"b":null},true],)"
        R"("s":"again","\u0074":false})",
        R"({"n":-0,"u":18446744073709551616,"z":0,"a":[-0,{"b":"\ud83d\ude00"}]})"}) {
    // Covers structural characters, number and literal letters, a UTF-8 lead byte, a byte never
    // valid in UTF-8, and a tab.
    const std::string bytes = "{}[]\":,\\ 0-.e+utfnx5\xc3\xff\t";
    // i reaches base.size() so that insertion at the very end is tried; deletion and replacement
    // need a byte at i and skip that position.
    for (std::size_t i = 0; i <= base.size(); ++i) {
      if (i < base.size()) check(base.substr(0, i) + base.substr(i + 1));  // deletion
      for (char b : bytes) {
        check(base.substr(0, i) + b + base.substr(i));                           // insertion
        if (i < base.size()) check(base.substr(0, i) + b + base.substr(i + 1));  // replacement
      }
    }
  }
}

}  // namespace
}  // namespace larkspur::json
