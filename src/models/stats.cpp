#include "models/stats.hpp"

#include <array>
#include <bitset>
#include <cstddef>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/json_text.hpp"
#include "util/time.hpp"

namespace larkspur::models {

namespace {

// ---------------------------------------------------------------------------------------------
// Payload keys

// Every top-level key the parser keeps. Any other key makes the payload match neither type.
enum class Key : std::uint8_t {
  Tag,
  Timestamp,
  Event,
  UptimeMs,
  // ClientStats only
  Sent,
  Received,
  RttAvgNs,
  RttMinNs,
  RttMaxNs,
  Lost,
  Reordered,
  Duplicated,
  TooLow,
  TooHigh,
  IcmpPortUnreachable,
  IcmpHostUnreachable,
  IcmpNetworkUnreachable,
  // both types
  SendError,
  RecvError,
  // ServerStats only
  PacketsReceived,
  PacketsSent,
  InvalidKey,
  DecodeError,
};
constexpr std::size_t kKeyCount = 23;
constexpr std::size_t kLongestKey = 24;  // "icmp_network_unreachable"

constexpr std::string_view kKeyNames[kKeyCount] = {
    "tag",
    "timestamp",
    "event",
    "uptime_ms",
    "sent",
    "received",
    "rtt_avg_ns",
    "rtt_min_ns",
    "rtt_max_ns",
    "lost",
    "reordered",
    "duplicated",
    "too_low",
    "too_high",
    "icmp_port_unreachable",
    "icmp_host_unreachable",
    "icmp_network_unreachable",
    "send_error",
    "recv_error",
    "packets_received",
    "packets_sent",
    "invalid_key",
    "decode_error",
};

// A perfect hash of the known keys into 64 buckets: the length, the first byte and the sixth
// (zero for shorter names). kKeyTable's construction fails to compile if two keys collide.
constexpr std::size_t key_hash(std::string_view name) {
  const std::size_t sixth = name.size() > 5 ? static_cast<unsigned char>(name[5]) : 0;
  return (name.size() * 45 + static_cast<unsigned char>(name[0]) + sixth) % 64;
}

constexpr std::array<std::int8_t, 64> kKeyTable = [] {
  std::array<std::int8_t, 64> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    std::int8_t& bucket = table[key_hash(kKeyNames[i])];
    if (bucket != -1) throw "two payload keys share a hash bucket";
    bucket = static_cast<std::int8_t>(i);
  }
  return table;
}();

std::optional<Key> find_key(std::string_view name) {
  if (name.empty() || name.size() > kLongestKey) return std::nullopt;
  const int i = kKeyTable[key_hash(name)];
  if (i < 0 || kKeyNames[i] != name) return std::nullopt;
  return static_cast<Key>(i);
}

// Where each integer key lives in the record types.
struct ClientField {
  Key key;
  std::uint64_t ClientStats::*field;
};
constexpr ClientField kClientIntegers[] = {
    {Key::UptimeMs, &ClientStats::uptime_ms},
    {Key::Sent, &ClientStats::sent},
    {Key::Received, &ClientStats::received},
    {Key::RttAvgNs, &ClientStats::rtt_avg_ns},
    {Key::RttMinNs, &ClientStats::rtt_min_ns},
    {Key::RttMaxNs, &ClientStats::rtt_max_ns},
    {Key::Lost, &ClientStats::lost},
    {Key::Reordered, &ClientStats::reordered},
    {Key::Duplicated, &ClientStats::duplicated},
    {Key::TooLow, &ClientStats::too_low},
    {Key::TooHigh, &ClientStats::too_high},
    {Key::SendError, &ClientStats::send_error},
    {Key::RecvError, &ClientStats::recv_error},
    {Key::IcmpPortUnreachable, &ClientStats::icmp_port_unreachable},
    {Key::IcmpHostUnreachable, &ClientStats::icmp_host_unreachable},
    {Key::IcmpNetworkUnreachable, &ClientStats::icmp_network_unreachable},
};
constexpr Key kServerOnlyKeys[] = {Key::PacketsReceived, Key::PacketsSent, Key::InvalidKey,
                                   Key::DecodeError};

struct ServerField {
  Key key;
  std::uint64_t ServerStats::*field;
};
constexpr ServerField kServerIntegers[] = {
    {Key::UptimeMs, &ServerStats::uptime_ms},
    {Key::PacketsReceived, &ServerStats::packets_received},
    {Key::PacketsSent, &ServerStats::packets_sent},
    {Key::InvalidKey, &ServerStats::invalid_key},
    {Key::DecodeError, &ServerStats::decode_error},
    {Key::RecvError, &ServerStats::recv_error},
    {Key::SendError, &ServerStats::send_error},
};
constexpr Key kClientOnlyKeys[] = {
    Key::Sent,
    Key::Received,
    Key::RttAvgNs,
    Key::RttMinNs,
    Key::RttMaxNs,
    Key::Lost,
    Key::Reordered,
    Key::Duplicated,
    Key::TooLow,
    Key::TooHigh,
    Key::IcmpPortUnreachable,
    Key::IcmpHostUnreachable,
    Key::IcmpNetworkUnreachable,
};

// The JSON kind of a kept value.
enum class Kind : std::uint8_t {
  Absent,
  String,
  Unsigned,  // an integer 0..2^64-1 written without sign, fraction or exponent
  Other,
};

// The last value seen for each known key. Strings are views into the payload text, or into
// `decoded` when they contained escapes.
struct Slot {
  Kind kind = Kind::Absent;
  std::uint64_t number = 0;
  std::string_view text;
  std::string decoded;
};

struct TopLevel {
  Slot slots[kKeyCount];
  bool unknown_key = false;

  Slot& operator[](Key k) { return slots[static_cast<std::size_t>(k)]; }
};

// ---------------------------------------------------------------------------------------------
// JSON reader
//
// A single-pass reader for one JSON object (RFC 8259) that keeps only what TopLevel needs: it
// validates the whole text, including nested values it skips and the UTF-8 of every string, and
// allocates nothing unless a kept string has escapes. Nesting is tracked on a fixed bit stack,
// never on the call stack, and text nested deeper than util::kMaxJsonDepth levels (the top-level
// object counting as the first) is refused.

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Reads the text into `top`. On failure returns false; error() describes it.
  bool read_object(TopLevel& top);

  std::string error() const;

 private:
  // A string's raw content between its quotes.
  struct RawString {
    std::string_view raw;
    bool escaped;
  };

  bool at_end() const { return p_ >= s_.size(); }
  char peek() const { return s_[p_]; }
  void skip_ws() {
    while (p_ < s_.size() &&
           (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) {
      ++p_;
    }
  }
  bool fail(const char* what) {
    error_ = what;
    return false;
  }
  bool fail_at(std::size_t pos, const char* what) {
    p_ = pos;
    return fail(what);
  }
  bool fail_unexpected(const char* what) {
    return at_end() ? fail("unexpected end of input") : fail(what);
  }

  bool scan_string(RawString& out);
  bool scan_hex4(unsigned& cp);
  bool scan_number(Kind& kind, std::uint64_t& value);
  bool scan_literal();
  bool scan_member_name(RawString& out);
  bool skip_value();

  std::string_view s_;
  std::size_t p_ = 0;
  const char* error_ = nullptr;
};

std::string Reader::error() const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < p_ && i < s_.size(); ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string out = error_ ? error_ : "invalid JSON";
  out += " at line ";
  util::append_uint(out, line);
  out += " column ";
  util::append_uint(out, p_ - line_start + 1);
  return out;
}

bool Reader::scan_hex4(unsigned& cp) {
  if (s_.size() - p_ < 4) return fail_at(s_.size(), "unexpected end of input");
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = s_[p_];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return fail("invalid \\u escape");
    }
    v = v << 4 | d;
    ++p_;
  }
  cp = v;
  return true;
}

// The position of the first byte at or after `p` that ends a plain run inside a string: '"',
// '\\', a control character or a non-ASCII byte (or s.size()). Sixteen bytes at a time where
// SSE2 is available.
std::size_t skip_plain(std::string_view s, std::size_t p) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (s.size() - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + p));
    // Signed compare: bytes 0x80..0xFF are negative, so "below space" catches them too.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < s.size()) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return p;
}

// REQUIRES: peek() == '"'. Leaves p_ after the closing quote.
bool Reader::scan_string(RawString& out) {
  ++p_;
  const std::size_t start = p_;
  bool escaped = false;
  while (true) {
    p_ = skip_plain(s_, p_);
    if (at_end()) return fail("unexpected end of input");
    const auto c = static_cast<unsigned char>(s_[p_]);
    if (c == '"') {
      out = {s_.substr(start, p_ - start), escaped};
      ++p_;
      return true;
    }
    if (c < 0x20) return fail("control character in string");
    if (c >= 0x80) {
      const std::size_t n = util::utf8_sequence_length(s_, p_);
      if (n == 0) return fail("invalid UTF-8 in string");
      p_ += n;
      continue;
    }
    // A backslash escape.
    escaped = true;
    const std::size_t esc = p_;
    ++p_;
    if (at_end()) return fail("unexpected end of input");
    switch (s_[p_]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        break;
      case 'u': {
        ++p_;
        unsigned cp;
        if (!scan_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(esc, "unpaired surrogate in \\u escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low;
          if (s_.size() - p_ < 2 || s_[p_] != '\\' || s_[p_ + 1] != 'u') {
            return fail_at(esc, "unpaired surrogate in \\u escape");
          }
          p_ += 2;
          if (!scan_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            return fail_at(esc, "unpaired surrogate in \\u escape");
          }
        }
        break;
      }
      default:
        return fail("invalid escape in string");
    }
  }
}

// Appends the decoded value of an escaped string's raw content (already validated).
template <class Out>
void decode_escapes(std::string_view raw, Out& out) {
  auto hex4 = [&](std::size_t i) {
    unsigned v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      const char c = raw[k];
      v = v << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  };
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t bs = raw.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, bs - i));
    const char e = raw[bs + 1];
    i = bs + 2;
    char simple = 0;
    switch (e) {
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        simple = e;
        break;  // '"', '\\', '/'
    }
    if (simple != 0) {
      out.append(std::string_view(&simple, 1));
      continue;
    }
    unsigned cp = hex4(i);
    i += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(i + 2) - 0xDC00);
      i += 6;
    }
    char buf[4];
    std::size_t n;
    if (cp < 0x80) {
      buf[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      buf[0] = static_cast<char>(0xC0 | cp >> 6);
      buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | cp >> 12);
      buf[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | cp >> 18);
      buf[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    out.append(std::string_view(buf, n));
  }
}

// A fixed buffer for decoding member names; longer names are no known key anyway.
struct NameBuffer {
  char data[kLongestKey + 1];
  std::size_t size = 0;
  bool overflow = false;

  void append(std::string_view part) {
    if (overflow || part.size() > sizeof data - size) {
      overflow = true;
      return;
    }
    for (char c : part) data[size++] = c;
  }
};

struct StringSink {
  std::string& s;
  void append(std::string_view part) { s.append(part); }
};

// Scans a number; `kind` is Unsigned (with `value`) for a plain non-negative integer that fits
// 64 bits, else Other.
bool Reader::scan_number(Kind& kind, std::uint64_t& value) {
  const std::size_t start = p_;
  bool plain = true;
  if (s_[p_] == '-') {
    plain = false;
    ++p_;
  }
  if (at_end()) return fail("unexpected end of input");
  if (s_[p_] == '0') {
    ++p_;
  } else if (s_[p_] >= '1' && s_[p_] <= '9') {
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
  } else {
    return fail_at(start, "invalid number");
  }
  const std::size_t int_end = p_;
  if (p_ < s_.size() && s_[p_] == '.') {
    plain = false;
    ++p_;
    const std::size_t digits = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    if (p_ == digits) return fail_unexpected("invalid number");
  }
  if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
    plain = false;
    ++p_;
    if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
    const std::size_t digits = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    if (p_ == digits) return fail_unexpected("invalid number");
  }
  kind = Kind::Other;
  if (!plain) return true;
  std::uint64_t v = 0;
  for (std::size_t i = start; i < int_end; ++i) {
    const auto d = static_cast<std::uint64_t>(s_[i] - '0');
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) || __builtin_add_overflow(v, d, &v)) {
      return true;  // beyond 2^64-1
    }
  }
  kind = Kind::Unsigned;
  value = v;
  return true;
}

bool Reader::scan_literal() {
  const std::string_view rest = s_.substr(p_);
  for (std::string_view lit : {"true", "false", "null"}) {
    if (rest.substr(0, lit.size()) == lit) {
      p_ += lit.size();
      return true;
    }
  }
  // Report the end of input when the text is a cut-off literal.
  for (std::string_view lit : {"true", "false", "null"}) {
    if (rest.size() < lit.size() && lit.substr(0, rest.size()) == rest) {
      return fail_at(s_.size(), "unexpected end of input");
    }
  }
  return fail("expected value");
}

// At a member name (after '{' or ','); reads `"name"` and the ':' after it, leaving p_ at the
// value.
bool Reader::scan_member_name(RawString& out) {
  skip_ws();
  if (at_end() || peek() != '"') return fail_unexpected("expected string as object key");
  if (!scan_string(out)) return false;
  skip_ws();
  if (at_end() || peek() != ':') return fail_unexpected("expected ':' after object key");
  ++p_;
  skip_ws();
  return true;
}

// The refusal of text nested deeper than the limit, e.g. "nesting deeper than 128 levels".
const char* too_deep_message() {
  static const std::string message =
      "nesting deeper than " + std::to_string(util::kMaxJsonDepth) + " levels";
  return message.c_str();
}

// Skips one value of any kind at p_ (whitespace before it already skipped). The value is a
// member of the top-level object, so it opens nesting level 2.
bool Reader::skip_value() {
  constexpr std::size_t kEnclosing = 1;  // the top-level object
  constexpr std::size_t kMaxOpen = util::kMaxJsonDepth - kEnclosing;
  std::bitset<kMaxOpen> is_object;  // per open container: object (1) or array (0)
  std::size_t open = 0;
  RawString str;
  Kind kind;
  std::uint64_t number;
  while (true) {
    // Expecting a value.
    if (at_end()) return fail("unexpected end of input");
    switch (peek()) {
      case '{':
      case '[': {
        // Refused at the bracket that would open one level too many, even an empty one.
        if (open == kMaxOpen) return fail(too_deep_message());
        const bool object = peek() == '{';
        ++p_;
        skip_ws();
        if (!at_end() && peek() == (object ? '}' : ']')) {
          ++p_;
          break;
        }
        is_object[open++] = object;
        if (object && !scan_member_name(str)) return false;
        skip_ws();
        continue;
      }
      case '"':
        if (!scan_string(str)) return false;
        break;
      case 't':
      case 'f':
      case 'n':
        if (!scan_literal()) return false;
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          if (!scan_number(kind, number)) return false;
        } else {
          return fail("expected value");
        }
    }
    // After a value: close containers or move to the next element.
    while (true) {
      if (open == 0) return true;
      skip_ws();
      if (at_end()) return fail("unexpected end of input");
      const bool in_object = is_object[open - 1];
      const char c = peek();
      if (c == ',') {
        ++p_;
        if (in_object && !scan_member_name(str)) return false;
        skip_ws();
        break;
      }
      if (c == (in_object ? '}' : ']')) {
        ++p_;
        --open;
        continue;
      }
      return fail(in_object ? "expected ',' or '}' after object member"
                            : "expected ',' or ']' after array element");
    }
  }
}

bool Reader::read_object(TopLevel& top) {
  skip_ws();
  if (at_end()) return fail("unexpected end of input");
  if (peek() != '{') return fail("expected a JSON object");
  ++p_;
  skip_ws();
  if (!at_end() && peek() == '}') {
    ++p_;
  } else {
    while (true) {
      RawString name;
      if (!scan_member_name(name)) return false;
      std::optional<Key> key;
      if (!name.escaped) {
        key = find_key(name.raw);
      } else {
        NameBuffer buf;
        decode_escapes(name.raw, buf);
        if (!buf.overflow) key = find_key(std::string_view(buf.data, buf.size));
      }
      if (!key) {
        top.unknown_key = true;
        if (!skip_value()) return false;
      } else {
        Slot& slot = top[*key];
        if (at_end()) return fail("unexpected end of input");
        const char c = peek();
        if (c == '"') {
          RawString value;
          if (!scan_string(value)) return false;
          slot.kind = Kind::String;
          if (!value.escaped) {
            slot.text = value.raw;
          } else {
            slot.decoded.clear();
            StringSink sink{slot.decoded};
            decode_escapes(value.raw, sink);
            slot.text = slot.decoded;
          }
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          if (!scan_number(slot.kind, slot.number)) return false;
        } else {
          slot.kind = Kind::Other;
          if (!skip_value()) return false;
        }
      }
      skip_ws();
      if (at_end()) return fail("unexpected end of input");
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == '}') {
        ++p_;
        break;
      }
      return fail("expected ',' or '}' after object member");
    }
  }
  skip_ws();
  if (!at_end()) return fail("trailing characters after the JSON object");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Classification

bool all_unsigned(TopLevel& top, const auto& fields) {
  for (const auto& f : fields) {
    if (top[f.key].kind != Kind::Unsigned) return false;
  }
  return true;
}

bool all_absent(TopLevel& top, const auto& keys) {
  for (Key k : keys) {
    if (top[k].kind != Kind::Absent) return false;
  }
  return true;
}

bool is_tag_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

void append_field(std::string& out, std::string_view name, std::uint64_t v) {
  out += ", ";
  out += name;
  out += ": ";
  util::append_uint(out, v);
}

void append_debug_head(std::string& out, std::string_view type, std::int64_t timestamp,
                       EventKind event, std::uint64_t uptime_ms) {
  out += type;
  out += " { timestamp: ";
  util::append_int(out, timestamp);
  out += ", event: ";
  out += event == EventKind::Stats ? "Stats" : "Final";
  append_field(out, "uptime_ms", uptime_ms);
}

// Appends `,"name":v`.
void append_member(std::string& out, std::string_view key_with_quotes_colon, std::uint64_t v) {
  out += key_with_quotes_colon;
  util::append_uint(out, v);
}

}  // namespace

std::string_view event_kind_name(EventKind e) {
  switch (e) {
    case EventKind::Stats:
      return "stats";
    case EventKind::Final:
      return "final";
  }
  return "stats";
}

std::optional<std::string> validate_tag(std::string_view tag) {
  if (tag.empty()) return std::string("tag must not be empty");
  if (tag.size() > 64) {
    std::string msg = "tag must be at most 64 characters, got ";
    util::append_uint(msg, tag.size());
    return msg;
  }
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (is_tag_char(tag[i])) continue;
    const std::size_t n = util::utf8_sequence_length(tag, i);
    std::string msg = "tag contains invalid character: '";
    msg.append(tag.substr(i, n == 0 ? 1 : n));
    msg += '\'';
    return msg;
  }
  return std::nullopt;
}

util::Result<StatsPayload> parse_stats_payload(std::string_view text) {
  TopLevel top;
  Reader reader(text);
  if (!reader.read_object(top)) {
    return util::Err{"payload is not valid JSON: " + reader.error()};
  }

  const Slot& tag = top[Key::Tag];
  if (tag.kind != Kind::String) return util::Err{"missing required field: tag"};
  if (auto msg = validate_tag(tag.text)) return util::Err{std::move(*msg)};

  const Slot& ts = top[Key::Timestamp];
  if (ts.kind != Kind::String) return util::Err{"missing required field: timestamp"};
  const util::ParsedTimestamp when = util::parse_timestamp(ts.text);
  if (when.status == util::TimestampParse::Invalid) {
    return util::Err{"timestamp is not valid RFC 3339: '" + std::string(ts.text) + "'"};
  }

  const Slot& ev = top[Key::Event];
  if (ev.kind != Kind::String) return util::Err{"missing required field: event"};
  EventKind event;
  if (ev.text == "stats") {
    event = EventKind::Stats;
  } else if (ev.text == "final") {
    event = EventKind::Final;
  } else {
    return util::Err{"event must be 'stats' or 'final', got '" + std::string(ev.text) + "'"};
  }

  // Each record type accepts exactly its own keys, every one present and correctly typed, and
  // a timestamp that fits the nanosecond range.
  if (!top.unknown_key && when.status == util::TimestampParse::Ok) {
    if (all_unsigned(top, kClientIntegers) && all_absent(top, kServerOnlyKeys)) {
      ClientPayload p{std::string(tag.text), {}};
      p.stats.timestamp = when.nanos;
      p.stats.event = event;
      for (const auto& f : kClientIntegers) p.stats.*f.field = top[f.key].number;
      return StatsPayload(std::move(p));
    }
    if (all_unsigned(top, kServerIntegers) && all_absent(top, kClientOnlyKeys)) {
      ServerPayload p{std::string(tag.text), {}};
      p.stats.timestamp = when.nanos;
      p.stats.event = event;
      for (const auto& f : kServerIntegers) p.stats.*f.field = top[f.key].number;
      return StatsPayload(std::move(p));
    }
  }
  std::string msg = "payload matched neither client nor server schema (tag='";
  msg.append(tag.text);
  msg += "', event='";
  msg.append(ev.text);
  msg += "')";
  return util::Err{std::move(msg)};
}

void append_record_document(std::string& out, const ClientStats& r, std::string_view tag,
                            std::uint64_t sequence) {
  out.reserve(out.size() + 480 + tag.size());
  append_member(out, "{\"duplicated\":", r.duplicated);
  out += ",\"event\":\"";
  out += event_kind_name(r.event);
  out += '"';
  append_member(out, ",\"icmp_host_unreachable\":", r.icmp_host_unreachable);
  append_member(out, ",\"icmp_network_unreachable\":", r.icmp_network_unreachable);
  append_member(out, ",\"icmp_port_unreachable\":", r.icmp_port_unreachable);
  append_member(out, ",\"lost\":", r.lost);
  append_member(out, ",\"received\":", r.received);
  append_member(out, ",\"recv_error\":", r.recv_error);
  append_member(out, ",\"reordered\":", r.reordered);
  append_member(out, ",\"rtt_avg_ns\":", r.rtt_avg_ns);
  append_member(out, ",\"rtt_max_ns\":", r.rtt_max_ns);
  append_member(out, ",\"rtt_min_ns\":", r.rtt_min_ns);
  append_member(out, ",\"send_error\":", r.send_error);
  append_member(out, ",\"sent\":", r.sent);
  append_member(out, ",\"sequence\":", sequence);
  out += ",\"tag\":";
  util::append_json_string(out, tag);
  out += ",\"timestamp\":\"";
  util::append_timestamp(out, r.timestamp);
  out += '"';
  append_member(out, ",\"too_high\":", r.too_high);
  append_member(out, ",\"too_low\":", r.too_low);
  append_member(out, ",\"uptime_ms\":", r.uptime_ms);
  out += '}';
}

void append_record_document(std::string& out, const ServerStats& r, std::string_view tag,
                            std::uint64_t sequence) {
  out.reserve(out.size() + 300 + tag.size());
  append_member(out, "{\"decode_error\":", r.decode_error);
  out += ",\"event\":\"";
  out += event_kind_name(r.event);
  out += '"';
  append_member(out, ",\"invalid_key\":", r.invalid_key);
  append_member(out, ",\"packets_received\":", r.packets_received);
  append_member(out, ",\"packets_sent\":", r.packets_sent);
  append_member(out, ",\"recv_error\":", r.recv_error);
  append_member(out, ",\"send_error\":", r.send_error);
  append_member(out, ",\"sequence\":", sequence);
  out += ",\"tag\":";
  util::append_json_string(out, tag);
  out += ",\"timestamp\":\"";
  util::append_timestamp(out, r.timestamp);
  out += '"';
  append_member(out, ",\"uptime_ms\":", r.uptime_ms);
  out += '}';
}

std::string debug_text(const ClientStats& r) {
  std::string out;
  out.reserve(400);
  append_debug_head(out, "ClientStats", r.timestamp, r.event, r.uptime_ms);
  append_field(out, "sent", r.sent);
  append_field(out, "received", r.received);
  append_field(out, "rtt_avg_ns", r.rtt_avg_ns);
  append_field(out, "rtt_min_ns", r.rtt_min_ns);
  append_field(out, "rtt_max_ns", r.rtt_max_ns);
  append_field(out, "lost", r.lost);
  append_field(out, "reordered", r.reordered);
  append_field(out, "duplicated", r.duplicated);
  append_field(out, "too_low", r.too_low);
  append_field(out, "too_high", r.too_high);
  append_field(out, "send_error", r.send_error);
  append_field(out, "recv_error", r.recv_error);
  append_field(out, "icmp_port_unreachable", r.icmp_port_unreachable);
  append_field(out, "icmp_host_unreachable", r.icmp_host_unreachable);
  append_field(out, "icmp_network_unreachable", r.icmp_network_unreachable);
  out += " }";
  return out;
}

std::string debug_text(const ServerStats& r) {
  std::string out;
  out.reserve(240);
  append_debug_head(out, "ServerStats", r.timestamp, r.event, r.uptime_ms);
  append_field(out, "packets_received", r.packets_received);
  append_field(out, "packets_sent", r.packets_sent);
  append_field(out, "invalid_key", r.invalid_key);
  append_field(out, "decode_error", r.decode_error);
  append_field(out, "recv_error", r.recv_error);
  append_field(out, "send_error", r.send_error);
  out += " }";
  return out;
}

}  // namespace larkspur::models
