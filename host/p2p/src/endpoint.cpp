// The UDP endpoint: sockets, the network thread that drives every
// connection, the handler thread that runs the protocols, and the bounded
// send queues that callers feed.
#include "p2p/endpoint.h"
#include "p2p/engine.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

namespace p2p {

// ---- SendQueue ----

SendQueue::Push SendQueue::try_push(Frame chunk) {
    // The waker is copied under the lock and called after it is released, so a waker that posts to
    // the network thread never runs while this queue's mutex is held. A failed or closed queue
    // reports Closed even when it is also at capacity.
    std::function<void()> waker;
    {
        std::lock_guard lock(m_mutex);
        if (m_failed || m_closed_by_owner)
            return Push::Closed;
        // Capacity counts only frames not yet popped: with capacity 4, six stored entries and a
        // head of 3, three frames are pending, so the push is accepted.
        if (m_ring.size() - m_head >= m_capacity)
            return Push::Full;
        // When every stored frame has been popped, the storage is reset before appending, so the
        // moved-from entries do not pile up in front of the new one.
        if (m_head > 0 && m_head == m_ring.size()) {
            m_ring.clear();
            m_head = 0;
        }
        m_ring.push_back(std::move(chunk));
        waker = m_waker;
    }
    if (waker)
        waker();
    return Push::Ok;
}

// Closing keeps the pending frames: pop still hands them out, and finished_by_owner becomes true
// only once they are gone. The waker runs so the network thread pumps again and can finish the
// stream.
void SendQueue::close() {
    std::function<void()> waker;
    {
        std::lock_guard lock(m_mutex);
        m_closed_by_owner = true;
        waker = m_waker;
    }
    if (waker)
        waker();
}

bool SendQueue::closed() const {
    std::lock_guard lock(m_mutex);
    return m_failed || m_closed_by_owner;
}

std::string SendQueue::error() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

size_t SendQueue::size() const {
    std::lock_guard lock(m_mutex);
    return m_ring.size() - m_head;
}

std::optional<Frame> SendQueue::pop() {
    std::lock_guard lock(m_mutex);
    if (m_head == m_ring.size())
        return std::nullopt;
    Frame out = std::move(m_ring[m_head++]);
    // Popped slots are erased once the queue is empty or more than 256 have built up. For example,
    // with 300 entries and a head of 257, the first 257 are erased, 43 remain and the head returns
    // to 0.
    if (m_head == m_ring.size() || m_head > 256) {
        m_ring.erase(m_ring.begin(), m_ring.begin() + static_cast<ptrdiff_t>(m_head));
        m_head = 0;
    }
    return out;
}

// A failed queue does not count here. Only an owner's close followed by a full drain tells pump to
// finish the stream.
bool SendQueue::finished_by_owner() const {
    std::lock_guard lock(m_mutex);
    return m_closed_by_owner && m_head == m_ring.size();
}

// Only the first failure is kept, and later calls change nothing. Pending frames are dropped, and
// unlike close, no waker is called.
void SendQueue::fail(std::string error) {
    std::lock_guard lock(m_mutex);
    if (m_failed)
        return;
    m_failed = true;
    m_error = std::move(error);
    m_ring.clear();
    m_head = 0;
}

void SendQueue::set_waker(std::function<void()> waker) {
    std::lock_guard lock(m_mutex);
    m_waker = std::move(waker);
}

// ---- the endpoint ----

namespace {

// Bytes a sender keeps written into its stream but unacknowledged; more waits
// in its queue (where the queue's bound applies).
constexpr uint64_t kMaxUnacked = 4u << 20;
// Size of the receive buffer, enough for the largest UDP payload.
constexpr size_t kMaxDatagram = 65536;
constexpr size_t kLoopbackDatagram = 16384;

// Attaches a packet-info control message that names local as the source, so a reply leaves from
// the address the peer used. For a wildcard local address no control data is set and the kernel
// picks the source. control must hold CMSG_SPACE of the larger IPv6 info.
void set_source(msghdr& msg, char* control, size_t control_size, const SocketAddr& local) {
    msg.msg_control = nullptr;
    msg.msg_controllen = 0;
    if (local.family() == AF_INET) {
        auto* sa = reinterpret_cast<const sockaddr_in*>(&local.storage);
        if (sa->sin_addr.s_addr == INADDR_ANY)
            return;
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        std::memset(control, 0, control_size);
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = IPPROTO_IP;
        cm->cmsg_type = IP_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = sa->sin_addr;
        std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    } else if (local.family() == AF_INET6) {
        auto* sa = reinterpret_cast<const sockaddr_in6*>(&local.storage);
        if (IN6_IS_ADDR_UNSPECIFIED(&sa->sin6_addr))
            return;
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        std::memset(control, 0, control_size);
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = IPPROTO_IPV6;
        cm->cmsg_type = IPV6_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = sa->sin6_addr;
        std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    }
}

// The source address the kernel would use towards `remote`.
std::optional<SocketAddr> route_source(const SocketAddr& remote) {
    int fd = socket(remote.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<SocketAddr> out;
    // Connecting a UDP socket sends nothing; it only makes the kernel choose a route, whose source
    // address getsockname then reports. The port in the result belongs to this temporary socket,
    // so callers replace it. Any failure yields nullopt.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&remote.storage), remote.length) == 0) {
        SocketAddr local;
        local.length = sizeof local.storage;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length) == 0)
            out = local;
    }
    close(fd);
    return out;
}

void set_port(SocketAddr& addr, uint16_t port) {
    if (addr.family() == AF_INET)
        reinterpret_cast<sockaddr_in*>(&addr.storage)->sin_port = htons(port);
    else if (addr.family() == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&addr.storage)->sin6_port = htons(port);
}

} // namespace

// Holds all endpoint state. The network thread owns the connections and dials, and the handler
// thread runs protocol readers. Other threads reach this state only through post, post_task, the
// router mutex and the atomic counters.
class Endpoint::Impl {
public:
    struct Socket {
        int fd = -1;
        // The address getsockname reported after bind, so a requested port of 0 holds the port the
        // kernel assigned.
        SocketAddr bound;
    };

    struct Dial;

    // One incoming stream, shared by the two threads.
    struct Inbox {
        std::mutex mutex;
        std::vector<uint8_t> data;
        bool fin = false;
        std::string end_error;
        // True while a drain task is queued or running. At most one drain therefore works on an
        // inbox at a time, and its reader sees bytes in order.
        bool scheduled = false;
        // handler thread only
        bool started = false;
        bool done = false;
        // Stays null when no handler is registered for the ALPN; done is then set at once.
        std::unique_ptr<StreamReader> reader;
        ConnectionInfo info;
        int64_t stream = 0;
    };

    // One connection (network thread only, except where noted).
    struct Peer : ConnectionEvents {
        Impl& impl;
        std::unique_ptr<Connection> conn;
        size_t socket = 0;
        std::shared_ptr<Dial> dial; // set for outgoing attempts
        // Incoming streams still receiving. An entry is erased when its stream ends, while queued
        // drain tasks keep the Inbox alive.
        std::map<int64_t, std::shared_ptr<Inbox>> inboxes;
        // Closing from inside the connection's own callbacks is deferred to
        // the next sweep.
        std::optional<std::string> close_reason;

        explicit Peer(Impl& i) : impl(i) {}
        void on_handshake(Connection& c) override { impl.handshake(*this); }
        void on_stream_data(Connection& c, int64_t stream, std::span<const uint8_t> bytes,
                            bool fin) override {
            impl.stream_data(*this, stream, bytes, fin, {});
        }
        void on_stream_closed(Connection& c, int64_t stream, std::string_view error) override {
            impl.stream_closed(*this, stream, error);
        }
    };

    // One open_uni request. Each usable address gets an attempt; the first attempt to finish its
    // handshake becomes winner and carries the stream, and the others are closed. Dial and its
    // peers point at each other, and sweep breaks those links when a peer ends.
    struct Dial {
        std::shared_ptr<SendQueue> queue;
        std::vector<std::shared_ptr<Peer>> attempts;
        std::shared_ptr<Peer> winner;
        int64_t stream = -1;
        std::string last_error;
        // Set once the queue's outcome is settled. The Dial leaves dials only when it is done and
        // has no attempts left.
        bool done = false;
    };

    // Lets a send queue wake the network thread for as long as it runs.
    struct Waker {
        std::mutex mutex;
        Impl* impl = nullptr;
    };

    EndpointOptions options;
    ConnectionConfig config;
    std::vector<Socket> sockets;
    int epoll_fd = -1;
    int wake_fd = -1;
    int timer_fd = -1;
    std::shared_ptr<Waker> waker = std::make_shared<Waker>();

    std::mutex command_mutex;
    std::vector<std::function<void()>> commands;

    std::mutex task_mutex;
    std::condition_variable task_cv;
    std::deque<std::function<void()>> tasks;

    mutable std::mutex router_mutex;
    std::map<std::string, std::shared_ptr<ProtocolHandler>> router;

    std::atomic<bool> stopping{false};
    std::thread net_thread;
    std::thread handler_thread;

    // network thread
    std::map<CidKey, std::shared_ptr<Peer>> by_key;
    std::vector<std::shared_ptr<Peer>> peers;
    std::vector<std::shared_ptr<Dial>> dials;

    // Atomics, because stats reads them from any thread.
    struct Counters {
        std::atomic<uint64_t> accepted{0}, refused{0}, failed{0}, in{0}, out{0};
        std::atomic<size_t> open{0};
    } counters;

    // Order matters. Clearing the waker first stops queue pushes from posting. The network thread
    // is joined before the handler thread, so no new tasks arrive after the handler is told to
    // stop. Notifying under task_mutex means the handler either already sees stopping or is
    // waiting and receives the notification. Queued tasks are not run. Descriptors close only
    // after both threads are gone.
    ~Impl() {
        {
            std::lock_guard lock(waker->mutex);
            waker->impl = nullptr;
        }
        stopping = true;
        wake();
        if (net_thread.joinable())
            net_thread.join();
        {
            std::lock_guard lock(task_mutex);
            task_cv.notify_all();
        }
        if (handler_thread.joinable())
            handler_thread.join();
        for (Socket& s : sockets)
            close(s.fd);
        for (int fd : {epoll_fd, wake_fd, timer_fd})
            if (fd >= 0)
                close(fd);
    }

    // Adds one to the eventfd counter. Several wakes before the network thread reads it cost a
    // single wake-up, since one read clears the count and every queued command then runs.
    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
    }

    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(command_mutex);
            commands.push_back(std::move(fn));
        }
        wake();
    }

    void post_task(std::function<void()> fn) {
        std::lock_guard lock(task_mutex);
        tasks.push_back(std::move(fn));
        task_cv.notify_one();
    }

    std::vector<std::string> alpns() const {
        std::lock_guard lock(router_mutex);
        std::vector<std::string> out;
        for (const auto& [alpn, handler] : router)
            out.push_back(alpn);
        return out;
    }

    std::shared_ptr<ProtocolHandler> handler_for(const std::string& alpn) const {
        std::lock_guard lock(router_mutex);
        auto it = router.find(alpn);
        return it == router.end() ? nullptr : it->second;
    }

    // ---- sending datagrams ----

    EmitDatagram emitter(size_t socket) {
        return [this, socket](const NetPath& path, std::span<const uint8_t> bytes) {
            send_datagram(socket, path, bytes);
        };
    }

    // Sends one datagram on the socket at index socket, from path.local when that is a specific
    // address. An out-of-range index sends nothing.
    void send_datagram(size_t socket, const NetPath& path, std::span<const uint8_t> bytes) {
        if (socket >= sockets.size())
            return;
        iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
        msghdr msg{};
        msg.msg_name = const_cast<sockaddr_storage*>(&path.remote.storage);
        msg.msg_namelen = path.remote.length;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Sized for the larger IPv6 packet info, so it fits either family.
        char control[CMSG_SPACE(sizeof(in6_pktinfo))];
        set_source(msg, control, sizeof control, path.local);
        // There are at most 64 tries, and each full-buffer wait lasts up to 1 ms, so one datagram
        // can hold the network thread for about 64 ms before it is given up. An interrupted call
        // also uses up a try.
        for (int attempt = 0; attempt < 64; ++attempt) {
            ssize_t n = sendmsg(sockets[socket].fd, &msg, MSG_DONTWAIT);
            if (n >= 0) {
                ++counters.out;
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
                // The socket buffer is full: wait briefly for room rather than
                // lose the datagram (QUIC would resend it, at a cost).
                pollfd pfd{sockets[socket].fd, POLLOUT, 0};
                poll(&pfd, 1, 1);
                continue;
            }
            return; // unreachable hosts and the like: QUIC's timers handle it
        }
    }

    // ---- connections ----

    void add_peer(const std::shared_ptr<Peer>& peer) {
        // The connection's own key replaces any existing entry, while the opener key is only added
        // if it is free.
        by_key[peer->conn->key()] = peer;
        if (auto opener = peer->conn->opener_key())
            by_key.emplace(*opener, peer);
        peers.push_back(peer);
        counters.open = peers.size();
    }

    // Called from inside the connection, so closes are only recorded in close_reason and carried
    // out by the next sweep. An incoming connection is refused if no handler is registered for its
    // ALPN at this moment. For a dial, the first attempt to get here becomes winner and the others
    // are told to close; any later attempt closes itself.
    void handshake(Peer& peer) {
        Connection& c = *peer.conn;
        if (!peer.dial) {
            if (!handler_for(c.alpn())) {
                ++counters.refused;
                peer.close_reason = "no protocol for " + c.alpn();
                return;
            }
            ++counters.accepted;
            return;
        }
        std::shared_ptr<Dial> dial = peer.dial;
        if (dial->winner || dial->done) {
            peer.close_reason = "another address answered first";
            return;
        }
        for (auto& attempt : dial->attempts) {
            if (attempt.get() == &peer)
                dial->winner = attempt;
            else
                attempt->close_reason = "another address answered first";
        }
        // A negative id means the peer grants no unidirectional stream; the queue then fails and
        // the winner is closed.
        dial->stream = c.open_uni();
        if (dial->stream < 0) {
            dial->queue->fail("the peer allows no stream");
            peer.close_reason = "no stream";
            return;
        }
        // Pumping right away sends frames that were pushed while the dial was still connecting.
        dial->queue->set_connected();
        pump(*dial);
    }

    // Moves frames from the queue into the winner's stream until kMaxUnacked bytes are
    // unacknowledged. The check comes before each write, so one chunk can overshoot: at 4 MiB
    // minus 1 byte unacked, a 1 MiB chunk is still written. Does nothing before the handshake,
    // after the dial is done, or when the stream no longer accepts writes.
    void pump(Dial& dial) {
        if (!dial.winner || dial.stream < 0 || dial.done)
            return;
        Connection& c = *dial.winner->conn;
        if (!c.stream_open(dial.stream))
            return;
        while (c.stream_unacked(dial.stream) < kMaxUnacked) {
            std::optional<Frame> chunk = dial.queue->pop();
            if (!chunk)
                break;
            c.stream_write(dial.stream, std::move(*chunk));
        }
        // Finishes the stream only after the owner has closed the queue and every frame has been
        // written.
        if (dial.queue->finished_by_owner())
            c.stream_finish(dial.stream);
    }

    // Appends bytes to the stream's inbox, creating the inbox on first data, and schedules a drain
    // on the handler thread unless one is already pending. Either fin or a non-empty error ends
    // the stream, and the first error is kept.
    void stream_data(Peer& peer, int64_t stream, std::span<const uint8_t> bytes, bool fin,
                     std::string_view error) {
        auto [it, fresh] = peer.inboxes.try_emplace(stream);
        if (fresh) {
            it->second = std::make_shared<Inbox>();
            it->second->info = {peer.conn->remote(), peer.conn->alpn(), peer.conn->incoming_streams() - 1};
            it->second->stream = stream;
        }
        std::shared_ptr<Inbox> inbox = it->second;
        bool schedule = false;
        {
            std::lock_guard lock(inbox->mutex);
            inbox->data.insert(inbox->data.end(), bytes.begin(), bytes.end());
            if (fin || !error.empty()) {
                inbox->fin = true;
                if (inbox->end_error.empty())
                    inbox->end_error = std::string(error);
            }
            schedule = !inbox->scheduled;
            inbox->scheduled = true;
        }
        if (fin || !error.empty())
            peer.inboxes.erase(stream);
        // The task holds only a weak pointer to the peer, so it does not keep a dropped connection
        // alive. find_shared returns null for a peer already removed from peers, and the task's
        // posts then do nothing.
        if (schedule)
            post_task([this, inbox, weak = std::weak_ptr<Peer>(find_shared(peer))] { drain(inbox, weak); });
    }

    // A linear search, needed because callbacks receive only a plain reference.
    std::shared_ptr<Peer> find_shared(Peer& peer) {
        for (auto& p : peers)
            if (p.get() == &peer)
                return p;
        return nullptr;
    }

    // An incoming stream still in inboxes ends through stream_data, with any error passed on. When
    // the winner's dial stream ends, the dial is marked done, its queue fails with the error
    // (empty on a clean end), and the connection's close is scheduled.
    void stream_closed(Peer& peer, int64_t stream, std::string_view error) {
        if (peer.inboxes.contains(stream)) {
            stream_data(peer, stream, {}, true, error.empty() ? std::string_view{} : error);
            return;
        }
        if (peer.dial && peer.dial->winner.get() == &peer && peer.dial->stream == stream) {
            Dial& dial = *peer.dial;
            dial.done = true;
            if (!error.empty())
                dial.queue->fail(std::string(error));
            else
                dial.queue->fail("");
            peer.close_reason = error.empty() ? "finished" : std::string(error);
        }
    }

    // Runs on the handler thread: hands an inbox's bytes to its reader, then
    // reopens that much window on the network thread.
    void drain(const std::shared_ptr<Inbox>& inbox, const std::weak_ptr<Peer>& weak) {
        if (!inbox->started) {
            inbox->started = true;
            // The reader is created on the first drain, using the handler registered at that
            // moment. Without one, the stream is stopped on the network thread.
            if (auto handler = handler_for(inbox->info.alpn))
                inbox->reader = handler->accept_uni(inbox->info);
            if (!inbox->reader) {
                inbox->done = true;
                int64_t stream = inbox->stream;
                post([weak, stream] {
                    if (auto p = weak.lock(); p && !p->conn->over())
                        p->conn->stream_stop(stream);
                });
            }
        }
        for (;;) {
            std::vector<uint8_t> chunk;
            bool end = false;
            std::string end_error;
            {
                std::lock_guard lock(inbox->mutex);
                chunk.swap(inbox->data);
                end = inbox->fin;
                end_error = inbox->end_error;
                // The loop stops when nothing is buffered and either the stream has not ended or
                // the end was already delivered. An end that arrives with no bytes still goes once
                // round to reach on_end.
                if (chunk.empty() && (!end || inbox->done)) {
                    inbox->scheduled = false;
                    return;
                }
            }
            if (!inbox->done && !chunk.empty()) {
                // A returned error ends the reader at once with that error and stops the stream;
                // later bytes are only credited.
                if (auto error = inbox->reader->on_data(chunk)) {
                    inbox->done = true;
                    inbox->reader->on_end(*error);
                    int64_t stream = inbox->stream;
                    post([weak, stream] {
                        if (auto p = weak.lock(); p && !p->conn->over())
                            p->conn->stream_stop(stream);
                    });
                }
            }
            // on_end runs at most once per inbox, because done is set before it in both places.
            if (end && !inbox->done) {
                inbox->done = true;
                inbox->reader->on_end(end_error);
            }
            // Every byte taken out is credited back so the peer's flow-control window reopens,
            // including bytes discarded after done. Draining 1000 bytes posts
            // stream_consumed(stream, 1000).
            if (size_t n = chunk.size()) {
                int64_t stream = inbox->stream;
                post([weak, stream, n] {
                    if (auto p = weak.lock(); p && !p->conn->over())
                        p->conn->stream_consumed(stream, n);
                });
            }
        }
    }

    // Waits for tasks and runs them outside the lock. Once stopping is set, it returns even if
    // tasks remain.
    void handler_loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(task_mutex);
                task_cv.wait(lock, [&] { return stopping || !tasks.empty(); });
                if (stopping)
                    return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }

    // Runs on the network thread. For each IP address that parses, only the first socket of the
    // same family gets an attempt, sourced from the routed local address with that socket's port.
    // A failed Connection::client records its error, and dialing moves on to the next address.
    void start_dial(const std::shared_ptr<Dial>& dial, const EndpointAddr& peer, const std::string& alpn) {
        Timestamp now = monotonic_now();
        for (const TransportAddr& a : peer.addrs) {
            if (a.kind != TransportAddr::Kind::Ip)
                continue;
            auto remote = SocketAddr::from_text(a.value);
            if (!remote)
                continue;
            for (size_t i = 0; i < sockets.size(); ++i) {
                if (sockets[i].bound.family() != remote->family())
                    continue;
                SocketAddr local = sockets[i].bound;
                if (auto source = route_source(*remote)) {
                    local = *source;
                    set_port(local, sockets[i].bound.port());
                }
                auto peer_state = std::make_shared<Peer>(*this);
                // Loopback has a known, large MTU: fewer, larger datagrams.
                ConnectionConfig path_config = config;
                if (remote->is_loopback())
                    path_config.fixed_udp_payload = kLoopbackDatagram;
                auto conn = Connection::client(options.key, peer.id, alpn, {local, *remote}, now, path_config,
                                               *peer_state);
                if (!conn) {
                    dial->last_error = conn.error_text();
                    break;
                }
                peer_state->conn = conn.release_value();
                peer_state->socket = i;
                peer_state->dial = dial;
                dial->attempts.push_back(peer_state);
                add_peer(peer_state);
                break;
            }
        }
        // With no attempt, the queue fails at once with the last client error or a generic
        // message, and the dial is never tracked.
        if (dial->attempts.empty()) {
            dial->done = true;
            dial->queue->fail(dial->last_error.empty() ? "no address to dial" : dial->last_error);
            return;
        }
        dials.push_back(dial);
    }

    // Routes a datagram to its connection by key. An unknown key creates a server connection only
    // for a connection opener and only while some ALPN is registered; anything else is dropped.
    void receive(size_t socket, const NetPath& path, std::span<const uint8_t> bytes, Timestamp now) {
        ++counters.in;
        auto key = datagram_cid_key(bytes);
        if (!key)
            return;
        auto it = by_key.find(*key);
        if (it != by_key.end()) {
            it->second->conn->receive(path, bytes, now);
            return;
        }
        if (!is_connection_opener(bytes))
            return;
        std::vector<std::string> served = alpns();
        if (served.empty()) {
            ++counters.refused;
            return;
        }
        auto peer = std::make_shared<Peer>(*this);
        auto conn = Connection::server(options.key, served, path, bytes, now, config, *peer);
        if (!conn)
            return;
        peer->conn = conn.release_value();
        peer->socket = socket;
        // The peer is indexed before it processes the datagram, so callbacks fired during that
        // processing can find it through find_shared.
        add_peer(peer);
        peer->conn->receive(path, bytes, now);
    }

    void read_socket(size_t index, Timestamp now) {
        // One buffer per thread, shared by all sockets. receive finishes with each span before the
        // next recvmsg overwrites it.
        static thread_local std::vector<uint8_t> buffer(kMaxDatagram);
        Socket& s = sockets[index];
        // At most 256 datagrams are read per readiness event, so one busy socket cannot starve the
        // others. The epoll registration is level-triggered, so leftover datagrams report the
        // socket ready again.
        for (int i = 0; i < 256; ++i) {
            sockaddr_storage from{};
            iovec iov{buffer.data(), buffer.size()};
            char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t n = recvmsg(s.fd, &msg, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            NetPath path;
            path.remote = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
            // The bound address, which may be a wildcard, is replaced by the real destination
            // address from the packet info while the bound port is kept. set_source later uses
            // this address as the reply's source.
            path.local = s.bound;
            for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
                if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(cm), sizeof info);
                    reinterpret_cast<sockaddr_in*>(&path.local.storage)->sin_addr = info.ipi_addr;
                } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info{};
                    std::memcpy(&info, CMSG_DATA(cm), sizeof info);
                    reinterpret_cast<sockaddr_in6*>(&path.local.storage)->sin6_addr = info.ipi6_addr;
                }
            }
            receive(index, path, {buffer.data(), static_cast<size_t>(n)}, now);
        }
    }

    // Runs after every loop round. Dials are pumped first, so window freed by incoming
    // acknowledgements is refilled before the connections send.
    void sweep(Timestamp now) {
        for (auto& dial : dials)
            pump(*dial);
        for (size_t i = 0; i < peers.size(); ++i) {
            Peer& p = *peers[i];
            // A deferred close replaces this round's sending for that connection.
            if (p.close_reason && !p.conn->over()) {
                p.conn->close(*p.close_reason, now, emitter(p.socket));
                continue;
            }
            if (p.conn->expiry() <= now)
                p.conn->on_expiry(now, emitter(p.socket));
            else
                p.conn->send(now, emitter(p.socket));
        }
        // Drop finished connections and settle their dials and streams.
        for (size_t i = 0; i < peers.size();) {
            std::shared_ptr<Peer> p = peers[i];
            if (!p->conn->over()) {
                ++i;
                continue;
            }
            peers.erase(peers.begin() + static_cast<ptrdiff_t>(i));
            for (auto it = by_key.begin(); it != by_key.end();)
                it = it->second == p ? by_key.erase(it) : std::next(it);
            std::string error = p->conn->error();
            if (!p->dial && !p->conn->handshake_completed())
                ++counters.refused;
            // The map is copied because stream_data erases the entries it ends. Each open incoming
            // stream ends with the connection's error, or "connection closed" when there is none.
            for (auto& [stream, inbox] : std::map(p->inboxes))
                stream_data(*p, stream, {}, true, error.empty() ? "connection closed" : error);
            if (p->dial) {
                Dial& dial = *p->dial;
                if (!p->conn->handshake_completed() && !dial.winner)
                    dial.last_error = error;
                std::erase(dial.attempts, p);
                // The dial settles when its winner ends, or when its last attempt fails with no
                // winner. For example, with two attempts, the first times out and one remains, so
                // nothing happens. When the second also times out, none remain: failed grows by
                // one and the queue fails with the second attempt's error.
                if (dial.winner == p || (!dial.winner && dial.attempts.empty())) {
                    if (!dial.done) {
                        if (!dial.winner)
                            ++counters.failed;
                        dial.queue->fail(dial.winner ? (error.empty() ? "connection closed" : error)
                                                     : dial.last_error);
                    }
                    dial.done = true;
                }
                // Resetting winner and p->dial breaks the shared-pointer cycle between Dial and
                // Peer.
                if (dial.winner == p)
                    dial.winner.reset();
                p->dial.reset();
            }
        }
        // A dial stays until its losing attempts have also finished closing.
        std::erase_if(dials, [](const auto& d) { return d->done && d->attempts.empty(); });
        counters.open = peers.size();
    }

    // Arms timer_fd for the earliest connection expiry, read as absolute nanoseconds on the
    // monotonic clock. With no expiry the spec stays zero, which disarms the timer.
    void arm_timer() {
        Timestamp next = kNever;
        for (auto& p : peers)
            next = std::min(next, p->conn->expiry());
        itimerspec spec{};
        if (next != kNever) {
            // A zero it_value would disarm the timer rather than fire it, so an expiry of 0
            // becomes 1 ns, which is already past and fires at once. An expiry of 2'500'000'000
            // splits into 2 s and 500'000'000 ns.
            next = std::max<Timestamp>(next, 1);
            spec.it_value.tv_sec = static_cast<time_t>(next / 1'000'000'000);
            spec.it_value.tv_nsec = static_cast<long>(next % 1'000'000'000);
        }
        timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    // Each round rearms the timer, waits up to a second, then runs posted commands or reads
    // sockets, and finally sweeps. The sweep runs even after a timeout or a failed wait.
    void net_loop() {
        epoll_event events[16];
        while (!stopping) {
            arm_timer();
            int n = epoll_wait(epoll_fd, events, 16, 1000);
            Timestamp now = monotonic_now();
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == wake_fd) {
                    uint64_t v;
                    [[maybe_unused]] ssize_t r = read(wake_fd, &v, sizeof v);
                    std::vector<std::function<void()>> run;
                    {
                        std::lock_guard lock(command_mutex);
                        // Commands are swapped out and run without the lock, so a command may post
                        // more; those run on the next wake.
                        run.swap(commands);
                    }
                    for (auto& fn : run)
                        fn();
                } else if (fd == timer_fd) {
                    uint64_t v;
                    [[maybe_unused]] ssize_t r = read(timer_fd, &v, sizeof v);
                } else {
                    for (size_t s = 0; s < sockets.size(); ++s)
                        if (sockets[s].fd == fd)
                            read_socket(s, now);
                }
            }
            sweep(monotonic_now());
        }
        // Tell every peer we are leaving, so they notice at once.
        Timestamp now = monotonic_now();
        // Each peer is sent its close once, and the loop does not wait for replies.
        for (auto& p : peers)
            p->conn->close("endpoint closed", now, emitter(p->socket));
        for (auto& dial : dials) {
            // Open queues fail, and the links between Dial and Peer are cut so that the clears
            // below free everything.
            dial->queue->fail("endpoint closed");
            dial->attempts.clear();
            dial->winner.reset();
        }
        for (auto& p : peers)
            p->dial.reset();
        dials.clear();
        by_key.clear();
        peers.clear();
    }

    // Binds one socket per host, by default the IPv4 and IPv6 wildcards. After each bind, port
    // becomes that socket's actual port, so with port 0 the IPv6 socket asks for the port the IPv4
    // socket got. Sockets already opened when an error is returned are closed by ~Impl.
    kavu::Result<void> open_sockets() {
        std::vector<std::string> hosts = options.bind_hosts;
        if (hosts.empty())
            hosts = {"0.0.0.0", "::"};
        uint16_t port = options.port;
        for (const std::string& host : hosts) {
            // IPv6 hosts contain colons, so they are bracketed for from_text; set_port then writes
            // in the requested port.
            std::string text = host.find(':') != std::string::npos ? "[" + host + "]:1" : host + ":1";
            auto addr = SocketAddr::from_text(text);
            if (!addr)
                return kavu::make_error("bind: bad address " + host);
            set_port(*addr, port);
            int fd = socket(addr->family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                if (addr->family() == AF_INET6)
                    continue; // no IPv6 on this host
                return kavu::make_error(std::string("socket: ") + strerror(errno));
            }
            int on = 1;
            if (addr->family() == AF_INET6) {
                // V6ONLY lets the IPv4 and IPv6 sockets share a port number. The packet-info
                // options make recvmsg report each datagram's destination address.
                setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
                setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
            } else {
                setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
            }
            // Bursts of datagrams need room; the forcing variants work for
            // privileged processes beyond the system's default cap.
            int size = 4 << 20;
            if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr->storage), addr->length) != 0) {
                int err = errno;
                close(fd);
                // An IPv6 bind failure is an error only when hosts were given explicitly and the
                // port is fixed, whether requested or taken from an earlier socket; otherwise that
                // socket is skipped. An IPv4 bind failure is always an error.
                if (addr->family() == AF_INET6 && port != 0 && !options.bind_hosts.empty())
                    return kavu::make_error(std::string("bind: ") + strerror(err));
                if (addr->family() == AF_INET6)
                    continue; // IPv6 unusable (or its port taken): IPv4 only
                return kavu::make_error(std::string("bind: ") + strerror(err));
            }
            Socket s;
            s.fd = fd;
            s.bound.length = sizeof s.bound.storage;
            getsockname(fd, reinterpret_cast<sockaddr*>(&s.bound.storage), &s.bound.length);
            port = s.bound.port();
            sockets.push_back(s);
        }
        if (sockets.empty())
            return kavu::make_error("bind: no usable address family");
        return {};
    }
};

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Endpoint::~Endpoint() = default;

// Checks the key, converts the option durations from milliseconds to nanosecond Timestamps, and
// opens the sockets and the three descriptors. Every descriptor is watched for input,
// level-triggered, with its fd as the event data. On any error impl is destroyed before the
// threads exist, and its destructor closes whatever was opened.
kavu::Result<std::unique_ptr<Endpoint>> Endpoint::bind(EndpointOptions options) {
    if (!options.key.state())
        return kavu::make_error("bind: no node key");
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    auto ns = [](std::chrono::milliseconds ms) { return static_cast<Timestamp>(ms.count()) * 1'000'000; };
    impl->config.idle_timeout = ns(impl->options.idle_timeout);
    impl->config.keep_alive = ns(impl->options.keep_alive);
    impl->config.handshake_timeout = ns(impl->options.handshake_timeout);
    if (auto opened = impl->open_sockets(); !opened)
        return opened.error();
    impl->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (impl->epoll_fd < 0 || impl->wake_fd < 0 || impl->timer_fd < 0)
        return kavu::make_error(std::string("endpoint: ") + strerror(errno));
    std::vector<int> fds = {impl->wake_fd, impl->timer_fd};
    for (auto& s : impl->sockets)
        fds.push_back(s.fd);
    for (int fd : fds) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(impl->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    }
    // The waker is armed before the threads start. The threads use a raw pointer because the
    // Endpoint owns Impl and ~Impl joins both threads before it goes away.
    impl->waker->impl = impl.get();
    Impl* raw = impl.get();
    impl->net_thread = std::thread([raw] { raw->net_loop(); });
    impl->handler_thread = std::thread([raw] { raw->handler_loop(); });
    return std::unique_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

NodeId Endpoint::id() const {
    return m_impl->options.key.public_id();
}

// Lists the addresses others can dial. A socket bound to a specific address gives that address; a
// wildcard socket gives every up interface address of its family, with the socket's port.
// Duplicates are dropped, and loopback addresses are moved to the end.
EndpointAddr Endpoint::addr() const {
    EndpointAddr out{.id = id(), .addrs = {}};
    std::vector<TransportAddr> loopback;
    auto add = [&](SocketAddr a) {
        TransportAddr t{TransportAddr::Kind::Ip, a.to_text()};
        if (std::find(out.addrs.begin(), out.addrs.end(), t) != out.addrs.end() ||
            std::find(loopback.begin(), loopback.end(), t) != loopback.end())
            return;
        (a.is_loopback() ? loopback : out.addrs).push_back(std::move(t));
    };
    for (const Impl::Socket& s : m_impl->sockets) {
        bool wildcard =
            s.bound.family() == AF_INET
                ? reinterpret_cast<const sockaddr_in*>(&s.bound.storage)->sin_addr.s_addr == INADDR_ANY
                : IN6_IS_ADDR_UNSPECIFIED(
                      &reinterpret_cast<const sockaddr_in6*>(&s.bound.storage)->sin6_addr);
        if (!wildcard) {
            add(s.bound);
            continue;
        }
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0)
            continue;
        for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
            if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != s.bound.family() || !(ifa->ifa_flags & IFF_UP))
                continue;
            SocketAddr a = SocketAddr::from_sockaddr(ifa->ifa_addr, ifa->ifa_addr->sa_family == AF_INET
                                                                        ? sizeof(sockaddr_in)
                                                                        : sizeof(sockaddr_in6));
            if (a.family() == AF_INET6) {
                auto* sa6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
                if (IN6_IS_ADDR_LINKLOCAL(&sa6->sin6_addr))
                    continue; // needs a scope, which the text form does not carry
                // Zeroing the scope and flow info makes equal addresses give equal text, so the
                // duplicate check works.
                sa6->sin6_scope_id = 0;
                sa6->sin6_flowinfo = 0;
            }
            set_port(a, s.bound.port());
            add(a);
        }
        freeifaddrs(list);
    }
    out.addrs.insert(out.addrs.end(), loopback.begin(), loopback.end());
    return out;
}

// Registers or replaces the handler for an ALPN. New connections check the router at handshake
// time, and each incoming stream looks up its handler on its first drain. A change therefore
// applies to those, not to readers already created.
void Endpoint::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
    std::lock_guard lock(m_impl->router_mutex);
    m_impl->router[std::move(alpn)] = std::move(handler);
}

// Returns the queue at once; connecting happens later on the network thread. Frames can be pushed
// in the meantime and are sent after the handshake.
std::shared_ptr<SendQueue> Endpoint::open_uni(const EndpointAddr& peer, std::string alpn, size_t capacity) {
    auto queue = std::make_shared<SendQueue>(capacity);
    auto dial = std::make_shared<Impl::Dial>();
    dial->queue = queue;
    std::weak_ptr<Impl::Dial> weak_dial = dial;
    // Each accepted push or close posts a pump of this dial. The dial is held only weakly because
    // it owns the queue, which owns this waker; once the dial is dropped or the endpoint is gone,
    // the waker does nothing. Holding the waker mutex while posting keeps ~Impl from getting past
    // its first step during the post.
    queue->set_waker([waker = m_impl->waker, weak_dial] {
        std::lock_guard lock(waker->mutex);
        if (!waker->impl)
            return;
        Impl* impl = waker->impl;
        impl->post([impl, weak_dial] {
            if (auto d = weak_dial.lock())
                impl->pump(*d);
        });
    });
    Impl* impl = m_impl.get();
    impl->post([impl, dial, peer, alpn = std::move(alpn)] { impl->start_dial(dial, peer, alpn); });
    return queue;
}

// Each counter is read on its own, so the fields can come from slightly different moments.
EndpointStats Endpoint::stats() const {
    const auto& c = m_impl->counters;
    return {.connections_accepted = c.accepted,
            .connections_refused = c.refused,
            .handshakes_failed = c.failed,
            .datagrams_in = c.in,
            .datagrams_out = c.out,
            .open_connections = c.open};
}

} // namespace p2p
