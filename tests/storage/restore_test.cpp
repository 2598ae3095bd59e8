// The engine over a persistence store: records appended by the actors while the flusher thread
// writes them (the TSan build checks that hand-over), then rings restored into a new engine.
#include "storage/restore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/dispatcher.hpp"
#include "support/settle.hpp"
#include "support/stats_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using S = models::ClientStats;
using Handle = DispatcherHandle<S>;
using Result = SendResult<S>;

class PersistedEngine : public ::testing::Test {
 protected:
  std::shared_ptr<persistence::Store> open_store() {
    auto s = persistence::Store::open({dir_, 2ms});
    EXPECT_TRUE(s.ok()) << s.error();
    if (!s.ok()) return nullptr;
    s.value()->start();
    return s.value();
  }
  DispatcherOptions options(std::shared_ptr<persistence::Store> store) {
    DispatcherOptions o;
    o.max_tags = 4;
    o.buffer_length = 8;
    o.idle_timeout = 0ms;
    o.request_channel_size = 64;
    o.actor_channel_size = 64;
    o.store = std::move(store);
    return o;
  }
  void settle() { test::settle(ctx_); }
  // Inserts of a tag whose numbers are not yet below its synced mark are answered by the
  // flusher thread, so every answer is awaited (bounded).
  Result ask(const Handle& h, std::string tag, RequestKind<S> kind) {
    auto answer = test::awaited_answer<S>(ctx_, h.submit(std::move(tag), std::move(kind)), 5s);
    if (!answer) return ChannelClosed{};
    return std::move(*answer);
  }
  std::uint64_t insert(const Handle& h, const std::string& tag, std::uint64_t i) {
    S r = test::numbered_record<S>();
    r.uptime_ms = i % 5 == 4 ? 1 : 100 * (i + 1);  // an agent restart every fifth record
    r.sent = 7 * i + i % 3;
    const Result result = ask(h, tag, request::Insert<S>{r});
    const auto* response = std::get_if<DispatcherResponse<S>>(&result);
    const auto* ok = response ? std::get_if<response::Inserted>(response) : nullptr;
    return ok == nullptr ? ~std::uint64_t{0} : ok->sequence;
  }
  // The tag's records (sequence and data) and totals.
  std::pair<std::vector<Record<S>>, Totals<S>> state(const Handle& h, const std::string& tag) {
    std::pair<std::vector<Record<S>>, Totals<S>> out;
    auto dump = ask(h, tag, request::Dump{});
    if (auto* r = std::get_if<DispatcherResponse<S>>(&dump)) {
      if (auto* ok = std::get_if<response::Ok<S>>(r)) out.first = ok->answer.records;
    }
    auto status = ask(h, tag, request::Status{});
    if (auto* r = std::get_if<DispatcherResponse<S>>(&status)) {
      if (auto* st = std::get_if<response::Status<S>>(r)) out.second = st->status.totals;
    }
    return out;
  }

  test::TempDir tmp_{"larkspur-restore"};
  std::string dir_ = tmp_.path();
  asio::io_context ctx_;
};

bool same(const std::vector<Record<S>>& a, const std::vector<Record<S>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].sequence != b[i].sequence || !(a[i].data == b[i].data)) return false;
  }
  return true;
}

TEST_F(PersistedEngine, RingsComeBackWithSequencesAndTotals) {
  std::pair<std::vector<Record<S>>, Totals<S>> before_a, before_b;
  {
    auto store = open_store();
    Handle h = start_dispatcher<S>(ctx_.get_executor(), options(store));
    for (std::uint64_t i = 0; i < 300; ++i) {
      ASSERT_EQ(insert(h, "a", i), i);
      if (i % 100 == 0) std::this_thread::sleep_for(3ms);  // let the flusher run meanwhile
    }
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_EQ(insert(h, "b", i), i);
    before_a = state(h, "a");
    before_b = state(h, "b");
    ASSERT_EQ(before_a.first.size(), 8u);
    h.reset();
    settle();
    store->stop();
  }

  auto store = open_store();
  auto restored = restore_tags<S>(*store, 4, 8);
  ASSERT_TRUE(restored.ok()) << restored.error();
  ASSERT_EQ(restored->size(), 2u);
  Handle h = start_dispatcher<S>(ctx_.get_executor(), options(store), std::move(restored.value()));
  const auto after_a = state(h, "a");
  EXPECT_TRUE(same(after_a.first, before_a.first));
  EXPECT_EQ(after_a.second, before_a.second);
  EXPECT_EQ(state(h, "b").second, before_b.second);
  EXPECT_EQ(insert(h, "a", 300), 300u);
  EXPECT_EQ(insert(h, "c", 0), 0u);
  h.reset();
  settle();
  store->stop();
}

}  // namespace
}  // namespace larkspur::storage
