/*
 * Carries media packets between this process and its peers over a p2p endpoint. create binds the
 * endpoint and registers MediaProtocol under kAlpn; each connection's first unidirectional stream
 * gets a MediaStreamReader that cuts frames, decodes them and offers them to the shared Incoming
 * queue, which the UI thread empties through drain_received. Outgoing, connect keeps one send
 * queue per ticket in m_peers and send pushes one encoded frame into each. Incoming is shared by
 * the backend and every reader; its closed flag tells readers the backend is gone.
 */
#include "media/peer_media_net.h"

#include "media/media_codec.h"

#include <p2p/endpoint.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace chat {

// The queue between the endpoint's handler thread and the UI thread.
struct PeerMediaNet::Incoming {
    // Guards packets, closed and counters, which handler threads and the UI thread both touch.
    std::mutex mutex;
    std::deque<ReceivedMedia> packets;
    bool closed = false;
    Counters counters;

    // False once the backend is gone.
    bool offer(ReceivedMedia packet) {
        std::lock_guard lock(mutex);
        if (closed)
            return false;
        // A full queue drops the arriving packet, not older ones, and still returns true so the
        // stream stays open.
        if (packets.size() >= kIncomingCapacity) {
            ++counters.dropped_incoming_full;
            return true;
        }
        ++counters.received;
        packets.push_back(std::move(packet));
        return true;
    }
};

namespace {

// One incoming stream: frames in, packets out, each tagged with the node of
// the connection.
class MediaStreamReader final : public p2p::StreamReader {
public:
    MediaStreamReader(std::shared_ptr<PeerMediaNet::Incoming> incoming, std::string node)
        : m_incoming(std::move(incoming)), m_node(std::move(node)) {}

    std::optional<std::string> on_data(std::span<const uint8_t> bytes) override {
        // Once offer reports the backend gone, the remaining frames of this piece are neither
        // decoded nor offered.
        bool open = true;
        auto error = m_reader.feed(bytes, [&](std::span<const uint8_t> frame) {
            if (!open)
                return;
            auto packet = decode_media_packet(frame);
            // An undecodable frame is counted and skipped; later frames on the same stream are
            // still read.
            if (!packet) {
                std::lock_guard lock(m_incoming->mutex);
                ++m_incoming->counters.dropped_undecodable;
                return;
            }
            open = m_incoming->offer({packet.release_value(), m_node});
        });
        if (error)
            return error;
        // An error text goes back after an oversized frame or when the backend has closed the
        // queue.
        if (!open)
            return std::string("media backend gone");
        return std::nullopt;
    }

    void on_end(std::string_view error) override {
        // An empty error means the stream ended normally and is not counted.
        if (error.empty())
            return;
        std::lock_guard lock(m_incoming->mutex);
        ++m_incoming->counters.streams_ended_with_error;
        m_incoming->counters.last_stream_error = std::string(error);
    }

private:
    std::shared_ptr<PeerMediaNet::Incoming> m_incoming;
    std::string m_node;
    MediaFrameReader m_reader;
};

class MediaProtocol final : public p2p::ProtocolHandler {
public:
    explicit MediaProtocol(std::shared_ptr<PeerMediaNet::Incoming> incoming)
        : m_incoming(std::move(incoming)) {}

    std::unique_ptr<p2p::StreamReader> accept_uni(const p2p::ConnectionInfo& info) override {
        // One stream per connection carries the media.
        if (info.stream_ordinal != 0)
            return nullptr;
        // The remote's text form becomes ReceivedMedia::node for every packet of this stream.
        return std::make_unique<MediaStreamReader>(m_incoming, info.remote.to_text());
    }

private:
    std::shared_ptr<PeerMediaNet::Incoming> m_incoming;
};

} // namespace

kavu::Result<std::unique_ptr<PeerMediaNet>> PeerMediaNet::create(Options options) {
    if (!options.key) {
        auto key = p2p::SecretKey::generate();
        if (!key)
            return key.error();
        options.key = key.release_value();
    }
    auto endpoint = p2p::Endpoint::bind(
        {.key = *options.key, .bind_hosts = std::move(options.bind_hosts), .port = options.port});
    if (!endpoint)
        return endpoint.error();
    // m_incoming must exist before accept so the protocol and every reader share the same queue.
    std::unique_ptr<PeerMediaNet> net(new PeerMediaNet());
    net->m_incoming = std::make_shared<Incoming>();
    net->m_endpoint = endpoint.release_value();
    net->m_endpoint->accept(std::string(kAlpn), std::make_shared<MediaProtocol>(net->m_incoming));
    net->m_ticket = net->m_endpoint->addr().to_json();
    return net;
}

PeerMediaNet::~PeerMediaNet() {
    // Marking the queue closed first makes readers still running on the endpoint's threads stop
    // offering before the send queues close and the endpoint is destroyed.
    if (m_incoming) {
        std::lock_guard lock(m_incoming->mutex);
        m_incoming->closed = true;
    }
    for (auto& [ticket, queue] : m_peers)
        queue->close();
    m_endpoint.reset();
}

bool PeerMediaNet::connect(std::string_view ticket) {
    if (ticket == m_ticket)
        return false;
    // A live queue keeps its connection, so calling connect on every tick opens at most one
    // connection per ticket.
    if (auto it = m_peers.find(ticket); it != m_peers.end()) {
        if (!it->second->closed())
            return true;
        m_peers.erase(it); // its connection ended: dial again
    }
    auto addr = p2p::EndpointAddr::from_json(ticket);
    // Also refuses a ticket whose id is this endpoint's own, even when its text differs from
    // m_ticket.
    if (!addr || addr->id == m_endpoint->id())
        return false;
    m_peers.emplace(std::string(ticket), m_endpoint->open_uni(*addr, std::string(kAlpn), kPeerQueueCapacity));
    return true;
}

void PeerMediaNet::publish(MediaKind kind) {
    if (std::find(m_published.begin(), m_published.end(), kind) == m_published.end())
        m_published.push_back(kind);
}

void PeerMediaNet::unpublish(MediaKind kind) {
    std::erase(m_published, kind);
}

void PeerMediaNet::subscribe(std::string_view id, MediaKind kind) {
    auto same = [&](const auto& s) { return s.first == id && s.second == kind; };
    if (std::none_of(m_subscriptions.begin(), m_subscriptions.end(), same))
        m_subscriptions.emplace_back(std::string(id), kind);
}

bool PeerMediaNet::send(const MediaPacket& packet) {
    auto encoded = encode_media_frame(packet);
    if (!encoded)
        return false;
    // One frame shared by every peer's queue.
    auto frame = std::make_shared<const std::vector<uint8_t>>(std::move(*encoded));
    bool accepted = false;
    // Full keeps the peer and counts the loss; Closed removes it. With no peers, or every queue
    // full, the result is false.
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        switch (it->second->try_push(frame)) {
        case p2p::SendQueue::Push::Ok:
            accepted = true;
            ++it;
            break;
        case p2p::SendQueue::Push::Full:
            ++m_dropped_peer_full;
            ++it;
            break;
        case p2p::SendQueue::Push::Closed:
            // The next connect for this ticket starts a new connection.
            it = m_peers.erase(it);
            break;
        }
    }
    return accepted;
}

std::vector<ReceivedMedia> PeerMediaNet::drain_received() {
    std::vector<ReceivedMedia> out;
    std::lock_guard lock(m_incoming->mutex);
    // At most kMaxDrain per call, oldest first: with 100 waiting this returns 64 and leaves 36 for
    // the next call.
    size_t n = std::min(m_incoming->packets.size(), kMaxDrain);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(std::move(m_incoming->packets.front()));
        m_incoming->packets.pop_front();
    }
    return out;
}

std::vector<MediaPacket> PeerMediaNet::drain() {
    std::vector<MediaPacket> out;
    for (ReceivedMedia& r : drain_received())
        out.push_back(std::move(r.packet));
    return out;
}

// Nothing when the ticket does not parse; otherwise the text of its id, with no connection made.
std::optional<std::string> PeerMediaNet::ticket_node(std::string_view ticket) const {
    auto addr = p2p::EndpointAddr::from_json(ticket);
    if (!addr)
        return std::nullopt;
    return addr->id.to_text();
}

bool PeerMediaNet::peer_connected(std::string_view ticket) const {
    auto it = m_peers.find(ticket);
    return it != m_peers.end() && it->second->connected() && !it->second->closed();
}

PeerMediaNet::Counters PeerMediaNet::counters() const {
    // m_dropped_peer_full is counted by send on the calling thread, outside Incoming, and merged
    // into the copy here.
    std::lock_guard lock(m_incoming->mutex);
    Counters out = m_incoming->counters;
    out.dropped_peer_full = m_dropped_peer_full;
    return out;
}

size_t PeerMediaNet::incoming() const {
    std::lock_guard lock(m_incoming->mutex);
    return m_incoming->packets.size();
}

} // namespace chat
