// Test support: runs the real larkspur binary on free loopback ports with a config file, captures
// its output, and speaks plain HTTP/1.1 to it over POSIX sockets. Header-only; one process per
// ServiceProcess, stopped (SIGINT, then SIGKILL after a grace period) when it goes out of scope.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace larkspur::testing {

// Ports for services the tests start. The service binds its port itself, so a port has to stay
// free between being chosen here and that bind. Ports released by the kernel (bind to port 0) do
// not: the kernel hands them out again to other binds and outgoing connections, and under
// `ctest -j` another test's service may get the same one. So ports come from below the system's
// ephemeral range, which the kernel never hands out on its own, and each test process has its
// own block there, chosen by its PID, which processes side by side do not share.
namespace ports {

inline constexpr int kFirst = 10000;  // the lowest port handed out
inline constexpr int kBlock = 32;     // ports per process

// The first port of the system's ephemeral range (32768 when it cannot be read).
inline int ephemeral_start() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low && low > 0 ? low : 32768;
}

// One past the last port handed out: the ephemeral range's start, or 65536 when that leaves
// less than a block.
inline int range_end() {
  const int start = ephemeral_start();
  return start >= kFirst + kBlock ? start : 65536;
}

// True when a listener (SO_REUSEADDR, as the service binds) can bind 127.0.0.1:`port` now.
inline bool bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace ports

// A loopback port of this process's block that nothing was bound to a moment ago (0 when there
// is none at all): the block's ports in turn, so a port comes back only after the block's other
// ports did. When every one of them is taken, the first free port of the rest of the range below
// the ephemeral ports.
inline int free_port() {
  const int end = ports::range_end();
  const int blocks = (end - ports::kFirst) / ports::kBlock;
  const int base = ports::kFirst + static_cast<int>(::getpid() % blocks) * ports::kBlock;
  // Where in the block to start, also from the PID: two processes whose PIDs share a block
  // rarely start at the same port.
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid() / blocks)};
  for (int i = 0; i < ports::kBlock; ++i) {
    const int port = base + static_cast<int>(next.fetch_add(1) % ports::kBlock);
    if (ports::bindable(port)) return port;
  }
  for (int port = ports::kFirst; port < end; ++port) {
    if ((port < base || port >= base + ports::kBlock) && ports::bindable(port)) return port;
  }
  return 0;
}

// How many times `needle` occurs in `text` (overlapping occurrences counted), e.g. a log line in
// a process's output.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::optional<std::string> header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// The bytes of a request: Host, then `headers` in order, then Content-Length when there is a body
// or the method is POST.
inline std::string request_text(
    const std::string& method, const std::string& target, const std::string& body = "",
    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return req;
}

// One keep-alive HTTP/1.1 connection.
class HttpConnection {
 public:
  explicit HttpConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    read_timeout(std::chrono::seconds(10));
  }
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Bytes received but not yet consumed by read_response().
  std::size_t pending() const { return buf_.size(); }

  bool send_raw(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<HttpResponse> request(
      const std::string& method, const std::string& target, const std::string& body = "",
      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    if (!send_raw(request_text(method, target, body, headers))) return std::nullopt;
    return read_response(method == "HEAD");
  }

  // Reads one response (Content-Length, chunked, or until close).
  std::optional<HttpResponse> read_response(bool head = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    HttpResponse r;
    std::istringstream hs(buf_.substr(0, end));
    std::string line;
    std::getline(hs, line);
    if (line.size() < 12) return std::nullopt;
    r.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(hs, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace(name, value);
    }
    buf_.erase(0, end + 4);
    if (head || r.status == 204 || r.status == 304) return r;
    if (auto cl = r.header("content-length")) {
      std::size_t n = std::stoull(*cl);
      while (buf_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (auto te = r.header("transfer-encoding");
               te && te->find("chunked") != std::string::npos) {
      for (;;) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        std::size_t n = std::stoull(buf_.substr(0, le), nullptr, 16);
        buf_.erase(0, le + 2);
        while (buf_.size() < n + 2) {
          if (!fill()) return std::nullopt;
        }
        r.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
    } else {
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // How long each read waits for bytes before it fails (10 s until set).
  void read_timeout(std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Reads whatever arrives within `wait` (for streams).
  std::string read_some(std::chrono::milliseconds wait) {
    read_timeout(wait);
    fill();
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }

  // True when the peer has closed the connection (reads EOF within `wait`).
  bool closed_by_peer(std::chrono::milliseconds wait) {
    read_timeout(wait);
    char tmp[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

inline std::optional<HttpResponse> http_request(
    int port, const std::string& method, const std::string& target, const std::string& body = "",
    std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpConnection c(port);
  if (!c.connected()) return std::nullopt;
  return c.request(method, target, body, std::move(headers));
}

// Resource limits applied to the child before it runs the binary.
struct ProcessLimits {
  std::optional<rlim_t> open_files;  // RLIMIT_NOFILE, soft and hard
};

// The larkspur binary running with the given config JSON (empty: no --config).
class ServiceProcess {
 public:
  ServiceProcess(const std::string& binary, const std::string& config_json,
                 std::vector<std::string> extra_args = {},
                 std::vector<std::string> env = {"LARKSPUR_LOG=debug", "NO_COLOR=1"},
                 ProcessLimits limits = {}) {
    char dir_tmpl[] = "/tmp/larkspur-test-XXXXXX";
    dir_ = ::mkdtemp(dir_tmpl);
    out_path_ = dir_ + "/stdout";
    err_path_ = dir_ + "/stderr";
    std::vector<std::string> args{binary};
    if (!config_json.empty()) {
      config_path_ = dir_ + "/config.json";
      std::ofstream(config_path_) << config_json;
      args.push_back("--config");
      args.push_back(config_path_);
    }
    for (auto& a : extra_args) args.push_back(a);
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setpgid(0, 0);
      if (limits.open_files) {
        rlimit rl{*limits.open_files, *limits.open_files};
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(126);
      }
      for (auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~ServiceProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    std::system(("rm -rf " + dir_).c_str());
  }

  // Waits until `port` accepts connections (or the process died).
  bool wait_ready(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll_exit()) return false;
      HttpConnection c(port);
      if (c.connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits for the process to exit; nullopt on timeout. Returns the exit status.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll_exit()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // SIGINT, then the exit status.
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    signal(SIGINT);
    return wait_exit(timeout);
  }

  std::string out() const { return read_file(out_path_); }
  // Resident set size in KiB (VmRSS of /proc/<pid>/status); nullopt once the process is gone.
  std::optional<long> rss_kib() const {
    std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return std::nullopt;
  }
  std::string err() const { return read_file(err_path_); }
  pid_t pid() const { return pid_; }

  // Waits until the output contains `text`.
  bool wait_output(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  bool poll_exit() {
    if (exited_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return exited_;
  }

  std::string dir_, out_path_, err_path_, config_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace larkspur::testing
