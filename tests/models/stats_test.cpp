/*
 * Tests parse_stats_payload, which reads one JSON object and either classifies it as a client or
 * server stats payload or returns one error message. It also tests the record document writer and
 * debug_text on the parsed records. Payloads are built from fixture member lists with with,
 * without, appended and text, so each case differs from a valid payload by one member. The table
 * test walks the checks in order: JSON syntax, tag presence and tag rules, timestamp, event, and
 * finally the exact key set and integer types; the first check that fails supplies the message.
 * Other tests compare JSON acceptance and document output against nlohmann::json, and drive
 * per-field checks from each schema's kFields table.
 */
#include "models/stats.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/stats_fixtures.hpp"
#include "util/json_text.hpp"
#include "util/time.hpp"

using larkspur::models::ClientPayload;
using larkspur::models::ClientStats;
using larkspur::models::EventKind;
using larkspur::models::parse_stats_payload;
using larkspur::models::ServerPayload;
using larkspur::models::ServerStats;

namespace {

using larkspur::test::appended;
using larkspur::test::Members;
using larkspur::test::text;
using larkspur::test::with;
using larkspur::test::without;

// Valid members of each type. The client payload carries event "stats" and the server one "final",
// which the classification messages below echo.
Members client_members() { return larkspur::test::payload_members<ClientStats>(); }
Members server_members() { return larkspur::test::payload_members<ServerStats>("final"); }

// Builds the client payload with one member's raw JSON text replaced, or added when the key is not
// present, as for "extra" or "x".
std::string client(const std::string& key, const std::string& raw) {
  return text(with(client_members(), key, raw));
}

// The classification error names the tag and event already read. Each case completes this prefix
// with its own event.
constexpr char kNeither[] = "payload matched neither client nor server schema (tag='run-1', ";
const std::string kNeitherStats = std::string(kNeither) + "event='stats')";

enum class Expect { Client, Server, Error };

struct PayloadCase {
  const char* name;
  std::string payload;
  Expect expect;
  std::string message;  // the whole error message when expect == Error
};

TEST(ParseStatsPayload, Table) {
  // 64 ASCII bytes, the longest tag accepted.
  const std::string tag64(64, 'a');
  // 33 two-byte sequences make 66 bytes. The error below reports 66, so the length limit counts
  // bytes, not characters.
  std::string e_acute33;
  for (int i = 0; i < 33; ++i) e_acute33 += "\xc3\xa9";
  // The deepest value a member may hold: the top-level object is the first level.
  const int member_levels = larkspur::util::kMaxJsonDepth - 1;
  // Brackets opened this many levels inside a member reach exactly the allowed depth, counting the
  // top-level object as one.
  const std::string deep_open(member_levels, '['), deep_close(member_levels, ']');

  const Members ordered = client_members();
  // The same members in reverse order, showing that classification ignores member order.
  const Members reversed(ordered.rbegin(), ordered.rend());
  Members all_fields = client_members();
  // The union of both schemas' members. The server members are added last, so event becomes
  // "final", and the payload matches neither type's exact key set.
  for (const auto& kv : server_members()) all_fields = with(all_fields, kv.first, kv.second);

  // Columns in expected messages are 1-based and computed from the built text where its length
  // varies. For example, "trailing characters" adds 2 for the space before x, and in "{}{}" column
  // 3 is the second brace. Duplicate keys keep the last value: an appended lost of 1.5 fails at
  // step 8, while a bad lost and tag placed first are overridden by the valid members after them.
  // The year 3000 timestamp passes the RFC 3339 check and fails only at classification. Deep
  // nesting that is allowed still fails classification.
  const PayloadCase cases[] = {
      // Classification.
      {"client", text(client_members()), Expect::Client, ""},
      {"server", text(server_members()), Expect::Server, ""},
      {"members in any order", text(reversed), Expect::Client, ""},
      {"whitespace everywhere",
       " \n\t{ \"tag\" : \"run-1\" ,\r\n" + text(without(client_members(), "tag")).substr(1) +
           " \n",
       Expect::Client, ""},
      {"largest counter", client("lost", "18446744073709551615"), Expect::Client, ""},
      {"zero counter", client("lost", "0"), Expect::Client, ""},
      {"duplicate key, last value counts", text(appended(client_members(), "lost", "1.5")),
       Expect::Error, kNeitherStats},
      {"duplicate key, valid last value",
       R"({"lost":1.5,"tag":5,)" + text(client_members()).substr(1), Expect::Client, ""},
      {"escaped key names",
       R"({"\u0074ag":"run-1",)" + text(without(client_members(), "tag")).substr(1), Expect::Client,
       ""},
      {"escaped tag value", client("tag", R"("run\u002d1")"), Expect::Client, ""},
      {"tag of 64 characters", client("tag", '"' + tag64 + '"'), Expect::Client, ""},
      {"offset timestamp", client("timestamp", R"("2024-01-01T02:00:00+02:00")"), Expect::Client,
       ""},
      {"unknown key with the deepest nesting allowed", client("extra", deep_open + deep_close),
       Expect::Error, kNeitherStats},
      {"known key with the deepest nesting allowed", client("lost", deep_open + deep_close),
       Expect::Error, kNeitherStats},

      // Step 1: JSON.
      {"empty text", "", Expect::Error,
       "payload is not valid JSON: unexpected end of input at line 1 column 1"},
      {"truncated object", R"({"tag":"run-1")", Expect::Error,
       "payload is not valid JSON: unexpected end of input at line 1 column 15"},
      {"top-level array", "[]", Expect::Error,
       "payload is not valid JSON: expected a JSON object at line 1 column 1"},
      {"top-level string", R"("tag")", Expect::Error,
       "payload is not valid JSON: expected a JSON object at line 1 column 1"},
      {"trailing characters", text(client_members()) + " x", Expect::Error,
       "payload is not valid JSON: trailing characters after the JSON object at line 1 column " +
           std::to_string(text(client_members()).size() + 2)},
      {"two objects", "{}{}", Expect::Error,
       "payload is not valid JSON: trailing characters after the JSON object at line 1 column 3"},
      {"error position on a later line", "{\n\"tag\":\n  x}", Expect::Error,
       "payload is not valid JSON: expected value at line 3 column 3"},
      {"trailing comma", R"({"tag":"run-1",})", Expect::Error,
       "payload is not valid JSON: expected string as object key at line 1 column 16"},
      {"missing colon", R"({"tag" "run-1"})", Expect::Error,
       "payload is not valid JSON: expected ':' after object key at line 1 column 8"},
      {"invalid UTF-8 in tag", "{\"tag\":\"run\xff\"}", Expect::Error,
       "payload is not valid JSON: invalid UTF-8 in string at line 1 column 12"},
      {"invalid UTF-8 in skipped value", client("x", "[\"\xc3\x28\"]"), Expect::Error,
       "payload is not valid JSON: invalid UTF-8 in string at line 1 column " +
           std::to_string(text(client_members()).size() + 7)},
      {"unpaired surrogate", R"({"tag":"\ud800"})", Expect::Error,
       "payload is not valid JSON: unpaired surrogate in \\u escape at line 1 column 9"},
      {"raw control character", "{\"tag\":\"a\tb\"}", Expect::Error,
       "payload is not valid JSON: control character in string at line 1 column 10"},
      {"leading zero", client("lost", "07"), Expect::Error,
       "payload is not valid JSON: expected ',' or '}' after object member at line 1 column " +
           std::to_string(text(client_members()).find("\"lost\":7") + 9)},
      {"deep nesting closed by the wrong bracket", client("x", deep_open), Expect::Error,
       "payload is not valid JSON: expected value at line 1 column " +
           std::to_string(text(client_members()).size() + 5 + deep_open.size())},
      {"unterminated deep nesting", R"({"x":)" + deep_open, Expect::Error,
       "payload is not valid JSON: unexpected end of input at line 1 column " +
           std::to_string(6 + deep_open.size())},
      {"invalid JSON wins over a bad tag", R"({"tag":"","x":})", Expect::Error,
       "payload is not valid JSON: expected value at line 1 column 15"},
      {"byte order mark before the object", "\xef\xbb\xbf" + text(client_members()), Expect::Error,
       "payload is not valid JSON: expected a JSON object at line 1 column 1"},
      {"NUL byte after the object", text(client_members()) + std::string(1, '\0'), Expect::Error,
       "payload is not valid JSON: trailing characters after the JSON object at line 1 column " +
           std::to_string(text(client_members()).size() + 1)},
      {"error after a number beyond the double range", client("x", "1e400,"), Expect::Error,
       "payload is not valid JSON: expected string as object key at line 1 column " +
           std::to_string(text(client_members()).size() + 11)},

      // Step 2: tag present and a string.
      {"no members", "{}", Expect::Error, "missing required field: tag"},
      {"tag missing", text(without(client_members(), "tag")), Expect::Error,
       "missing required field: tag"},
      {"tag is a number", client("tag", "5"), Expect::Error, "missing required field: tag"},
      {"tag is null", client("tag", "null"), Expect::Error, "missing required field: tag"},
      {"tag string then tag number", text(appended(client_members(), "tag", "5")), Expect::Error,
       "missing required field: tag"},

      // Step 3: tag checks.
      {"empty tag", client("tag", R"("")"), Expect::Error, "tag must not be empty"},
      {"tag of 65 characters", client("tag", '"' + tag64 + "a\""), Expect::Error,
       "tag must be at most 64 characters, got 65"},
      {"33 two-byte characters", client("tag", '"' + e_acute33 + '"'), Expect::Error,
       "tag must be at most 64 characters, got 66"},
      {"long tag with spaces reports length", client("tag", '"' + std::string(70, ' ') + '"'),
       Expect::Error, "tag must be at most 64 characters, got 70"},
      {"space in a 40-character tag",
       client("tag", '"' + std::string(20, 'a') + ' ' + std::string(19, 'b') + '"'), Expect::Error,
       "tag contains invalid character: ' '"},
      {"non-ASCII character reported whole", client("tag", "\"ab\xc3\xa9/\""), Expect::Error,
       "tag contains invalid character: '\xc3\xa9'"},
      {"first invalid character from the left", client("tag", R"("a.b/c")"), Expect::Error,
       "tag contains invalid character: '.'"},
      {"escaped invalid character", client("tag", R"("a\u00e9")"), Expect::Error,
       "tag contains invalid character: '\xc3\xa9'"},
      {"tag check before timestamp check",
       text(with(with(client_members(), "tag", R"("a b")"), "timestamp", R"("x")")), Expect::Error,
       "tag contains invalid character: ' '"},

      // Steps 4 and 5: timestamp.
      {"timestamp missing", text(without(client_members(), "timestamp")), Expect::Error,
       "missing required field: timestamp"},
      {"timestamp is a number", client("timestamp", "1704067200"), Expect::Error,
       "missing required field: timestamp"},
      {"timestamp not RFC 3339", client("timestamp", R"("2024-01-01 noon")"), Expect::Error,
       "timestamp is not valid RFC 3339: '2024-01-01 noon'"},
      {"timestamp without zone", client("timestamp", R"("2024-01-01T00:00:00")"), Expect::Error,
       "timestamp is not valid RFC 3339: '2024-01-01T00:00:00'"},
      {"timestamp check before event check",
       text(with(with(client_members(), "timestamp", R"("x")"), "event", "1")), Expect::Error,
       "timestamp is not valid RFC 3339: 'x'"},
      {"year 3000 passes step 5 but cannot be stored",
       client("timestamp", R"("3000-01-01T00:00:00Z")"), Expect::Error, kNeitherStats},

      // Steps 6 and 7: event.
      {"event missing", text(without(client_members(), "event")), Expect::Error,
       "missing required field: event"},
      {"event is a number", client("event", "0"), Expect::Error, "missing required field: event"},
      {"event capitalised", client("event", R"("Stats")"), Expect::Error,
       "event must be 'stats' or 'final', got 'Stats'"},
      {"event empty", client("event", R"("")"), Expect::Error,
       "event must be 'stats' or 'final', got ''"},

      // Step 8: exact key sets and field types.
      {"extra key", client("extra", "1"), Expect::Error, kNeitherStats},
      {"sent missing", text(without(client_members(), "sent")), Expect::Error, kNeitherStats},
      {"lost with a fraction", client("lost", "1.5"), Expect::Error, kNeitherStats},
      {"lost written as 7.0", client("lost", "7.0"), Expect::Error, kNeitherStats},
      {"lost with an exponent", client("lost", "1e3"), Expect::Error, kNeitherStats},
      {"lost negative", client("lost", "-1"), Expect::Error, kNeitherStats},
      {"lost negative zero", client("lost", "-0"), Expect::Error, kNeitherStats},
      {"lost beyond 64 bits", client("lost", "18446744073709551616"), Expect::Error, kNeitherStats},
      {"lost far beyond 64 bits", client("lost", std::string(400, '9')), Expect::Error,
       kNeitherStats},
      {"lost beyond the double range", client("lost", "1e400"), Expect::Error, kNeitherStats},
      {"lost negative zero after whitespace", client("lost", " \n -0 "), Expect::Error,
       kNeitherStats},
      {"lost negative zero, then a valid last value",
       text(appended(with(client_members(), "lost", "-0"), "lost", "0")), Expect::Client, ""},
      {"lost zero, then negative zero",
       text(appended(with(client_members(), "lost", "0"), "lost", "-0")), Expect::Error,
       kNeitherStats},
      {"lost as a string", client("lost", R"("7")"), Expect::Error, kNeitherStats},
      {"lost as null", client("lost", "null"), Expect::Error, kNeitherStats},
      {"lost as an object", client("lost", R"({"v":7})"), Expect::Error, kNeitherStats},
      {"all client and server fields", text(all_fields), Expect::Error,
       std::string(kNeither) + "event='final')"},
      {"server with a client key", text(with(server_members(), "sent", "1")), Expect::Error,
       std::string(kNeither) + "event='final')"},
      {"server missing send_error", text(without(server_members(), "send_error")), Expect::Error,
       std::string(kNeither) + "event='final')"},
  };
  // Client and Server expectations check only which alternative the result holds; field contents
  // are checked in later tests. Error cases compare the whole message.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = parse_stats_payload(tc.payload);
    switch (tc.expect) {
      case Expect::Client:
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_TRUE(std::holds_alternative<ClientPayload>(got.value()));
        break;
      case Expect::Server:
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_TRUE(std::holds_alternative<ServerPayload>(got.value()));
        break;
      case Expect::Error:
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), tc.message);
        break;
    }
  }
}

// Nesting beyond util::kMaxJsonDepth levels (the top-level object being the first) is refused as
// invalid JSON at the bracket that opens one level too many; up to the limit the text is JSON,
// though no record type has a nested field.
TEST(ParseStatsPayload, NestingLimit) {
  constexpr int kMax = larkspur::util::kMaxJsonDepth;
  // A member value opening `levels` levels below the top-level object: arrays, or objects and
  // arrays taking turns (`{"a":[{"a":[...`), closed properly.
  auto arrays = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // For 3 levels this opens `{"a":[{"a":`, puts null innermost and closes with `}]}`, which gives
  // `{"a":[{"a":null}]}`.
  auto mixed = [](int levels) {
    std::string open, close;
    for (int i = levels - 1; i >= 0; --i) close += i % 2 == 0 ? '}' : ']';
    for (int i = 0; i < levels; ++i) open += i % 2 == 0 ? "{\"a\":" : "[";
    return open + "null" + close;
  };
  // The 1-based column of the n-th opening bracket of `t` (all on line 1).
  auto column_of_bracket = [](const std::string& t, int n) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      if ((t[i] == '[' || t[i] == '{') && --n == 0) return std::to_string(i + 1);
    }
    return std::string("none");
  };
  // The message hard-codes 128, so these cases expect kMaxJsonDepth to be 128.
  const std::string too_deep =
      "payload is not valid JSON: nesting deeper than 128 levels at line 1 column ";

  struct Case {
    const char* name;
    std::string payload;
    bool refused;  // else the JSON is accepted and the payload fails at step 8
  };
  // A million unclosed arrays. These texts must be refused at the same bracket as any other
  // too-deep text, whether or not they are ever closed.
  const std::string million = R"({"x":)" + std::string(1'000'000, '[');
  // arrays(kMax - 1) inside a member plus the top-level object makes kMax levels, which is
  // allowed; arrays(kMax) is one level too many. The empty-array case shows that an innermost "[]"
  // counts as a level even though it holds nothing.
  const Case cases[] = {
      {"arrays up to the limit", client("extra", arrays(kMax - 1)), false},
      {"objects and arrays up to the limit", client("extra", mixed(kMax - 1)), false},
      {"arrays one level too deep", client("extra", arrays(kMax)), true},
      {"objects and arrays one level too deep", client("extra", mixed(kMax)), true},
      {"an empty array one level too deep",
       client("extra", std::string(kMax - 1, '[') + "[]" + std::string(kMax - 1, ']')), true},
      {"objects and arrays up to the limit in a known field", client("lost", mixed(kMax - 1)),
       false},
      {"too deep in a known field", client("lost", arrays(kMax)), true},
      {"too deep wins over a missing tag", R"({"x":)" + arrays(kMax) + R"(,"tag":"run-1"})", true},
      {"a million levels, unterminated", million, true},
      {"a million levels, closed", million + std::string(1'000'000, ']') + "}", true},
  };
  // Nesting within the limit still fails, at step 8, because "extra" is an unknown key and "lost"
  // must be an integer. Refused nesting is reported as invalid JSON before the tag is looked at,
  // as the case with the tag placed after the arrays shows.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = parse_stats_payload(tc.payload);
    ASSERT_FALSE(got.ok());
    if (tc.refused) {
      EXPECT_EQ(got.error(), too_deep + column_of_bracket(tc.payload, kMax + 1));
    } else {
      EXPECT_EQ(got.error(), kNeitherStats);
    }
  }
  // A syntax error before the bracket that goes too deep is the one reported.
  const auto earlier = parse_stats_payload(R"({"a":tru,"x":)" + arrays(kMax) + "}");
  ASSERT_FALSE(earlier.ok());
  EXPECT_EQ(earlier.error(), "payload is not valid JSON: expected value at line 1 column 6");
}

// A +02:00 offset with half a second is stored as UTC nanoseconds since the epoch:
// 2024-01-01T00:00:00.5Z is 1704067200 s plus 500000000 ns. The fixture numbers the integer fields
// from 1 in field order.
TEST(ParseStatsPayload, ClientFieldsLandInTheirOwnMembers) {
  auto got = parse_stats_payload(text(with(with(client_members(), "event", R"("final")"),
                                           "timestamp", R"("2024-01-01T02:00:00.5+02:00")")));
  ASSERT_TRUE(got.ok()) << got.error();
  const auto& p = std::get<ClientPayload>(got.value());
  EXPECT_EQ(p.tag, "run-1");
  ClientStats want;
  want.timestamp = 1'704'067'200'500'000'000;
  want.event = EventKind::Final;
  want.uptime_ms = 1;
  want.sent = 2;
  want.received = 3;
  want.rtt_avg_ns = 4;
  want.rtt_min_ns = 5;
  want.rtt_max_ns = 6;
  want.lost = 7;
  want.reordered = 8;
  want.duplicated = 9;
  want.too_low = 10;
  want.too_high = 11;
  want.send_error = 12;
  want.recv_error = 13;
  want.icmp_port_unreachable = 14;
  want.icmp_host_unreachable = 15;
  want.icmp_network_unreachable = 16;
  // On failure, debug_text prints the parsed record beside the mismatch.
  EXPECT_EQ(p.stats, want) << larkspur::models::debug_text(p.stats);
}

// The server fixture carries event "final", so the parsed event is Final.
TEST(ParseStatsPayload, ServerFieldsLandInTheirOwnMembers) {
  auto got = parse_stats_payload(text(server_members()));
  ASSERT_TRUE(got.ok()) << got.error();
  const auto& p = std::get<ServerPayload>(got.value());
  EXPECT_EQ(p.tag, "run-1");
  ServerStats want;
  want.timestamp = 1'704'067'200'000'000'000;
  want.event = EventKind::Final;
  want.uptime_ms = 1;
  want.packets_received = 2;
  want.packets_sent = 3;
  want.invalid_key = 4;
  want.decode_error = 5;
  want.recv_error = 6;
  want.send_error = 7;
  EXPECT_EQ(p.stats, want) << larkspur::models::debug_text(p.stats);
}

// Every row of both schema tables, checked through a payload: the type's payload reads as the
// numbered record; leaving out any field fails (at the check of that field, or at the
// classification); an integer field takes 2^64-1 into its own member alone and refuses every
// value that is not an unsigned 64-bit integer. The rows come from the tables, so a new field is
// covered here without a new case.
template <class Stats, class Payload>
void check_every_field(std::string_view event_text, EventKind event) {
  // Builds this type's valid members, then for each table row checks the missing-field error, the
  // largest value, and values that must be refused.
  const Members members = larkspur::test::payload_members<Stats>(event_text);
  // The message expected when a payload fails only at classification, naming this type's event.
  const std::string neither = std::string(kNeither) + "event='" + std::string(event_text) + "')";
  // The record the unmodified members must parse to, compared at the next check.
  const Stats numbered = larkspur::test::numbered_record<Stats>(event);
  // Returns the stats only when the payload parses as this Payload type, so a payload classified
  // as the other type also compares unequal.
  auto read = [](const Members& m) -> std::optional<Stats> {
    auto got = parse_stats_payload(text(m));
    if (!got.ok() || !std::holds_alternative<Payload>(got.value())) return std::nullopt;
    return std::get<Payload>(got.value()).stats;
  };
  EXPECT_EQ(read(members), numbered);

  for (const auto& f : larkspur::models::StatsTraits<Stats>::kFields) {
    const std::string name(f.name);
    SCOPED_TRACE(name);
    const auto missing = parse_stats_payload(text(without(members, name)));
    ASSERT_FALSE(missing.ok());
    // Rows without a number pointer are checked in the steps before classification, so leaving one
    // out names the field. Leaving out an integer field is caught only at classification.
    if (f.number == nullptr) {
      EXPECT_EQ(missing.error(), "missing required field: " + name);
      continue;
    }
    EXPECT_EQ(missing.error(), neither);
    Stats largest = numbered;
    // Only this member is set to 2^64-1 in the expected record, so equality shows the value landed
    // in this member and in no other.
    largest.*f.number = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(read(with(members, name, "18446744073709551615")), largest);
    // The refused values are a negative, a negative zero, a fraction form, an exponent, 2^64, and
    // non-numbers. Each fails classification, not the JSON check.
    for (const char* bad :
         {"-1", "-0", "0.0", "1e2", "18446744073709551616", "\"1\"", "null", "true", "[1]", "{}"}) {
      SCOPED_TRACE(bad);
      const auto got = parse_stats_payload(text(with(members, name, bad)));
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), neither);
    }
  }
}

TEST(ParseStatsPayload, EveryFieldOfBothTablesIsRequiredAndTyped) {
  check_every_field<ClientStats, ClientPayload>("stats", EventKind::Stats);
  check_every_field<ServerStats, ServerPayload>("final", EventKind::Final);
}

// A key is known only when it is exactly a field's name: names one byte away from a field name
// of either table (any byte replaced by any other printable one, one byte more or less, a NUL
// added) are unknown keys, and a payload with one matches neither type. There are enough of them
// that many share a hash bucket with the field they resemble.
TEST(ParseStatsPayload, NamesCloseToFieldNamesAreUnknownKeys) {
  // Collects the field names of both tables; every variant of each name is tried in a client
  // payload.
  std::vector<std::string> names;
  for (const auto& f : larkspur::models::StatsTraits<ClientStats>::kFields) {
    names.emplace_back(f.name);
  }
  for (const auto& f : larkspur::models::StatsTraits<ServerStats>::kFields) {
    names.emplace_back(f.name);
  }
  const std::string base = text(client_members());
  // Appends the key with value 1 as the last member of an otherwise valid client payload. Only the
  // classification error counts as refused, so a key read as a known field, which would parse, or
  // a JSON error both fail the check.
  auto refused = [&](const std::string& key) {
    const auto got = parse_stats_payload(base.substr(0, base.size() - 1) + ",\"" + key + "\":1}");
    return !got.ok() && got.error() == kNeitherStats;
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The fourth key is written as a JSON escape, so the decoded key is the name followed by a NUL
    // byte.
    for (const std::string& key :
         {name + "x", name.substr(0, name.size() - 1), "x" + name, name + "\\u0000"}) {
      EXPECT_TRUE(refused(key)) << key;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
      // Tries every printable ASCII byte, 0x20 through 0x7e, at each position.
      for (char c = 0x20; c < 0x7f; ++c) {
        // Quote and backslash are skipped because, inserted raw, they would end the string or
        // start an escape.
        if (c == name[i] || c == '"' || c == '\\') continue;
        std::string key = name;
        key[i] = c;
        EXPECT_TRUE(refused(key)) << key;
      }
    }
  }
}

// Early duplicates are overridden by the valid members after them, so the invalid event "bogus"
// and the tag "first" never reach the tag and event checks.
TEST(ParseStatsPayload, DuplicateKeysKeepTheLastValue) {
  const std::string payload =
      R"({"lost":99,"tag":"first","event":"bogus",)" + text(client_members()).substr(1);
  auto got = parse_stats_payload(payload);
  ASSERT_TRUE(got.ok()) << got.error();
  const auto& p = std::get<ClientPayload>(got.value());
  EXPECT_EQ(p.tag, "run-1");
  EXPECT_EQ(p.stats.lost, 7u);
  EXPECT_EQ(p.stats.event, EventKind::Stats);
}

// The reader must accept exactly the texts a conforming JSON parser accepts as one object.
// Compared against nlohmann::json on hand-picked texts and on single-byte mutations of a payload.
TEST(ParseStatsPayload, JsonAcceptanceMatchesReferenceParser) {
  // An error without this prefix came from a later step, so the text itself was accepted as JSON.
  const char kNotJson[] = "payload is not valid JSON: ";
  auto check = [&](const std::string& t) {
    bool want = false;
    try {
      // The reference accepts only text that parses and is an object; a parse error leaves want
      // false.
      want = nlohmann::json::parse(t).is_object();
    } catch (const nlohmann::json::parse_error&) {
    }
    const auto got = parse_stats_payload(t);
    // rfind with position 0 is a starts-with test on the message.
    const bool json_ok = got.ok() || got.error().rfind(kNotJson, 0) != 0;
    EXPECT_EQ(json_ok, want) << "text: " << t << "\n" << (got.ok() ? "ok" : got.error());
  };

  // Hand-picked texts around syntax edges: number forms, escapes and surrogates, raw byte
  // sequences inside strings, whitespace bytes JSON does not allow, trailing text, and unbalanced
  // or mismatched brackets.
  const char* samples[] = {
      "{}",
      " { } ",
      "{\"a\":{}}",
      "{\"a\":[]}",
      "{\"a\":[1,[2,{\"b\":[]}],{}]}",
      "{\"a\":[1,]}",
      "{\"a\":[,1]}",
      "{\"a\":{\"b\"}}",
      "{\"a\":{\"b\":}}",
      "{\"a\":{,}}",
      "{\"a\":[}",
      "{\"a\":{]}",
      "{\"a\":true,\"b\":false,\"c\":null}",
      "{\"a\":tru}",
      "{\"a\":nul}",
      "{\"a\":True}",
      "{\"a\":-}",
      "{\"a\":-0}",
      "{\"a\":-0.0e-0}",
      "{\"a\":0.}",
      "{\"a\":.5}",
      "{\"a\":1e}",
      "{\"a\":1e+}",
      "{\"a\":1E-7}",
      "{\"a\":+1}",
      "{\"a\":00}",
      "{\"a\":1.5e308}",
      "{\"a\":123456789012345678901234567890}",
      "{\"a\":\"\\u00e9\\uD83D\\uDE00\\n\\/\"}",
      "{\"a\":\"\\uDE00\"}",
      "{\"a\":\"\\uD83Dx\"}",
      "{\"a\":\"\\uD83D\\u0041\"}",
      "{\"a\":\"\\x41\"}",
      "{\"a\":\"\\u00G0\"}",
      "{\"a\":\"\\u00\"}",
      "{\"a\":\"\x7f\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      "{\"a\":\"\xf4\x90\x80\x80\"}",
      "{\"a\":\"\xc0\xaf\"}",
      "{\"a\":\"\xf0\x9f\x98\x80\"}",
      "{\"a\" \n:\r1\t}",
      "{\"a\":1}\n",
      "{\"a\":1} x",
      "{\"a\":1}}",
      "{'a':1}",
      "{a:1}",
      "{\"a\":1,}",
      "{,}",
      "{\"a\":1 \"b\":2}",
      "{\"a\":1,,\"b\":2}",
      "\xef\xbb\xbf{}x",
      "{\"a\":\v1}",
      "{\"a\":\f1}",
      "{\"a\":[1 2]}",
      "{\"a\":[[[[[]]]]]}",
      "{\"a\":[[[[[]]]]}",
      "{\"a\":\"\\",
  };
  for (const char* s : samples) check(s);

  // The base payload carries an extra member with an array, a nested object, an escape and a
  // number, so mutations also land in those. An unmutated payload fails classification, which
  // still counts as accepted JSON.
  const std::string base = text(with(client_members(), "x", R"([1,{"y":"\u00e9"},-2.5e3])"));
  // Bytes inserted or substituted at each position: structural characters, number characters,
  // letters of the literals, whitespace and two high bytes.
  const std::string bytes = "{}[]\":,\\ 0-.e+utfnx\xc3\xff\t";
  // i runs to base.size() inclusive so that insertion at the very end is tried; deletion and
  // replacement need i < size.
  for (std::size_t i = 0; i <= base.size(); ++i) {
    if (i < base.size()) check(base.substr(0, i) + base.substr(i + 1));  // deletion
    for (char b : bytes) {
      check(base.substr(0, i) + b + base.substr(i));                           // insertion
      if (i < base.size()) check(base.substr(0, i) + b + base.substr(i + 1));  // replacement
    }
  }
}

// The record as a generic JSON object, built from the schema table: nlohmann::json keeps its
// members sorted, as a record document must be written.
template <class Stats>
nlohmann::json generic_document(const Stats& r, const std::string& tag, std::uint64_t sequence) {
  // Each field is written from whichever member pointer its row has: a timestamp as formatted
  // text, an event by its name, an integer as a number.
  nlohmann::json j = {{"tag", tag}, {"sequence", sequence}};
  for (const auto& f : larkspur::models::StatsTraits<Stats>::kFields) {
    const std::string name(f.name);
    if (f.timestamp != nullptr) j[name] = larkspur::util::format_timestamp(r.*f.timestamp);
    if (f.event != nullptr) j[name] = std::string(larkspur::models::event_kind_name(r.*f.event));
    if (f.number != nullptr) j[name] = r.*f.number;
  }
  return j;
}

// Records of Stats with small numbers and with numbers near 2^64, for each timestamp and event.
template <class Stats>
std::vector<Stats> document_records(std::int64_t timestamp) {
  // For each event kind, builds a small record and a large one in which each integer is 2^64-1
  // minus the small value. For example, a field numbered 3 becomes 18446744073709551612.
  std::vector<Stats> out;
  for (EventKind event : {EventKind::Stats, EventKind::Final}) {
    Stats small = larkspur::test::numbered_record<Stats>(event, timestamp);
    Stats large = small;
    for (const auto& f : larkspur::models::StatsTraits<Stats>::kFields) {
      if (f.number != nullptr)
        large.*f.number = std::numeric_limits<std::uint64_t>::max() - small.*f.number;
    }
    out.push_back(small);
    out.push_back(large);
  }
  return out;
}

// The record document must be byte-identical to a sorted generic JSON object's compact dump.
TEST(RecordDocument, MatchesGenericObjectDump) {
  // Client documents use sequence 2^64-2 to check that large sequences are written in full; server
  // documents use 0.
  constexpr auto kMaxU = std::numeric_limits<std::uint64_t>::max();
  // Tags with quotes, backslash, newline and control bytes check that the document's string
  // escaping matches nlohmann's dump.
  const std::string tags[] = {"run-1", std::string(64, 'Z'), "q\"uote\\back\n\x01\x1f/\xc3\xa9"};
  // Timestamps at 0, half a second before the epoch and both int64 extremes check formatting of
  // negative and extreme nanosecond counts.
  const std::int64_t stamps[] = {0, -500'000'000, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()};
  for (const auto& tag : tags) {
    for (std::int64_t ts : stamps) {
      SCOPED_TRACE(tag + " @ " + std::to_string(ts));
      for (const auto& c : document_records<ClientStats>(ts)) {
        EXPECT_EQ(larkspur::models::record_document(c, tag, kMaxU - 1),
                  generic_document(c, tag, kMaxU - 1).dump());
      }
      for (const auto& s : document_records<ServerStats>(ts)) {
        EXPECT_EQ(larkspur::models::record_document(s, tag, 0), generic_document(s, tag, 0).dump());
      }
    }
  }
}

// Appending to "[" checks that the writer keeps existing text. The +02:00 timestamp is written as
// the same instant in UTC with nine fraction digits, and keys appear in byte order.
TEST(RecordDocument, AppendsAfterExistingTextAndWritesOffsetTimestampsInUtc) {
  auto got = parse_stats_payload(client("timestamp", R"("2024-01-01T02:00:00+02:00")"));
  ASSERT_TRUE(got.ok()) << got.error();
  const auto& p = std::get<ClientPayload>(got.value());
  std::string out = "[";
  larkspur::models::append_record_document(out, p.stats, p.tag, 3);
  EXPECT_EQ(out,
            R"([{"duplicated":9,"event":"stats","icmp_host_unreachable":15,)"
            R"("icmp_network_unreachable":16,"icmp_port_unreachable":14,"lost":7,"received":3,)"
            R"("recv_error":13,"reordered":8,"rtt_avg_ns":4,"rtt_max_ns":6,"rtt_min_ns":5,)"
            R"("send_error":12,"sent":2,"sequence":3,"tag":"run-1",)"
            R"("timestamp":"2024-01-01T00:00:00.000000000Z","too_high":11,"too_low":10,)"
            R"("uptime_ms":1})");
}

// sequence and tag sort among the field names instead of coming first.
TEST(RecordDocument, ServerDocumentHasItsKeysInByteOrder) {
  auto got = parse_stats_payload(text(server_members()));
  ASSERT_TRUE(got.ok()) << got.error();
  const auto& p = std::get<ServerPayload>(got.value());
  EXPECT_EQ(larkspur::models::record_document(p.stats, p.tag, 0),
            R"({"decode_error":5,"event":"final","invalid_key":4,"packets_received":2,)"
            R"("packets_sent":3,"recv_error":6,"send_error":7,"sequence":0,"tag":"run-1",)"
            R"("timestamp":"2024-01-01T00:00:00.000000000Z","uptime_ms":1})");
}

// debug_text follows the schema's field order, not key byte order, and prints the timestamp as raw
// nanoseconds and the event by its enumerator name.
TEST(DebugText, ListsFieldsInDocumentedOrder) {
  auto c = parse_stats_payload(text(client_members()));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(larkspur::models::debug_text(std::get<ClientPayload>(c.value()).stats),
            "ClientStats { timestamp: 1704067200000000000, event: Stats, uptime_ms: 1, sent: 2, "
            "received: 3, rtt_avg_ns: 4, rtt_min_ns: 5, rtt_max_ns: 6, lost: 7, reordered: 8, "
            "duplicated: 9, too_low: 10, too_high: 11, send_error: 12, recv_error: 13, "
            "icmp_port_unreachable: 14, icmp_host_unreachable: 15, "
            "icmp_network_unreachable: 16 }");
  auto s = parse_stats_payload(text(server_members()));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(larkspur::models::debug_text(std::get<ServerPayload>(s.value()).stats),
            "ServerStats { timestamp: 1704067200000000000, event: Final, uptime_ms: 1, "
            "packets_received: 2, packets_sent: 3, invalid_key: 4, decode_error: 5, "
            "recv_error: 6, send_error: 7 }");
  EXPECT_EQ(larkspur::models::event_kind_name(EventKind::Stats), "stats");
  EXPECT_EQ(larkspur::models::event_kind_name(EventKind::Final), "final");
}

}  // namespace
