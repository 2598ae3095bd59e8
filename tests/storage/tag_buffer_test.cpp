/*
 * Exercises the fixed-capacity ring of sequenced records and its free helpers for idle timing and
 * the memory ceiling. Most rings come from `filled`, whose data is a function of each record's
 * sequence, so every selection can be checked both by sequence and by content. Counter totals are
 * checked against `brute_force_totals`, which recomputes growth over consecutive held pairs from
 * `dump()`. Several tests compare against a plain sorted list of held sequences across gaps made
 * by `start_at`. Another test checks that a ring rebuilt from sealed blocks plus open inserts
 * equals one filled record by record.
 */
#include "storage/tag_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/stats_fixtures.hpp"

namespace larkspur::storage {
namespace {

using models::ClientStats;
using models::ServerStats;
using namespace std::chrono_literals;

// A default time point; it is passed wherever the insert time does not matter, so `last_insert`
// stays at it.
const Clock::time_point kT0{};
// Index of the named counter within `Totals`, so a test can read `totals()[kSent]` without knowing
// the counter order.
const std::size_t kSent = test::counter_index<ClientStats>("sent");
const std::size_t kLost = test::counter_index<ClientStats>("lost");

ClientStats client(std::uint64_t uptime_ms, std::uint64_t sent = 0) {
  ClientStats s;
  s.uptime_ms = uptime_ms;
  s.sent = sent;
  return s;
}

// A ring that has taken `inserts` records with uptime = 1000 * sequence and sent = sequence.
TagBuffer<ClientStats> filled(std::uint64_t capacity, std::uint64_t inserts) {
  TagBuffer<ClientStats> b(capacity, kT0);
  // Uptime rises by 1000 on every insert, so each consecutive pair counts towards the totals.
  for (std::uint64_t i = 0; i < inserts; ++i) b.insert(client(1000 * i, i), kT0);
  return b;
}

std::vector<std::uint64_t> sequences(const std::vector<Record<ClientStats>>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.sequence);
  return out;
}

// Chooses which selection a case runs; only `BySequence` reads the anchor, direction and outcome.
enum class Op { Newest, Oldest, Dump, BySequence };

struct SelectionCase {
  const char* name;
  std::uint64_t capacity;
  std::uint64_t inserts;
  Op op;
  std::uint64_t limit;
  std::uint64_t anchor;
  Direction direction;
  SequenceOutcome outcome;  // for BySequence
  std::vector<std::uint64_t> expected;
};

// All ones: the huge-limit cases check that a limit far above the held count clamps instead of
// overflowing.
constexpr std::uint64_t kMax = ~std::uint64_t{0};
constexpr auto kFwd = Direction::Forward;
constexpr auto kBack = Direction::Backward;
constexpr auto kFound = SequenceOutcome::Found;
constexpr auto kNone = SequenceOutcome::NoRecords;
constexpr auto kNotHeld = SequenceOutcome::AnchorNotHeld;

// Worked clamps: an anchor above the newest (100) moves down to 9, so forward gives {9} and
// backward 3 gives {7, 8, 9}. An anchor below the held range (2 with 5..9 held) moves up to 5, so
// backward gives only {5}. Limit 1 is exact: an unheld anchor yields AnchorNotHeld and no records.
// Limit 0 or an empty ring yields NoRecords.
TEST(TagBuffer, SelectionsFollowTheClampingAndOrderRules) {
  // capacity 10 / 10 inserts holds 0..9; capacity 5 / 10 inserts holds 5..9; capacity 4 / 10
  // inserts holds 6..9 wrapped around the end of the slots.
  const SelectionCase cases[] = {
      {"newest 3 of 0..9", 10, 10, Op::Newest, 3, 0, kFwd, kFound, {7, 8, 9}},
      {"newest more than held", 10, 10, Op::Newest, 50, 0, kFwd, kFound, test::consecutive(0, 10)},
      {"newest huge limit", 10, 10, Op::Newest, kMax, 0, kFwd, kFound, test::consecutive(0, 10)},
      {"newest 0", 10, 10, Op::Newest, 0, 0, kFwd, kFound, {}},
      {"newest on empty ring", 10, 0, Op::Newest, 5, 0, kFwd, kFound, {}},
      {"newest across wrap", 4, 10, Op::Newest, 3, 0, kFwd, kFound, {7, 8, 9}},
      {"oldest 3 of 0..9", 10, 10, Op::Oldest, 3, 0, kFwd, kFound, {0, 1, 2}},
      {"oldest after eviction", 5, 10, Op::Oldest, 2, 0, kFwd, kFound, {5, 6}},
      {"oldest 0", 10, 10, Op::Oldest, 0, 0, kFwd, kFound, {}},
      {"dump all", 10, 10, Op::Dump, 0, 0, kFwd, kFound, test::consecutive(0, 10)},
      {"dump after eviction", 5, 10, Op::Dump, 0, 0, kFwd, kFound, test::consecutive(5, 5)},
      {"dump across wrap", 4, 10, Op::Dump, 0, 0, kFwd, kFound, test::consecutive(6, 4)},
      {"dump empty", 4, 0, Op::Dump, 0, 0, kFwd, kFound, {}},
      {"by seq 5 back 3", 10, 10, Op::BySequence, 3, 5, kBack, kFound, {3, 4, 5}},
      {"by seq 5 fwd 3", 10, 10, Op::BySequence, 3, 5, kFwd, kFound, {5, 6, 7}},
      {"by seq 100 fwd 3", 10, 10, Op::BySequence, 3, 100, kFwd, kFound, {9}},
      {"by seq 100 back 3", 10, 10, Op::BySequence, 3, 100, kBack, kFound, {7, 8, 9}},
      {"by seq 1 back 5 stops at oldest", 10, 10, Op::BySequence, 5, 1, kBack, kFound, {0, 1}},
      {"by seq huge limit fwd", 10, 10, Op::BySequence, kMax, 0, kFwd, kFound,
       test::consecutive(0, 10)},
      {"by seq huge limit back", 10, 10, Op::BySequence, kMax, 9, kBack, kFound,
       test::consecutive(0, 10)},
      {"by seq below held fwd clamps up", 5, 10, Op::BySequence, 3, 2, kFwd, kFound, {5, 6, 7}},
      {"by seq below held back clamps up", 5, 10, Op::BySequence, 3, 2, kBack, kFound, {5}},
      {"by seq limit 1 held anchor", 10, 10, Op::BySequence, 1, 7, kBack, kFound, {7}},
      {"by seq limit 1 evicted anchor", 5, 10, Op::BySequence, 1, 2, kFwd, kNotHeld, {}},
      {"by seq limit 1 future anchor", 10, 10, Op::BySequence, 1, 10, kBack, kNotHeld, {}},
      {"by seq limit 0", 10, 10, Op::BySequence, 0, 5, kFwd, kNone, {}},
      {"by seq on empty ring", 10, 0, Op::BySequence, 3, 0, kFwd, kNone, {}},
      {"by seq across wrap", 4, 10, Op::BySequence, 2, 7, kFwd, kFound, {7, 8}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh ring, so no case depends on an earlier one.
    const auto b = filled(tc.capacity, tc.inserts);
    std::vector<Record<ClientStats>> got;
    switch (tc.op) {
      case Op::Newest:
        got = b.newest(tc.limit);
        break;
      case Op::Oldest:
        got = b.oldest(tc.limit);
        break;
      case Op::Dump:
        got = b.dump();
        break;
      case Op::BySequence: {
        auto sel = b.by_sequence(tc.anchor, tc.limit, tc.direction);
        // Only the sequence selection reports an outcome; the other ops are checked by their
        // records alone.
        EXPECT_EQ(sel.outcome, tc.outcome);
        got = std::move(sel.records);
        break;
      }
    }
    EXPECT_EQ(sequences(got), tc.expected);
    // Selections are copies of exactly what was inserted under that sequence.
    for (const auto& r : got) {
      // Catches a selection that returns the right sequence numbers from the wrong slot, for
      // example after the ring wraps.
      EXPECT_EQ(r.data, client(1000 * r.sequence, r.sequence));
    }
  }
}

// Judging by the cases, the braces read as capacity, lowest held sequence, highest held sequence
// and held count; an empty ring reports zeros for all but the capacity.
TEST(TagBuffer, MetadataTracksHeldRange) {
  struct Case {
    const char* name;
    std::uint64_t capacity, inserts;
    BufferMetadata expected;
  };
  // For example, capacity 3 after 100 inserts holds 97..99, and capacity 1 after 8 inserts holds
  // only 7.
  const Case cases[] = {
      {"empty", 8, 0, {8, 0, 0, 0}},
      {"one record with sequence 7", 1, 8, {1, 7, 7, 1}},
      {"partly filled", 8, 3, {8, 0, 2, 3}},
      {"buffer_length + 1 inserts", 8, 9, {8, 1, 8, 8}},
      {"wrapped several times", 3, 100, {3, 97, 99, 3}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto b = filled(tc.capacity, tc.inserts);
    EXPECT_EQ(b.metadata(), tc.expected);
    // `filled` never calls `start_at`, so the next sequence equals the number of inserts.
    EXPECT_EQ(b.next_sequence(), tc.inserts);
  }
}

TEST(TagBuffer, InsertReportsEvictionAndDeltaKinds) {
  // buffer_length 1: every insert after the first evicts a lone record; totals stay 0.
  {
    TagBuffer<ClientStats> b(1, kT0);
    // A first record has nothing to evict and no predecessor, so no eviction and no delta are
    // reported.
    auto r = b.insert(client(10, 1), kT0);
    EXPECT_EQ(r.eviction, EvictionKind::None);
    EXPECT_EQ(r.delta, DeltaKind::None);
    for (std::uint64_t i = 1; i < 4; ++i) {
      r = b.insert(client(10 + i, 1 + 10 * i), kT0);
      EXPECT_EQ(r.sequence, i);
      // Capacity 1 never holds a pair, so each later insert evicts its lone predecessor and the
      // totals stay empty.
      EXPECT_EQ(r.eviction, EvictionKind::SingleRecord);
      EXPECT_EQ(r.evicted_seq, i - 1);
      EXPECT_EQ(r.delta, DeltaKind::None);
    }
    EXPECT_EQ(b.totals(), Totals<ClientStats>{});
  }
  // Equal uptime adds nothing, and later subtracts nothing as an evicted pair.
  {
    TagBuffer<ClientStats> b(2, kT0);
    b.insert(client(100, 1), kT0);
    // Uptime 100 to 100 did not rise, so the sent growth of 4 is skipped, not added.
    auto r = b.insert(client(100, 5), kT0);
    EXPECT_EQ(r.delta, DeltaKind::Skipped);
    EXPECT_EQ(b.totals()[kSent], 0u);
    r = b.insert(client(200, 8), kT0);  // evicts 0 with successor 1: same uptime
    EXPECT_EQ(r.eviction, EvictionKind::Skipped);
    EXPECT_EQ(r.evicted_seq, 0u);
    // Uptime 100 to 200 rose and sent went 5 to 8, so 3 is added with record 1 as predecessor.
    EXPECT_EQ(r.delta, DeltaKind::Added);
    EXPECT_EQ(r.pred_seq, 1u);
    EXPECT_EQ(b.totals()[kSent], 3u);
    r = b.insert(client(300, 10), kT0);  // evicts 1 with successor 2: uptime rose
    // Evicting 1 removes its interval to 2 (3), and the new pair 2 to 3 adds 10 - 8 = 2: 3 - 3 + 2
    // = 2.
    EXPECT_EQ(r.eviction, EvictionKind::IntervalSubtracted);
    EXPECT_EQ(r.evicted_seq, 1u);
    EXPECT_EQ(r.successor_seq, 2u);
    EXPECT_EQ(b.totals()[kSent], 2u);
    EXPECT_EQ(b.lifetime_totals()[kSent], 5u);  // 3 + 2: evictions take nothing back
  }
  // A counter that drops while uptime rises contributes 0; the others still count.
  {
    TagBuffer<ClientStats> b(4, kT0);
    ClientStats a = client(1000, 50);
    a.lost = 7;
    ClientStats c = client(2000, 20);  // sent dropped
    c.lost = 9;
    b.insert(a, kT0);
    b.insert(c, kT0);
    // Sent fell from 50 to 20, so it adds 0 instead of wrapping; lost went 7 to 9 and adds 2 in
    // the same interval.
    EXPECT_EQ(b.totals()[kSent], 0u);
    EXPECT_EQ(b.totals()[kLost], 2u);
  }
}

TEST(TagBuffer, InsertRefreshesLastInsert) {
  TagBuffer<ClientStats> b(2, kT0);
  // Before any insert, `last_insert` is the time the ring was built with.
  EXPECT_EQ(b.last_insert(), kT0);
  b.insert(client(1), kT0 + 5s);
  EXPECT_EQ(b.last_insert(), kT0 + 5s);
}

// Recomputes the totals from scratch over the records held.
template <class Stats>
Totals<Stats> brute_force_totals(const TagBuffer<Stats>& b) {
  Totals<Stats> t{};
  const auto held = b.dump();
  constexpr auto& counters = models::StatsTraits<Stats>::kCounters;
  for (std::size_t i = 1; i < held.size(); ++i) {
    const Stats& a = held[i - 1].data;
    const Stats& c = held[i].data;
    // A pair whose uptime did not strictly rise adds nothing, matching the skipped delta kind.
    if (!(c.uptime_ms > a.uptime_ms)) continue;
    for (std::size_t k = 0; k < counters.size(); ++k) {
      // Each counter is read through its pointer to member, so the same loop serves both stats
      // types.
      const auto from = a.*(counters[k].field), to = c.*(counters[k].field);
      // A drop counts as 0 and never wraps below zero.
      t[k] += to > from ? to - from : 0;
    }
  }
  return t;
}

template <class Stats>
void check_totals_match_brute_force(std::uint32_t seed) {
  // A fixed seed makes every failure reproducible.
  std::mt19937_64 rng(seed);
  constexpr auto& counters = models::StatsTraits<Stats>::kCounters;
  // Small rings are one open block; the large ones seal blocks and evict through every offset of
  // one (checked every few inserts: a wrong eviction stays in the totals).
  for (std::uint64_t capacity : {1u, 2u, 3u, 7u, 16u, 511u, 512u, 513u, 1300u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    TagBuffer<Stats> b(capacity, kT0);
    Stats s{};
    // At least three full wraps plus 100, never fewer than 400: capacity 1300 takes 4000 inserts,
    // capacity 1 takes 400.
    const std::uint64_t inserts = std::max<std::uint64_t>(400, 3 * capacity + 100);
    // Large rings check every 61st insert and the last, bounding the cost of the whole-ring
    // recomputation; small rings check after every insert.
    const std::uint64_t every = capacity > 64 ? 61 : 1;
    for (std::uint64_t i = 0; i < inserts; ++i) {
      // Uptime mostly rises, sometimes stays or falls (a restarted agent); counters mostly
      // grow, sometimes drop.
      switch (rng() % 6) {
        case 0:
          break;
        case 1:
          // The remainder lies in [0, uptime], so uptime falls or stays equal.
          s.uptime_ms = rng() % (s.uptime_ms + 1);
          break;
        default:
          s.uptime_ms += 1 + rng() % 1000;
      }
      // Counters mostly grow, sometimes drop, and now and then jump to the extremes.
      for (const auto& c : counters) {
        auto& v = s.*(c.field);
        switch (rng() % 64) {
          case 0:
            // Counters at zero and at the maximum test differences at both ends of the range.
            v = ~std::uint64_t{0};
            break;
          case 1:
            v = 0;
            break;
          default:
            // One time in eight the counter drops to at most half its value; otherwise it grows by
            // 0 to 99.
            v = rng() % 8 == 0 ? rng() % (v / 2 + 1) : v + rng() % 100;
        }
      }
      // Now and then numbers are skipped, as after a restart that continues above a mark.
      if (rng() % 50 == 0) b.start_at(b.next_sequence() + 1 + rng() % 5);
      b.insert(s, kT0);
      if (i % every == 0 || i + 1 == inserts) {
        // ASSERT returns from this helper on the first mismatch, so one wrong eviction is reported
        // once, not on every later check.
        ASSERT_EQ(b.totals(), brute_force_totals(b)) << "after insert " << i;
      }
    }
  }
}

// After a restart that skips numbers, the ring holds records on both sides of a gap: every
// selection agrees with a plain list of the held sequences, for every anchor, limit and direction.
TEST(TagBuffer, SelectionsAcrossASequenceGapMatchAReference) {
  TagBuffer<ClientStats> b(6, kT0);
  // Sequences 0..3, then 10..13 after `start_at(10)`: eight inserts into six slots evict 0 and 1.
  for (std::uint64_t i = 0; i < 4; ++i) b.insert(client(1000 * i, i), kT0);
  b.start_at(10);
  for (std::uint64_t i = 4; i < 8; ++i) b.insert(client(1000 * i, i), kT0);
  const std::vector<std::uint64_t> held = {2, 3, 10, 11, 12, 13};
  ASSERT_EQ(sequences(b.dump()), held);
  EXPECT_EQ(b.oldest_sequence(), 2u);
  EXPECT_EQ(b.next_sequence(), 14u);
  EXPECT_EQ(b.metadata().min_sequence, 2u);
  EXPECT_EQ(b.metadata().max_sequence, 13u);
  // `newest` and `oldest` count records, not sequence numbers, so `oldest(3)` crosses the gap from
  // 3 to 10.
  EXPECT_EQ(sequences(b.newest(3)), (std::vector<std::uint64_t>{11, 12, 13}));
  EXPECT_EQ(sequences(b.oldest(3)), (std::vector<std::uint64_t>{2, 3, 10}));
  EXPECT_EQ(b.totals(), brute_force_totals(b));

  // Anchors 0..16 fall below the held range, inside it, inside the gap 4..9 and above 13.
  for (std::uint64_t anchor = 0; anchor <= 16; ++anchor) {
    // The first held at or above the anchor (else the newest); the last at or below (else the
    // oldest).
    std::size_t up = 0;
    while (up + 1 < held.size() && held[up] < anchor) ++up;
    std::size_t down = held.size() - 1;
    while (down > 0 && held[down] > anchor) --down;
    for (std::uint64_t limit = 1; limit <= 7; ++limit) {
      for (Direction d : {Direction::Forward, Direction::Backward}) {
        SCOPED_TRACE("anchor " + std::to_string(anchor) + " limit " + std::to_string(limit) +
                     (d == Direction::Forward ? " forward" : " backward"));
        const auto sel = b.by_sequence(anchor, limit, d);
        // With limit 1, an anchor that is not held fails in either direction; larger limits move
        // to the nearest held record instead.
        if (limit == 1 && held[up] != anchor) {
          EXPECT_EQ(sel.outcome, SequenceOutcome::AnchorNotHeld);
          continue;
        }
        std::vector<std::uint64_t> want;
        if (d == Direction::Forward) {
          for (std::size_t i = up; i < held.size() && want.size() < limit; ++i) {
            want.push_back(held[i]);
          }
        } else {
          // Backward takes at most `limit` records ending at `down`: anchor 5, limit 3 gives n =
          // min(3, 2) = 2, so {2, 3}.
          const std::size_t n = std::min<std::size_t>(limit, down + 1);
          want.assign(held.begin() + static_cast<std::ptrdiff_t>(down + 1 - n),
                      held.begin() + static_cast<std::ptrdiff_t>(down + 1));
        }
        EXPECT_EQ(sel.outcome, SequenceOutcome::Found);
        EXPECT_EQ(sequences(sel.records), want);
      }
    }
  }
}

// A ring of sealed blocks with gaps inside them: selections by sequence agree with a plain list of
// the held sequences, and the metadata with its ends.
TEST(TagBuffer, SelectionsOverSealedBlocksWithGapsMatchAReference) {
  std::mt19937_64 rng(11);
  TagBuffer<ClientStats> b(1500, kT0);
  for (std::uint64_t i = 0; i < 4000; ++i) {
    // About one insert in 300 jumps ahead by 1 to 100 numbers, leaving gaps inside the held
    // records.
    if (rng() % 300 == 0) b.start_at(b.next_sequence() + 1 + rng() % 100);
    b.insert(client(1000 * i, i), kT0);
  }
  const std::vector<std::uint64_t> held = sequences(b.dump());
  ASSERT_EQ(held.size(), 1500u);
  EXPECT_EQ(b.metadata().min_sequence, held.front());
  EXPECT_EQ(b.metadata().max_sequence, held.back());
  EXPECT_EQ(sequences(b.newest(700)), std::vector<std::uint64_t>(held.end() - 700, held.end()));
  EXPECT_EQ(sequences(b.oldest(700)), std::vector<std::uint64_t>(held.begin(), held.begin() + 700));
  for (int trial = 0; trial < 300; ++trial) {
    // Anchors run from 3 below the oldest held to 2 above the newest, so both clamps are
    // exercised.
    const std::uint64_t anchor = held.front() - 3 + rng() % (held.back() - held.front() + 6);
    const std::uint64_t limit = 2 + rng() % 900;
    const auto up = std::lower_bound(held.begin(), held.end(), anchor);
    const auto forward = b.by_sequence(anchor, limit, Direction::Forward);
    // An anchor above every held record moves to the newest, so forward yields only that record.
    const auto from = up == held.end() ? held.end() - 1 : up;
    std::vector<std::uint64_t> want(from,
                                    from + std::min<std::ptrdiff_t>(limit, held.end() - from));
    ASSERT_EQ(sequences(forward.records), want) << "forward from " << anchor;
    const auto down = std::upper_bound(held.begin(), held.end(), anchor);
    // An anchor below every held record moves to the oldest, so backward yields only the oldest.
    const auto last = down == held.begin() ? held.begin() : down - 1;
    const std::ptrdiff_t n = std::min<std::ptrdiff_t>(limit, last - held.begin() + 1);
    want.assign(last + 1 - n, last + 1);
    ASSERT_EQ(sequences(b.by_sequence(anchor, limit, Direction::Backward).records), want)
        << "backward from " << anchor;
    const bool is_held = up != held.end() && *up == anchor;
    EXPECT_EQ(b.by_sequence(anchor, 1, Direction::Forward).outcome,
              is_held ? SequenceOutcome::Found : SequenceOutcome::AnchorNotHeld);
  }
}

// A ring rebuilt from sealed blocks (as on restore) and the open records after them holds what
// the ring that took every record one by one holds, with the same totals, for capacities below,
// at and above what the blocks bring.
TEST(TagBuffer, AppendingSealedBlocksEqualsInsertingTheirRecords) {
  std::mt19937_64 rng(23);
  std::vector<Record<ClientStats>> records;
  ClientStats s;
  // Sequences start at 40 and now and then jump by 9, so the blocks carry their own numbering with
  // gaps.
  std::uint64_t seq = 40;
  for (int i = 0; i < 5 * 512 + 100; ++i) {
    // About one record in 200 has uptime and sent reset to 0, as after an agent restart.
    s.uptime_ms = rng() % 200 == 0 ? 0 : s.uptime_ms + 1000;
    s.sent = s.uptime_ms == 0 ? 0 : s.sent + rng() % 20;
    s.lost += rng() % 3;
    records.push_back({seq, s});
    seq += rng() % 400 == 0 ? 9 : 1;
  }
  for (std::uint64_t capacity : {512u, 1000u, 2048u, 100000u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    TagBuffer<ClientStats> one_by_one(capacity, kT0);
    for (const auto& r : records) {
      // Each record's own sequence is set before its insert, so both rings carry the same numbers,
      // gaps included.
      one_by_one.start_at(r.sequence);
      one_by_one.insert(r.data, kT0);
    }
    TagBuffer<ClientStats> rebuilt(capacity, kT0);
    std::size_t i = 0;
    // Five full blocks of 512 records are appended; the 100 left over go in as ordinary inserts.
    for (; i + 512 <= records.size(); i += 512) {
      rebuilt.append_sealed(std::make_shared<const SealedBlock<ClientStats>>(
                                std::span<const Record<ClientStats>>(&records[i], 512)),
                            kT0);
    }
    for (; i < records.size(); ++i) {
      rebuilt.start_at(records[i].sequence);
      rebuilt.insert(records[i].data, kT0);
    }
    EXPECT_EQ(sequences(rebuilt.dump()), sequences(one_by_one.dump()));
    EXPECT_EQ(rebuilt.totals(), one_by_one.totals());
    EXPECT_EQ(rebuilt.totals(), brute_force_totals(rebuilt));
    EXPECT_EQ(rebuilt.lifetime_totals(), one_by_one.lifetime_totals());
    // Guarantees the restart counts being compared are not trivially zero.
    EXPECT_GT(one_by_one.lifetime_restarts(), 5u);
    EXPECT_EQ(rebuilt.lifetime_restarts(), one_by_one.lifetime_restarts());
    EXPECT_EQ(rebuilt.metadata(), one_by_one.metadata());
    EXPECT_EQ(rebuilt.next_sequence(), one_by_one.next_sequence());
  }
}

TEST(TagBuffer, TotalsEqualRecomputationAfterEveryInsert) {
  check_totals_match_brute_force<ClientStats>(1);
  check_totals_match_brute_force<ClientStats>(2);
  check_totals_match_brute_force<ServerStats>(3);
}

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  // Returns 0 when the file cannot be opened, and then the growth measured by the caller is not
  // meaningful.
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  // statm's second field counts resident pages, counted here as 4096 bytes each.
  return static_cast<std::size_t>(resident) * 4096;
}

TEST(TagBuffer, ResidentMemoryGrowsWithRecordsNotCapacity) {
  constexpr int kBuffers = 16;
  const std::size_t before = resident_bytes();
  std::vector<std::unique_ptr<TagBuffer<ClientStats>>> buffers;
  for (int i = 0; i < kBuffers; ++i) {
    buffers.push_back(std::make_unique<TagBuffer<ClientStats>>(691200, kT0));
    for (int k = 0; k < 5; ++k) buffers.back()->insert(client(k), kT0);
  }
  const std::size_t after = resident_bytes();
  // 16 default-sized rings reserve about 1.6 GiB; holding 5 records each must cost a few pages.
  EXPECT_LT(after - before, std::size_t{kBuffers} * 64 * 1024);
}

// Per the cases, 0 turns the check off (nullopt); otherwise the interval is half the timeout up to
// 30 s: 45 s gives 22.5 s, 1 ms gives 500 µs, 86400 s gives 30 s.
TEST(IdleTiming, CheckIntervalIsHalfTheTimeoutCappedAt30Seconds) {
  struct Case {
    std::chrono::milliseconds idle;
    std::optional<std::chrono::nanoseconds> expected;
  };
  const Case cases[] = {
      {0ms, std::nullopt}, {10s, 5s},     {45s, 22500ms}, {60s, 30s},
      {86400s, 30s},       {3ms, 1500us}, {59s, 29500ms}, {1ms, 500us},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.idle.count());
    EXPECT_EQ(check_interval(tc.idle), tc.expected);
  }
}

TEST(IdleTiming, IdleExpiresOnceTheTimeoutHasPassedSinceTheLastInsert) {
  // A zero timeout never expires, however long ago the last insert was.
  EXPECT_FALSE(idle_expired(0ms, kT0, kT0 + 1000h));
  EXPECT_FALSE(idle_expired(10s, kT0, kT0 + 5s));
  EXPECT_FALSE(idle_expired(10s, kT0, kT0 + 9999ms));
  // The boundary counts: exactly 10 s after the last insert is expired, and 9999 ms is not.
  EXPECT_TRUE(idle_expired(10s, kT0, kT0 + 10s));
  EXPECT_TRUE(idle_expired(10s, kT0, kT0 + 15s));
}

TEST(IdleTiming, RetireUnlessWorkWasSentStrictlyAfterIdleAt) {
  // The first argument is when work was last sent: none, or a time at or before idle_at (the
  // second argument), means retire.
  EXPECT_TRUE(should_retire(std::nullopt, kT0));
  EXPECT_TRUE(should_retire(kT0, kT0 + 1ns));
  EXPECT_TRUE(should_retire(kT0, kT0));
  EXPECT_FALSE(should_retire(kT0 + 1ns, kT0));
}

// The start-up ceiling: tags x capacity x the record size, saturating instead of wrapping.
TEST(TagBuffer, RingMemoryCeiling) {
  // Tags times capacity times a per-type record size; these products fit in 64 bits.
  EXPECT_EQ(ring_memory_ceiling<models::ClientStats>(25, 691200), 25ull * 691200 * 152);
  EXPECT_EQ(ring_memory_ceiling<models::ServerStats>(5, 691200), 5ull * 691200 * 80);
  // 2^40 × 2^20 × 152 exceeds 64 bits, so the result saturates at the maximum instead of wrapping.
  EXPECT_EQ(ring_memory_ceiling<models::ClientStats>(1ull << 40, 1ull << 20), UINT64_MAX);
  EXPECT_EQ(ring_memory_ceiling<models::ClientStats>(UINT64_MAX, 1), UINT64_MAX);
}

}  // namespace
}  // namespace larkspur::storage
