#include "util/column_codec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace larkspur::util::column_codec {
namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Columns that stress each transform: constants, steady steps, extremes, alternation, steps back.
std::vector<std::vector<std::uint64_t>> adversarial_columns(std::size_t rows,
                                                            std::mt19937_64& rng) {
  std::vector<std::vector<std::uint64_t>> cols(12, std::vector<std::uint64_t>(rows));
  for (std::size_t i = 0; i < rows; ++i) {
    cols[0][i] = 0;
    cols[1][i] = kMax;
    cols[2][i] = i % 2 == 0 ? 0 : kMax;                                      // alternating extremes
    cols[3][i] = 1'700'000'000'000'000'000 + i * 1'000'000'007;              // a clock
    cols[4][i] = kMax - i;                                                   // falling from the top
    cols[5][i] = rng();                                                      // random
    cols[6][i] = i == rows / 2 ? 0 : 1000 * i;                               // a restart inside
    cols[7][i] = i * i * i;                                                  // growing steps
    cols[8][i] = static_cast<std::uint64_t>(-static_cast<std::int64_t>(i));  // negative steps
    cols[9][i] = rng() % 3 == 0 ? kMax - rng() % 4 : rng() % 4;  // both ends, small noise
    cols[10][i] = (std::uint64_t{1} << 63) + (i % 7);
    cols[11][i] = 20'000'000 + rng() % 4'000'000;  // a noisy gauge
  }
  return cols;
}

TEST(ColumnCodec, RoundTripsEveryShapeAtEveryRowCount) {
  std::mt19937_64 rng(5);
  for (std::size_t rows : {0u, 1u, 2u, 3u, 7u, 64u, 511u, 512u, 1024u}) {
    SCOPED_TRACE("rows " + std::to_string(rows));
    const auto cols = adversarial_columns(rows, rng);
    std::vector<std::uint64_t> table;
    for (const auto& c : cols) table.insert(table.end(), c.begin(), c.end());
    const std::string encoded = encode(table, cols.size(), rows);
    std::vector<std::uint64_t> back;
    ASSERT_TRUE(decode(bytes_of(encoded), cols.size(), back));
    EXPECT_EQ(back, table);
    for (std::size_t c = 0; c < cols.size(); ++c) {
      std::vector<std::uint64_t> one;
      ASSERT_TRUE(decode_column(bytes_of(encoded), cols.size(), c, one));
      EXPECT_EQ(one, cols[c]) << "column " << c;
    }
  }
}

// Steady columns cost no bits per row, a spike does not widen every row, and a random column
// costs no more than its 64 bits.
TEST(ColumnCodec, SteadyColumnsCostNothingSpikesAreKeptApartRandomIsNoWider) {
  constexpr std::size_t kRows = 512;
  std::vector<std::uint64_t> steady(3 * kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    steady[i] = 42;                             // constant
    steady[kRows + i] = 10 * i;                 // constant step
    steady[2 * kRows + i] = 5'000'000'000 * i;  // clock at a fixed rate
  }
  EXPECT_LT(encode(steady, 3, kRows).size(), 64u);
  // A gauge with 22 bits of noise and three spikes far above it: the spikes are kept apart, so
  // the rows cost the noise's width, not the spikes'.
  std::mt19937_64 noise(4);
  std::vector<std::uint64_t> spiky(kRows);
  for (auto& v : spiky) v = 20'000'000 + noise() % 4'000'000;
  spiky[10] += 300'000'000;
  spiky[200] += 250'000'000;
  spiky[511] += 280'000'000;
  const std::string packed = encode(spiky, 1, kRows);
  EXPECT_LT(packed.size(), kRows * 22 / 8 + 64);
  std::vector<std::uint64_t> back;
  ASSERT_TRUE(decode(bytes_of(packed), 1, back));
  EXPECT_EQ(back, spiky);
  std::mt19937_64 rng(9);
  std::vector<std::uint64_t> random(kRows);
  for (auto& v : random) v = rng();
  EXPECT_LE(encode(random, 1, kRows).size(), kRows * 8 + 32);
}

// Truncated, extended or flipped encodings are refused or decode to some table, never read
// outside the bytes (checked under the sanitizers) and never claim more rows than allowed.
TEST(ColumnCodec, DamagedEncodingsAreRefusedOrDecodedWithinBounds) {
  std::mt19937_64 rng(3);
  const auto cols = adversarial_columns(100, rng);
  std::vector<std::uint64_t> table;
  for (const auto& c : cols) table.insert(table.end(), c.begin(), c.end());
  const std::string good = encode(table, cols.size(), 100);
  std::vector<std::uint64_t> out;
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    const std::string part = good.substr(0, cut);
    EXPECT_FALSE(decode(bytes_of(part), cols.size(), out)) << "cut at " << cut;
  }
  EXPECT_FALSE(decode(bytes_of(good), cols.size() + 1, out));
  for (int trial = 0; trial < 2000; ++trial) {
    std::string bad = good;
    bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
    if (decode(bytes_of(bad), cols.size(), out)) EXPECT_LE(out.size(), cols.size() * kMaxRows);
  }
  // A row count above the limit, with every column empty.
  std::string huge = "\xff\xff\xff\x7f";
  huge += '\0';
  huge += std::string(8, '\0');
  EXPECT_FALSE(decode(bytes_of(huge), 0, out));
}

}  // namespace
}  // namespace larkspur::util::column_codec
