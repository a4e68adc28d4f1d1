// Two endpoints in one process over loopback.
#include "p2p/endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <thread>

namespace p2p {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns
// a value.
SecretKey new_key() {
    auto key = SecretKey::generate();
    EXPECT_TRUE(key) << key.error_text();
    return key.release_value();
}

std::unique_ptr<Endpoint> bind_loopback() {
    auto ep = Endpoint::bind({.key = new_key(), .bind_hosts = {"127.0.0.1"}});
    EXPECT_TRUE(ep) << ep.error_text();
    return ep ? ep.release_value() : nullptr;
}

// Collects every stream's bytes.
struct Sink : ProtocolHandler {
    // Guards bytes, ends and from. Reader callbacks and `accept_uni` write them, while the test
    // reads them through `wait` or under this lock.
    std::mutex mutex;
    std::condition_variable changed;
    // Bytes from all streams, concatenated in the order `on_data` delivered them.
    std::vector<uint8_t> bytes;
    // One entry per ended stream, holding its error text; an empty string marks a clean end.
    std::vector<std::string> ends;
    std::vector<NodeId> from;

    struct Reader : StreamReader {
        Sink& sink;
        explicit Reader(Sink& s) : sink(s) {}
        // Appends under the lock and wakes any `wait`, so predicates see the new bytes.
        std::optional<std::string> on_data(std::span<const uint8_t> data) override {
            std::lock_guard lock(sink.mutex);
            sink.bytes.insert(sink.bytes.end(), data.begin(), data.end());
            sink.changed.notify_all();
            return std::nullopt;
        }
        void on_end(std::string_view error) override {
            std::lock_guard lock(sink.mutex);
            sink.ends.emplace_back(error);
            sink.changed.notify_all();
        }
    };
    // Accepts every incoming stream and records the remote node id from the connection info.
    std::unique_ptr<StreamReader> accept_uni(const ConnectionInfo& info) override {
        std::lock_guard lock(mutex);
        from.push_back(info.remote);
        return std::make_unique<Reader>(*this);
    }
    // The predicate runs with the mutex held, so it may read the fields directly. Returns false if
    // the limit passes first.
    template <typename Pred> bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }
};

// Polls every 5 ms for state that sends no notification, such as queue closure or stats. It checks
// once more at the deadline, so a success that arrives late still counts.
template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

TEST(Endpoint, AStreamCarriesBytesAndTheSendersNodeId) {
    auto a = bind_loopback();
    auto b = bind_loopback();
    ASSERT_TRUE(a && b);
    auto sink = std::make_shared<Sink>();
    b->accept("test/1", sink);

    auto queue = a->open_uni(b->addr(), "test/1", 16);
    std::vector<uint8_t> sent;
    // `i` advances only when a push is accepted, so a Full result retries the same chunk after 1
    // ms. 400 chunks of 3000 bytes, each filled with its index, make 1,200,000 bytes; any loss or
    // reordering would show in the comparison.
    for (int i = 0; i < 400;) {
        auto chunk = std::make_shared<std::vector<uint8_t>>(3000, static_cast<uint8_t>(i));
        SendQueue::Push r = queue->try_push(chunk);
        ASSERT_NE(r, SendQueue::Push::Closed) << queue->error();
        if (r == SendQueue::Push::Full) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        sent.insert(sent.end(), chunk->begin(), chunk->end());
        ++i;
    }
    queue->close();
    // Waits for the stream's end event. The result is then expected to be one clean end, all bytes
    // in order, and a's id as the sender.
    ASSERT_TRUE(sink->wait([&] { return !sink->ends.empty(); }));
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->bytes, sent);
    EXPECT_EQ(sink->ends, std::vector<std::string>{""});
    EXPECT_EQ(sink->from, std::vector<NodeId>{a->id()});
    EXPECT_TRUE(queue->connected());
}

TEST(Endpoint, RefusedDialsCloseTheQueueWithTheReason) {
    auto a = bind_loopback();
    auto b = bind_loopback();
    ASSERT_TRUE(a && b);
    b->accept("test/1", std::make_shared<Sink>());
    struct Case {
        const char* name;
        EndpointAddr addr;
        std::string alpn;
        std::string error_part;
    };
    // Keeps b's addresses but takes the id of an unrelated key, so the certificate b presents does
    // not match the dialled id.
    EndpointAddr wrong_key = b->addr();
    wrong_key.id = new_key().public_id();
    EndpointAddr nowhere = b->addr();
    // Leaves only a relay address, for which `open_uni` is expected to report "no address to
    // dial".
    nowhere.addrs = {{TransportAddr::Kind::Relay, "https://relay.example/"}};
    const Case cases[] = {
        {"server presents another key", wrong_key, "test/1", "not the dialled node"},
        {"no handler for the ALPN", b->addr(), "nope/1", "refused by the peer"},
        {"no address to dial", nowhere, "test/1", "no address to dial"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = a->open_uni(c.addr, c.alpn, 4);
        // Each failure must close the queue with a reason containing the expected text. After
        // that, pushes report Closed.
        ASSERT_TRUE(eventually([&] { return queue->closed(); }));
        EXPECT_NE(queue->error().find(c.error_part), std::string::npos) << queue->error();
        EXPECT_FALSE(queue->connected());
        EXPECT_EQ(queue->try_push(std::make_shared<std::vector<uint8_t>>(1, 1)), SendQueue::Push::Closed);
    }
    // b must count at least two refused connections and accept none.
    EXPECT_TRUE(eventually([&] { return b->stats().connections_refused >= 2; }));
    EXPECT_EQ(b->stats().connections_accepted, 0u);
}

TEST(Endpoint, AddressListsEveryInterfaceWithOnePortLoopbackLast) {
    // An empty bind_hosts list binds every interface.
    auto ep = Endpoint::bind({.key = new_key(), .bind_hosts = {}});
    ASSERT_TRUE(ep) << ep.error_text();
    EndpointAddr addr = (*ep)->addr();
    EXPECT_EQ(addr.id, (*ep)->id());
    ASSERT_FALSE(addr.addrs.empty());
    bool seen_loopback = false;
    std::string port;
    for (const TransportAddr& a : addr.addrs) {
        ASSERT_EQ(a.kind, TransportAddr::Kind::Ip);
        // The suffix includes the colon, e.g. ":5000". rfind takes the last colon, so "[::1]:5000"
        // also yields ":5000".
        std::string p = a.value.substr(a.value.rfind(':'));
        if (port.empty())
            port = p;
        EXPECT_EQ(p, port) << a.value;
        // Loopback may appear only after every non-loopback address, and at least one loopback
        // address must be present.
        bool loopback = a.value.starts_with("127.") || a.value.starts_with("[::1]");
        EXPECT_FALSE(seen_loopback && !loopback) << "loopback must come last: " << a.value;
        seen_loopback = seen_loopback || loopback;
    }
    EXPECT_TRUE(seen_loopback);
    EXPECT_EQ(EndpointAddr::from_json(addr.to_json()).value(), addr);
}

TEST(Endpoint, APeerThatGoesAwayClosesTheSendersQueue) {
    auto a = bind_loopback();
    auto b = bind_loopback();
    ASSERT_TRUE(a && b);
    auto sink = std::make_shared<Sink>();
    b->accept("test/1", sink);
    auto queue = a->open_uni(b->addr(), "test/1", 8);
    ASSERT_EQ(queue->try_push(std::make_shared<std::vector<uint8_t>>(10, 1)), SendQueue::Push::Ok);
    // Waiting for the 10 bytes shows the connection was carrying data before b is destroyed.
    ASSERT_TRUE(sink->wait([&] { return sink->bytes.size() == 10; }));
    b.reset(); // closes its connections
    // Destroying b must close a's queue with a non-empty error within 5 seconds.
    ASSERT_TRUE(eventually([&] { return queue->closed(); }, 5s));
    EXPECT_FALSE(queue->error().empty());
}

} // namespace
} // namespace p2p
