#pragma once

// The peer-to-peer QUIC endpoint: public-key node identities, one UDP socket
// per address family, a router that hands incoming connections to the
// protocol registered under their ALPN, and unidirectional streams.
//
// Threads: the endpoint runs on two worker threads of its own, one for the
// sockets and the QUIC state, one for the protocol handlers. Callers meet it
// only through bounded queues (SendQueue) and handler callbacks; no call of
// this interface waits for the network.

#include <base/result.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace p2p {

inline constexpr size_t kNodeIdBytes = 32;

// A node's identity: its Ed25519 public key. The text form is 64 lower-case
// hexadecimal digits.
struct NodeId {
    std::array<uint8_t, kNodeIdBytes> bytes{};

    std::string to_text() const;
    static std::optional<NodeId> from_text(std::string_view text);
    auto operator<=>(const NodeId&) const = default;
};

// A node's secret: an Ed25519 key pair and the self-signed certificate the
// node presents in every handshake. Copies share the key.
class SecretKey {
public:
    SecretKey() = default; // no key; an endpoint refuses to bind with it
    // A new random identity.
    static kavu::Result<SecretKey> generate();
    // The key in PKCS#8 PEM form, for a node that keeps its identity across
    // runs (the caller stores it privately).
    kavu::Result<std::string> to_pem() const;
    static kavu::Result<SecretKey> from_pem(std::string_view pem);
    NodeId public_id() const;

    struct State;
    const std::shared_ptr<const State>& state() const { return m_state; }
    static SecretKey adopt(std::shared_ptr<const State> state) { return SecretKey(std::move(state)); }

private:
    explicit SecretKey(std::shared_ptr<const State> state) : m_state(std::move(state)) {}
    std::shared_ptr<const State> m_state;
};

// One way to reach a node. Only Ip addresses are dialled; the other kinds
// are kept so that an address read from elsewhere round-trips.
struct TransportAddr {
    enum class Kind { Ip, Relay, Custom };
    Kind kind = Kind::Ip;
    std::string value; // Ip: "host:port" ("[v6]:port"); Relay: the URL; Custom: the object as JSON

    bool operator==(const TransportAddr&) const = default;
};

// A node and the addresses it may be reached at. Its JSON form is
// {"id":"<node id>","addrs":[{"Ip":"127.0.0.1:4433"},...]}.
struct EndpointAddr {
    NodeId id;
    std::vector<TransportAddr> addrs;

    std::string to_json() const;
    static kavu::Result<EndpointAddr> from_json(std::string_view text);
    bool operator==(const EndpointAddr&) const = default;
};

// Who is on the other end of a connection, learnt from its handshake.
struct ConnectionInfo {
    NodeId remote;
    std::string alpn;
    uint64_t stream_ordinal = 0; // 0 for the first incoming stream of the connection
};

// Reads one incoming unidirectional stream on the handler thread. The
// stream's flow-control window reopens as on_data returns, so a slow reader
// slows its sender instead of filling memory.
class StreamReader {
public:
    virtual ~StreamReader() = default;
    // Bytes in stream order. Returning an error text stops the stream (the
    // sender's writes then fail); the text is kept as the stream's result.
    virtual std::optional<std::string> on_data(std::span<const uint8_t> bytes) = 0;
    // The stream ended: an empty text for a clean end, else why it stopped.
    virtual void on_end(std::string_view error) {}
};

// A protocol served under one ALPN. accept_uni runs on the handler thread;
// nothing (nullptr) refuses the stream.
class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;
    virtual std::unique_ptr<StreamReader> accept_uni(const ConnectionInfo& info) = 0;
};

using Frame = std::shared_ptr<const std::vector<uint8_t>>;

// The sending end of one outgoing unidirectional stream: a bounded queue of
// byte chunks written to the stream in order. Closing it finishes the stream;
// a failed connection closes it from the endpoint's side with an error.
class SendQueue {
public:
    enum class Push { Ok, Full, Closed };

    explicit SendQueue(size_t capacity) : m_capacity(capacity) {}

    // Never waits. Full: the chunk is not taken (this peer is behind).
    Push try_push(Frame chunk);
    // Finishes the stream once every queued chunk is written.
    void close();
    bool closed() const;
    // Why the endpoint closed the queue; empty while open or closed by us.
    std::string error() const;
    // True once the handshake with the peer completed.
    bool connected() const { return m_connected.load(); }
    size_t size() const;
    size_t capacity() const { return m_capacity; }

    // ---- endpoint side ----
    std::optional<Frame> pop();
    bool finished_by_owner() const;
    void fail(std::string error);
    void set_connected() { m_connected = true; }
    void set_waker(std::function<void()> waker);

private:
    mutable std::mutex m_mutex;
    std::vector<Frame> m_ring; // used as a FIFO
    size_t m_head = 0;
    size_t m_capacity;
    bool m_closed_by_owner = false;
    bool m_failed = false;
    std::string m_error;
    std::function<void()> m_waker;
    std::atomic<bool> m_connected{false};
};

struct EndpointOptions {
    SecretKey key;
    // Bind these addresses instead of the wildcard of each family (tests
    // use "127.0.0.1"); empty: 0.0.0.0 and [::].
    std::vector<std::string> bind_hosts;
    // The port to bind (every family the same); 0 picks an ephemeral one.
    uint16_t port = 0;
    std::chrono::milliseconds idle_timeout{6000};
    std::chrono::milliseconds keep_alive{1000};
    std::chrono::milliseconds handshake_timeout{5000};
};

struct EndpointStats {
    uint64_t connections_accepted = 0;
    uint64_t connections_refused = 0; // no handler for the ALPN, or a failed handshake
    uint64_t handshakes_failed = 0;   // outgoing
    uint64_t datagrams_in = 0;
    uint64_t datagrams_out = 0;
    size_t open_connections = 0;
};

class Endpoint {
public:
    static kavu::Result<std::unique_ptr<Endpoint>> bind(EndpointOptions options);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    NodeId id() const;
    // The node id and every usable local interface address with the bound
    // port, loopback last (only the bound host when bind_hosts is set).
    EndpointAddr addr() const;
    // Registers (or replaces) the protocol for an ALPN; incoming connections
    // whose ALPN has no handler are refused.
    void accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
    // Connects to the peer (every Ip address in parallel, the first
    // handshake wins) and opens one unidirectional stream fed from the
    // returned queue. Returns at once.
    std::shared_ptr<SendQueue> open_uni(const EndpointAddr& peer, std::string alpn, size_t capacity);
    EndpointStats stats() const;

    class Impl;

private:
    explicit Endpoint(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace p2p
