// The ports the end-to-end tests start services on: each must stay free until the service binds
// it, also while other test processes run side by side (ctest -j) and make connections of their
// own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "support/service_process.hpp"

namespace larkspur::testing {
namespace {

std::vector<int> ports_from_free_port(int n) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(free_port());
  return out;
}

// Below the ephemeral range the kernel never hands a port to a bind to port 0 or to an outgoing
// connection, and one process keeps to its own block of consecutive ports.
TEST(TestPorts, ComeFromOneBlockBelowTheEphemeralRange) {
  const auto ports = ports_from_free_port(3 * ports::kBlock);
  const int ephemeral = ports::ephemeral_start();
  for (int p : ports) {
    EXPECT_GE(p, ports::kFirst);
    EXPECT_LT(p, ephemeral) << "the kernel may hand this port to anyone";
  }
  const auto [lo, hi] = std::minmax_element(ports.begin(), ports.end());
  EXPECT_LT(*hi - *lo, ports::kBlock) << "ports from " << *lo << " to " << *hi;
  // Consecutive calls never give the same port: a test asks for several before it binds any.
  for (std::size_t i = 1; i < ports.size(); ++i) EXPECT_NE(ports[i], ports[i - 1]);
}

TEST(TestPorts, ProcessesSideBySideGetDisjointPorts) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto mine = ports_from_free_port(ports::kBlock);
    const ssize_t want = static_cast<ssize_t>(mine.size() * sizeof(int));
    ::_exit(::write(fds[1], mine.data(), static_cast<std::size_t>(want)) == want ? 0 : 1);
  }
  ::close(fds[1]);
  const auto mine = ports_from_free_port(ports::kBlock);
  std::vector<int> theirs(ports::kBlock);
  std::size_t got = 0;
  const std::size_t want = theirs.size() * sizeof(int);
  for (ssize_t n; got < want && (n = ::read(fds[0], reinterpret_cast<char*>(theirs.data()) + got,
                                            want - got)) > 0;) {
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, want);
  const std::set<int> ours(mine.begin(), mine.end());
  for (int p : theirs) EXPECT_EQ(ours.count(p), 0u) << "both processes got port " << p;
}

// A port something listens on (another test's service, a developer's own) is never handed out,
// however often the block comes round.
TEST(TestPorts, APortInUseIsSkipped) {
  const int taken = free_port();
  ASSERT_GT(taken, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(taken));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  for (int p : ports_from_free_port(3 * ports::kBlock)) EXPECT_NE(p, taken);
  ::close(fd);
}

}  // namespace
}  // namespace larkspur::testing
