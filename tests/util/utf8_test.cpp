#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace larkspur::util {
namespace {

// Every lead byte against the ranges of the Unicode standard's table of well-formed UTF-8
// (table 3-7), written out by range rather than as the function computes them.
TEST(Utf8Lead, EveryByte) {
  const struct {
    const char* name;
    unsigned first, last;
    Utf8Lead lead;
  } ranges[] = {
      {"ASCII", 0x00, 0x7F, {1, 0, 0}},
      {"continuation bytes", 0x80, 0xBF, {0, 0, 0}},
      {"overlong two-byte leads", 0xC0, 0xC1, {0, 0, 0}},
      {"two-byte leads", 0xC2, 0xDF, {2, 0x80, 0xBF}},
      {"E0: no overlong forms", 0xE0, 0xE0, {3, 0xA0, 0xBF}},
      {"three-byte leads", 0xE1, 0xEC, {3, 0x80, 0xBF}},
      {"ED: no surrogates", 0xED, 0xED, {3, 0x80, 0x9F}},
      {"three-byte leads after ED", 0xEE, 0xEF, {3, 0x80, 0xBF}},
      {"F0: no overlong forms", 0xF0, 0xF0, {4, 0x90, 0xBF}},
      {"four-byte leads", 0xF1, 0xF3, {4, 0x80, 0xBF}},
      {"F4: nothing beyond U+10FFFF", 0xF4, 0xF4, {4, 0x80, 0x8F}},
      {"never in UTF-8", 0xF5, 0xFF, {0, 0, 0}},
  };
  unsigned next = 0;
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(r.first, next) << "the ranges must cover every byte once";
    next = r.last + 1;
    for (unsigned c = r.first; c <= r.last; ++c) {
      const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(c));
      EXPECT_EQ(lead.length, r.lead.length) << c;
      if (lead.length >= 2) {
        EXPECT_EQ(lead.lo, r.lead.lo) << c;
        EXPECT_EQ(lead.hi, r.lead.hi) << c;
      }
    }
  }
  EXPECT_EQ(next, 0x100u);
}

}  // namespace
}  // namespace larkspur::util
