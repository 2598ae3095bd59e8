/*
 * Derives the path and query from the request target, and reads the body at most once through its
 * BodySource.
 */
#include "http/request_context.hpp"

#include <utility>

namespace larkspur::http {

namespace {

// The path-and-query part of a request target: origin form as is; for absolute form
// ("http://host/p?q") the part after the authority.
std::string_view path_and_query(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    const auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      const auto start = target.find_first_of("/?", scheme + 3);
      return start == std::string_view::npos ? std::string_view{} : target.substr(start);
    }
  }
  return target;
}

}  // namespace

asio::awaitable<bool> RequestContext::read_body() {
  if (body_source != nullptr) {
    // The source is cleared before the read, so later calls skip it and answer again from the
    // stored flags.
    BodySource* source = std::exchange(body_source, nullptr);
    const bool complete = co_await source->read(*this);
    body_failed = !complete && !body_over_limit;
  }
  co_return !body_over_limit && !body_failed;
}

std::string_view target_path(std::string_view target) {
  std::string_view t = path_and_query(target);
  t = t.substr(0, t.find('?'));
  return t.empty() ? std::string_view("/") : t;
}

std::string_view RequestContext::path() const { return target_path(request.target()); }

std::string_view RequestContext::query() const {
  const std::string_view t = path_and_query(request.target());
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

}  // namespace larkspur::http
