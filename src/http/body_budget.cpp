/*
 * Keeps a shared count of body bytes held against a fixed limit, taken by a compare-and-swap loop
 * so it never passes the limit. A Charge records one request's share, grows it only by the
 * difference and gives it all back on reset or destruction.
 */
#include "http/body_budget.hpp"

#include <utility>

namespace larkspur::http {

BodyBudget::BodyBudget(std::size_t bytes, unsigned retry_after_secs)
    : limit_(bytes), retry_after_(retry_after_secs) {}

const std::shared_ptr<BodyBudget>& BodyBudget::process() {
  static const std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>(kProcessBytes);
  return budget;
}

bool BodyBudget::try_charge(std::size_t bytes) {
  std::size_t used = in_use_.load(std::memory_order_relaxed);
  do {
    // Written as used > limit_ - bytes so the sum cannot overflow; a failed exchange reloads
    // `used` and the check runs again.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!in_use_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void BodyBudget::release(std::size_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }

bool BodyBudget::Charge::grow_to(std::size_t bytes) {
  if (!budget_ || bytes <= bytes_) return true;
  if (!budget_->try_charge(bytes - bytes_)) return false;
  bytes_ = bytes;
  return true;
}

void BodyBudget::Charge::reset() {
  if (budget_ && bytes_ != 0) budget_->release(bytes_);
  bytes_ = 0;
}

}  // namespace larkspur::http
