// One QUIC connection on ngtcp2 with its GnuTLS session: handshake with
// node-id checks, unidirectional streams, flow control and timers.
#include "p2p/engine.h"

#include "internal.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace p2p {

namespace {

// TLS 1.3 only, with the ciphers QUIC defines.
constexpr char kPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                             "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE";

// Application error codes carried by CONNECTION_CLOSE and STOP_SENDING.
constexpr uint64_t kAppClosed = 0;
// Sent by stream_stop in STOP_SENDING. stream_close treats a peer's code 0 (or no code) as a clean
// end, 1 as "stopped" and any other code as "reset".
constexpr uint64_t kAppStopped = 1;

// Every random value in this file comes from here: connection-id keys, the random tail of each id,
// stateless reset tokens and ngtcp2's rand callback.
void random_bytes(uint8_t* out, size_t n) {
    gnutls_rnd(GNUTLS_RND_NONCE, out, n);
}

// The bytes are copied in raw, and datagram_cid_key and server() read keys back with the same
// memcpy, so host byte order needs no conversion.
CidKey random_key() {
    CidKey key = 0;
    random_bytes(reinterpret_cast<uint8_t*>(&key), sizeof key);
    return key;
}

// Lays out an 18-byte id: the key's 8 bytes first, then 10 random bytes. Every id built from one
// key shares that prefix, so datagram_cid_key maps each of them back to the same key.
void make_cid(ngtcp2_cid* cid, CidKey key) {
    uint8_t data[kCidBytes];
    std::memcpy(data, &key, sizeof key);
    random_bytes(data + sizeof key, kCidBytes - sizeof key);
    ngtcp2_cid_init(cid, data, kCidBytes);
}

// Points ngtcp2 into the NetPath's own storage without copying, so the result is valid only while
// that NetPath lives. The const_cast is needed because ngtcp2_path holds non-const pointers.
ngtcp2_path to_ngtcp2(const NetPath& path) {
    ngtcp2_path out{};
    out.local.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&path.local.storage));
    out.local.addrlen = path.local.length;
    out.remote.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&path.remote.storage));
    out.remote.addrlen = path.remote.length;
    return out;
}

// Copies the addresses back into owned storage. send() uses it for the path ngtcp2 reports for
// each packet it writes.
NetPath from_ngtcp2(const ngtcp2_path& path) {
    return {
        SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(path.local.addr), path.local.addrlen),
        SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(path.remote.addr), path.remote.addrlen)};
}

// Writes a CONNECTION_CLOSE frame carrying `ccerr` and emits it.
void emit_close(ngtcp2_conn* conn, const NetPath& path, const ngtcp2_connection_close_error& ccerr,
                Timestamp now, const EmitDatagram& emit) {
    // One datagram is enough for a CONNECTION_CLOSE. When ngtcp2 writes nothing (n <= 0), nothing
    // is emitted. The datagram goes to the NetPath argument, not to the path ngtcp2 fills in.
    uint8_t buf[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now);
    if (n > 0)
        emit(path, {buf, static_cast<size_t>(n)});
}

} // namespace

// Nanoseconds on CLOCK_MONOTONIC; for example, 2 s and 500 ns give 2'000'000'500. The connection
// code below never reads a clock itself and uses the now passed in.
Timestamp monotonic_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Timestamp>(ts.tv_sec) * 1'000'000'000 + static_cast<Timestamp>(ts.tv_nsec);
}

// ---- socket addresses ----

uint16_t SocketAddr::port() const {
    // ntohs turns the network-order port into host order. Any other family, including an empty
    // address, gives 0.
    if (family() == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

bool SocketAddr::is_loopback() const {
    if (family() == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr) >> 24) == 127;
    if (family() == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
    return false;
}

// IPv6 hosts go in brackets so the port's colon stays unambiguous. An unknown family yields no
// text.
std::string SocketAddr::to_text() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(port());
    }
    if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(port());
    }
    return {};
}

std::optional<SocketAddr> SocketAddr::from_text(std::string_view text) {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= text.size() || text.size() - colon > 6)
        return std::nullopt;
    unsigned long port = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    // Port 0 is refused, so every parsed address names a concrete port.
    if (port == 0 || port > 65535)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    SocketAddr out;
    // Only brackets mark IPv6: "[::1]:5" gives host "::1". Everything else is tried as dotted
    // IPv4, so an unbracketed "::1:5" fails. The size test rules out "[]".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        // inet_pton needs a NUL-terminated string, hence the copy out of the string_view.
        std::string h(host.substr(1, host.size() - 2));
        auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
        if (inet_pton(AF_INET6, h.c_str(), &sa->sin6_addr) != 1)
            return std::nullopt;
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(static_cast<uint16_t>(port));
        out.length = sizeof(sockaddr_in6);
        return out;
    }
    std::string h(host);
    auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (inet_pton(AF_INET, h.c_str(), &sa->sin_addr) != 1)
        return std::nullopt;
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    out.length = sizeof(sockaddr_in);
    return out;
}

// A null or oversized address leaves length 0 and family 0. port() then gives 0, to_text() gives
// no text, and operator== finds two such results equal.
SocketAddr SocketAddr::from_sockaddr(const sockaddr* addr, socklen_t length) {
    SocketAddr out;
    if (addr && length <= sizeof out.storage) {
        std::memcpy(&out.storage, addr, length);
        out.length = length;
    }
    return out;
}

// Compares only family, port and address bytes, so IPv6 flow info and scope id are ignored. For
// other families, empty ones included, equal lengths are enough.
bool SocketAddr::operator==(const SocketAddr& other) const {
    if (family() != other.family())
        return false;
    if (family() == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (family() == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
        return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
    }
    return length == other.length;
}

// kCidBytes tells ngtcp2 how long the destination id of a short-header packet is, since those
// packets carry no length byte. The first 8 bytes of an id are the key make_cid wrote. Ids shorter
// than 8 bytes give no key.
std::optional<CidKey> datagram_cid_key(std::span<const uint8_t> datagram) {
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidBytes);
    if (rv != 0 || vc.dcidlen < sizeof(CidKey))
        return std::nullopt;
    CidKey key = 0;
    std::memcpy(&key, vc.dcid, sizeof key);
    return key;
}

// hd is parsed only to satisfy ngtcp2_accept and is then dropped.
bool is_connection_opener(std::span<const uint8_t> datagram) {
    ngtcp2_pkt_hd hd{};
    return ngtcp2_accept(&hd, datagram.data(), datagram.size()) == 0;
}

// ---- callbacks ----

struct Connection::ConnRef {
    // Both ngtcp2's crypto helpers and the GnuTLS session reach the Connection through this
    // struct. start_tls stores its address as the session pointer, and verify_peer_certificate
    // reads user_data back from it.
    ngtcp2_crypto_conn_ref ref{};
};

// Static callbacks handed to ngtcp2. Each one recovers the Connection from user_data, which
// client() and server() set to c.get(). They run during the ngtcp2 calls this class makes, so
// every ConnectionEvents call comes from inside those methods.
struct Connection::Hooks {
    static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<Connection*>(ref->user_data)->m_conn;
    }

    static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

    // Each extra id ngtcp2 asks for keeps this connection's key as its prefix, so datagrams sent
    // to it still map to key(). cidlen is not consulted, because make_cid always writes 18 bytes.
    // The reset token is random.
    static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
        make_cid(cid, self(user_data).m_key);
        random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }

    // The negotiated ALPN is stored before on_handshake fires, so the handler can already read
    // alpn(). If GnuTLS reports none, m_alpn is left as it was.
    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        Connection& c = self(user_data);
        gnutls_datum_t proto{};
        auto* session = static_cast<gnutls_session_t>(c.m_tls);
        if (gnutls_alpn_get_selected_protocol(session, &proto) == 0)
            c.m_alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
        c.m_handshake_done = true;
        c.m_events.on_handshake(c);
        return 0;
    }

    // Bytes go straight to the events without buffering. No window is reopened here; the reader
    // must call stream_consumed after taking them.
    static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t stream, uint64_t, const uint8_t* data,
                                size_t len, void* user_data, void*) {
        Connection& c = self(user_data);
        c.m_events.on_stream_data(c, stream, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        return 0;
    }

    // Runs for streams the peer opens. It only counts them for incoming_streams().
    static int stream_open(ngtcp2_conn*, int64_t, void* user_data) {
        ++self(user_data).m_incoming_streams;
        return 0;
    }

    // Acks may arrive out of order, so max keeps the highest acked offset. Chunks lying wholly
    // below it are then freed. Example: base 0 with chunks of 100 and 50 bytes. An ack up to 120
    // frees the first chunk and sets base to 100; the second stays until acked reaches 150. gather
    // relies on base matching chunks.front().
    static int acked(ngtcp2_conn*, int64_t stream, uint64_t offset, uint64_t len, void* user_data, void*) {
        Connection& c = self(user_data);
        auto it = c.m_out.find(stream);
        if (it == c.m_out.end())
            return 0;
        OutStream& s = it->second;
        s.acked = std::max(s.acked, offset + len);
        while (!s.chunks.empty() && s.base + s.chunks.front()->size() <= s.acked) {
            s.base += s.chunks.front()->size();
            s.chunks.pop_front();
        }
        return 0;
    }

    // Erasing the outgoing state makes stream_open() false and makes stream_unacked() return 0.
    // Incoming streams have no entry, so the erase does nothing for them.
    static int stream_close(ngtcp2_conn*, uint32_t flags, int64_t stream, uint64_t app_error, void* user_data,
                            void*) {
        Connection& c = self(user_data);
        c.m_out.erase(stream);
        std::string error;
        if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && app_error != kAppClosed)
            error = app_error == kAppStopped ? "stream stopped by the peer" : "stream reset by the peer";
        c.m_events.on_stream_closed(c, stream, error);
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, int64_t stream, uint64_t, uint64_t, void* user_data, void*) {
        return 0;
    }

    // The peer raised this stream's flow-control limit, so send() may offer it again. send() also
    // clears every blocked flag when it starts.
    static int extend_stream(ngtcp2_conn*, int64_t stream, uint64_t, void* user_data, void*) {
        Connection& c = self(user_data);
        if (auto it = c.m_out.find(stream); it != c.m_out.end())
            it->second.blocked = false;
        return 0;
    }

    // Takes the node id from the leaf certificate's key, which must be Ed25519 with exactly
    // kNodeIdBytes of raw key. A client also requires it to match the dialled node; a server has
    // no m_expected and accepts any such key. Every failure except a failed pubkey init leaves a
    // message in m_verify_error, and fail() prefers that message to the TLS alert name.
    static int verify(Connection& c, gnutls_session_t session) {
        unsigned count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
        if (!chain || count == 0) {
            c.m_verify_error = "handshake failed: the peer presented no certificate";
            return -1;
        }
        gnutls_pubkey_t key = nullptr;
        if (gnutls_pubkey_init(&key) < 0)
            return -1;
        NodeId id;
        bool ok = false;
        if (gnutls_pubkey_import_x509_raw(key, &chain[0], GNUTLS_X509_FMT_DER, 0) >= 0 &&
            gnutls_pubkey_get_pk_algorithm(key, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
            gnutls_ecc_curve_t curve{};
            gnutls_datum_t x{};
            if (gnutls_pubkey_export_ecc_raw2(key, &curve, &x, nullptr, 0) >= 0) {
                ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == kNodeIdBytes;
                if (ok)
                    std::copy(x.data, x.data + kNodeIdBytes, id.bytes.begin());
                // GnuTLS allocates the exported raw key, and it is freed here whether or not it
                // matched.
                gnutls_free(x.data);
            }
        }
        gnutls_pubkey_deinit(key);
        if (!ok) {
            c.m_verify_error = "handshake failed: the peer's certificate holds no Ed25519 node key";
            return -1;
        }
        if (c.m_expected && *c.m_expected != id) {
            c.m_verify_error = "handshake failed: the peer is node " + id.to_text() +
                               ", not the dialled node " + c.m_expected->to_text();
            return -1;
        }
        // m_remote is set only after every check passes, so remote() holds the verified peer id
        // once the handshake completes.
        c.m_remote = id;
        return 0;
    }
};

// Reaches the Connection through the ConnRef that start_tls stores as the session pointer. A
// session without one fails the check.
int verify_peer_certificate(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (!ref)
        return -1;
    return Connection::Hooks::verify(*static_cast<Connection*>(ref->user_data), session);
}

// ---- the connection ----

Connection::Connection(ConnectionEvents& events, bool server)
    : m_events(events), m_server(server), m_key(random_key()), m_ref(std::make_unique<ConnRef>()) {
    // get_conn lets ngtcp2's crypto helpers find m_conn. user_data is a raw pointer back to this
    // object, which client() and server() keep on the heap.
    m_ref->ref.get_conn = Hooks::get_conn;
    m_ref->ref.user_data = this;
}

// Frees the QUIC state before the TLS session. Either may be null when a factory failed partway.
Connection::~Connection() {
    if (m_conn)
        ngtcp2_conn_del(m_conn);
    if (m_tls)
        gnutls_deinit(static_cast<gnutls_session_t>(m_tls));
}

namespace {

// Crypto callbacks come from ngtcp2's GnuTLS helper. Only the initial-packet hooks differ by role:
// a server reads the client's Initial, while a client writes it and handles Retry.
ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Connection::Hooks::rand;
    cb.get_new_connection_id = Connection::Hooks::new_cid;
    cb.handshake_completed = Connection::Hooks::handshake_completed;
    cb.recv_stream_data = Connection::Hooks::recv_stream_data;
    cb.stream_open = Connection::Hooks::stream_open;
    cb.acked_stream_data_offset = Connection::Hooks::acked;
    cb.stream_close = Connection::Hooks::stream_close;
    cb.stream_reset = Connection::Hooks::stream_reset;
    cb.extend_max_stream_data = Connection::Hooks::extend_stream;
    return cb;
}

// Advertises the configured windows and lets ngtcp2 auto-tune them up to twice that size; for
// example, an 8 MiB stream window may grow to 16 MiB. The peer may open only unidirectional
// streams, up to max_incoming_streams at first.
void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const ConnectionConfig& config,
                   Timestamp now) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    settings.handshake_timeout = config.handshake_timeout;
    settings.max_window = config.connection_window * 2;
    settings.max_stream_window = config.stream_window * 2;
    // A fixed payload size is used from the first packet, with no size shaping.
    if (config.fixed_udp_payload) {
        settings.max_tx_udp_payload_size = config.fixed_udp_payload;
        settings.no_tx_udp_payload_size_shaping = 1;
    }
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_uni = config.max_incoming_streams;
    params.initial_max_streams_bidi = 0;
    params.initial_max_stream_data_uni = config.stream_window;
    params.initial_max_data = config.connection_window;
    params.max_idle_timeout = config.idle_timeout;
    params.active_connection_id_limit = 4;
}

} // namespace

// Must run after m_conn exists, because the session is attached to it on the last step. m_tls is
// set right after gnutls_init, so the destructor frees the session even if a later step returns an
// error.
kavu::Result<void> Connection::start_tls(const SecretKey& key, std::vector<std::string> alpns) {
    gnutls_session_t session = nullptr;
    // GNUTLS_NO_END_OF_EARLY_DATA is set because QUIC does not use the TLS EndOfEarlyData message.
    unsigned flags = (m_server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    if (int rc = gnutls_init(&session, flags); rc < 0)
        return kavu::make_error(std::string("tls: ") + gnutls_strerror(rc));
    m_tls = session;
    if (int rc = gnutls_priority_set_direct(session, kPriority, nullptr); rc < 0)
        return kavu::make_error(std::string("tls priority: ") + gnutls_strerror(rc));
    int rc = m_server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                      : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (rc != 0)
        return kavu::make_error("tls: cannot configure the QUIC session");
    gnutls_session_set_ptr(session, &m_ref->ref);
    if (int c = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, key.state()->credentials); c < 0)
        return kavu::make_error(std::string("tls credentials: ") + gnutls_strerror(c));
    // A server demands a client certificate, so verify runs on both sides and each learns the
    // other's node id.
    if (m_server)
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    std::vector<gnutls_datum_t> protos;
    for (std::string& a : alpns)
        protos.push_back({reinterpret_cast<unsigned char*>(a.data()), static_cast<unsigned>(a.size())});
    // An empty ALPN list is an error. GNUTLS_ALPN_MANDATORY makes a protocol mismatch fail the
    // handshake.
    if (protos.empty())
        return kavu::make_error("tls: no protocol to offer");
    if (int c = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                          GNUTLS_ALPN_MANDATORY);
        c < 0)
        return kavu::make_error(std::string("tls alpn: ") + gnutls_strerror(c));
    ngtcp2_conn_set_tls_native_handle(m_conn, session);
    return {};
}

kavu::Result<std::unique_ptr<Connection>> Connection::client(const SecretKey& key, const NodeId& expected,
                                                             std::string alpn, const NetPath& path,
                                                             Timestamp now, const ConnectionConfig& config,
                                                             ConnectionEvents& events) {
    std::unique_ptr<Connection> c(new Connection(events, false));
    c->m_expected = expected;
    c->m_path = path;
    ngtcp2_cid dcid, scid;
    // The first destination id is random but built like a local one, 18 bytes long. The source id
    // carries this connection's key, so the server's replies are addressed to key().
    make_cid(&dcid, random_key());
    make_cid(&scid, c->m_key);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, config, now);
    ngtcp2_callbacks cb = make_callbacks(false);
    ngtcp2_path p = to_ngtcp2(c->m_path);
    if (int rv = ngtcp2_conn_client_new(&c->m_conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                        &params, nullptr, c.get());
        rv != 0)
        return kavu::make_error(std::string("quic: ") + ngtcp2_strerror(rv));
    ngtcp2_conn_set_keep_alive_timeout(c->m_conn, config.keep_alive);
    // TLS starts only after ngtcp2_conn_client_new, because start_tls attaches the session to
    // m_conn.
    if (auto tls = c->start_tls(key, {std::move(alpn)}); !tls)
        return tls.error();
    return c;
}

kavu::Result<std::unique_ptr<Connection>>
Connection::server(const SecretKey& key, std::vector<std::string> alpns, const NetPath& path,
                   std::span<const uint8_t> first_datagram, Timestamp now, const ConnectionConfig& config,
                   ConnectionEvents& events) {
    ngtcp2_pkt_hd hd{};
    // Anything ngtcp2 would not accept as a new connection is refused before any state is built.
    // An opener id shorter than 8 bytes leaves opener_key() empty.
    if (ngtcp2_accept(&hd, first_datagram.data(), first_datagram.size()) != 0)
        return kavu::make_error("quic: not a connection's first packet");
    std::unique_ptr<Connection> c(new Connection(events, true));
    c->m_path = path;
    if (hd.dcid.datalen >= sizeof(CidKey)) {
        CidKey opener = 0;
        std::memcpy(&opener, hd.dcid.data, sizeof opener);
        c->m_opener_key = opener;
    }
    ngtcp2_cid scid;
    make_cid(&scid, c->m_key);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, config, now);
    // original_dcid echoes the client's first destination id back in the transport parameters.
    params.original_dcid = hd.dcid;
    // The server's stateless reset token is random and is not stored anywhere.
    random_bytes(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);
    params.stateless_reset_token_present = 1;
    ngtcp2_callbacks cb = make_callbacks(true);
    ngtcp2_path p = to_ngtcp2(c->m_path);
    // The client's source id becomes this side's destination id, and the version is the one the
    // client's packet used.
    if (int rv = ngtcp2_conn_server_new(&c->m_conn, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params,
                                        nullptr, c.get());
        rv != 0)
        return kavu::make_error(std::string("quic: ") + ngtcp2_strerror(rv));
    ngtcp2_conn_set_keep_alive_timeout(c->m_conn, config.keep_alive);
    if (auto tls = c->start_tls(key, std::move(alpns)); !tls)
        return tls.error();
    return c;
}

// Only the first ending counts: later calls, such as close() after a failure, keep the original
// message.
void Connection::finish(std::string error) {
    if (m_over)
        return;
    m_over = true;
    m_error = std::move(error);
}

// Turns an ngtcp2 error into text. A close from the peer carrying a transport code reads as
// refused; for example, code 5 with reason "x" gives "refused by the peer (QUIC error 5): x". An
// application close reads as "closed by the peer".
void Connection::fail(int liberr, Timestamp now, const EmitDatagram& emit) {
    std::string text;
    if (!m_verify_error.empty())
        text = m_verify_error;
    else if (liberr == NGTCP2_ERR_CRYPTO)
        text =
            std::string("handshake failed: ") +
            gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(m_conn)));
    else if (liberr == NGTCP2_ERR_IDLE_CLOSE)
        text = "the peer went silent";
    else if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
        text = "handshake timed out";
    else if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
        ngtcp2_connection_close_error ccerr{};
        ngtcp2_conn_get_connection_close_error(m_conn, &ccerr);
        text = "closed by the peer";
        if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && ccerr.error_code != 0)
            text = "refused by the peer (QUIC error " + std::to_string(ccerr.error_code) + ")";
        if (ccerr.reasonlen > 0)
            text += ": " + std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    } else
        text = std::string("quic: ") + ngtcp2_strerror(liberr);

    // Idle and handshake timeouts, and closes already under way, emit nothing. Any other error
    // sends one CONNECTION_CLOSE, unless ngtcp2 is already closing or draining. A crypto error
    // carries its TLS alert.
    bool silent = liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_DRAINING ||
                  liberr == NGTCP2_ERR_CLOSING || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT;
    if (!silent && emit && !ngtcp2_conn_is_in_closing_period(m_conn) &&
        !ngtcp2_conn_is_in_draining_period(m_conn)) {
        ngtcp2_connection_close_error ccerr{};
        if (liberr == NGTCP2_ERR_CRYPTO)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &ccerr, ngtcp2_conn_get_tls_alert(m_conn), nullptr, 0);
        else
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
        emit_close(m_conn, m_path, ccerr, now, emit);
    }
    finish(std::move(text));
}

// A read error does not end the connection here. It is parked in m_pending_fail, and expiry() then
// returns 0, so the caller's on_expiry runs at once. That call skips the timers and lets send()
// call fail() with a closing datagram. The return value stays true until the connection is over.
bool Connection::receive(const NetPath& path, std::span<const uint8_t> datagram, Timestamp now) {
    if (m_over)
        return false;
    ngtcp2_path p = to_ngtcp2(path);
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(m_conn, &p, &pi, datagram.data(), datagram.size(), now);
    if (rv != 0) {
        // A failure here may need a closing datagram; the caller's next
        // send() cannot write one any more, so the connection answers
        // through the path it was read on.
        m_pending_fail = rv;
        return true;
    }
    return true;
}

// Builds iovecs for bytes not yet handed to QUIC, without copying. Chunks ending at or before
// written are skipped, and the first one past it is cut at written. Example: base 0, chunks of 100
// and 50 bytes, written 120. The first chunk is skipped, and the second yields 30 bytes starting
// at its byte 20.
size_t Connection::gather(const OutStream& s, void* vecs, size_t max) const {
    auto* vec = static_cast<ngtcp2_vec*>(vecs);
    size_t n = 0;
    uint64_t offset = s.base;
    for (const Frame& chunk : s.chunks) {
        uint64_t end = offset + chunk->size();
        if (end > s.written && !chunk->empty()) {
            uint64_t skip = s.written > offset ? s.written - offset : 0;
            vec[n].base = const_cast<uint8_t*>(chunk->data() + skip);
            vec[n].len = chunk->size() - skip;
            if (++n == max)
                break;
        }
        offset = end;
    }
    return n;
}

// Each round picks one stream, offers its unwritten bytes and asks ngtcp2 for a datagram. It stops
// after burst datagrams: the send quantum divided by the payload size, clamped to 1–64. For
// example, a quantum of 12000 and a payload of 1200 give 10.
bool Connection::send(Timestamp now, const EmitDatagram& emit) {
    if (m_over)
        return false;
    if (m_pending_fail) {
        fail(std::exchange(m_pending_fail, 0), now, emit);
        return false;
    }
    size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(m_conn);
    // The buffer only grows, and never to less than 1500 bytes.
    if (m_buffer.size() < max_size)
        m_buffer.resize(std::max<size_t>(max_size, 1500));
    size_t burst = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(m_conn) / max_size, 1, 64);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    // Blocked flags last for one call only, so every stream gets a fresh try each time.
    for (auto& [id, s] : m_out)
        s.blocked = false;

    size_t sent = 0;
    while (sent < burst) {
        // The next stream with something to write, round robin.
        OutStream* stream = nullptr;
        int64_t stream_id = -1;
        auto has_work = [](const OutStream& s) {
            return !s.blocked && (s.written < s.end || (s.fin && !s.fin_written));
        };
        // Scanning starts after the last stream that wrote and wraps around the map once, so one
        // busy stream cannot starve the others. With streams 2, 6 and 10 and 6 last written, the
        // order is 10, 2, 6.
        auto it = m_out.upper_bound(m_last_stream);
        for (size_t i = 0; i < m_out.size(); ++i, ++it) {
            if (it == m_out.end())
                it = m_out.begin();
            if (has_work(it->second)) {
                stream = &it->second;
                stream_id = it->first;
                break;
            }
        }
        ngtcp2_vec vec[16];
        size_t count = stream ? gather(*stream, vec, 16) : 0;
        // MORE lets ngtcp2 return NGTCP2_ERR_WRITE_MORE while the packet still has room, so
        // further data can join it. FIN goes out only once the offered bytes reach end. A finished
        // stream with nothing left offers zero bytes plus FIN. A stream spanning more than 16
        // chunks finishes on a later round.
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        uint64_t offered = 0;
        for (size_t i = 0; i < count; ++i)
            offered += vec[i].len;
        if (stream && stream->fin && stream->written + offered == stream->end)
            flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;

        ngtcp2_pkt_info pi{};
        ngtcp2_ssize accepted = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(m_conn, &ps.path, &pi, m_buffer.data(), max_size,
                                                   &accepted, flags, stream_id, vec, count, now);
        // accepted may be less than offered, so written advances only by what ngtcp2 took. The FIN
        // counts as written only when every offered byte went in.
        if (stream && accepted >= 0) {
            stream->written += static_cast<uint64_t>(accepted);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(accepted) == offered)
                stream->fin_written = true;
            m_last_stream = stream_id;
        }
        // WRITE_MORE loops without counting toward burst. A flow-control limit or a closed or
        // unknown stream marks the stream blocked for the rest of this call and retries without
        // it. Any other error fails the connection.
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE)
                continue;
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (stream)
                    stream->blocked = true;
                continue;
            }
            fail(static_cast<int>(n), now, emit);
            return false;
        }
        // 0 means ngtcp2 has nothing more to send for now.
        if (n == 0)
            break;
        emit(from_ngtcp2(ps.path), {m_buffer.data(), static_cast<size_t>(n)});
        ++sent;
    }
    // Records when this burst went out, for ngtcp2's pacing.
    ngtcp2_conn_update_pkt_tx_time(m_conn, now);
    return true;
}

Timestamp Connection::expiry() const {
    if (m_over)
        return kNever;
    if (m_pending_fail)
        return 0;
    return ngtcp2_conn_get_expiry(m_conn);
}

// Runs ngtcp2's timers only when due, then sends whatever they queued. A timer error such as an
// idle or handshake timeout ends the connection here, and no closing datagram is sent. With a read
// error parked, the timers are skipped and send() reports that error.
bool Connection::on_expiry(Timestamp now, const EmitDatagram& emit) {
    if (m_over)
        return false;
    if (!m_pending_fail && ngtcp2_conn_get_expiry(m_conn) <= now) {
        if (int rv = ngtcp2_conn_handle_expiry(m_conn, now); rv != 0) {
            fail(rv, now, emit);
            return false;
        }
    }
    return send(now, emit);
}

// Sends an application close with code kAppClosed and no reason text, so `reason` stays local, for
// error(). The peer's fail() reads the close as "closed by the peer". With no emit, or while
// closing or draining, the connection only ends locally.
void Connection::close(std::string reason, Timestamp now, const EmitDatagram& emit) {
    if (m_over)
        return;
    if (emit && !ngtcp2_conn_is_in_closing_period(m_conn) && !ngtcp2_conn_is_in_draining_period(m_conn)) {
        ngtcp2_connection_close_error ccerr{};
        ngtcp2_connection_close_error_set_application_error(&ccerr, kAppClosed, nullptr, 0);
        emit_close(m_conn, m_path, ccerr, now, emit);
    }
    finish(std::move(reason));
}

// Taken from ngtcp2's statistics, in the same nanosecond units as Timestamp.
Timestamp Connection::rtt() const {
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(m_conn, &stat);
    return stat.smoothed_rtt;
}

// Returns -1 before the handshake, after the end, and whenever ngtcp2 refuses, for instance when
// the peer's stream limit is used up. A new id gets empty outgoing state, which send() picks up.
int64_t Connection::open_uni() {
    if (m_over || !m_handshake_done)
        return -1;
    int64_t id = -1;
    if (ngtcp2_conn_open_uni_stream(m_conn, &id, nullptr) != 0)
        return -1;
    m_out[id] = OutStream{};
    return id;
}

// Unknown or finished streams and null or empty chunks are ignored, so end grows only by real
// bytes. Each chunk stays queued until acked drops it.
void Connection::stream_write(int64_t stream, Frame chunk) {
    auto it = m_out.find(stream);
    if (it == m_out.end() || it->second.fin || !chunk || chunk->empty())
        return;
    it->second.end += chunk->size();
    it->second.chunks.push_back(std::move(chunk));
}

// Only marks the end: later writes are refused, and send() adds the FIN once every queued byte has
// gone out.
void Connection::stream_finish(int64_t stream) {
    if (auto it = m_out.find(stream); it != m_out.end())
        it->second.fin = true;
}

// Counts queued bytes not yet acked, end - acked. It is 0 for an unknown stream or one that
// stream_close has erased.
uint64_t Connection::stream_unacked(int64_t stream) const {
    auto it = m_out.find(stream);
    return it == m_out.end() ? 0 : it->second.end - it->second.acked;
}

// Reopens n bytes in both the stream window and the connection window. Zero and ended connections
// are ignored.
void Connection::stream_consumed(int64_t stream, size_t n) {
    if (m_over || n == 0)
        return;
    ngtcp2_conn_extend_max_stream_offset(m_conn, stream, n);
    ngtcp2_conn_extend_max_offset(m_conn, n);
}

// Sends STOP_SENDING with kAppStopped. A peer running this code maps that code in stream_close to
// "stream stopped by the peer".
void Connection::stream_stop(int64_t stream) {
    if (!m_over)
        ngtcp2_conn_shutdown_stream_read(m_conn, stream, kAppStopped);
}

} // namespace p2p
