#include "models/stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <span>
#include <string>

#include "json/object_reader.hpp"
#include "util/json_text.hpp"
#include "util/time.hpp"

namespace larkspur::models {

namespace {

using ClientTraits = StatsTraits<ClientStats>;
using ServerTraits = StatsTraits<ServerStats>;

// Calls fn(std::integral_constant<std::size_t, I>{}) for every row I of the schema table of
// Stats, in table order, so that each call sees its row as a constant.
template <class Stats, class Fn>
void for_each_field(Fn&& fn) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (fn(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::make_index_sequence<StatsTraits<Stats>::kFields.size()>{});
}

// ---------------------------------------------------------------------------------------------
// Payload keys

// Every top-level key the parser keeps: "tag" and the fields of both record types, each once.
// Any other key makes the payload match neither type.
struct KeyNames {
  static constexpr std::size_t kLimit =
      1 + ClientTraits::kFields.size() + ServerTraits::kFields.size();
  std::array<std::string_view, kLimit> names{};
  std::size_t size = 0;

  constexpr int find(std::string_view name) const {
    for (std::size_t i = 0; i < size; ++i) {
      if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
  constexpr void add(std::string_view name) {
    if (find(name) < 0) names[size++] = name;
  }
};

constexpr KeyNames kKeys = [] {
  KeyNames keys;
  keys.add("tag");
  for (const auto& f : ClientTraits::kFields) keys.add(f.name);
  for (const auto& f : ServerTraits::kFields) keys.add(f.name);
  return keys;
}();
constexpr std::size_t kKeyCount = kKeys.size;
constexpr std::size_t kTagKey = 0;
constexpr std::size_t kTimestampKey = kKeys.find("timestamp");
constexpr std::size_t kEventKey = kKeys.find("event");
constexpr std::size_t kLongestKey =
    std::max_element(kKeys.names.begin(), kKeys.names.begin() + kKeyCount,
                     [](std::string_view a, std::string_view b) { return a.size() < b.size(); })
        ->size();
static_assert(kKeyCount <= 64, "the keys present in a payload are kept as bits of a word");

// Steps 4 to 7 of the parse read "timestamp" and "event" for every record type, so each table
// has exactly these two fields of those kinds.
template <class Stats>
consteval bool has_timestamp_and_event() {
  constexpr auto& fields = StatsTraits<Stats>::kFields;
  return count_fields(fields, FieldKind::Timestamp) == 1 &&
         count_fields(fields, FieldKind::Event) == 1 &&
         std::any_of(fields.begin(), fields.end(),
                     [](const auto& f) {
                       return f.name == "timestamp" && f.kind == FieldKind::Timestamp;
                     }) &&
         std::any_of(fields.begin(), fields.end(),
                     [](const auto& f) { return f.name == "event" && f.kind == FieldKind::Event; });
}
static_assert(has_timestamp_and_event<ClientStats>() && has_timestamp_and_event<ServerStats>());

// The keys of a record type's fields, row by row, and the set of keys its payload has (its
// fields and the tag) as bits.
template <class Stats>
constexpr auto kFieldKeys = [] {
  constexpr auto& fields = StatsTraits<Stats>::kFields;
  std::array<std::uint8_t, fields.size()> keys{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    keys[i] = static_cast<std::uint8_t>(kKeys.find(fields[i].name));
  }
  return keys;
}();

template <class Stats>
constexpr std::uint64_t kPayloadKeys = [] {
  std::uint64_t bits = std::uint64_t{1} << kTagKey;
  for (std::uint8_t key : kFieldKeys<Stats>) bits |= std::uint64_t{1} << key;
  return bits;
}();

// A name's bytes as words that determine them, for names of one length up to 24 bytes: the
// first eight and the last eight (overlapping for shorter names), and the eight after the
// first when the name is longer than 16. Names shorter than eight bytes are made of two
// overlapping four-byte pieces, or of their first, middle and last byte. A key is found by a
// hash of the words and confirmed by comparing integers.
struct NameWords {
  std::uint64_t first = 0, middle = 0, last = 0;
  friend constexpr bool operator==(const NameWords&, const NameWords&) = default;
};
constexpr std::size_t kWordsSpan = 24;

template <std::size_t N>
constexpr std::uint64_t load_le(const char* p) {
  std::uint64_t w = 0;
  for (std::size_t i = 0; i < N; ++i) {
    w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return w;
}

constexpr NameWords name_words(std::string_view name) {
  const std::size_t n = name.size();
  const char* p = name.data();
  NameWords w;
  if (n >= 8) {
    w.first = load_le<8>(p);
    w.last = load_le<8>(p + n - 8);
    if (n > 16) w.middle = load_le<8>(p + 8);
  } else if (n >= 4) {
    w.first = load_le<4>(p) | load_le<4>(p + n - 4) << 32;
  } else if (n > 0) {
    w.first = load_le<1>(p) | load_le<1>(p + n / 2) << 8 | load_le<1>(p + n - 1) << 16;
  }
  return w;
}

// The perfect hash: 128 buckets, by a multiplier searched for at compile time, so that a new key
// needs no tuning. Compilation fails if none is found.
constexpr int kHashBits = 7;

constexpr std::size_t key_bucket(const NameWords& w, std::size_t n, std::uint64_t multiplier) {
  const std::uint64_t mixed = w.first ^ std::rotl(w.last, 21) ^ std::rotl(w.middle, 42) ^ n;
  return static_cast<std::size_t>(mixed * multiplier >> (64 - kHashBits));
}

struct KeyTable {
  std::uint64_t multiplier = 0;
  std::array<std::int8_t, std::size_t{1} << kHashBits> key{};
  std::array<NameWords, kKeyCount> words{};
};

constexpr KeyTable kKeyTable = [] {
  KeyTable table;
  for (std::size_t i = 0; i < kKeyCount; ++i) table.words[i] = name_words(kKeys.names[i]);
  std::uint64_t state = 0;
  for (int attempt = 0; attempt < 100'000; ++attempt) {
    // splitmix64, made odd
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    table.multiplier = (z ^ (z >> 31)) | 1;
    table.key.fill(-1);
    bool collision = false;
    for (std::size_t i = 0; i < kKeyCount && !collision; ++i) {
      const std::size_t n = kKeys.names[i].size();
      std::int8_t& slot = table.key[key_bucket(table.words[i], n, table.multiplier)];
      collision = slot != -1;
      slot = static_cast<std::int8_t>(i);
    }
    if (!collision) return table;
  }
  throw "no perfect hash for the payload keys";
}();

// The key's index in kKeys, or -1 when it is none of them.
int find_key(std::string_view name) {
  const std::size_t n = name.size();
  if (n == 0 || n > kLongestKey) return -1;
  const NameWords w = name_words(name);
  const int i = kKeyTable.key[key_bucket(w, n, kKeyTable.multiplier)];
  if (i < 0) return -1;
  const auto k = static_cast<std::size_t>(i);
  if (kKeys.names[k].size() != n || kKeyTable.words[k] != w) return -1;
  if (n > kWordsSpan && kKeys.names[k] != name) return -1;
  return i;
}

// The members of a payload by key: which keys occur, and where the last member of each is. Any
// other name marks the payload as having an unknown key.
struct TopLevel {
  std::span<const json::Member> members;
  std::array<std::uint32_t, kKeyCount> at;  // valid where `present` has the key's bit
  std::uint64_t present = 0;
  bool unknown_key = false;

  explicit TopLevel(std::span<const json::Member> m) : members(m) {
    for (std::size_t i = 0; i < m.size(); ++i) {
      const int key = find_key(m[i].name);
      if (key < 0) {
        unknown_key = true;
        continue;
      }
      at[static_cast<std::size_t>(key)] = static_cast<std::uint32_t>(i);
      present |= std::uint64_t{1} << key;
    }
  }

  const json::Member& operator[](std::size_t key) const { return members[at[key]]; }

  // The key's text, or nullptr when it is absent or not a string.
  const std::string_view* string(std::size_t key) const {
    if ((present >> key & 1) == 0) return nullptr;
    const json::Member& m = (*this)[key];
    return m.kind == json::ValueKind::String ? &m.text : nullptr;
  }
};

// The record of type Stats in `top`, when `top` holds exactly the keys of Stats and the tag,
// each integer field as an unsigned integer.
template <class Stats>
std::optional<Stats> read_record(const TopLevel& top, std::int64_t timestamp, EventKind event) {
  if (top.present != kPayloadKeys<Stats>) return std::nullopt;
  Stats r;
  bool ok = true;
  for_each_field<Stats>([&](auto row) {
    constexpr const Field<Stats>& f = StatsTraits<Stats>::kFields[row];
    if constexpr (f.kind == FieldKind::Timestamp) {
      r.*f.timestamp = timestamp;
    } else if constexpr (f.kind == FieldKind::Event) {
      r.*f.event = event;
    } else {
      const json::Member& m = top[kFieldKeys<Stats>[row]];
      ok = ok && m.kind == json::ValueKind::Unsigned;
      r.*f.number = m.number;
    }
  });
  if (!ok) return std::nullopt;
  return r;
}

bool is_tag_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// ---------------------------------------------------------------------------------------------
// Record documents

// A member of a record document: a field of the record, or the sequence number, or the tag.
enum class Source : std::uint8_t { Field, Sequence, Tag };

struct DocumentMember {
  std::string_view name;
  Source source = Source::Field;
  std::size_t field = 0;  // the schema row, for Source::Field
};

// The members of a record document of Stats in the order written: ascending byte order of their
// names, as a generic JSON object writes them. Each member's key is written with what comes
// before it, `{"name":` for the first, `,"name":` for the others, with the quotes around a string
// value: the closing quote of the member before it and the opening one of its own; kKeyText
// holds them one after another, member I's from kKeyStart[I] to kKeyStart[I + 1].
template <class Stats>
struct DocumentLayout {
  static constexpr auto kMembers = [] {
    constexpr auto& fields = StatsTraits<Stats>::kFields;
    std::array<DocumentMember, fields.size() + 2> members{};
    for (std::size_t i = 0; i < fields.size(); ++i) members[i] = {fields[i].name, Source::Field, i};
    members[fields.size()] = {"sequence", Source::Sequence};
    members[fields.size() + 1] = {"tag", Source::Tag};
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    const auto same = [](const auto& a, const auto& b) { return a.name == b.name; };
    if (std::adjacent_find(members.begin(), members.end(), same) != members.end()) {
      throw "two record document members share a name";
    }
    return members;
  }();

  // True when member I's value is a JSON string written by the layout (timestamp or event).
  static constexpr bool quoted_value(const DocumentMember& m) {
    if (m.source != Source::Field) return false;
    const FieldKind kind = StatsTraits<Stats>::kFields[m.field].kind;
    return kind == FieldKind::Timestamp || kind == FieldKind::Event;
  }

  static constexpr bool after_quoted(std::size_t i) {
    return i > 0 && quoted_value(kMembers[i - 1]);
  }

  static constexpr std::size_t key_size(std::size_t i) {
    return kMembers[i].name.size() + 4 + (quoted_value(kMembers[i]) ? 1 : 0) +
           (after_quoted(i) ? 1 : 0);
  }

  static constexpr std::size_t kKeyTextSize = [] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kMembers.size(); ++i) n += key_size(i);
    return n;
  }();

  static constexpr std::array<std::size_t, kMembers.size() + 1> kKeyStart = [] {
    std::array<std::size_t, kMembers.size() + 1> start{};
    for (std::size_t i = 0; i < kMembers.size(); ++i) start[i + 1] = start[i] + key_size(i);
    return start;
  }();

  static constexpr std::array<char, kKeyTextSize> kKeyText = [] {
    std::array<char, kKeyTextSize> text{};
    std::size_t p = 0;
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (after_quoted(i)) text[p++] = '"';
      text[p++] = i == 0 ? '{' : ',';
      text[p++] = '"';
      for (char c : kMembers[i].name) text[p++] = c;
      text[p++] = '"';
      text[p++] = ':';
      if (quoted_value(kMembers[i])) text[p++] = '"';
    }
    return text;
  }();

  // Room for a whole document apart from the tag's text: every key, 20 digits per integer, a
  // quoted timestamp or event, the tag's quotes and the closing brace.
  static constexpr std::size_t kReserve = kKeyTextSize + 32 * kMembers.size() + 3;

  template <std::size_t I>
  static constexpr std::string_view key_text() {
    return {kKeyText.data() + kKeyStart[I], kKeyStart[I + 1] - kKeyStart[I]};
  }
};

template <class Stats, std::size_t I>
void append_document_member(std::string& out, const Stats& r, std::string_view tag,
                            std::uint64_t sequence) {
  using Layout = DocumentLayout<Stats>;
  constexpr DocumentMember m = Layout::kMembers[I];
  out += Layout::template key_text<I>();
  if constexpr (m.source == Source::Sequence) {
    util::append_uint(out, sequence);
  } else if constexpr (m.source == Source::Tag) {
    util::append_json_string(out, tag);
  } else {
    constexpr const Field<Stats>& f = StatsTraits<Stats>::kFields[m.field];
    if constexpr (f.kind == FieldKind::Timestamp) {
      util::append_timestamp(out, r.*f.timestamp);
    } else if constexpr (f.kind == FieldKind::Event) {
      out += event_kind_name(r.*f.event);
    } else {
      util::append_uint(out, r.*f.number);
    }
  }
}

template <class Stats>
void append_document(std::string& out, const Stats& r, std::string_view tag,
                     std::uint64_t sequence) {
  using Layout = DocumentLayout<Stats>;
  out.reserve(out.size() + Layout::kReserve + tag.size());
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (append_document_member<Stats, I>(out, r, tag, sequence), ...);
  }
  (std::make_index_sequence<Layout::kMembers.size()>{});
  out += Layout::after_quoted(Layout::kMembers.size()) ? std::string_view("\"}") : "}";
}

// ---------------------------------------------------------------------------------------------
// Debug texts

template <class Stats>
std::string debug_text_of(const Stats& r) {
  std::string out;
  out.reserve(24 * StatsTraits<Stats>::kFields.size());
  out += StatsTraits<Stats>::kStructName;
  out += " {";
  for_each_field<Stats>([&](auto row) {
    constexpr const Field<Stats>& f = StatsTraits<Stats>::kFields[row];
    out += row == 0 ? " " : ", ";
    out += f.name;
    out += ": ";
    if constexpr (f.kind == FieldKind::Timestamp) {
      util::append_int(out, r.*f.timestamp);
    } else if constexpr (f.kind == FieldKind::Event) {
      out += r.*f.event == EventKind::Stats ? "Stats" : "Final";
    } else {
      util::append_uint(out, r.*f.number);
    }
  });
  out += " }";
  return out;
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
  thread_local json::ObjectReader reader;
  const auto members = reader.read(text);
  if (!members.ok()) return util::Err{"payload is not valid JSON: " + members.error()};

  // The last member of a repeated key counts.
  const TopLevel top(members.value());

  const std::string_view* tag = top.string(kTagKey);
  if (tag == nullptr) return util::Err{"missing required field: tag"};
  if (auto msg = validate_tag(*tag)) return util::Err{std::move(*msg)};

  const std::string_view* ts = top.string(kTimestampKey);
  if (ts == nullptr) return util::Err{"missing required field: timestamp"};
  const util::ParsedTimestamp when = util::parse_timestamp(*ts);
  if (when.status == util::TimestampParse::Invalid) {
    return util::Err{"timestamp is not valid RFC 3339: '" + std::string(*ts) + "'"};
  }

  const std::string_view* ev = top.string(kEventKey);
  if (ev == nullptr) return util::Err{"missing required field: event"};
  EventKind event;
  if (*ev == "stats") {
    event = EventKind::Stats;
  } else if (*ev == "final") {
    event = EventKind::Final;
  } else {
    return util::Err{"event must be 'stats' or 'final', got '" + std::string(*ev) + "'"};
  }

  // Each record type accepts exactly its own keys, every one present and correctly typed, and
  // a timestamp that fits the nanosecond range.
  if (!top.unknown_key && when.status == util::TimestampParse::Ok) {
    if (auto r = read_record<ClientStats>(top, when.nanos, event)) {
      return StatsPayload(ClientPayload{std::string(*tag), *r});
    }
    if (auto r = read_record<ServerStats>(top, when.nanos, event)) {
      return StatsPayload(ServerPayload{std::string(*tag), *r});
    }
  }
  std::string msg = "payload matched neither client nor server schema (tag='";
  msg.append(*tag);
  msg += "', event='";
  msg.append(*ev);
  msg += "')";
  return util::Err{std::move(msg)};
}

void append_record_document(std::string& out, const ClientStats& r, std::string_view tag,
                            std::uint64_t sequence) {
  append_document(out, r, tag, sequence);
}

void append_record_document(std::string& out, const ServerStats& r, std::string_view tag,
                            std::uint64_t sequence) {
  append_document(out, r, tag, sequence);
}

std::string debug_text(const ClientStats& r) { return debug_text_of(r); }
std::string debug_text(const ServerStats& r) { return debug_text_of(r); }

}  // namespace larkspur::models
