// Lossless compression of a table of 64-bit integers, column by column: each column is stored as
// its values, their deltas or their deltas of deltas (whichever packs smallest; signed
// differences zig-zag encoded), less the column's least packed value, bit-packed at the width of
// the greatest. A column that never changes, or changes by a constant step, costs no bits per row.
//
// Layout (all varints LEB128): row count, column count, then per column its transform (1 byte), bit
// width (1 byte), frame base, first value and (deltas of deltas) first delta; then the packed
// columns in order, each ceil(packed rows x width / 8) bytes; then 8 zero bytes, so that decoding
// reads whole words without running past the end.
//
// Hand-written rather than taken from a byte-oriented integer codec: those spend at least one byte
// per value, more than a whole record of realistic agent data needs here.
// Pure functions; safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace larkspur::util::column_codec {

// Encodes `rows` rows of `columns` columns; `values` is column-major (column c, row i at
// values[c * rows + i]). REQUIRES: values.size() == columns * rows, rows <= kMaxRows.
std::string encode(std::span<const std::uint64_t> values, std::size_t columns, std::size_t rows);

// The most rows one encoding holds.
inline constexpr std::size_t kMaxRows = 65536;

// Decodes every column into `out` (column-major, resized to columns x rows). False, with `out`
// unspecified, when the bytes are not a well-formed encoding of `columns` columns; never reads
// outside `bytes`.
bool decode(std::span<const std::uint8_t> bytes, std::size_t columns,
            std::vector<std::uint64_t>& out);

// Decodes column `column` alone into `out` (resized to the row count). False as above.
bool decode_column(std::span<const std::uint8_t> bytes, std::size_t columns, std::size_t column,
                   std::vector<std::uint64_t>& out);

}  // namespace larkspur::util::column_codec
