// The query lane on its own, over real loopback sockets on one single-threaded io_context: a poll
// resumes members whose request has arrived there and then, a bounded number at a time. Polls are
// repeated until one serves, so nothing here depends on how often the lane lets a poll through.
#include "http/query_lane.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace larkspur::http {
namespace {

using tcp = asio::ip::tcp;

struct Member {
  ConnectionPtr c;
  tcp::socket peer;
  bool done = false;
  beast::error_code ec;
};

class QueryLaneTest : public ::testing::Test {
 protected:
  // `n` connected members, each waiting in the lane for its next request.
  void add_members(int n) {
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    for (int i = 0; i < n; ++i) {
      tcp::socket peer(io_);
      peer.connect(acceptor.local_endpoint());
      tcp::socket served(util::make_task_strand(io_.get_executor()));
      acceptor.accept(served);
      served.non_blocking(true);
      auto m = std::make_unique<Member>(
          Member{std::make_shared<Connection>(i, std::move(served), std::chrono::seconds(5)),
                 std::move(peer)});
      lane_->join(*m->c);
      ASSERT_TRUE(m->c->lane_wakeup);
      Member* raw = m.get();
      asio::co_spawn(raw->c->ex, lane_->read(raw->c, kNever, 64),
                     [raw](std::exception_ptr, beast::error_code ec) {
                       raw->done = true;
                       raw->ec = ec;
                     });
      members_.push_back(std::move(m));
    }
    io_.poll();
  }

  // Members resumed by one poll, counted as it returns.
  int resumed_by_a_poll() {
    int resumed = -1;
    asio::post(io_, [&] {
      lane_->poll();
      resumed = done();
    });
    io_.poll();
    return resumed;
  }

  // Polls until a poll resumes a member (a poll soon after the last one does nothing), within
  // two seconds; the members done then, or as many as before when no poll resumed one.
  int done_after_a_serving_poll() {
    const int before = done();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int now = before;
    while ((now = resumed_by_a_poll()) == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return now;
  }

  int done() const {
    int n = 0;
    for (const auto& m : members_) n += m->done ? 1 : 0;
    return n;
  }

  asio::io_context io_;
  std::shared_ptr<QueryLane> lane_ = QueryLane::make(io_.get_executor());
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_F(QueryLaneTest, APollServesMembersWhoseRequestArrivedABoundedNumberAtATime) {
  ASSERT_TRUE(lane_);
  add_members(QueryLane::kMaxPerPoll * 2);
  EXPECT_EQ(done(), 0);
  EXPECT_EQ(resumed_by_a_poll(), 0);  // nothing has arrived

  for (auto& m : members_) asio::write(m->peer, asio::buffer(std::string_view("GET")));
  EXPECT_EQ(done_after_a_serving_poll(), QueryLane::kMaxPerPoll);
  EXPECT_EQ(done_after_a_serving_poll(), 2 * QueryLane::kMaxPerPoll);
  for (const auto& m : members_) {
    EXPECT_FALSE(m->ec);
    EXPECT_EQ(m->c->buffer.size(), 3u);
  }
}

TEST_F(QueryLaneTest, ClosingTheLaneEndsItsMembersWaits) {
  ASSERT_TRUE(lane_);
  add_members(2);
  lane_->close();
  io_.poll();
  EXPECT_EQ(done(), 2);
  for (const auto& m : members_) EXPECT_EQ(m->ec, asio::error::operation_aborted);
}

}  // namespace
}  // namespace larkspur::http
