// A media backend in a process of its own, driven over stdin/stdout by the
// multi-process tests. Prints "ticket <json>", then answers commands:
//   peer <ticket>  connect to this ticket on every pass (as the media tick does)
//   status         print "status <echoes> <connected 0|1> <foreign>"
//   quit           (or end of input) exit
// Mode "echo" sends every received packet back under its own id; mode "send"
// sends a 1 KB packet every 20 ms and counts the echoes. It exits by itself
// after 90 seconds.
#include "media/peer_media_net.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

using namespace chat;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "echo";
    std::string id = argc > 2 ? argv[2] : "u_peer";
    PeerMediaNet::Options options;
    if (argc > 3 && std::strcmp(argv[3], "any") != 0)
        options.bind_hosts = {argv[3]};
    auto net = PeerMediaNet::create(std::move(options));
    if (!net) {
        std::printf("error %s\n", net.error_text().c_str());
        return 1;
    }
    std::printf("ticket %s\n", (*net)->ticket().c_str());
    std::fflush(stdout);

    std::string peer, pending;
    std::optional<std::string> peer_node;
    uint64_t seq = 0, echoes = 0, foreign = 0;
    auto next_send = Clock::now();
    auto end = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < end) {
        pollfd in{0, POLLIN, 0};
        if (poll(&in, 1, 5) > 0) {
            char buf[8192];
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0)
                return 0;
            pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (line == "quit")
                    return 0;
                if (line.starts_with("peer ")) {
                    peer = line.substr(5);
                    peer_node = (*net)->ticket_node(peer);
                } else if (line == "status") {
                    std::printf("status %llu %d %llu\n", static_cast<unsigned long long>(echoes),
                                (*net)->peer_connected(peer) ? 1 : 0,
                                static_cast<unsigned long long>(foreign));
                    std::fflush(stdout);
                }
            }
        }
        if (peer.empty())
            continue;
        (*net)->connect(peer);
        for (ReceivedMedia& r : (*net)->drain_received()) {
            if (r.node != peer_node) {
                ++foreign;
                continue;
            }
            if (mode == "echo") {
                r.packet.id = id;
                (*net)->send(r.packet);
            } else {
                ++echoes;
            }
        }
        if (mode == "send" && Clock::now() >= next_send) {
            next_send += std::chrono::milliseconds(20);
            (*net)->send({.kind = MediaKind::Microphone,
                          .seq = seq,
                          .timestamp = MediaTime::from_millis(seq * 20),
                          .id = id,
                          .payload = std::vector<uint8_t>(1000, static_cast<uint8_t>(seq))});
            ++seq;
        }
    }
    return 0;
}
