/*
 * Checks that the session registry keeps the first channel registered under an ID. A second insert
 * under the same ID fails, and lookups still reach the first channel's receiver. Only after remove
 * can the ID be taken again.
 */
#include "mcp_server/session_registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "util/notifier.hpp"

namespace larkspur::mcp_server {
namespace {

// A newcomer drawing an ID that is in use does not take the session over.
TEST(SessionRegistry, IdInUseIsNotTakenOver) {
  boost::asio::io_context io;
  auto [first, first_rx] =
      util::make_channel<std::string>(4, std::make_shared<util::Notifier>(io.get_executor()));
  auto [second, second_rx] =
      util::make_channel<std::string>(4, std::make_shared<util::Notifier>(io.get_executor()));
  SessionRegistry registry;
  EXPECT_TRUE(registry.try_insert("0123456789", first));
  EXPECT_FALSE(registry.try_insert("0123456789", second));

  auto found = registry.lookup("0123456789");
  ASSERT_TRUE(found.has_value());
  std::string event = "to the first";
  EXPECT_EQ(found->events.try_send(event), util::SendStatus::Queued);
  std::string received;
  EXPECT_EQ(first_rx.try_receive(received), util::ReceiveStatus::Item);
  EXPECT_EQ(received, "to the first");
  // The event reached first_rx and nothing reached second_rx, so the refused insert left the
  // stored channel untouched.
  EXPECT_EQ(second_rx.try_receive(received), util::ReceiveStatus::Empty);

  EXPECT_TRUE(registry.remove("0123456789"));
  EXPECT_TRUE(registry.try_insert("0123456789", second));
}

}  // namespace
}  // namespace larkspur::mcp_server
