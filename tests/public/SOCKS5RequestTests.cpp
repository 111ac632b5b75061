/*
 * Pins the exact bytes of a SOCKS5 CONNECT request: address literals go out in binary, other text
 * as a length-prefixed name, and an empty, overlong or NUL-bearing host yields no request.
 */
#include "public/SOCKS5Request.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include <gtest/gtest.h>

#include <string>

using Bytes = std::vector<std::uint8_t>;

TEST(SOCKS5ConnectRequest, EncodesEachAddressType) {
    // The port comes last, high byte first: 443 is 0x01BB.
    EXPECT_EQ(kv::makeSOCKS5ConnectRequest("10.1.2.3", 443), (Bytes{5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB}));
    Bytes v6{5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80};
    EXPECT_EQ(kv::makeSOCKS5ConnectRequest("2001:db8::1", 80), v6);
    EXPECT_EQ(kv::makeSOCKS5ConnectRequest("example.test", 8080),
              (Bytes{5, 1, 0, 3, 12, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 't', 'e', 's', 't', 0x1F, 0x90}));
    // Not canonical dotted IPv4: sent as a name.
    for (const char* name : {"010.1.2.3", "1.2.3", "1.2.3.4.", "256.1.1.1", "1..2.3"}) {
        auto req = kv::makeSOCKS5ConnectRequest(name, 1);
        ASSERT_TRUE(req) << name;
        // Index 3 holds the address type: 1 for IPv4, 3 for a name, 4 for IPv6.
        EXPECT_EQ((*req)[3], 3) << name;
    }
}

TEST(SOCKS5ConnectRequest, NameLengthLimits) {
    auto req = kv::makeSOCKS5ConnectRequest(std::string(255, 'a'), 1);
    ASSERT_TRUE(req);
    // Three header bytes, type and length, the name, the port: 262. The length has one byte, so
    // 255 is its limit.
    EXPECT_EQ(req->size(), 3u + 2u + 255u + 2u);
    EXPECT_EQ((*req)[4], 255);
    EXPECT_FALSE(kv::makeSOCKS5ConnectRequest(std::string(256, 'a'), 1));
    EXPECT_FALSE(kv::makeSOCKS5ConnectRequest("", 1));
}

TEST(SOCKS5ConnectRequest, HostsWithANulAreRefused) {
    using namespace std::string_literals;
    // The s suffix keeps what follows the NUL; as a plain C string the first host would be just
    // "::1".
    for (const auto& host : {"::1\0.evil.test"s, "10.0.0.1\0"s, "\0"s, "name\0.test"s, "2001:db8::1\0"s})
        EXPECT_FALSE(kv::makeSOCKS5ConnectRequest(host, 443)) << host.size();
    EXPECT_EQ(kv::ProxyProfileProvider::socks5AddressType("::1\0.evil.test"s), std::nullopt);
}
