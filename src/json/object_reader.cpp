#include "json/object_reader.hpp"

#include <simdjson.h>

#include <string>
#include <vector>

#include "json/syntax.hpp"
#include "util/json_text.hpp"

namespace larkspur::json {

namespace {

namespace dom = simdjson::dom;

// Texts up to this size are read by the reader's own parsers, whose buffers grow to fit and are
// kept. A larger text gets a parser of its own, released by the next read, so that one large
// text does not leave its buffers with the thread.
constexpr std::size_t kKeptCapacity = 64 * 1024;
constexpr std::size_t kFirstCapacity = 4 * 1024;
constexpr std::size_t kKeptMembers = 1024;

// simdjson's depth limit lets an empty array or object sit one level below the deepest
// non-empty one. With the limit set to kMaxJsonDepth it accepts only texts within the limit
// (and refuses some that are within it: a non-empty container at the deepest level); one level
// more accepts every text within the limit, once the exact check has passed it.
constexpr std::size_t kQuickDepth = util::kMaxJsonDepth;
constexpr std::size_t kExactDepth = util::kMaxJsonDepth + 1;

std::unique_ptr<dom::parser> make_parser(std::size_t capacity, std::size_t depth) {
  auto parser = std::make_unique<dom::parser>();
  if (parser->allocate(capacity, depth) != simdjson::SUCCESS) return nullptr;
  return parser;
}

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// simdjson reads -0 as the integer 0, which is no unsigned integer here. True when a top-level
// member may have the value -0: a '-' that follows ':' and whitespace and ends its number with
// the '0'. It may also be text inside a string or a nested value; that costs only the exact
// pass.
bool may_hold_minus_zero(std::string_view text) {
  for (std::size_t i = text.find("-0"); i != std::string_view::npos; i = text.find("-0", i + 2)) {
    if (i + 2 < text.size()) {
      const char next = text[i + 2];
      if ((next >= '0' && next <= '9') || next == '.' || next == 'e' || next == 'E') continue;
    }
    std::size_t j = i;
    while (j > 0 && is_ws(text[j - 1])) --j;
    if (j > 0 && text[j - 1] == ':') return true;
  }
  return false;
}

// Appends the members of `root` when it is an object. `zero_seen` is set when a member holds
// the integer 0, which may have been written -0.
bool collect_members(dom::element root, std::vector<Member>& out, bool& zero_seen) {
  dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return false;
  for (const dom::key_value_pair member : object) {
    Member m;
    m.name = member.key;
    const dom::element value = member.value;
    switch (value.type()) {
      case dom::element_type::STRING:
        m.kind = ValueKind::String;
        m.text = value.get_string().value_unsafe();
        break;
      case dom::element_type::INT64:
        if (const std::int64_t v = value.get_int64().value_unsafe(); v >= 0) {
          m.kind = ValueKind::Unsigned;
          m.number = static_cast<std::uint64_t>(v);
          zero_seen = zero_seen || v == 0;
        }
        break;
      case dom::element_type::UINT64:
        m.kind = ValueKind::Unsigned;
        m.number = value.get_uint64().value_unsafe();
        break;
      default:
        break;
    }
    out.push_back(m);
  }
  return true;
}

}  // namespace

struct ObjectReader::State {
  // The parsers of the quick and of the exact pass for texts up to kKeptCapacity, made when
  // first needed; empty when they could not allocate.
  std::unique_ptr<dom::parser> quick;
  std::unique_ptr<dom::parser> exact;
  // A parser for one larger text, released by the next read.
  std::unique_ptr<dom::parser> large;
  std::string plain_numbers;  // the text as the exact pass hands it to simdjson
  std::vector<Member> members;

  // The parser for a text of `size` bytes with depth limit `depth`, or nullptr.
  dom::parser* parser(std::size_t size, std::size_t depth) {
    if (size > kKeptCapacity) {
      large = make_parser(size, depth);
      return large.get();
    }
    std::unique_ptr<dom::parser>& kept = depth == kQuickDepth ? quick : exact;
    if (!kept) kept = make_parser(kFirstCapacity, depth);
    return kept.get();
  }
};

ObjectReader::ObjectReader() : state_(std::make_unique<State>()) {}
ObjectReader::~ObjectReader() = default;

util::Result<std::span<const Member>> ObjectReader::read(std::string_view text) {
  State& st = *state_;
  // Whatever the last text needed beyond what is kept goes.
  st.large.reset();
  if (st.plain_numbers.capacity() > kKeptCapacity) std::string().swap(st.plain_numbers);
  if (st.members.capacity() > kKeptMembers) std::vector<Member>().swap(st.members);
  st.members.clear();

  // The quick pass: simdjson alone. It refuses every text the exact check refuses, and a few
  // more (see kQuickDepth; numbers beyond the range of a double; 2^64 and above).
  dom::element root;
  bool zero_seen = false;
  if (dom::parser* quick = st.parser(text.size(), kQuickDepth);
      quick != nullptr && quick->parse(text.data(), text.size()).get(root) == simdjson::SUCCESS &&
      collect_members(root, st.members, zero_seen) && !(zero_seen && may_hold_minus_zero(text))) {
    return std::span<const Member>(st.members);
  }

  // The exact pass: the exact check words a refusal; a text it accepts is read again by
  // simdjson with the depth limit it needs and with every number that is not a plain unsigned
  // integer overwritten, so that no number simdjson cannot hold or reads as 0 is left.
  st.members.clear();
  if (auto error = find_object_syntax_error(text, st.plain_numbers)) {
    return util::Err{std::move(*error)};
  }
  dom::parser* exact = st.parser(st.plain_numbers.size(), kExactDepth);
  if (exact == nullptr) return util::Err{"out of memory for the JSON reader"};
  const auto parsed = exact->parse(st.plain_numbers).get(root);
  if (parsed != simdjson::SUCCESS) return util::Err{simdjson::error_message(parsed)};
  if (!collect_members(root, st.members, zero_seen)) return util::Err{"expected a JSON object"};
  return std::span<const Member>(st.members);
}

}  // namespace larkspur::json
