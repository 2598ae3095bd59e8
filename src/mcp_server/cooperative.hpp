// Helpers for MCP tasks that produce long answers piece by piece on the shared worker threads:
// let every other ready task run between two pieces, and feed pieces into a bounded channel that a
// connection writes from.
//
// Thread safety: each helper runs inside the one task that calls it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "mcp_server/jsonrpc_message.hpp"
#include "util/channel.hpp"
#include "util/turns.hpp"

namespace larkspur::mcp_server {

using util::let_others_run;

// Sends each piece `pieces` produces into `out`, letting other tasks run between pieces, until the
// text is complete (dropping `out` then ends the channel) or the receiving side is gone.
inline boost::asio::awaitable<void> feed_pieces(DocumentPieces pieces,
                                                util::Sender<std::string> out) {
  for (bool more = true; more;) {
    std::string piece;
    more = pieces(piece);
    if (co_await out.send(std::move(piece)) == util::SendStatus::Closed) co_return;
    if (more) co_await let_others_run();
  }
}

}  // namespace larkspur::mcp_server
