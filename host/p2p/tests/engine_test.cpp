// The connection engine over a simulated link in virtual time: loss,
// reordering and delay, identity checks, and a peer that vanishes.
#include "p2p/engine.h"

#include <gtest/gtest.h>

#include <random>

namespace p2p {
namespace {

// Timestamps here count nanoseconds: one millisecond is 1,000,000 units.
constexpr Timestamp kMs = 1'000'000;
constexpr Timestamp kSecond = 1000 * kMs;

SecretKey new_key() {
    auto key = SecretKey::generate();
    EXPECT_TRUE(key) << key.error_text();
    return key.release_value();
}

// Fixed addresses with the ports swapped per side. The client uses path(1, 2) and the server uses
// path(2, 1).
NetPath path(uint16_t local, uint16_t remote) {
    return {*SocketAddr::from_text("10.0.0.1:" + std::to_string(local)),
            *SocketAddr::from_text("10.0.0.2:" + std::to_string(remote))};
}

// Records what a connection reports. Each delivered chunk is passed straight back to
// `stream_consumed` with its byte count.
struct Collector : ConnectionEvents {
    std::vector<uint8_t> received;
    bool fin = false;
    bool handshake = false;
    std::vector<std::string> closed;
    Connection* self = nullptr;

    void on_handshake(Connection&) override { handshake = true; }
    void on_stream_data(Connection& c, int64_t stream, std::span<const uint8_t> bytes, bool f) override {
        received.insert(received.end(), bytes.begin(), bytes.end());
        c.stream_consumed(stream, bytes.size());
        fin = fin || f;
    }
    void on_stream_closed(Connection&, int64_t, std::string_view error) override {
        closed.emplace_back(error);
    }
};

// Two engines joined by a link that loses, delays and reorders datagrams.
struct Link {
    // One datagram on the link, with its virtual delivery time and its direction.
    struct InFlight {
        Timestamp at;
        bool to_server;
        std::vector<uint8_t> bytes;
    };
    // Loss is the per-datagram drop probability. Jitter adds a uniform 0..jitter delay on top of
    // the fixed delay, which lets later datagrams overtake earlier ones.
    double loss = 0;
    Timestamp delay = 10 * kMs;
    Timestamp jitter = 0;
    // While set, every datagram in both directions is dropped.
    bool cut = false;
    // A fixed seed makes loss and jitter repeat identically on every run.
    std::mt19937 rng{7};
    std::vector<InFlight> flight;
    Timestamp now = 1000 * kSecond;

    SecretKey client_key = new_key();
    SecretKey server_key = new_key();
    Collector client_events, server_events;
    std::unique_ptr<Connection> client, server;
    ConnectionConfig config;

    // Creates only the client. The server is created inside `run` when the first datagram reaches
    // it.
    void start(NodeId expected, std::string alpn = "test/1") {
        auto c = Connection::client(client_key, expected, alpn, path(1, 2), now, config, client_events);
        ASSERT_TRUE(c) << c.error_text();
        client = c.release_value();
    }

    // The delivery time is taken from `now` at the moment of emission. A dropped datagram is
    // simply never queued.
    EmitDatagram emit(bool to_server) {
        return [this, to_server](const NetPath&, std::span<const uint8_t> bytes) {
            std::uniform_real_distribution<double> coin(0, 1);
            if (cut || coin(rng) < loss)
                return;
            Timestamp extra = jitter ? std::uniform_int_distribution<Timestamp>(0, jitter)(rng) : 0;
            flight.push_back({now + delay + extra, to_server, {bytes.begin(), bytes.end()}});
        };
    }

    // Runs until `done` holds or the virtual deadline passes.
    template <typename Done> bool run(Done done, Timestamp limit = 60 * kSecond) {
        // Each step lets both sides send and checks `done`. It then jumps virtual time to the
        // earliest in-flight arrival, connection expiry or deadline, delivers due datagrams, and
        // fires expired timers. The step cap ends the loop if time stops advancing.
        Timestamp deadline = now + limit;
        for (int step = 0; step < 2'000'000 && now < deadline; ++step) {
            if (client)
                client->send(now, emit(true));
            if (server)
                server->send(now, emit(false));
            if (done())
                return true;
            Timestamp next = deadline;
            for (auto& f : flight)
                next = std::min(next, f.at);
            if (client)
                next = std::min(next, client->expiry());
            if (server)
                next = std::min(next, server->expiry());
            // max keeps virtual time monotonic if an expiry already lies in the past.
            now = std::max(now, next);
            std::vector<InFlight> due;
            // Due datagrams are moved out before delivery. Those due in the same step are
            // delivered in the order they were emitted.
            std::erase_if(flight, [&](InFlight& f) {
                if (f.at > now)
                    return false;
                due.push_back(std::move(f));
                return true;
            });
            for (auto& f : due) {
                if (f.to_server) {
                    if (!server) {
                        // The server is built from its first datagram. If construction fails, that
                        // datagram is dropped and a later one may try again. On success the same
                        // datagram is also fed to `receive`.
                        auto s = Connection::server(server_key, {"test/1"}, path(2, 1), f.bytes, now, config,
                                                    server_events);
                        if (!s)
                            continue;
                        server = s.release_value();
                    }
                    server->receive(path(2, 1), f.bytes, now);
                } else if (client) {
                    client->receive(path(1, 2), f.bytes, now);
                }
            }
            // Timers fire after delivery, so a datagram arriving at the same instant is processed
            // first.
            if (client && client->expiry() <= now)
                client->on_expiry(now, emit(true));
            if (server && server->expiry() <= now)
                server->on_expiry(now, emit(false));
        }
        return done();
    }
};

TEST(Engine, DeliversAStreamInOrderOverALossyReorderingLink) {
    struct Case {
        const char* name;
        double loss;
        Timestamp jitter;
    };
    // Three link conditions: a clean link, 10% loss with up to 15 ms of jitter, and 30% loss with
    // 5 ms of jitter.
    for (const Case& c : {Case{"clean", 0.0, 0}, Case{"10% loss, reordering", 0.10, 15 * kMs},
                          Case{"30% loss", 0.30, 5 * kMs}}) {
        SCOPED_TRACE(c.name);
        Link link;
        link.loss = c.loss;
        link.jitter = c.jitter;
        link.start(link.server_key.public_id());
        ASSERT_TRUE(link.run([&] { return link.client->handshake_completed(); }));
        EXPECT_EQ(link.client->remote(), link.server_key.public_id());
        EXPECT_EQ(link.client->alpn(), "test/1");

        int64_t stream = link.client->open_uni();
        ASSERT_GE(stream, 0);
        std::vector<uint8_t> sent;
        // 300 chunks of 1000 + i bytes, each filled with i, total 300 * 1000 + 44850 = 344850
        // bytes.
        for (int i = 0; i < 300; ++i) {
            auto chunk = std::make_shared<std::vector<uint8_t>>(1000 + i, static_cast<uint8_t>(i));
            sent.insert(sent.end(), chunk->begin(), chunk->end());
            link.client->stream_write(stream, chunk);
        }
        link.client->stream_finish(stream);
        // Waits until the server has seen the fin and the client has reported the stream closed. A
        // clean close with nothing unacked means every byte was acknowledged.
        ASSERT_TRUE(link.run([&] { return link.server_events.fin && !link.client_events.closed.empty(); }));
        EXPECT_EQ(link.server_events.received, sent);
        EXPECT_EQ(link.server->remote(), link.client_key.public_id());
        EXPECT_EQ(link.client_events.closed, std::vector<std::string>{""});
        EXPECT_EQ(link.client->stream_unacked(stream), 0u);
    }
}

TEST(Engine, ClientRefusesAServerWithAnotherKey) {
    Link link;
    // The expected id comes from an unrelated key. The client must stop with "not the dialled
    // node" before the server reports a handshake.
    link.start(new_key().public_id());
    ASSERT_TRUE(link.run([&] { return link.client->over(); }, 10 * kSecond));
    EXPECT_FALSE(link.client->handshake_completed());
    EXPECT_NE(link.client->error().find("not the dialled node"), std::string::npos) << link.client->error();
    EXPECT_FALSE(link.server_events.handshake);
}

TEST(Engine, ServerRefusesAnAlpnItDoesNotServe) {
    Link link;
    // The server in `run` serves only "test/1", so "other/9" must end the client without
    // completing a handshake.
    link.start(link.server_key.public_id(), "other/9");
    ASSERT_TRUE(link.run([&] { return link.client->over(); }, 10 * kSecond));
    EXPECT_FALSE(link.client->handshake_completed());
    EXPECT_FALSE(link.client->error().empty());
}

TEST(Engine, AVanishedPeerIsNoticedWithinSeconds) {
    Link link;
    link.start(link.server_key.public_id());
    // The server exists only after its first datagram arrives, so it is checked before the next
    // run dereferences it.
    ASSERT_TRUE(link.run([&] { return link.client->handshake_completed() && link.server; }));
    ASSERT_TRUE(link.run([&] { return link.server->handshake_completed(); }));
    Timestamp cut_at = link.now;
    link.cut = true;
    // With every datagram dropped, both sides must end within 8 virtual seconds, and the client
    // reports "the peer went silent".
    ASSERT_TRUE(link.run([&] { return link.client->over() && link.server->over(); }));
    EXPECT_LE(link.now - cut_at, 8 * kSecond);
    EXPECT_EQ(link.client->error(), "the peer went silent");
}

TEST(Engine, KeepAliveHoldsAnIdleConnectionOpen) {
    Link link;
    link.start(link.server_key.public_id());
    ASSERT_TRUE(link.run([&] {
        return link.client->handshake_completed() && link.server && link.server->handshake_completed();
    }));
    // Runs 30 virtual seconds with no application data. The result of `run` is ignored because
    // `done` depends only on time. Both connections must still be open afterwards.
    Timestamp until = link.now + 30 * kSecond;
    link.run([&] { return link.now >= until; }, 31 * kSecond);
    EXPECT_FALSE(link.client->over()) << link.client->error();
    EXPECT_FALSE(link.server->over()) << link.server->error();
}

} // namespace
} // namespace p2p
