#pragma once

// The connection engine beneath the endpoint: one QUIC connection with its
// TLS session and streams, driven by datagrams and a clock passed in as
// arguments. It owns no socket and no thread, so tests can run two of them
// over a simulated link in virtual time.

#include "p2p/endpoint.h"

#include <sys/socket.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

struct ngtcp2_conn;

namespace p2p {

// Nanoseconds on a monotonic clock.
using Timestamp = uint64_t;
inline constexpr Timestamp kNever = UINT64_MAX;

Timestamp monotonic_now();

// An IPv4 or IPv6 socket address.
struct SocketAddr {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    uint16_t port() const;
    bool is_loopback() const;
    // "1.2.3.4:5" or "[::1]:5".
    std::string to_text() const;
    // Numeric hosts only, in the same forms.
    static std::optional<SocketAddr> from_text(std::string_view text);
    static SocketAddr from_sockaddr(const sockaddr* addr, socklen_t length);
    bool operator==(const SocketAddr& other) const;
};

struct NetPath {
    SocketAddr local;
    SocketAddr remote;
};

// Connection ids are 18 bytes; the first 8 name the connection at its
// endpoint, the rest are random.
inline constexpr size_t kCidBytes = 18;
using CidKey = uint64_t;
// The key of the destination connection id of a datagram, if it has one.
std::optional<CidKey> datagram_cid_key(std::span<const uint8_t> datagram);
// True when the datagram may open a connection (a client's Initial packet).
bool is_connection_opener(std::span<const uint8_t> datagram);

struct ConnectionConfig {
    Timestamp idle_timeout = 6'000'000'000;
    Timestamp keep_alive = 1'000'000'000;
    Timestamp handshake_timeout = 5'000'000'000;
    uint64_t stream_window = 8u << 20;      // per incoming stream
    uint64_t connection_window = 16u << 20; // per connection
    uint64_t max_incoming_streams = 4;
    // Datagram payload size to send at from the start; 0 leaves it to path
    // MTU discovery. Set for loopback paths, whose MTU is known.
    size_t fixed_udp_payload = 0;
};

class Connection;

// What a connection reports while it reads and writes. Calls come from inside
// Connection's receive, send and on_expiry.
class ConnectionEvents {
public:
    virtual ~ConnectionEvents() = default;
    virtual void on_handshake(Connection&) {}
    // In-order bytes of a stream the peer opened; fin marks its end.
    virtual void on_stream_data(Connection&, int64_t stream, std::span<const uint8_t> bytes, bool fin) {}
    // A stream is gone: finished and acknowledged, or reset (error non-empty).
    virtual void on_stream_closed(Connection&, int64_t stream, std::string_view error) {}
};

using EmitDatagram = std::function<void(const NetPath&, std::span<const uint8_t>)>;

class Connection {
public:
    // A client dialling `expected` (the handshake fails unless the server
    // presents that key) with one ALPN.
    static kavu::Result<std::unique_ptr<Connection>> client(const SecretKey& key, const NodeId& expected,
                                                            std::string alpn, const NetPath& path,
                                                            Timestamp now, const ConnectionConfig& config,
                                                            ConnectionEvents& events);
    // A server for the client's first datagram, offering the given ALPNs (a
    // client asking for another one is refused in the handshake).
    static kavu::Result<std::unique_ptr<Connection>>
    server(const SecretKey& key, std::vector<std::string> alpns, const NetPath& path,
           std::span<const uint8_t> first_datagram, Timestamp now, const ConnectionConfig& config,
           ConnectionEvents& events);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    CidKey key() const { return m_key; }
    // The key of the client's first destination id (servers only), which
    // the client keeps using until it hears back.
    std::optional<CidKey> opener_key() const { return m_opener_key; }
    bool is_server() const { return m_server; }
    const NetPath& path() const { return m_path; }

    // Feeds one datagram. False once the connection is over.
    bool receive(const NetPath& path, std::span<const uint8_t> datagram, Timestamp now);
    // Writes every datagram that is due (up to a burst). False once over.
    bool send(Timestamp now, const EmitDatagram& emit);
    // When on_expiry must run next (kNever for never).
    Timestamp expiry() const;
    bool on_expiry(Timestamp now, const EmitDatagram& emit);
    // Closes with a reason; writes the closing datagram when it can.
    void close(std::string reason, Timestamp now, const EmitDatagram& emit);

    bool handshake_completed() const { return m_handshake_done; }
    bool over() const { return m_over; }
    const std::string& error() const { return m_error; }
    const NodeId& remote() const { return m_remote; }
    const std::string& alpn() const { return m_alpn; }
    // Smoothed round-trip time, for tests and benchmarks.
    Timestamp rtt() const;

    // ---- streams ----
    // A new outgoing unidirectional stream, or -1 while the peer allows none.
    int64_t open_uni();
    void stream_write(int64_t stream, Frame chunk);
    void stream_finish(int64_t stream);
    // Bytes written to the stream and not yet acknowledged.
    uint64_t stream_unacked(int64_t stream) const;
    bool stream_open(int64_t stream) const { return m_out.contains(stream); }
    // The reader took n bytes: reopen that much flow-control window.
    void stream_consumed(int64_t stream, size_t n);
    // Stops reading a peer's stream (its writer sees the stream reset).
    void stream_stop(int64_t stream);
    // How many streams the peer has opened so far.
    uint64_t incoming_streams() const { return m_incoming_streams; }

    // ---- internal, for the ngtcp2 and GnuTLS callbacks ----
    struct Hooks;
    friend struct Hooks;

private:
    Connection(ConnectionEvents& events, bool server);
    kavu::Result<void> start_tls(const SecretKey& key, std::vector<std::string> alpns);
    void fail(int liberr, Timestamp now, const EmitDatagram& emit);
    void finish(std::string error);

    struct OutStream {
        std::deque<Frame> chunks;
        uint64_t base = 0;    // offset of chunks.front()'s first byte
        uint64_t written = 0; // offset of the next byte to hand to QUIC
        uint64_t end = 0;     // offset after the last queued byte
        uint64_t acked = 0;
        bool fin = false;
        bool fin_written = false;
        bool blocked = false;
    };
    size_t gather(const OutStream& s, void* vecs, size_t max) const;

    ConnectionEvents& m_events;
    bool m_server;
    CidKey m_key = 0;
    std::optional<CidKey> m_opener_key;
    NetPath m_path;
    ngtcp2_conn* m_conn = nullptr;
    void* m_tls = nullptr; // gnutls_session_t
    struct ConnRef;
    std::unique_ptr<ConnRef> m_ref;
    std::optional<NodeId> m_expected;
    NodeId m_remote;
    std::string m_alpn;
    std::string m_error;
    std::string m_verify_error;
    bool m_handshake_done = false;
    bool m_over = false;
    int m_pending_fail = 0; // an ngtcp2 error met while reading, closed by the next send
    std::map<int64_t, OutStream> m_out;
    int64_t m_last_stream = -1;
    uint64_t m_incoming_streams = 0;
    std::vector<uint8_t> m_buffer;
};

} // namespace p2p
