// Two members over loopback. Prints "name value" lines:
//   propagation_median_ms  a SendMessage committed in one member until the
//                          change is applied in the other (median of 200)
//   join_100k_s            a new member joining a member whose document
//                          holds 100,000 messages, until it has them all
// SYNC_BENCH_MESSAGES sets another document size for the second figure.

#include "doc/apply.h"
#include "doc/writers.h"
#include "sync/sync_node.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Builds the i-th benchmark message: i = 42 gives id "m_000042" and author u_me (42 is divisible
// by 3), i = 43 gives u_lena, and ts rises by one per message.
chat::ChatAction send(int i) {
    char id[24];
    std::snprintf(id, sizeof id, "m_%06d", i);
    return chat::ChatAction{chat::ChatAction::SendMessage{
        .channel = "c_bench",
        .id = id,
        .author = i % 3 == 0 ? "u_me" : "u_lena",
        .ts = 1782471840 + i,
        .text = "Message number " + std::to_string(i) + " about the call overlay grid",
    }};
}

// A document holding only the c_bench channel, committed at time 0; both members fork from it, so
// they start with the same channel.
crdt::Document channel_doc() {
    crdt::Document doc;
    chat::doc::write_channel(doc, "c_bench", "ws", "cat", "bench", "", false, 0);
    doc.commit(0);
    return doc;
}

// Exits the whole run when a node cannot start, so neither figure is measured with a missing
// member.
std::unique_ptr<chat::sync::SyncNode> member(crdt::Document doc, const std::string& secret) {
    auto node = chat::sync::SyncNode::start_in_memory({.bind_hosts = {"127.0.0.1"}}, std::move(doc), secret);
    if (!node) {
        std::fprintf(stderr, "sync_bench: %s\n", node.error_text().c_str());
        std::exit(1);
    }
    return node.release_value();
}

double propagation_median_ms() {
    std::string secret = chat::sync::new_secret();
    crdt::Document base = channel_doc();
    auto a = member(base.fork(), secret);
    auto b = member(base.fork(), "");
    // a gets a fresh secret, and b joins through a's ticket text. Both figures need the first sync
    // done, so a failed join or a 10-second timeout ends the run.
    if (!b->join(a->ticket().to_text()) || !b->wait_first_sync(10s)) {
        std::fprintf(stderr, "sync_bench: the members did not meet\n");
        std::exit(1);
    }
    std::mutex m;
    std::condition_variable cv;
    uint64_t applied = 0;
    // Every change b applies bumps the counter under the mutex. Each round reads the count before
    // editing and waits for it to grow, so an apply that landed earlier cannot end a later round's
    // wait.
    b->set_on_applied([&] {
        std::lock_guard lock(m);
        ++applied;
        cv.notify_all();
    });
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
        uint64_t before;
        {
            std::lock_guard lock(m);
            before = applied;
        }
        auto start = Clock::now();
        a->edit([&](crdt::Document& d) { chat::doc::apply_action(d, send(i)); });
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 5s, [&] { return applied > before; })) {
            std::fprintf(stderr, "sync_bench: message %d did not arrive\n", i);
            std::exit(1);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        lock.unlock();
        std::this_thread::sleep_for(5ms);
    }
    std::sort(ms.begin(), ms.end());
    // With 200 sorted samples, index 100 is the upper of the two middle values.
    return ms[ms.size() / 2];
}

double join_seconds(int messages) {
    crdt::Document doc = channel_doc();
    // Each message is committed on its own with its own timestamp, so a holds `messages` separate
    // commits.
    for (int i = 0; i < messages; ++i) {
        chat::doc::apply_action(doc, send(i));
        doc.commit(1782471840 + i);
    }
    std::string secret = chat::sync::new_secret();
    auto a = member(std::move(doc), secret);
    // The clock starts only once a is up, so it covers b's start, its join and the transfer of the
    // whole history into b's empty document.
    auto start = Clock::now();
    auto b = member(crdt::Document(), "");
    if (!b->join(a->ticket().to_text()) || !b->wait_first_sync(120s)) {
        std::fprintf(stderr, "sync_bench: the new member did not receive the document\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main() {
    const char* env = std::getenv("SYNC_BENCH_MESSAGES");
    // atoi turns text that is not a number into 0, leaving just the channel. The printed name
    // stays join_100k_s whatever the count.
    int messages = env ? std::atoi(env) : 100000;
    std::printf("propagation_median_ms %.2f\n", propagation_median_ms());
    std::fflush(stdout);
    std::printf("join_100k_s %.2f\n", join_seconds(messages));
}
