/*
 * Checks the query-string layer. Query::parse form-decodes the pairs, and get returns the first
 * value given for a name. query_u64 and query_text turn a parsed Query into a value or into the
 * text of an error. query_error_response wraps that text in a 400 plain-text answer, whose body is
 * what the window routes send back for missing fields and unparsable integers.
 */
#include "http/query.hpp"

#include <gtest/gtest.h>

namespace larkspur::http {
namespace {

// Each case parses a query and looks up one name. '+' decodes to a space, and percent escapes are
// decoded in names as well as values. A malformed escape such as %zz or a cut-off %4 is kept
// literally. Bytes that are not valid UTF-8 become U+FFFD, written EF BF BD. A name with no '='
// has an empty value. Matching of names is case-sensitive.
TEST(Query, FormDecoding) {
  struct Case {
    const char* name;
    const char* query;
    const char* key;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain", "tag=run-1&type=client", "type", "client"},
      {"plus is a space", "tag=a+b", "tag", "a b"},
      {"percent escapes", "tag=%41%62%2B%26", "tag", "Ab+&"},
      {"encoded name", "t%61g=x", "tag", "x"},
      {"malformed escape kept", "tag=%zz%4", "tag", "%zz%4"},
      {"first occurrence wins", "tag=first&tag=second", "tag", "first"},
      {"no equals sign is empty", "tag&type=x", "tag", ""},
      {"empty value", "tag=", "tag", ""},
      {"value keeps later equals", "tag=a=b", "tag", "a=b"},
      {"empty pairs skipped", "&&tag=x&&", "tag", "x"},
      {"missing", "type=x", "tag", std::nullopt},
      {"empty query", "", "tag", std::nullopt},
      {"names are case-sensitive", "Tag=x", "tag", std::nullopt},
      {"invalid UTF-8 replaced", "tag=%FFa", "tag",
       "\xEF\xBF\xBD"
       "a"},
      {"valid UTF-8 kept", "tag=%C3%A9", "tag", "\xC3\xA9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Query q = Query::parse(tc.query);
    const auto got = q.get(tc.key);
    // Presence is asserted before the value is compared, so an absent result is never
    // dereferenced.
    ASSERT_EQ(got.has_value(), tc.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *tc.expected);
    }
  }
}

TEST(Query, U64Descriptions) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::uint64_t> default_value;
    std::optional<std::uint64_t> value;
    const char* error;
  };
  // Decoding runs before the number is parsed. A raw "+7" decodes to " 7" and fails, while "%2B7"
  // decodes to "+7" and is accepted. Leading zeros are accepted, and UINT64_MAX fits while one
  // more overflows. In "99…9x" the overflow is reported before the trailing 'x'. A missing name
  // falls back to the default; with no default it reports a missing field.
  const Case cases[] = {
      {"limit=5", "limit", 1, 5, nullptr},
      {"", "limit", 1, 1, nullptr},
      {"limit=%2B7", "limit", 1, 7, nullptr},
      {"limit=+7", "limit", 1, std::nullopt, "limit: invalid digit found in string"},  // a space
      {"limit=007", "limit", 1, 7, nullptr},
      {"seq=18446744073709551615", "seq", std::nullopt, UINT64_MAX, nullptr},
      {"", "seq", std::nullopt, std::nullopt, "missing field `seq`"},
      {"limit=", "limit", 1, std::nullopt, "limit: cannot parse integer from empty string"},
      {"limit=abc", "limit", 1, std::nullopt, "limit: invalid digit found in string"},
      {"limit=-1", "limit", 1, std::nullopt, "limit: invalid digit found in string"},
      {"limit=%2B", "limit", 1, std::nullopt, "limit: invalid digit found in string"},
      {"limit=1.5", "limit", 1, std::nullopt, "limit: invalid digit found in string"},
      {"limit=%2B-1", "limit", 1, std::nullopt, "limit: invalid digit found in string"},
      {"limit=%201", "limit", 1, std::nullopt, "limit: invalid digit found in string"},
      {"seq=18446744073709551616", "seq", std::nullopt, std::nullopt,
       "seq: number too large to fit in target type"},
      {"seq=99999999999999999999x", "seq", std::nullopt, std::nullopt,
       "seq: number too large to fit in target type"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    const auto r = query_u64(Query::parse(tc.query), tc.name, tc.default_value);
    if (tc.error != nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), tc.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), *tc.value);
    }
  }
}

TEST(Query, TextAndErrorAnswer) {
  // An empty value ("tag=") is a valid empty text; only a name that is absent gives an error.
  const auto q = Query::parse("type=client&tag=");
  EXPECT_EQ(query_text(q, "type").value(), "client");
  EXPECT_EQ(query_text(q, "tag").value(), "");
  const auto missing = query_text(q, "direction");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `direction`");

  // The error text is prefixed with "Failed to deserialize query string: " and sent as UTF-8 plain
  // text with status 400.
  const Response r = query_error_response(missing.error());
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `direction`");
  ASSERT_NE(r.find_header("Content-Type"), nullptr);
  EXPECT_EQ(*r.find_header("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace larkspur::http
