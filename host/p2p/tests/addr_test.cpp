/*
 * Checks the text forms of addresses and ids. An EndpointAddr with every address kind must
 * serialise to exact, key-sorted JSON, read back equal, and each malformed text must be refused.
 * Node id text must be lowercase hex of exact length, and a generated key's id must round-trip.
 */
#include "p2p/endpoint.h"
#include "p2p/engine.h"

#include <gtest/gtest.h>

namespace p2p {
namespace {

// 64 lowercase 'a' characters form a valid node id text, so `from_text` can be dereferenced.
const std::string kId(64, 'a');

TEST(EndpointAddr, JsonRoundTripsEveryKindAndRefusesBadText) {
    EndpointAddr addr{.id = *NodeId::from_text(kId),
                      .addrs = {{TransportAddr::Kind::Ip, "192.168.1.4:5000"},
                                {TransportAddr::Kind::Ip, "[::1]:5000"},
                                {TransportAddr::Kind::Relay, "https://relay.example/"},
                                {TransportAddr::Kind::Custom, R"({"data":[1,2],"id":7})"}}};
    std::string text = addr.to_json();
    EXPECT_EQ(text, R"({"addrs":[{"Ip":"192.168.1.4:5000"},{"Ip":"[::1]:5000"},)"
                    R"({"Relay":"https://relay.example/"},{"Custom":{"data":[1,2],"id":7}}],"id":")" +
                        kId + "\"}");
    auto back = EndpointAddr::from_json(text);
    ASSERT_TRUE(back) << back.error_text();
    EXPECT_EQ(*back, addr);

    // Each bad text fails a different check: not JSON, missing "id", an array instead of an
    // object, a non-hex id, missing "addrs", two Ip values SocketAddr rejects, and an unknown
    // address kind.
    for (const std::string& bad : std::vector<std::string>{
             "sim://local", "{}", "[]", R"({"id":"zz","addrs":[]})", R"({"id":")" + kId + R"("})",
             R"({"id":")" + kId + R"(","addrs":[{"Ip":"nohost"}]})",
             R"({"id":")" + kId + R"(","addrs":[{"Ip":"1.2.3.4:70000"}]})",
             R"({"id":")" + kId + R"(","addrs":[{"Carrier":"pigeon"}]})"})
        EXPECT_FALSE(EndpointAddr::from_json(bad)) << bad;
}

TEST(NodeId, TextFormIsLowerHex) {
    // Uppercase hex and a length one short are both refused.
    EXPECT_FALSE(NodeId::from_text(std::string(64, 'A')));
    EXPECT_FALSE(NodeId::from_text(std::string(63, 'a')));
    auto key = SecretKey::generate();
    ASSERT_TRUE(key);
    NodeId id = key->public_id();
    EXPECT_EQ(NodeId::from_text(id.to_text()), id);
}

} // namespace
} // namespace p2p
