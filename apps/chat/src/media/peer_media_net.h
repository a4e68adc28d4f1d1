#pragma once

#include "media/media_net.h"

#include <base/result.h>
#include <p2p/endpoint.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace chat {

// The networked backend: a peer-to-peer QUIC endpoint of its own (a new
// node identity per process) speaking "kavu-chat-media/0". Every peer gets
// one connection with one unidirectional stream of length-prefixed packets,
// fed from a queue of 128 frames; received packets wait in one queue of
// 128. Every operation returns at once.
class PeerMediaNet final : public MediaNet {
public:
    static constexpr std::string_view kAlpn = "kavu-chat-media/0";
    static constexpr size_t kIncomingCapacity = 128;
    static constexpr size_t kPeerQueueCapacity = 128;

    struct Options {
        // Addresses to bind instead of every interface (tests: "127.0.0.1").
        std::vector<std::string> bind_hosts;
        // Tests restart a node under the same identity and port; normally
        // every process gets a new identity and an ephemeral port.
        std::optional<p2p::SecretKey> key;
        uint16_t port = 0;
    };

    // What was lost where; read by tests and benchmarks.
    struct Counters {
        uint64_t received = 0;
        uint64_t dropped_incoming_full = 0;
        uint64_t dropped_undecodable = 0;
        uint64_t dropped_peer_full = 0;
        uint64_t streams_ended_with_error = 0;
        std::string last_stream_error;
    };

    static kavu::Result<std::unique_ptr<PeerMediaNet>> create(Options options);
    static kavu::Result<std::unique_ptr<PeerMediaNet>> create() { return create(Options{}); }
    ~PeerMediaNet() override;

    bool is_networked() const override { return true; }
    std::string ticket() const override { return m_ticket; }
    bool connect(std::string_view ticket) override;
    void publish(MediaKind kind) override;
    void unpublish(MediaKind kind) override;
    void subscribe(std::string_view id, MediaKind kind) override;
    bool send(const MediaPacket& packet) override;
    std::vector<MediaPacket> drain() override;
    std::vector<ReceivedMedia> drain_received() override;
    std::optional<std::string> ticket_node(std::string_view ticket) const override;

    const std::vector<MediaKind>& published() const { return m_published; }
    const std::vector<std::pair<std::string, MediaKind>>& subscriptions() const { return m_subscriptions; }
    size_t peer_count() const { return m_peers.size(); }
    bool peer_connected(std::string_view ticket) const;
    Counters counters() const;
    // The number of received packets waiting for drain().
    size_t incoming() const;

    struct Incoming;

private:
    PeerMediaNet() = default;

    std::string m_ticket;
    std::vector<MediaKind> m_published;
    std::vector<std::pair<std::string, MediaKind>> m_subscriptions;
    std::shared_ptr<Incoming> m_incoming;
    std::map<std::string, std::shared_ptr<p2p::SendQueue>, std::less<>> m_peers;
    uint64_t m_dropped_peer_full = 0;
    std::unique_ptr<p2p::Endpoint> m_endpoint; // last: stops its threads first
};

} // namespace chat
