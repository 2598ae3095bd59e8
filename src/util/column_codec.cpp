#include "util/column_codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace larkspur::util::column_codec {

namespace {

enum class Transform : std::uint8_t { Values = 0, Deltas = 1, DeltasOfDeltas = 2 };

constexpr std::size_t kPadding = 8;

std::uint64_t zigzag(std::uint64_t difference) {
  return (difference << 1) ^
         static_cast<std::uint64_t>(static_cast<std::int64_t>(difference) >> 63);
}

std::uint64_t unzigzag(std::uint64_t z) { return (z >> 1) ^ (~(z & 1) + 1); }

unsigned width_of(std::uint64_t span) { return span == 0 ? 0 : 64 - std::countl_zero(span); }

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A column as it will be packed: its transform and frame, and the values to pack.
struct Packed {
  Transform transform = Transform::Values;
  unsigned width = 0;
  std::uint64_t base = 0;
  std::uint64_t first = 0;
  std::uint64_t first_delta = 0;  // zig-zagged; DeltasOfDeltas only
  std::vector<std::uint64_t> values;
  std::uint64_t exceptions = 0;  // values above the width: their high bits go in the header
  std::uint64_t exception_bits = 0;

  std::uint64_t bits() const { return values.size() * width + exception_bits; }
};

// Chooses the frame: the base (least value) and the width that packs the column smallest when
// the few values above it are kept apart as exceptions (each costing its position and its high
// bits as varints), as a spike in a gauge would otherwise widen every row.
void frame(Packed& p) {
  if (p.values.empty()) return;
  p.base = *std::min_element(p.values.begin(), p.values.end());
  std::array<std::uint64_t, 65> by_width{};  // values needing exactly w bits
  for (std::uint64_t v : p.values) ++by_width[width_of(v - p.base)];
  unsigned widest = 64;
  while (widest > 0 && by_width[widest] == 0) --widest;
  p.width = widest;
  std::uint64_t best = p.values.size() * widest;
  for (unsigned w = 0; w < widest; ++w) {
    // Exceptions at width w: every value wider, each with an index (2 bytes at most for the
    // rows allowed) and its high bits.
    std::uint64_t count = 0;
    std::uint64_t bits = p.values.size() * w;
    for (unsigned x = w + 1; x <= widest; ++x) {
      count += by_width[x];
      bits += by_width[x] * 8 * (2 + (x - w + 6) / 7);  // high bits as a varint
    }
    if (bits < best) {
      best = bits;
      p.width = w;
      p.exceptions = count;
      p.exception_bits = bits - p.values.size() * w;
    }
  }
}

Packed choose(std::span<const std::uint64_t> v) {
  Packed best;
  best.values.assign(v.begin(), v.end());
  frame(best);
  if (v.size() < 2) return best;

  Packed deltas;
  deltas.transform = Transform::Deltas;
  deltas.first = v[0];
  deltas.values.resize(v.size() - 1);
  for (std::size_t i = 1; i < v.size(); ++i) deltas.values[i - 1] = zigzag(v[i] - v[i - 1]);
  frame(deltas);

  Packed dod;
  dod.transform = Transform::DeltasOfDeltas;
  dod.first = v[0];
  dod.first_delta = zigzag(v[1] - v[0]);
  dod.values.resize(v.size() - 2);
  for (std::size_t i = 2; i < v.size(); ++i) {
    dod.values[i - 2] = zigzag((v[i] - v[i - 1]) - (v[i - 1] - v[i - 2]));
  }
  frame(dod);

  if (deltas.bits() < best.bits()) best = std::move(deltas);
  if (dod.bits() < best.bits()) best = std::move(dod);
  return best;
}

// Reads `width` bits at bit `pos` of `p`. REQUIRES: at least 9 readable bytes from pos / 8 when
// the value crosses a word, 8 otherwise (the encoding's padding guarantees both).
std::uint64_t read_bits(const std::uint8_t* p, std::uint64_t pos, unsigned width) {
  const std::uint8_t* q = p + (pos >> 3);
  const unsigned shift = pos & 7;
  std::uint64_t word;
  std::memcpy(&word, q, sizeof word);
  std::uint64_t v = word >> shift;
  if (shift + width > 64) v |= std::uint64_t{q[8]} << (64 - shift);
  return width == 64 ? v : v & ((std::uint64_t{1} << width) - 1);
}

void write_bits(std::uint8_t* p, std::uint64_t pos, unsigned width, std::uint64_t v) {
  for (unsigned done = 0; done < width;) {
    const std::uint64_t at = pos + done;
    const unsigned shift = at & 7;
    const unsigned take = std::min(width - done, 8 - shift);
    p[at >> 3] |= static_cast<std::uint8_t>(((v >> done) & ((1u << take) - 1)) << shift);
    done += take;
  }
}

// A cursor over untrusted bytes.
struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  bool ok = true;

  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (at >= bytes.size()) break;
      const std::uint8_t b = bytes[at++];
      if (shift == 63 && b > 1) break;
      v |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok = false;
    return 0;
  }
  std::uint8_t byte() {
    if (at >= bytes.size()) {
      ok = false;
      return 0;
    }
    return bytes[at++];
  }
};

struct ColumnHeader {
  Transform transform = Transform::Values;
  unsigned width = 0;
  std::uint64_t base = 0;
  std::uint64_t first = 0;
  std::uint64_t first_delta = 0;
  std::size_t packed = 0;  // values packed
  std::size_t offset = 0;  // of the packed values in the bytes
  // The values wider than `width`: how many, and where their (index step, high bits) varint
  // pairs start in the bytes (checked when the header was read).
  std::size_t exceptions = 0;
  std::size_t exceptions_at = 0;
};

std::size_t packed_count(Transform t, std::size_t rows) {
  const std::size_t skip = static_cast<std::size_t>(t);
  return rows > skip ? rows - skip : 0;
}

// Reads and checks the headers of `columns` columns; false when malformed.
// The most columns an encoding may have.
constexpr std::size_t kMaxColumns = 64;
using Headers = std::array<ColumnHeader, kMaxColumns>;

bool read_headers(std::span<const std::uint8_t> bytes, std::size_t columns, std::size_t& rows,
                  Headers& all) {
  if (columns > kMaxColumns) return false;
  const std::span<ColumnHeader> headers(all.data(), columns);
  Reader r{bytes};
  rows = r.varint();
  const std::uint64_t stored_columns = r.varint();
  if (!r.ok || rows > kMaxRows || stored_columns != columns) return false;
  for (ColumnHeader& h : headers) {
    const std::uint8_t t = r.byte();
    h.width = r.byte();
    if (t > static_cast<std::uint8_t>(Transform::DeltasOfDeltas) || h.width > 64) return false;
    h.transform = static_cast<Transform>(t);
    h.base = r.varint();
    if (h.transform != Transform::Values) h.first = r.varint();
    if (h.transform == Transform::DeltasOfDeltas) h.first_delta = r.varint();
    if (!r.ok) return false;
    // A column stored as deltas has a first value even with no rows; a row count below what the
    // transform stores outside the packed values is malformed.
    if (rows < static_cast<std::size_t>(h.transform)) return false;
    h.packed = packed_count(h.transform, rows);
    const std::uint64_t exceptions = r.varint();
    if (!r.ok || exceptions > h.packed || (exceptions > 0 && h.width == 64)) return false;
    h.exceptions = exceptions;
    h.exceptions_at = r.at;
    std::size_t index = 0;
    for (std::uint64_t e = 0; e < exceptions; ++e) {
      const std::uint64_t step = r.varint();
      const std::uint64_t high = r.varint();
      // Indexes ascend inside the packed values, and the high bits fit above the width.
      if (!r.ok || (e > 0 && step == 0) || step >= h.packed - index || high == 0 ||
          (h.width > 0 && (high >> (64 - h.width)) != 0)) {
        return false;
      }
      index += step;
    }
  }
  std::size_t offset = r.at;
  for (ColumnHeader& h : headers) {
    h.offset = offset;
    offset += (h.packed * h.width + 7) / 8;
  }
  return offset + kPadding <= bytes.size();
}

void decode_one(std::span<const std::uint8_t> bytes, const ColumnHeader& h, std::size_t rows,
                std::uint64_t* out) {
  // The packed values go to their rows (after the values the transform keeps in the header),
  // then the exceptions' high bits, then the base and the transform, each in one pass.
  const std::size_t skip = rows - h.packed;
  std::uint64_t* packed = out + skip;
  const std::uint8_t* p = bytes.data() + h.offset;
  if (h.width == 0) {
    std::fill(packed, packed + h.packed, std::uint64_t{0});
  } else {
    for (std::size_t i = 0; i < h.packed; ++i) packed[i] = read_bits(p, i * h.width, h.width);
  }
  Reader exceptions{bytes, h.exceptions_at};
  std::size_t index = 0;
  for (std::size_t e = 0; e < h.exceptions; ++e) {
    index += exceptions.varint();
    packed[index] |= exceptions.varint() << h.width;
  }
  switch (h.transform) {
    case Transform::Values:
      for (std::size_t i = 0; i < rows; ++i) out[i] += h.base;
      return;
    case Transform::Deltas: {
      std::uint64_t v = h.first;
      out[0] = v;
      for (std::size_t i = 1; i < rows; ++i) out[i] = v += unzigzag(out[i] + h.base);
      return;
    }
    case Transform::DeltasOfDeltas: {
      std::uint64_t v = h.first;
      std::uint64_t d = unzigzag(h.first_delta);
      out[0] = v;
      out[1] = v += d;
      for (std::size_t i = 2; i < rows; ++i) {
        d += unzigzag(out[i] + h.base);
        out[i] = v += d;
      }
      return;
    }
  }
}

}  // namespace

std::string encode(std::span<const std::uint64_t> values, std::size_t columns, std::size_t rows) {
  std::vector<Packed> packed;
  packed.reserve(columns);
  std::string out;
  put_varint(out, rows);
  put_varint(out, columns);
  std::uint64_t bytes = 0;
  for (std::size_t c = 0; c < columns; ++c) {
    packed.push_back(choose(values.subspan(c * rows, rows)));
    const Packed& p = packed.back();
    out.push_back(static_cast<char>(p.transform));
    out.push_back(static_cast<char>(p.width));
    put_varint(out, p.base);
    if (p.transform != Transform::Values) put_varint(out, p.first);
    if (p.transform == Transform::DeltasOfDeltas) put_varint(out, p.first_delta);
    // Exceptions: their count, then each one's index (as the step from the previous one) and
    // high bits.
    put_varint(out, p.exceptions);
    std::size_t previous = 0;
    for (std::size_t i = 0; i < p.values.size() && p.exceptions > 0; ++i) {
      const std::uint64_t high = p.width == 64 ? 0 : (p.values[i] - p.base) >> p.width;
      if (high == 0) continue;
      put_varint(out, i - previous);
      put_varint(out, high);
      previous = i;
    }
    bytes += (p.values.size() * p.width + 7) / 8;
  }
  std::size_t at = out.size();
  out.resize(out.size() + bytes + kPadding, '\0');
  auto* data = reinterpret_cast<std::uint8_t*>(out.data());
  for (const Packed& p : packed) {
    if (p.width > 0) {
      for (std::size_t i = 0; i < p.values.size(); ++i) {
        const std::uint64_t v = p.values[i] - p.base;
        write_bits(data + at, i * p.width, p.width,
                   p.width == 64 ? v : v & ((std::uint64_t{1} << p.width) - 1));
      }
    }
    at += (p.values.size() * p.width + 7) / 8;
  }
  return out;
}

bool decode(std::span<const std::uint8_t> bytes, std::size_t columns,
            std::vector<std::uint64_t>& out) {
  std::size_t rows = 0;
  Headers headers;
  if (!read_headers(bytes, columns, rows, headers)) return false;
  out.resize(columns * rows);
  if (rows == 0) return true;
  for (std::size_t c = 0; c < columns; ++c) decode_one(bytes, headers[c], rows, &out[c * rows]);
  return true;
}

bool decode_column(std::span<const std::uint8_t> bytes, std::size_t columns, std::size_t column,
                   std::vector<std::uint64_t>& out) {
  std::size_t rows = 0;
  Headers headers;
  if (column >= columns || !read_headers(bytes, columns, rows, headers)) return false;
  out.resize(rows);
  if (rows > 0) decode_one(bytes, headers[column], rows, out.data());
  return true;
}

}  // namespace larkspur::util::column_codec
