// Two networked backends in one process, over real QUIC on loopback.
#include "media/media_codec.h"
#include "media/peer_media_net.h"

#include <gtest/gtest.h>

#include <thread>

namespace chat {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<PeerMediaNet> loopback_net(PeerMediaNet::Options options) {
    options.bind_hosts = {"127.0.0.1"};
    auto net = PeerMediaNet::create(std::move(options));
    EXPECT_TRUE(net) << net.error_text();
    return net ? net.release_value() : nullptr;
}

std::unique_ptr<PeerMediaNet> loopback_net() {
    return loopback_net(PeerMediaNet::Options{});
}

// Sequence number seq gets timestamp seq × 20 ms and a payload filled with the low byte of seq:
// seq 3 gives 60 ms and 1000 bytes of 3. So packet(i) built twice compares equal.
MediaPacket packet(uint64_t seq, std::string id = "u_a", size_t payload = 1000) {
    return {.kind = MediaKind::Microphone,
            .seq = seq,
            .timestamp = MediaTime::from_millis(seq * 20),
            .id = std::move(id),
            .payload = std::vector<uint8_t>(payload, static_cast<uint8_t>(seq))};
}

// Checks pred every 2 ms, with one last check after the deadline so a condition met at the very
// end still counts.
template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// Sends until the peer has received `count` packets in total.
std::vector<ReceivedMedia> exchange(PeerMediaNet& from, PeerMediaNet& to, size_t count) {
    // Sends one packet per round, and seq advances only when send accepts it, so a refused packet
    // is retried with the same number. The receiver is drained every round. After 10 s whatever
    // arrived is returned, possibly fewer than count. Numbering restarts at 0 on each call.
    std::vector<ReceivedMedia> got;
    uint64_t seq = 0;
    eventually([&] {
        if (seq < count && from.send(packet(seq)))
            ++seq;
        for (ReceivedMedia& r : to.drain_received())
            got.push_back(std::move(r));
        return got.size() >= count;
    });
    return got;
}

TEST(PeerMediaNet, TicketsConnectAndCarryPacketsWithTheSendersNode) {
    auto a = loopback_net();
    auto b = loopback_net();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->is_networked());
    EXPECT_EQ(a->ticket().find(R"({"addrs":[{"Ip":"127.0.0.1:)"), 0u) << a->ticket();
    EXPECT_EQ(a->ticket_node(a->ticket()), p2p::EndpointAddr::from_json(a->ticket())->id.to_text());
    EXPECT_FALSE(a->ticket_node("sim://local"));

    // Connecting to oneself or to text that is not a ticket fails. Connecting twice to the same
    // ticket succeeds and still counts one peer.
    EXPECT_FALSE(a->connect(a->ticket()));
    EXPECT_FALSE(a->connect("not a ticket"));
    EXPECT_FALSE(a->send(packet(0))); // nobody to send to yet
    ASSERT_TRUE(a->connect(b->ticket()));
    EXPECT_TRUE(a->connect(b->ticket()));
    EXPECT_EQ(a->peer_count(), 1u);

    std::vector<ReceivedMedia> got = exchange(*a, *b, 5);
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) {
        // Packets must arrive in order and unchanged, tagged with the sender's node.
        EXPECT_EQ(got[i].packet, packet(i));
        EXPECT_EQ(got[i].node, a->ticket_node(a->ticket()));
    }
    EXPECT_TRUE(a->peer_connected(b->ticket()));
    // A packet with an empty id is refused.
    EXPECT_FALSE(a->send(packet(9, ""))); // invalid packets are not sent
}

TEST(PeerMediaNet, AFloodingPeerIsBoundedAndCounted) {
    auto a = loopback_net();
    auto b = loopback_net();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->connect(b->ticket()));
    ASSERT_EQ(exchange(*a, *b, 1).size(), 1u);

    // Thousands of packets while the receiving side does not drain: the
    // sender's queue and the receiver's queue stay at their bounds, and
    // whatever does not fit is counted, never waited for.
    size_t accepted = 0;
    for (uint64_t i = 0; i < 5000; ++i) {
        // 5000 packets of 4000 bytes sent without draining. The receiver's queue may never pass
        // kIncomingCapacity at any point.
        accepted += a->send(packet(100 + i, "u_a", 4000)) ? 1 : 0;
        ASSERT_LE(b->incoming(), PeerMediaNet::kIncomingCapacity);
    }
    // Waits until every accepted packet has been either received or dropped by b, so the counters
    // have stopped changing.
    ASSERT_TRUE(eventually([&] {
        auto c = b->counters();
        return c.received + c.dropped_incoming_full >= accepted;
    }));
    auto c = b->counters();
    EXPECT_EQ(b->incoming(), PeerMediaNet::kIncomingCapacity);
    EXPECT_GT(c.dropped_incoming_full + a->counters().dropped_peer_full, 0u);
    // Each drain returns at most kMaxDrain packets. Two full drains followed by an empty one pass
    // only if the full queue held exactly twice kMaxDrain.
    EXPECT_EQ(b->drain().size(), MediaNet::kMaxDrain);
    EXPECT_EQ(b->drain().size(), MediaNet::kMaxDrain);
    EXPECT_TRUE(b->drain().empty());
    // Once drained, packets flow again.
    EXPECT_EQ(exchange(*a, *b, 3).size(), 3u);
}

TEST(PeerMediaNet, AnOversizedFrameEndsThatStreamWithItsLength) {
    auto b = loopback_net();
    ASSERT_TRUE(b);
    auto key = p2p::SecretKey::generate();
    auto raw = p2p::Endpoint::bind({.key = *key, .bind_hosts = {"127.0.0.1"}});
    ASSERT_TRUE(raw);
    // A raw endpoint opens a one-way stream to b directly, bypassing the PeerMediaNet sender, so
    // that it can push a frame the encoder would never produce.
    auto queue = (*raw)->open_uni(*p2p::EndpointAddr::from_json(b->ticket()), "kavu-chat-media/0", 4);
    auto good = encode_media_frame(packet(1)).value();
    queue->try_push(std::make_shared<std::vector<uint8_t>>(good));
    queue->try_push(std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0x18, 0x01, 0x20, 0x00}));
    queue->try_push(std::make_shared<std::vector<uint8_t>>(good));
    ASSERT_TRUE(eventually([&] { return b->counters().streams_ended_with_error > 0; }));
    EXPECT_EQ(b->counters().last_stream_error, "media frame too large: 2097432");
    // Only the frame before the bad one is delivered; the good frame after it is lost with the
    // stream.
    EXPECT_EQ(b->drain().size(), 1u); // the packet before the bad frame
    // The sender learns that its stream is gone and must reconnect.
    ASSERT_TRUE(eventually([&] { return queue->closed(); }));
}

TEST(PeerMediaNet, APeerThatVanishesAndReturnsIsDialledAgain) {
    auto a = loopback_net();
    auto key = p2p::SecretKey::generate();
    ASSERT_TRUE(a && key);
    auto b = loopback_net({.bind_hosts = {}, .key = *key});
    ASSERT_TRUE(b);
    std::string ticket = b->ticket();
    std::string ip = p2p::EndpointAddr::from_json(ticket)->addrs.at(0).value;
    auto port = static_cast<uint16_t>(std::stoi(ip.substr(ip.rfind(':') + 1)));
    ASSERT_TRUE(a->connect(ticket));
    ASSERT_EQ(exchange(*a, *b, 2).size(), 2u);

    b.reset();
    // a keeps sending until it drops the vanished peer and its peer count reaches 0.
    ASSERT_TRUE(eventually([&] {
        a->send(packet(50));
        return a->peer_count() == 0;
    }));
    // Same key and same port, so the new b's ticket equals the old one.
    b = loopback_net({.bind_hosts = {}, .key = *key, .port = port});
    ASSERT_TRUE(b);
    ASSERT_EQ(b->ticket(), ticket);
    ASSERT_TRUE(a->connect(ticket)); // what every media tick does
    EXPECT_EQ(exchange(*a, *b, 2).size(), 2u);
}

} // namespace
} // namespace chat
