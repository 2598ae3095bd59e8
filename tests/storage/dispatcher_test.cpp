#include "storage/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "support/settle.hpp"
#include "support/stats_fixtures.hpp"
#include "util/time.hpp"

namespace larkspur::storage {
namespace {

namespace asio = boost::asio;
using models::ClientStats;
using namespace std::chrono_literals;
using S = ClientStats;
using Handle = DispatcherHandle<S>;
using Result = SendResult<S>;
using Response = DispatcherResponse<S>;
// Position of the "sent" counter in the status totals, used to read `totals[kSent]`.
const std::size_t kSent = test::counter_index<S>("sent");

// Only uptime and sent are set; the rest stay default, so records compare equal by these two
// values.
ClientStats stats(std::uint64_t uptime_ms, std::uint64_t sent) {
  ClientStats s;
  s.uptime_ms = uptime_ms;
  s.sent = sent;
  return s;
}

// With the defaults, repeated inserts have equal uptimes, which is enough for tests that only
// check sequence numbers.
RequestKind<S> insert(std::uint64_t uptime_ms = 1, std::uint64_t sent = 0) {
  return request::Insert<S>{stats(uptime_ms, sent)};
}

// Store and blocking executor stay at their defaults; each test narrows one field to reach a
// limit.
DispatcherOptions options() {
  DispatcherOptions o;
  o.max_tags = 10;
  o.buffer_length = 8;
  o.idle_timeout = 0ms;  // no timers unless a test wants them
  o.request_channel_size = 64;
  o.actor_channel_size = 16;
  return o;
}

// Stand-in actors: keeps what each actor would have been started with, answering nothing.
struct FakeActors {
  // Each start keeps the receiving end of the actor's command channel and its idle sender: a test
  // reads queued commands with `try_receive`, plays the actor with `idle.try_send`, and closes the
  // channel by destroying `commands`.
  std::vector<ActorStart<S>> started;
};

// The shared pointer lets the launcher copy held by the dispatcher and the test see the same
// vector.
ActorLauncher<S> fake_launcher(std::shared_ptr<FakeActors> fakes) {
  return [fakes](asio::any_io_executor, ActorStart<S> start) {
    fakes->started.push_back(std::move(start));
  };
}

// Fixture holding the engine's io_context and every log line written while a test runs.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The debug filter lets DEBUG lines such as "Dispatcher task started" reach the sink; JSON
    // format makes each line parseable.
    logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("debug"));
    logging::set_test_sink(
        [this](std::string_view line) { lines_.push_back(nlohmann::json::parse(line)); });
  }
  // The sink captures `this`, so it is cleared before the fixture and its `lines_` go away.
  void TearDown() override { logging::set_test_sink(nullptr); }

  // Runs every handler that is ready, without waiting for timers.
  void settle() { test::settle(ctx_); }

  // The outcome of a submitted request once everything ready has run.
  Result outcome(Handle::Submission submission) {
    // Runs what is ready and takes the answer if one has come; an immediate result in the
    // submission is returned as is.
    auto answer = test::settled_answer<S>(ctx_, std::move(submission));
    if (!answer) {
      // The returned ChannelClosed only lets the caller's checks go on; the test has already
      // failed here.
      ADD_FAILURE() << "request not answered";
      return ChannelClosed{};
    }
    return std::move(*answer);
  }

  // Submit then settle, for requests expected to be answered without timers.
  Result ask(const Handle& h, std::string tag, RequestKind<S> kind) {
    return outcome(h.submit(std::move(tag), std::move(kind)));
  }

  // Messages logged with field tag == `tag`, in order.
  std::vector<std::string> messages_for(const std::string& tag) const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // Lines with no tag field yield an empty string, so `messages_for("")` picks up untagged
      // lines.
      if (l["fields"].value("tag", std::string()) == tag)
        out.push_back(l["fields"]["message"].get<std::string>());
    }
    return out;
  }

  // The first line with this message, or null.
  nlohmann::json line(const std::string& message) const {
    // Returns the earliest match only; a message logged several times is inspected through its
    // first occurrence.
    for (const auto& l : lines_) {
      if (l["fields"]["message"] == message) return l;
    }
    // Callers test the result with `is_null` before relying on its fields.
    return nullptr;
  }

  std::size_t count_of(const std::string& message) const {
    std::size_t n = 0;
    // Each comparison yields a bool, counted as 0 or 1.
    for (const auto& l : lines_) n += l["fields"]["message"] == message;
    return n;
  }

  asio::io_context ctx_;
  std::vector<nlohmann::json> lines_;
};

// Null both for a non-response result such as ChannelClosed and for a response of another kind.
template <class V>
const V* as(const Result& r) {
  const auto* resp = std::get_if<Response>(&r);
  return resp == nullptr ? nullptr : std::get_if<V>(resp);
}

// Inserted(n) as n, or -1.
std::int64_t inserted(const Result& r) {
  const auto* v = as<response::Inserted>(r);
  return v == nullptr ? -1 : static_cast<std::int64_t>(v->sequence);
}

// Sorted so the check does not rely on listing order; the sentinel makes a wrong kind show in the
// failure message.
std::vector<std::string> tags(const Result& r) {
  const auto* v = as<response::Tags>(r);
  if (v == nullptr) return {"<not Tags>"};
  auto t = v->tags;
  std::sort(t.begin(), t.end());
  return t;
}

// Two inserts for "a" number 0 and 1; the status total of sent is the delta between them, 4 - 1 =
// 3.
TEST_F(DispatcherTest, InsertsNumberRecordsAndQueriesReachTheActor) {
  Handle h = start_dispatcher<S>(ctx_.get_executor(), options());
  EXPECT_EQ(tags(ask(h, "", request::ListTags{})), std::vector<std::string>{});
  EXPECT_EQ(inserted(ask(h, "a", insert(10, 1))), 0);
  EXPECT_EQ(inserted(ask(h, "a", insert(20, 4))), 1);

  const auto newest = ask(h, "a", request::Newest{10});
  ASSERT_NE(as<response::Ok<S>>(newest), nullptr);
  const auto& answer = as<response::Ok<S>>(newest)->answer;
  EXPECT_EQ(answer.count, 2u);
  ASSERT_EQ(answer.records.size(), 2u);
  EXPECT_EQ(answer.records[1].sequence, 1u);
  EXPECT_EQ(answer.records[1].data, stats(20, 4));
  EXPECT_EQ(answer.metadata, (BufferMetadata{8, 0, 1, 2}));

  const auto status = ask(h, "a", request::Status{});
  ASSERT_NE(as<response::Status<S>>(status), nullptr);
  EXPECT_EQ(as<response::Status<S>>(status)->status.totals[kSent], 3u);

  // A limit of zero is answered SequenceNotFound, which still carries the buffer metadata with its
  // count of 2.
  const auto seq = ask(h, "a", request::BySequence{0, 0, Direction::Forward});
  ASSERT_NE(as<response::SequenceNotFound<S>>(seq), nullptr);
  EXPECT_EQ(as<response::SequenceNotFound<S>>(seq)->answer.metadata.count, 2u);

  // Queries never create actors; only the sequence and status queries log the miss.
  EXPECT_NE(as<response::NotFound>(ask(h, "x", request::Newest{1})), nullptr);
  // Tag "x" was never inserted, so each query kind answers NotFound without starting an actor.
  EXPECT_NE(as<response::NotFound>(ask(h, "x", request::Oldest{1})), nullptr);
  EXPECT_NE(as<response::NotFound>(ask(h, "x", request::Dump{})), nullptr);
  EXPECT_NE(as<response::NotFound>(ask(h, "x", request::BySequence{3, 1, Direction::Forward})),
            nullptr);
  EXPECT_NE(as<response::NotFound>(ask(h, "x", request::Status{})), nullptr);
  EXPECT_EQ(messages_for("x"), (std::vector<std::string>{"Sequence query: tag not found",
                                                         "Status query: tag not found"}));
  // The miss line records the requested sequence, 3 from the BySequence query above.
  EXPECT_EQ(line("Sequence query: tag not found")["fields"]["sequence"], 3);
  EXPECT_EQ(tags(ask(h, "", request::ListTags{})), std::vector<std::string>{"a"});

  // The startup line carries the options; a zero idle timeout is rendered "0s".
  const auto started = line("Dispatcher task started");
  ASSERT_FALSE(started.is_null());
  EXPECT_EQ(started["level"], "DEBUG");
  EXPECT_EQ(started["target"], "larkspur::storage::dispatcher");
  EXPECT_EQ(started["fields"]["max_tags"], 10);
  EXPECT_EQ(started["fields"]["buffer_length"], 8);
  EXPECT_EQ(started["fields"]["idle_timeout"], "0s");
  const auto spawned = line("Spawned new actor");
  EXPECT_EQ(spawned["level"], "INFO");
  EXPECT_EQ(spawned["fields"]["count"], 1);
  EXPECT_EQ(line("Actor task started")["fields"]["buffer_length"], 8);
  // The first ListTags ran before any tag existed, so the earliest listing line has count 0.
  EXPECT_EQ(line("Listing active tags")["fields"]["count"], 0);
}

// Trace with two slots: (10,1),(20,5) adds 4; the third insert evicts seq 0 subtracting that 4,
// and its equal uptime 20 adds nothing; the fourth evicts seq 1 with an equal-uptime successor,
// skipped, and adds 9 - 5 = 4, so the status total is 4.
TEST_F(DispatcherTest, ActorLogsInsertEvictionAndQueryLines) {
  auto o = options();
  o.buffer_length = 2;
  Handle h = start_dispatcher<S>(ctx_.get_executor(), o);
  EXPECT_EQ(inserted(ask(h, "a", insert(10, 1))), 0);
  EXPECT_EQ(inserted(ask(h, "a", insert(20, 5))), 1);  // +4
  EXPECT_EQ(inserted(ask(h, "a", insert(20, 5))), 2);  // evicts (0,1): -4; equal uptime
  EXPECT_EQ(inserted(ask(h, "a", insert(30, 9))), 3);  // evicts (1,2): equal uptime; +4
  // Sequence 0 was evicted, so the exact anchor is missing from the buffer.
  EXPECT_NE(
      as<response::SequenceNotFound<S>>(ask(h, "a", request::BySequence{0, 1, Direction::Forward})),
      nullptr);
  // Going backward from 9, past the newest sequence 3, with limit 5 returns the two records still
  // held, sequences 2 and 3.
  const auto range = ask(h, "a", request::BySequence{9, 5, Direction::Backward});
  ASSERT_NE(as<response::Ok<S>>(range), nullptr);
  EXPECT_EQ(as<response::Ok<S>>(range)->answer.count, 2u);
  // A limit of zero logs "no records found" and answers SequenceNotFound.
  EXPECT_NE(
      as<response::SequenceNotFound<S>>(ask(h, "a", request::BySequence{2, 0, Direction::Forward})),
      nullptr);
  const auto status = ask(h, "a", request::Status{});
  ASSERT_NE(as<response::Status<S>>(status), nullptr);
  EXPECT_EQ(as<response::Status<S>>(status)->status.totals[kSent], 4u);

  EXPECT_EQ(messages_for("a"), (std::vector<std::string>{
                                   "Spawned new actor",
                                   "Actor task started",
                                   "Insert delta added to totals",
                                   "Evicted interval subtracted from totals",
                                   "Insert delta skipped: new uptime not greater than predecessor",
                                   "Eviction skipped: successor uptime not greater than evicted",
                                   "Insert delta added to totals",
                                   "BySequence query received",
                                   "Sequence query: exact anchor not found in buffer",
                                   "BySequence query received",
                                   "Sequence range query succeeded",
                                   "BySequence query received",
                                   "Sequence range query: no records found",
                                   "Status query received",
                               }));
  const auto subtracted = line("Evicted interval subtracted from totals")["fields"];
  EXPECT_EQ(subtracted["evicted_seq"], 0);
  EXPECT_EQ(subtracted["successor_seq"], 1);
  EXPECT_EQ(
      line("Eviction skipped: successor uptime not greater than evicted")["fields"]["evicted_seq"],
      1);
  EXPECT_EQ(
      line("Insert delta skipped: new uptime not greater than predecessor")["fields"]["new_seq"],
      2);
  // The earliest added delta is the second insert's, whose predecessor is sequence 0.
  EXPECT_EQ(line("Insert delta added to totals")["fields"]["pred_seq"], 0);
  const auto received = line("BySequence query received")["fields"];
  EXPECT_EQ(received["sequence"], 0);
  EXPECT_EQ(received["limit"], 1);
  EXPECT_EQ(received["direction"], "Forward");
  EXPECT_EQ(line("Sequence range query succeeded")["fields"]["count"], 2);
  EXPECT_EQ(line("Sequence range query: no records found")["fields"]["direction"], "Forward");
}

// With one slot, each insert after the first evicts the lone record, so three inserts log two lone
// evictions and no interval ever reaches the totals.
TEST_F(DispatcherTest, SingleSlotRingLogsLoneEvictions) {
  auto o = options();
  o.buffer_length = 1;
  Handle h = start_dispatcher<S>(ctx_.get_executor(), o);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inserted(ask(h, "a", insert(10 + i, i))), i);
  EXPECT_EQ(count_of("Eviction: single record in buffer, no interval to subtract"), 2u);
  const auto status = ask(h, "a", request::Status{});
  ASSERT_NE(as<response::Status<S>>(status), nullptr);
  // No delta was ever added, so the totals stay at their default value.
  EXPECT_EQ(as<response::Status<S>>(status)->status.totals, Totals<S>{});
}

// With two slots, a third tag is refused until an actor is retired.
TEST_F(DispatcherTest, CapacityIsFreedByRetirement) {
  auto o = options();
  o.max_tags = 2;
  // Real actors; the idle sender is kept so the test can play an actor reporting itself idle.
  auto idle = std::make_shared<util::Sender<IdleNotification>>();
  Handle h = start_dispatcher<S>(ctx_.get_executor(), o,
                                 [idle](asio::any_io_executor strand, ActorStart<S> start) {
                                   *idle = start.idle;
                                   // The idle sender is copied out before the start is moved into
                                   // the real actor.
                                   spawn_tag_actor<S>(std::move(strand), std::move(start));
                                 });
  EXPECT_EQ(inserted(ask(h, "a", insert())), 0);
  EXPECT_EQ(inserted(ask(h, "b", insert())), 0);
  EXPECT_NE(as<response::CapacityExceeded>(ask(h, "c", insert())), nullptr);
  const auto rejected = line("Rejecting insert: at capacity (2)");
  ASSERT_FALSE(rejected.is_null());
  EXPECT_EQ(rejected["fields"]["tag"], "c");
  // Beside the DEBUG line, one WARN a minute names the refused tag and the limit.
  EXPECT_NE(as<response::CapacityExceeded>(ask(h, "d", insert())), nullptr);
  // Every refusal logs the DEBUG line; the WARN line below was written only for the first refused
  // tag, "c".
  EXPECT_EQ(count_of("Rejecting insert: at capacity (2)"), 2u);
  ASSERT_EQ(count_of("New tag refused: tag limit reached"), 1u);
  const auto warned = line("New tag refused: tag limit reached");
  EXPECT_EQ(warned["level"], "WARN");
  EXPECT_EQ(warned["fields"]["tag"], "c");
  EXPECT_EQ(warned["fields"]["type"], "client");
  EXPECT_EQ(warned["fields"]["limit"], 2);
  // An existing tag still takes inserts at capacity.
  EXPECT_EQ(inserted(ask(h, "a", insert())), 1);

  // The idle time is now, later than the last command sent to "a", so the dispatcher retires it.
  IdleNotification n{"a", Clock::now()};
  ASSERT_EQ(idle->try_send(n), util::SendStatus::Queued);
  settle();
  EXPECT_EQ(line("Evicted idle actor")["fields"]["count"], 1);
  // Retiring closes the actor's channel and its task ends once.
  EXPECT_EQ(std::ranges::count(messages_for("a"), "Actor task exited"), 1);
  EXPECT_EQ(tags(ask(h, "", request::ListTags{})), std::vector<std::string>{"b"});
  EXPECT_NE(as<response::NotFound>(ask(h, "a", request::Newest{1})), nullptr);

  // The freed slot goes to "c"; "a" is then refused because "b" and "c" fill both slots.
  EXPECT_EQ(inserted(ask(h, "c", insert())), 0);
  EXPECT_NE(as<response::CapacityExceeded>(ask(h, "a", insert())), nullptr);
}

TEST_F(DispatcherTest, IdleNotificationKeepsActorsThatGotWorkAfterIdleAt) {
  auto fakes = std::make_shared<FakeActors>();
  Handle h = start_dispatcher<S>(ctx_.get_executor(), options(), fake_launcher(fakes));
  const Clock::time_point before = Clock::now();
  // Forwarded to the actor's channel after `before`, which is what makes the first notification
  // stale.
  auto pending = h.submit("a", insert());  // forwarded after `before`
  settle();
  ASSERT_EQ(fakes->started.size(), 1u);
  auto& actor = fakes->started[0];
  EXPECT_EQ(actor.tag, "a");

  // Idle as of `before`, earlier than the last command sent, so eviction is skipped and "a" stays
  // listed.
  IdleNotification early{"a", before};
  ASSERT_EQ(actor.idle.try_send(early), util::SendStatus::Queued);
  settle();
  const auto skipped = line("Skipping idle eviction: command sent after idle notification");
  ASSERT_FALSE(skipped.is_null());
  EXPECT_EQ(skipped["fields"]["idle_at"], util::instant_text(before));
  EXPECT_TRUE(skipped["fields"].contains("last_sent"));
  EXPECT_EQ(tags(ask(h, "", request::ListTags{})), std::vector<std::string>{"a"});

  // Idle as of now, after the last command, so "a" is retired and the eviction log shows no actors
  // left.
  IdleNotification late{"a", Clock::now()};
  ASSERT_EQ(actor.idle.try_send(late), util::SendStatus::Queued);
  settle();
  EXPECT_EQ(line("Evicted idle actor")["fields"]["count"], 0);
  // The actor's channel is closed, with the queued insert still to be answered.
  ActorCommand<S> queued;
  // Retirement closes the channel without draining it: the insert is still there to be read, then
  // the channel reports Closed.
  EXPECT_EQ(actor.commands.try_receive(queued), util::ReceiveStatus::Item);
  EXPECT_EQ(actor.commands.try_receive(queued), util::ReceiveStatus::Closed);

  // A later notification for the removed tag is logged and otherwise ignored.
  IdleNotification again{"a", Clock::now()};
  ASSERT_EQ(actor.idle.try_send(again), util::SendStatus::Queued);
  settle();
  EXPECT_EQ(count_of("Idle notification for unknown tag (already removed)"), 1u);
}

// With a 20 ms idle timeout the real actor's timer reports idle and the dispatcher retires it.
TEST_F(DispatcherTest, RealActorReportsIdleAndIsRetired) {
  auto o = options();
  o.idle_timeout = 20ms;
  Handle h = start_dispatcher<S>(ctx_.get_executor(), o);
  EXPECT_EQ(inserted(ask(h, "a", insert())), 0);
  EXPECT_EQ(inserted(ask(h, "a", insert())), 1);
  // Drives timers for up to 500 rounds of 10 ms, stopping as soon as the eviction is logged.
  for (int i = 0; i < 500 && line("Evicted idle actor").is_null(); ++i) {
    ctx_.restart();
    ctx_.run_for(10ms);
  }
  ASSERT_FALSE(line("Evicted idle actor").is_null());
  const auto idle = line("Actor idle timeout expired, notifying dispatcher");
  ASSERT_FALSE(idle.is_null());
  EXPECT_EQ(idle["fields"]["tag"], "a");
  EXPECT_EQ(line("Actor task started")["fields"]["idle_timeout"], "0.02s");
  // Lets the retired actor's task run to its exit line.
  settle();
  EXPECT_EQ(std::ranges::count(messages_for("a"), "Actor task exited"), 1);
  // A fresh actor starts again at sequence 0.
  EXPECT_EQ(inserted(ask(h, "a", insert())), 0);
}

// A tag read more often than its idle check interval (a dashboard, a metrics scrape) but sent no
// insert still retires after its idle_timeout.
TEST_F(DispatcherTest, ReadsDoNotKeepAnIdleTagFromRetiring) {
  // Reads about every 5 ms and stops once eviction is logged, after at most 400 rounds.
  auto o = options();
  o.idle_timeout = 40ms;  // checked every 20 ms
  Handle h = start_dispatcher<S>(ctx_.get_executor(), o);
  EXPECT_EQ(inserted(ask(h, "a", insert())), 0);
  for (int i = 0; i < 400 && line("Evicted idle actor").is_null(); ++i) {
    ask(h, "a", request::Status{});
    ctx_.restart();
    ctx_.run_for(5ms);
  }
  ASSERT_FALSE(line("Evicted idle actor").is_null());
  // After retirement a read finds no actor and does not start one.
  EXPECT_NE(as<response::NotFound>(ask(h, "a", request::Status{})), nullptr);
}

// Each actor channel holds one command, so a second command to the same tag before the actor runs
// finds it full.
TEST_F(DispatcherTest, FullActorChannelAnswersBusyWhileOtherTagsProceed) {
  auto o = options();
  o.actor_channel_size = 1;
  Handle h = start_dispatcher<S>(ctx_.get_executor(), o);
  // All three are handled in one pass of the dispatcher, before actor a takes its first command.
  auto first = h.submit("a", insert());
  auto second = h.submit("a", insert());
  // Another tag has its own channel and is unaffected.
  auto other = h.submit("b", insert());
  EXPECT_EQ(inserted(outcome(std::move(first))), 0);
  EXPECT_NE(as<response::Busy>(outcome(std::move(second))), nullptr);
  EXPECT_EQ(inserted(outcome(std::move(other))), 0);
  // The full line is the second for "a", after "Spawned new actor" and before the actor task has
  // started.
  EXPECT_EQ(messages_for("a")[1], "Actor channel full during insert");
  // The insert answered Busy was never numbered, so the next one is 1.
  EXPECT_EQ(inserted(ask(h, "a", insert())), 1);
}

// For every request kind, a full actor channel answers Busy with a DEBUG line, and a closed one
// answers NotFound, removes the tag and logs at INFO.
TEST_F(DispatcherTest, EveryKindHasItsFullAndClosedLines) {
  struct Case {
    const char* name;
    RequestKind<S> kind;
    const char* full_line;
    const char* closed_line;
  };
  const Case cases[] = {
      {"insert", insert(), "Actor channel full during insert",
       "Actor channel closed during insert, removed"},
      {"newest", request::Newest{1}, "Actor channel full during newest query",
       "Actor channel closed during newest query, removed"},
      {"oldest", request::Oldest{1}, "Actor channel full during oldest query",
       "Actor channel closed during oldest query, removed"},
      {"dump", request::Dump{}, "Actor channel full during dump query",
       "Actor channel closed during dump query, removed"},
      {"sequence", request::BySequence{0, 1, Direction::Backward},
       "Actor channel full during sequence query",
       "Actor channel closed during sequence query, removed"},
      {"status", request::Status{}, "Actor channel full during status query",
       "Actor channel closed during status query, removed"},
      {"range", request::Range{}, "Actor channel full during range query",
       "Actor channel closed during range query, removed"},
      {"summary", request::Summary{}, "Actor channel full during summary query",
       "Actor channel closed during summary query, removed"},
  };
  auto o = options();
  o.actor_channel_size = 1;
  auto fakes = std::make_shared<FakeActors>();
  Handle h = start_dispatcher<S>(ctx_.get_executor(), o, fake_launcher(fakes));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string tag = std::string("t-") + tc.name;
    auto queued = h.submit(tag, insert());  // fills the stand-in actor's channel
    settle();
    ASSERT_FALSE(fakes->started.empty());
    EXPECT_NE(as<response::Busy>(ask(h, tag, tc.kind)), nullptr);
    EXPECT_EQ(messages_for(tag).back(), tc.full_line);
    EXPECT_EQ(line(tc.full_line)["level"], "DEBUG");

    // The actor task ends without being retired: its channel closes, dropping the queued insert.
    { auto gone = std::move(fakes->started.back().commands); }
    // Closing the channel drops the queued insert; its reply sender goes with it, so the waiting
    // submission gets ChannelClosed.
    EXPECT_TRUE(std::holds_alternative<ChannelClosed>(outcome(std::move(queued))));
    // The dispatcher finds the channel closed, removes the tag and answers NotFound.
    EXPECT_NE(as<response::NotFound>(ask(h, tag, tc.kind)), nullptr);
    EXPECT_EQ(messages_for(tag).back(), tc.closed_line);
    EXPECT_EQ(line(tc.closed_line)["level"], "INFO");
    EXPECT_EQ(tags(ask(h, "", request::ListTags{})), std::vector<std::string>{});
  }
}

// The request channel holds one request; the dispatcher has not run yet, so the second submit
// finds it full.
TEST_F(DispatcherTest, FullRequestChannelAnswersBusyFromTheHandle) {
  auto o = options();
  o.request_channel_size = 1;
  Handle h = start_dispatcher<S>(ctx_.get_executor(), o);
  auto first = h.submit("a", insert());  // the dispatcher has not run yet
  auto second = h.submit("a", insert());
  ASSERT_TRUE(std::holds_alternative<Result>(second));
  // The handle answers Busy itself, without anything being awaited.
  EXPECT_NE(as<response::Busy>(std::get<Result>(second)), nullptr);
  EXPECT_EQ(inserted(outcome(std::move(first))), 0);
  // Only the first request reached the dispatcher, so one actor started.
  EXPECT_EQ(count_of("Actor task started"), 1u);  // the dispatcher never saw the second
}

TEST_F(DispatcherTest, DroppingEveryHandleDrainsQueuedCommandsThenStops) {
  Handle h = start_dispatcher<S>(ctx_.get_executor(), options());
  // The join handle can be taken once; a second take returns nothing.
  auto join = h.take_join();
  ASSERT_TRUE(join.has_value());
  EXPECT_FALSE(h.take_join().has_value());
  std::vector<Handle::Submission> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(h.submit("a", insert()));
  pending.push_back(h.submit("b", insert()));
  // Dropping the last handle closes the request channel; the four requests already queued are
  // still handled before shutdown.
  h.reset();
  bool joined = false;
  asio::co_spawn(
      ctx_,
      [&joined, j = std::move(*join)]() mutable -> asio::awaitable<void> {
        co_await j.receive();
        joined = true;
      },
      asio::detached);
  // Returns once no work is left, which needs the dispatcher and both actors to have ended.
  ctx_.run();  // returns only once the dispatcher and every actor have ended
  EXPECT_TRUE(joined);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inserted(outcome(std::move(pending[i]))), i);
  EXPECT_EQ(inserted(outcome(std::move(pending[3]))), 0);

  // Collects the dispatcher's shutdown line and actor "a"'s shutdown lines, to check their order.
  std::vector<std::string> order;
  for (const auto& l : lines_) {
    const auto m = l["fields"]["message"].get<std::string>();
    if (m == "Dispatcher request channel closed, shutting down" ||
        (l["fields"].value("tag", "") == "a" &&
         (m == "Actor shutting down: channel closed" || m == "Actor task exited"))) {
      order.push_back(m);
    }
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"Dispatcher request channel closed, shutting down",
                                      "Actor shutting down: channel closed", "Actor task exited"}));
  // Both actors, "a" and "b", exited.
  EXPECT_EQ(count_of("Actor task exited"), 2u);
  EXPECT_EQ(line("Actor task exited")["level"], "INFO");
  EXPECT_EQ(line("Actor shutting down: channel closed")["level"], "DEBUG");
}

TEST_F(DispatcherTest, SendsYieldChannelClosedOnceTheDispatcherIsGone) {
  // A handle that was reset.
  {
    Handle h = start_dispatcher<S>(ctx_.get_executor(), options());
    // The reset handle has no channel, so the send is answered ChannelClosed at once.
    h.reset();
    EXPECT_TRUE(std::holds_alternative<ChannelClosed>(ask(h, "a", insert())));
    // Lets that dispatcher run to its end before the next part starts.
    ctx_.run();
  }
  // A dispatcher task that died with handles still around: the request in hand loses its reply
  // and later sends find the channel closed. The escaped exception is logged, not fatal.
  ActorLauncher<S> failing = [](asio::any_io_executor, ActorStart<S>) {
    throw std::runtime_error("launch failed");
  };
  Handle h = start_dispatcher<S>(ctx_.get_executor(), options(), failing);
  auto join = h.take_join();
  // The first insert for a new tag reaches the throwing launcher; its reply is dropped with the
  // task.
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(ask(h, "a", insert())));
  // The task is gone, so any later request finds the channel closed.
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(ask(h, "", request::ListTags{})));
  const auto failed = line("Task ended by an exception");
  ASSERT_FALSE(failed.is_null());
  EXPECT_EQ(failed["level"], "ERROR");
  EXPECT_EQ(failed["fields"]["error"], "launch failed");

  // send() itself, awaited from a task.
  std::optional<Result> sent;
  // The awaitable `send` gives the same ChannelClosed as `submit`.
  asio::co_spawn(
      ctx_, [&sent, h]() -> asio::awaitable<void> { sent = co_await h.send("a", insert()); },
      asio::detached);
  settle();
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(*sent));
}

// A default handle has no channel and no join: submits are answered ChannelClosed at once.
TEST(DispatcherHandle, DefaultHandleIsClosed) {
  Handle h;
  EXPECT_FALSE(h.take_join().has_value());
  auto s = h.submit("a", request::ListTags{});
  ASSERT_TRUE(std::holds_alternative<Result>(s));
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(std::get<Result>(s)));
}

}  // namespace
}  // namespace larkspur::storage
