/*
 * Tests the query service operations against a client dispatcher whose actors answer every command
 * with the answer held in a shared Script, and checks both the outcome and the single log line
 * each operation produces. SetUp sends JSON log events whose target is larkspur::service into
 * lines_, starts the client dispatcher with scripted actors, and starts a server dispatcher with
 * its default actors. run spawns an operation and polls the io_context until it yields a string.
 * outcome_name reduces each outcome kind to a short string so tables can compare them. Tests call
 * make_actor first, then set the script's answer before each operation.
 */
#include "service/query_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/stats.hpp"
#include "storage/dispatcher.hpp"
#include "util/overloaded.hpp"

namespace larkspur::service {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using S = models::ClientStats;
using Answer = storage::DispatcherResponse<S>;
namespace sr = storage::response;

// The answer every stand-in actor gives to whatever it is asked.
struct Script {
  // Held through a shared_ptr by the fixture and by every actor, so a test can change the answer
  // between calls and running actors reply with the new one.
  Answer answer = sr::Inserted{1};
};

// Replies to each command until receive yields an empty result, which ends the coroutine once the
// command channel closes.
asio::awaitable<void> scripted_actor(util::Receiver<storage::ActorCommand<S>> commands,
                                     std::shared_ptr<Script> script) {
  while (auto command = co_await commands.receive()) command->reply.send(script->answer);
}

// Sequences 4 and 5 with count 2. The metadata {8, 1, 5, 5} gives capacity 8 and range 1..5, which
// is where "2 of 1..5" in the expected outcomes comes from.
storage::ActorResponse<S> two_records() {
  storage::ActorResponse<S> a;
  for (std::uint64_t seq : {4, 5}) a.records.push_back({seq, S{}});
  a.count = 2;
  a.metadata = {8, 1, 5, 5};
  return a;
}

// Has one arm per outcome kind. A kind with no arm here would not compile in std::visit. Every arm
// returns std::string, so the visit has a single result type.
std::string outcome_name(const auto& outcome) {
  return std::visit(
      util::Overloaded{
          [](const Inserted& i) { return "Inserted " + std::to_string(i.sequence); },
          [](const CapacityExceeded& c) { return "CapacityExceeded " + c.tag; },
          [](const Busy&) { return std::string("Busy"); },
          [](const StorageError&) { return std::string("StorageError"); },
          [](const NotFound&) { return std::string("NotFound"); },
          [](const Tags& t) { return "Tags " + json(t.tags).dump(); },
          [](const Records& r) {
            // For example, tag "t" with count 2 and range 1..5 gives "t records 2 of 1..5".
            return r.tag + " records " + std::to_string(r.count) + " of " +
                   std::to_string(r.min_sequence) + ".." + std::to_string(r.max_sequence);
          },
          [](const SequenceNotFound& s) {
            return "SequenceNotFound " + std::to_string(s.min_sequence) + ".." +
                   std::to_string(s.max_sequence);
          },
          [](const Status& s) { return "Status count " + std::to_string(s.metadata.count); },
      },
      outcome);
}

using Operation = std::function<asio::awaitable<std::string>(const AppState&)>;

template <class Call>
Operation op(Call call) {
  // Awaits the wrapped call and reduces its outcome to outcome_name's string. Calls with different
  // outcome types can then share one Operation table.
  return [call](const AppState& app) -> asio::awaitable<std::string> {
    auto outcome = co_await call(app);
    co_return outcome_name(outcome);
  };
}

// A client engine whose actors answer from the script, and the service's log lines.
class QueryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The debug filter lets every service event reach the sink. Only events whose target is the
    // service are kept, and only their fields object is stored.
    logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("debug"));
    logging::set_test_sink([this](std::string_view line) {
      auto event = json::parse(line);
      if (event["target"] == "larkspur::service") lines_.push_back(event["fields"]);
    });
    storage::DispatcherOptions options;
    options.max_tags = 2;
    options.buffer_length = 8;
    options.idle_timeout = std::chrono::milliseconds(0);
    app_.client = storage::start_dispatcher<S>(
        ctx_.get_executor(), options, [script = script_](asio::any_io_executor ex, auto start) {
          asio::co_spawn(ex, scripted_actor(std::move(start.commands), script), asio::detached);
        });
    app_.server = storage::start_dispatcher<models::ServerStats>(ctx_.get_executor(), options);
  }
  void TearDown() override {
    // Dropping the AppState handles before running the context for up to a second lets pending
    // coroutines finish while the test sink is still installed. The sink is removed last.
    app_ = AppState{};
    ctx_.run_for(std::chrono::seconds(1));
    logging::set_test_sink(nullptr);
  }

  // The spawned coroutine writes into out and reads app_ by reference, and run polls until out is
  // set.
  std::string run(const Operation& operation) {
    std::optional<std::string> out;
    asio::co_spawn(
        ctx_, [&]() -> asio::awaitable<void> { out = co_await operation(app_); }, asio::detached);
    for (int i = 0; i < 1000 && !out; ++i) {
      // poll leaves the context stopped once it runs out of ready work, so restart is needed
      // before each further round.
      ctx_.restart();
      ctx_.poll();
    }
    EXPECT_TRUE(out) << "no outcome";
    return out.value_or("");
  }

  // Inserts into `tag`, so that it has an actor, and forgets the lines that logged.
  void make_actor(const std::string& tag) {
    // Sequence 1 is answered so that the insert succeeds. Clearing the lines afterwards leaves
    // later checks with only the lines their own operations logged.
    script_->answer = sr::Inserted{1};
    run(op([tag](const AppState& app) {
      return insert_record(app, models::ClientPayload{tag, S{}});
    }));
    lines_.clear();
  }

  asio::io_context ctx_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  AppState app_;
  std::vector<json> lines_;  // the service's events' fields
};

// Each operation against each kind of answer: the outcome and the one line logged. Answers an
// operation cannot have had are StorageError with the answer's debug text.
TEST_F(QueryServiceTest, AnswersMapToOutcomesAndLogLines) {
  const auto insert = op([](const AppState& app) {
    return insert_record(app, models::ClientPayload{"t", S{}});
  });
  const auto latest =
      op([](const AppState& app) { return query_latest(app, StatsType::Client, "t", 2); });
  const auto oldest =
      op([](const AppState& app) { return query_oldest(app, StatsType::Client, "t", 2); });
  const auto dump = op([](const AppState& app) { return query_dump(app, StatsType::Client, "t"); });
  const auto sequence = op([](const AppState& app) {
    return query_sequence(app, StatsType::Client, "t", SequenceRange{4, 2});
  });
  const auto status =
      op([](const AppState& app) { return query_status(app, StatsType::Client, "t"); });
  // Has no records, capacity 8 and range 1..5. It is used as the payload of SequenceNotFound
  // answers.
  storage::ActorResponse<S> empty;
  empty.metadata = {8, 1, 5, 5};
  struct Row {
    const char* name;
    // Holds a reference, so the operations declared above must outlive the table.
    const Operation& operation;
    Answer answer;
    std::string outcome;
    std::string line;  // the fields of the one event logged, message first
  };
  const Row rows[] = {
      {"insert", insert, sr::Inserted{7}, "Inserted 7",
       R"j({"message":"Record inserted successfully","tag":"t","sequence":7})j"},
      {"insert full", insert, sr::CapacityExceeded{}, "CapacityExceeded t",
       R"j({"message":"Rejecting insert: dispatcher at capacity","tag":"t"})j"},
      {"insert busy", insert, sr::Busy{}, "Busy",
       R"j({"message":"Insert rejected: server overloaded","tag":"t"})j"},
      {"insert, actor gone", insert, sr::NotFound{}, "StorageError",
       R"j({"message":"Unexpected NotFound on insert","tag":"t"})j"},
      {"insert, odd answer", insert, sr::Tags{{"a"}}, "StorageError",
       R"j({"message":"Unexpected dispatcher response on insert: Tags([\"a\"])","tag":"t"})j"},
      {"latest", latest, sr::Ok<S>{two_records()}, "t records 2 of 1..5",
       R"j({"message":"Latest query succeeded","tag":"t","count":2})j"},
      {"latest busy", latest, sr::Busy{}, "Busy",
       R"j({"message":"Latest query rejected: server overloaded","tag":"t"})j"},
      {"latest, out of range is odd", latest, sr::SequenceNotFound<S>{empty}, "StorageError",
       R"j({"message":"Unexpected dispatcher result for latest","tag":"t","other":)j"
       R"j("SequenceNotFound(ActorResponse { records: [], count: 0, metadata: )j"
       R"j(BufferMetadata { capacity: 8, min_sequence: 1, max_sequence: 5, count: 5 } })"})j"},
      {"oldest", oldest, sr::Ok<S>{two_records()}, "t records 2 of 1..5",
       R"j({"message":"Oldest query succeeded","tag":"t","count":2})j"},
      {"oldest, odd answer", oldest, sr::Inserted{3}, "StorageError",
       R"j({"message":"Unexpected dispatcher result for oldest","tag":"t","other":"Inserted(3)"})j"},
      {"dump", dump, sr::Ok<S>{two_records()}, "t records 2 of 1..5",
       R"j({"message":"Dump query succeeded","tag":"t","count":2})j"},
      {"dump, tag gone", dump, sr::NotFound{}, "NotFound",
       R"j({"message":"Dump query: tag not found","tag":"t"})j"},
      {"sequence", sequence, sr::Ok<S>{two_records()}, "t records 2 of 1..5",
       R"j({"message":"Sequence query succeeded","tag":"t","sequence":4,"count":2})j"},
      {"sequence out of range", sequence, sr::SequenceNotFound<S>{empty}, "SequenceNotFound 1..5",
       R"j({"message":"Sequence query: out of range","tag":"t","sequence":4})j"},
      {"sequence, tag gone", sequence, sr::NotFound{}, "NotFound",
       R"j({"message":"Sequence query: tag not found","tag":"t","sequence":4})j"},
      {"sequence busy", sequence, sr::Busy{}, "Busy",
       R"j({"message":"Sequence query rejected: server overloaded","tag":"t"})j"},
      {"sequence, odd answer", sequence, sr::CapacityExceeded{}, "StorageError",
       R"j({"message":"Unexpected dispatcher result for sequence","tag":"t",)j"
       R"j("other":"CapacityExceeded"})j"},
      {"status", status, sr::Status<S>{{{}, {8, 1, 5, 5}}}, "Status count 5",
       R"j({"message":"Status query succeeded","tag":"t"})j"},
      {"status, odd answer", status, sr::Ok<S>{two_records()}, "StorageError", ""},
  };
  // Gives tag "t" an actor, so every row's command reaches a scripted actor.
  make_actor("t");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The next command any actor receives gets this row's answer.
    script_->answer = row.answer;
    lines_.clear();
    EXPECT_EQ(run(row.operation), row.outcome);
    // Exactly one service event is logged per operation, whatever the answer.
    ASSERT_EQ(lines_.size(), 1u);
    if (!row.line.empty()) {
      // Both sides are parsed and dumped with sorted keys, so the comparison ignores the key order
      // written in the row.
      EXPECT_EQ(lines_[0].dump(), json::parse(row.line).dump());
    } else {
      // The debug text of an Ok answer is long, so for the status row only its prefix and the
      // message are checked.
      EXPECT_EQ(lines_[0]["message"], "Unexpected dispatcher result for status");
      EXPECT_TRUE(lines_[0]["other"].get<std::string>().starts_with("Ok(ActorResponse {"));
    }
  }
}

// Answers the dispatcher gives itself: tag lists, tags without an actor, and a dispatcher that
// is gone.
TEST_F(QueryServiceTest, DispatcherAnswersAndAClosedChannel) {
  make_actor("t");
  // The dispatcher answers tag lists itself. The client dispatcher lists "t" from make_actor,
  // while the server dispatcher has no tags.
  EXPECT_EQ(run(op([](const AppState& app) { return query_tags(app, StatsType::Client); })),
            R"(Tags ["t"])");
  EXPECT_EQ(lines_.back().dump(), R"({"count":1,"message":"GET /tags succeeded"})");
  EXPECT_EQ(run(op([](const AppState& app) { return query_tags(app, StatsType::Server); })),
            "Tags []");
  // "t" has no actor in the server dispatcher, so status comes back NotFound.
  EXPECT_EQ(run(op([](const AppState& app) { return query_status(app, StatsType::Server, "t"); })),
            "NotFound");

  // After the client handle is reset, the operation gets StorageError and logs that the dispatcher
  // channel is closed.
  app_.client.reset();
  EXPECT_EQ(
      run(op([](const AppState& app) { return query_latest(app, StatsType::Client, "t", 1); })),
      "StorageError");
  EXPECT_EQ(lines_.back().dump(), R"({"message":"Dispatcher channel closed"})");
}

// The limit is checked before the type. A zero limit gives the limit error even when the type is
// invalid. The type must be exactly "client" or "server", and a missing limit is accepted.
TEST(QueryChecks, LimitThenType) {
  struct Case {
    const char* type;
    std::optional<std::uint64_t> limit;
    std::string expected;  // "client", "server" or the error
  };
  const Case cases[] = {
      {"client", std::nullopt, "client"},
      {"server", 1, "server"},
      {"Client", std::nullopt, "invalid type 'Client': must be 'client' or 'server'"},
      {"", 5, "invalid type '': must be 'client' or 'server'"},
      {"bogus", 0, "limit must be a positive integer"},
      {"client", 0, "limit must be a positive integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto checked = checked_stats_type(c.type, c.limit);
    // Reduces each result to either its error text or the type's name, so each case compares one
    // string.
    const std::string got = !checked                               ? checked.error()
                            : checked.value() == StatsType::Client ? "client"
                                                                   : "server";
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace larkspur::service
