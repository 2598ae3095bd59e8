// The dispatcher's lifecycle: its stop waits for every actor task and every tag whose files are
// being read, and a tag's files are read off the dispatcher's strand while other tags' commands
// flow. The blocking work runs on an io_context of the test's own, driven by hand, so a restore
// in progress is a job that has not run yet rather than a slow disk.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.hpp"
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

RequestKind<S> insert(std::uint64_t uptime_ms) {
  S r = test::numbered_record<S>();
  r.uptime_ms = uptime_ms;
  return request::Insert<S>{r};
}

// Inserted(n) as n, or -1 (no answer yet, or another one).
std::int64_t inserted(const std::optional<Result>& r) {
  const auto* resp = r ? std::get_if<DispatcherResponse<S>>(&*r) : nullptr;
  const auto* v = resp ? std::get_if<response::Inserted>(resp) : nullptr;
  return v == nullptr ? -1 : static_cast<std::int64_t>(v->sequence);
}

class DispatcherLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("debug"));
    logging::set_test_sink([this](std::string_view line) {
      const auto fields = nlohmann::json::parse(line)["fields"];
      messages_.push_back(fields.value("tag", "") + ": " + fields["message"].get<std::string>());
    });
    open_store();
  }
  void open_store() {
    auto opened = persistence::Store::open({tmp_.path(), 1000ms});
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = opened.value();
    store_->start();
  }
  void TearDown() override {
    settle();
    if (store_) store_->stop();
    logging::set_test_sink(nullptr);
  }

  DispatcherOptions options() {
    DispatcherOptions o;
    o.max_tags = 4;
    o.buffer_length = 8;
    o.idle_timeout = 0ms;
    o.request_channel_size = 64;
    o.actor_channel_size = 64;
    o.store = store_;
    o.blocking_executor = disk_.get_executor();
    return o;
  }

  // Runs what is ready on the engine's io_context.
  void settle() { test::settle(ctx_); }
  // Runs what is ready on the engine, the file jobs it queued, then what they made ready.
  void run_disk_jobs() {
    settle();
    disk_.restart();
    disk_.poll();
    settle();
  }

  // The answer to `r` once it has come, running the engine for it: an insert may be answered by
  // the store's flusher thread once its record is synced. Gives up after 10 s.
  const std::optional<Result>& answer(const std::shared_ptr<std::optional<Result>>& r) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    settle();
    while (!r->has_value() && std::chrono::steady_clock::now() < deadline) {
      ctx_.restart();
      ctx_.run_one_for(10ms);
    }
    return *r;
  }

  // A request whose answer is awaited by a task of its own; the answer shows once it has come.
  std::shared_ptr<std::optional<Result>> submit(const Handle& h, std::string tag,
                                                RequestKind<S> kind) {
    auto out = std::make_shared<std::optional<Result>>();
    auto s = h.submit(std::move(tag), std::move(kind));
    if (auto* done = std::get_if<Result>(&s)) {
      *out = std::move(*done);
      return out;
    }
    asio::co_spawn(
        ctx_,
        [out, rx = std::get<ReplyReceiver<S>>(std::move(s))]() mutable -> asio::awaitable<void> {
          *out = co_await Handle::await_reply(std::move(rx));
        },
        asio::detached);
    return out;
  }

  // Set once the dispatcher's join handle completes.
  std::shared_ptr<bool> watch_join(const Handle& h) {
    auto joined = std::make_shared<bool>(false);
    auto join = h.take_join();
    EXPECT_TRUE(join.has_value());
    if (!join) return joined;
    asio::co_spawn(
        ctx_,
        [joined, j = std::move(*join)]() mutable -> asio::awaitable<void> {
          co_await j.receive();
          *joined = true;
        },
        asio::detached);
    return joined;
  }

  // Leaves `count` records of `tag` on disk, as a previous run of the service would.
  void leave_on_disk(const std::string& tag, int count) {
    Handle h = start_dispatcher<S>(ctx_.get_executor(), options());
    auto joined = watch_join(h);
    for (int i = 0; i < count; ++i) {
      auto r = submit(h, tag, insert(100 * (i + 1)));
      run_disk_jobs();
      ASSERT_EQ(inserted(answer(r)), i);
    }
    ASSERT_FALSE(HasFailure());
    h.reset();
    settle();
    ASSERT_TRUE(*joined);
    // The last flush puts every record in the files; the next store reads them from there.
    store_->stop();
    store_.reset();
    open_store();
    messages_.clear();
  }

  std::size_t index_of(const std::string& message) const {
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      if (messages_[i] == message) return i;
    }
    return messages_.size();
  }

  test::TempDir tmp_{"larkspur-lifecycle"};
  std::shared_ptr<persistence::Store> store_;
  asio::io_context disk_;  // the blocking executor; runs only when the test says so
  asio::io_context ctx_;
  std::vector<std::string> messages_;  // "tag: message" of each line
};

// While the files of a tag left on disk are read, the inserts of another tag are answered; the
// tag's own insert and the query queued behind it are answered once its history is in.
TEST_F(DispatcherLifecycle, RestoreRunsOffTheStrandWhileOtherTagsFlow) {
  leave_on_disk("old", 5);
  ASSERT_FALSE(HasFailure());
  Handle h = start_dispatcher<S>(ctx_.get_executor(), options());
  auto first = submit(h, "live", insert(100));
  settle();
  EXPECT_EQ(inserted(*first), -1) << "a new tag's log is opened by a file job";
  run_disk_jobs();
  ASSERT_EQ(inserted(answer(first)), 0);

  auto old_insert = submit(h, "old", insert(600));
  auto old_status = submit(h, "old", request::Status{});
  settle();
  for (int i = 1; i <= 3; ++i) {
    auto r = submit(h, "live", insert(100 * (i + 1)));
    EXPECT_EQ(inserted(answer(r)), i) << "another tag waited for the restore";
  }
  auto listed = submit(h, "", request::ListTags{});
  settle();
  ASSERT_TRUE(listed->has_value());
  EXPECT_FALSE(old_insert->has_value());
  EXPECT_FALSE(old_status->has_value());

  run_disk_jobs();
  EXPECT_EQ(inserted(answer(old_insert)), 5) << "the numbering goes on from the files";
  ASSERT_TRUE(answer(old_status).has_value());
  const auto* status =
      std::get_if<response::Status<S>>(&std::get<DispatcherResponse<S>>(**old_status));
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->status.metadata.count, 6u);
  const auto* tags = std::get_if<response::Tags>(&std::get<DispatcherResponse<S>>(**listed));
  ASSERT_NE(tags, nullptr);
  EXPECT_EQ(tags->tags.size(), 2u) << "a tag being restored holds its place";

  // The lines a synchronous restore logged, in the same order.
  const std::size_t restored = index_of("old: Persisted tag restored");
  const std::size_t spawned = index_of("old: Spawned new actor");
  ASSERT_LT(restored, messages_.size());
  EXPECT_LT(restored, spawned);
  EXPECT_LT(spawned, messages_.size());
}

// What the join handle waits for, each held up in turn and then let go: an actor task that has
// not ended, and a tag whose files are still being read when the last handle goes.
TEST_F(DispatcherLifecycle, JoinWaitsForActorsAndRestores) {
  struct Case {
    const char* name;
    bool restore_pending;  // else: an actor that keeps running
  };
  const Case cases[] = {{"actor still running", false}, {"files still being read", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto held = std::make_shared<std::vector<ActorStart<S>>>();
    // Stand-in actors: keep their start (and so their completion token) until the test drops it.
    ActorLauncher<S> launcher = [held](asio::any_io_executor, ActorStart<S> start) {
      held->push_back(std::move(start));
    };
    auto o = options();
    o.store = tc.restore_pending ? store_ : nullptr;
    Handle h = start_dispatcher<S>(ctx_.get_executor(), o, launcher);
    auto joined = watch_join(h);
    auto r = submit(h, "a", insert(100));
    settle();
    h.reset();
    settle();
    EXPECT_FALSE(*joined);
    if (tc.restore_pending) {
      EXPECT_TRUE(held->empty());
      run_disk_jobs();  // the actor starts once its files are read, and is handed the insert
      EXPECT_FALSE(*joined);
    }
    ASSERT_EQ(held->size(), 1u);
    ActorCommand<S> queued;
    ASSERT_EQ(held->front().commands.try_receive(queued), util::ReceiveStatus::Item);
    queued.reply.send(response::Inserted{0});
    EXPECT_EQ(held->front().commands.try_receive(queued), util::ReceiveStatus::Closed);
    settle();
    EXPECT_EQ(inserted(*r), 0);
    EXPECT_FALSE(*joined) << "joined before the actor task ended";
    held->clear();
    settle();
    EXPECT_TRUE(*joined);
  }
}

}  // namespace
}  // namespace larkspur::storage
