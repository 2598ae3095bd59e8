/*
 * Builds the Response values routes return: text and json set the status, a single Content-Type
 * header and the body, empty sets only the status, and the header helpers match names
 * case-insensitively.
 */
#include "http/response.hpp"

#include <boost/beast/core/string.hpp>
#include <utility>

namespace larkspur::http {

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.reserve(2);  // room for the X-Request-ID the request-ID layer adds
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::json(unsigned status, std::string body) {
  return text(status, std::move(body), "application/json");
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

void Response::set_header(std::string_view name, std::string value) {
  // Every header of this name, in any letter case, is removed first, so the new value is appended
  // last rather than taking the old one's place.
  std::erase_if(headers, [name](const auto& h) { return beast::iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* Response::find_header(std::string_view name) const {
  for (const auto& h : headers) {
    if (beast::iequals(h.first, name)) return &h.second;
  }
  return nullptr;
}

}  // namespace larkspur::http
