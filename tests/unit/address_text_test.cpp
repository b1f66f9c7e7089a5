/*
 * Checks that an address is written as Boost's own to_string writes it for IPv4, that an
 * IPv4-mapped IPv6 address comes out as plain IPv4, and that an endpoint puts brackets around IPv6
 * only.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <string>

#include "http/stream.h"

namespace tavu::http {
namespace {

namespace ip = boost::asio::ip;

TEST(AddressText, WritesWhatTheAddressClassWrites) {
  // Every value of every octet, at every position, as inet_ntop would write it.
  for (unsigned pos = 0; pos < 4; ++pos) {
    for (unsigned v = 0; v < 256; ++v) {
      // The three octets left alone have one, two or three digits, so the varied one meets
      // neighbours of different widths: pos 1 with v 7 gives 1.7.255.0.
      ip::address_v4::bytes_type b{{1, 20, 255, 0}};
      b[pos] = static_cast<unsigned char>(v);
      const ip::address_v4 a(b);
      ASSERT_EQ(addressText(ip::address(a)), a.to_string());
      ASSERT_EQ(addressText(ip::address(ip::make_address_v6(ip::v4_mapped, a))), a.to_string());
    }
  }
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"::1", "::1"},
      {"fe80::1:2", "fe80::1:2"},
      {"::ffff:10.0.100.9", "10.0.100.9"},
      {"0.0.0.0", "0.0.0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(addressText(ip::make_address(c.in)), c.text) << c.in;
  EXPECT_EQ(endpointText(tcp::endpoint(ip::make_address("::1"), 80)), "[::1]:80");
  EXPECT_EQ(endpointText(tcp::endpoint(ip::make_address("::ffff:1.2.3.4"), 8)), "1.2.3.4:8");
}

}  // namespace
}  // namespace tavu::http
