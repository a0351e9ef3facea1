/*
 * Checks the text that NumericAddress gives for a peer's socket address: a helper turns each
 * address text into binary form with its length, and a table pairs it with the text expected back.
 */
#include "host/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>

namespace host {
namespace {

// An address as accept gives it.
sockaddr_storage Peer(const char* text, socklen_t& length) {
  sockaddr_storage storage{};
  // A colon occurs in IPv6 text but never in dotted IPv4, so it picks the family.
  if (std::strchr(text, ':') == nullptr) {
    auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
    in4.sin_family = AF_INET;
    in4.sin_port = htons(40000);
    EXPECT_EQ(inet_pton(AF_INET, text, &in4.sin_addr), 1) << text;
    length = sizeof in4;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(40000);
    EXPECT_EQ(inet_pton(AF_INET6, text, &in6.sin6_addr), 1) << text;
    // The length is that of the family's own structure, not of the larger storage that holds it.
    length = sizeof in6;
  }
  return storage;
}

TEST(NumericAddressTest, ThePeerAsLogsShowIt) {
  struct Case {
    const char* peer;
    const char* text;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.100.9", "10.0.100.9"},
      {"::1", "::1"},
      {"2001:db8::a:0:0:1", "2001:db8::a:0:0:1"},
      {"::ffff:192.0.2.33", "192.0.2.33"},  // an IPv4 client of a dual-stack socket
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    socklen_t length = 0;
    const sockaddr_storage peer = Peer(c.peer, length);
    EXPECT_EQ(NumericAddress(peer, length), c.text);
  }
}

}  // namespace
}  // namespace host
