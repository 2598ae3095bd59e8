// Response writer: puts answers on a connection's socket. The status line and headers are
// written by hand (the handler's headers in order, then Connection and the framing header); the
// body as one Content-Length body, as chunks (HTTP/1.1) or close-delimited (HTTP/1.0) pieces
// taken from Response::chunks, or as an event stream. Each wait for the peer to take more bytes
// lasts at most the connection's send time-out, after which the write fails with
// beast::error::timeout (the watchdog cancels it).
//
// Every function runs on the connection's strand, from the task serving the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "http/connection.hpp"

namespace larkspur::http {

// Writes `text` as it is (an interim "100 Continue", say).
asio::awaitable<beast::error_code> write_text(ConnectionPtr c, std::string_view text);

// An HTTP/1.1 answer with no body and "Connection: close" (400, 408, 431, 503 of the server).
asio::awaitable<beast::error_code> write_empty(ConnectionPtr c, unsigned status);

// Writes the answer to a request of HTTP `version` (10 or 11); for HEAD only its head. Returns
// whether the connection may carry another request: false after an event stream, a
// close-delimited body, a write error or when `keep_alive` is false.
asio::awaitable<bool> write_response(ConnectionPtr c, Response& r, unsigned version, bool head,
                                     bool keep_alive);

}  // namespace larkspur::http
