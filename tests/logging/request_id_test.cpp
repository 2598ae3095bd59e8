/*
 * Tests request ids: format_request_id writes the low 40 bits of a value as ten zero-padded
 * lower-case hex digits, and RequestCounter hands out consecutive ids from a seed, wrapping after
 * kRequestIdMask.
 */
#include "logging/request_id.hpp"

#include <gtest/gtest.h>

namespace larkspur::logging {
namespace {

TEST(RequestId, TenLowerCaseHexDigitsWrappingAt40Bits) {
  struct Case {
    std::uint64_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0000000000"},
      {0xab, "00000000ab"},
      {0x0123456789, "0123456789"},
      {0xfedcba9876, "fedcba9876"},
      {(std::uint64_t{1} << 40) - 1, "ffffffffff"},
      {std::uint64_t{1} << 40, "0000000000"},
      {(std::uint64_t{7} << 40) | 0x2a, "000000002a"},
      {~std::uint64_t{0}, "ffffffffff"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(format_request_id(tc.value), tc.text);
  }
}

TEST(RequestId, CounterStartsAtSeedAndWraps) {
  // Seeded two below the wrap, so two ids come out before it returns to zero.
  RequestCounter counter(kRequestIdMask - 1);
  EXPECT_EQ(counter.next(), "fffffffffe");
  EXPECT_EQ(counter.next(), "ffffffffff");
  EXPECT_EQ(counter.next(), "0000000000");
  EXPECT_EQ(counter.next(), "0000000001");
}

// The seed must lie within the 40-bit id range.
TEST(RequestId, SeedFitsIn40Bits) { EXPECT_LE(request_id_seed(), kRequestIdMask); }

}  // namespace
}  // namespace larkspur::logging
