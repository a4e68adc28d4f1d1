// Two networked media backends in one process, joined over QUIC on
// loopback. Prints one "name value" pair a line:
//   latency_median_ms, latency_p99_ms  one-way latency of 1 KB packets sent
//                                      at 50 packets/s (from send() on the
//                                      sending side to drain() on the other)
//   throughput_gbit_s                  payload delivered, 100 KB packets
//   cpu_ms_per_mb                      processor time of the whole process
//                                      (both ends) per MB of payload delivered
// P2P_BENCH_PACKETS (default 500) and P2P_BENCH_SECONDS (default 4) change
// the latency sample and the throughput run.
#include "media/peer_media_net.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace chat;
using Clock = std::chrono::steady_clock;

namespace {

// Returns nanoseconds on the steady clock. Both ends run in this process and share the clock,
// which lets the receiver subtract a stamp written by the sender.
uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Returns user plus system time of the whole process in ms, so both backends and every thread are
// counted.
double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// An unset name gives the fallback. A set value that is not a number parses as 0, so
// P2P_BENCH_PACKETS=0 sends nothing and the latency lines print -1.
size_t env_or(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Binds only the loopback address. A failed create prints its error and ends the process with
// status 1.
std::unique_ptr<PeerMediaNet> make_net() {
    PeerMediaNet::Options options;
    options.bind_hosts = {"127.0.0.1"};
    auto net = PeerMediaNet::create(std::move(options));
    if (!net) {
        std::fprintf(stderr, "p2p_bench: %s\n", net.error_text().c_str());
        std::exit(1);
    }
    return net.release_value();
}

// The first eight payload bytes are overwritten with the send time, so every size used here must
// be at least 8; the remaining bytes stay 0x5a. The media timestamp is taken from seq, not from
// the clock.
MediaPacket packet(uint64_t seq, size_t bytes) {
    MediaPacket p{.kind = MediaKind::Microphone,
                  .seq = seq,
                  .timestamp = MediaTime::from_millis(seq),
                  .id = "u_bench",
                  .payload = std::vector<uint8_t>(bytes, 0x5a)};
    uint64_t sent = now_ns();
    std::memcpy(p.payload.data(), &sent, sizeof sent);
    return p;
}

// Connects a to b and waits until a packet gets through.
void connect(PeerMediaNet& a, PeerMediaNet& b) {
    // Sends a small seq-0 probe every 5 ms for up to 10 s. The first non-empty drain shows the
    // path works.
    a.connect(b.ticket());
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        a.send(packet(0, 16));
        if (!b.drain().empty())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::fprintf(stderr, "p2p_bench: the backends did not connect\n");
    std::exit(1);
}

} // namespace

int main() {
    auto sender = make_net();
    auto receiver = make_net();
    connect(*sender, *receiver);
    // Waits for stray probes to land and drains them, so their old timestamps do not enter the
    // latency sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    while (!receiver->drain().empty()) {
    }

    // Latency: the receiver polls as a busy UI thread would at its fastest.
    size_t count = env_or("P2P_BENCH_PACKETS", 500);
    std::vector<double> latencies;
    std::atomic<bool> done{false};
    // Only the reader thread appends to latencies. Main reads it only after join, which orders the
    // two.
    std::thread reader([&] {
        while (!done) {
            for (MediaPacket& p : receiver->drain()) {
                uint64_t sent = 0;
                std::memcpy(&sent, p.payload.data(), sizeof sent);
                latencies.push_back(static_cast<double>(now_ns() - sent) / 1e6);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    // Sleeping until a schedule that advances 20 ms each time keeps the rate at 50 packets/s
    // without drift from the cost of send.
    auto next = Clock::now();
    for (uint64_t i = 1; i <= count; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(20);
        sender->send(packet(i, 1024));
    }
    // A 200 ms grace period lets the last packets arrive before the reader stops. Anything later
    // is missing from the arrival count printed to stderr.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    reader.join();
    std::sort(latencies.begin(), latencies.end());
    // The index is floor(q*n), clamped to the last element: with 500 samples, 0.5 gives 250 and
    // 0.99 gives 495. It returns -1 when nothing arrived.
    auto at = [&](double q) {
        return latencies.empty() ? -1.0
                                 : latencies[std::min(latencies.size() - 1, size_t(q * latencies.size()))];
    };
    std::printf("latency_median_ms %.3f\n", at(0.5));
    std::printf("latency_p99_ms %.3f\n", at(0.99));
    std::fprintf(stderr, "latency: %zu of %zu packets arrived\n", latencies.size(), count);

    // Throughput: the sender keeps its queue full; the receiver drains.
    size_t seconds = env_or("P2P_BENCH_SECONDS", 4);
    constexpr size_t kPayload = 100 * 1000;
    std::atomic<uint64_t> delivered{0};
    done = false;
    std::thread drainer([&] {
        while (!done) {
            std::vector<MediaPacket> got = receiver->drain();
            for (const MediaPacket& p : got)
                delivered += p.payload.size();
            if (got.empty())
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // One packet is reused for the whole run and only its seq changes; its embedded send time is
    // never read in this loop.
    MediaPacket big = packet(0, kPayload);
    double cpu_start = cpu_ms();
    auto start = Clock::now();
    auto stop = start + std::chrono::seconds(seconds);
    uint64_t seq = 1, offered = 0;
    while (Clock::now() < stop) {
        big.seq = seq++;
        // A refused send backs off for 50 µs and is not counted as offered.
        if (sender->send(big))
            ++offered;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // delivered is read before the drainer stops, right after elapsed is taken, so bytes and
    // elapsed cover the same window.
    uint64_t bytes = delivered.load();
    double cpu = cpu_ms() - cpu_start;
    done = true;
    drainer.join();
    // For example, 5e9 bytes in 4 s is 10 Gbit/s. CPU per MB uses decimal megabytes, so 8,000 ms
    // over 5,000 MB prints 1.6; it prints -1 if nothing arrived.
    std::printf("throughput_gbit_s %.3f\n", static_cast<double>(bytes) * 8 / elapsed / 1e9);
    std::printf("cpu_ms_per_mb %.3f\n", bytes ? cpu / (static_cast<double>(bytes) / 1e6) : -1.0);
    auto counters = receiver->counters();
    std::fprintf(stderr,
                 "throughput: %llu packets offered, %llu delivered, %llu dropped at the receiver, %llu at "
                 "the sender\n",
                 static_cast<unsigned long long>(offered), static_cast<unsigned long long>(bytes / kPayload),
                 static_cast<unsigned long long>(counters.dropped_incoming_full),
                 static_cast<unsigned long long>(sender->counters().dropped_peer_full));
    return 0;
}
