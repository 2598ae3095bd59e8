// BodyBudget: the memory every listener of the process may hold at once in request bodies still
// being read. A body is charged before its first byte is read, by its declared Content-Length (a
// chunked body by what it has read so far, as it grows), and released when the request ends; a
// body that does not fit is answered 503 with Retry-After without being read, and the connection
// closed. Bodies that arrived whole with their head are not charged: they are already held.
//
// Thread safety: shared by every connection of every Server; try_charge(), release() and the
// readers are relaxed atomic operations, no lock. A Charge belongs to one request task.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace larkspur::http {

class BodyBudget {
 public:
  // The process-wide budget: 256 MiB, shared by the REST API and the MCP listener.
  static constexpr std::size_t kProcessBytes = std::size_t{256} << 20;
  // Retry-After of its refusals until set_retry_after() says otherwise.
  static constexpr unsigned kDefaultRetryAfterSecs = 1;

  explicit BodyBudget(std::size_t bytes, unsigned retry_after_secs = kDefaultRetryAfterSecs);

  // The budget of every Server whose options name no other (ServerOptions::body_budget).
  static const std::shared_ptr<BodyBudget>& process();

  // Takes `bytes` when they fit under the limit; false (nothing taken) otherwise.
  bool try_charge(std::size_t bytes);
  void release(std::size_t bytes);

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

  // The Retry-After of a refusal in seconds; 0 leaves the header out.
  unsigned retry_after_secs() const { return retry_after_.load(std::memory_order_relaxed); }
  void set_retry_after(unsigned secs) { retry_after_.store(secs, std::memory_order_relaxed); }

  // What one request's body holds of a budget; released when destroyed.
  class Charge {
   public:
    Charge() = default;
    explicit Charge(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
    ~Charge() { reset(); }
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Raises the charge to `bytes` in all; false (the charge unchanged) when that does not fit.
    // Always true without a budget.
    bool grow_to(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }
    const std::shared_ptr<BodyBudget>& budget() const { return budget_; }
    void reset();

   private:
    std::shared_ptr<BodyBudget> budget_;  // null: nothing is charged
    std::size_t bytes_ = 0;
  };

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<unsigned> retry_after_;
};

}  // namespace larkspur::http
