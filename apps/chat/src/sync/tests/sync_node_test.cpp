// Members in one process over loopback: admission, refusal of crafted
// changes, tickets, and the member files.
#include "sync/sync_node.h"

#include <blobstore/fs_blob_store.h>
#include <crdt/document.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace chat::sync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls `pred` every 10 ms until `limit` has passed; the extra call after the loop means a
// condition that turns true during the last sleep still counts, so a 10 s limit gives about a
// thousand checks plus one.
template <typename Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

std::unique_ptr<SyncNode> member(crdt::Document doc, const std::string& secret) {
    // Every test member binds to loopback only and keeps its document in memory, so tests never
    // touch a data directory unless they ask for one.
    auto node = SyncNode::start_in_memory({.bind_hosts = {"127.0.0.1"}}, std::move(doc), secret);
    EXPECT_TRUE(node) << node.error_text();
    // On failure the error is recorded through EXPECT and a null pointer comes back, which is why
    // callers guard with ASSERT_TRUE(a && b) before using the members.
    return node ? node.release_value() : nullptr;
}

// Commits the single put so the document holds a finished change that a peer can be sent.
crdt::Document doc_with(const std::string& key, const std::string& value) {
    crdt::Document d;
    (void)d.put(crdt::ObjId::root(), key, value);
    d.commit();
    return d;
}

// Yields nullopt both when the key is absent and when its value is not a string, so comparisons
// with a string literal fail in either case.
std::optional<std::string> read_key(SyncNode& n, const std::string& key) {
    std::optional<std::string> out;
    n.read([&](crdt::Document& d) {
        if (auto v = d.get(crdt::ObjId::root(), key); v && v->str())
            out = *v->str();
    });
    return out;
}

// Records every stream the member opens towards a node, and its bytes.
struct Listener : p2p::ProtocolHandler {
    // Guards both counters below; the tests read them under this lock because the reader runs on a
    // network thread.
    std::mutex mutex;
    size_t streams = 0;
    size_t bytes = 0;
    struct Reader : p2p::StreamReader {
        Listener& l;
        explicit Reader(Listener& l) : l(l) {}
        // Only counts bytes; any content the member sends is enough to show that something of the
        // document left it.
        std::optional<std::string> on_data(std::span<const uint8_t> data) override {
            std::lock_guard lock(l.mutex);
            l.bytes += data.size();
            return std::nullopt;
        }
    };
    // Each uni stream the member opens towards this node passes through here, so `streams` counts
    // the member's own streams and not the intruder's.
    std::unique_ptr<p2p::StreamReader> accept_uni(const p2p::ConnectionInfo&) override {
        std::lock_guard lock(mutex);
        ++streams;
        return std::make_unique<Reader>(*this);
    }
};

// Builds the wire frame by hand: a four-byte little-endian length, the type byte, then the
// payload; for payload "abc" the length is 4, giving 04 00 00 00, the type, then 'a' 'b' 'c'.
p2p::Frame frame(uint8_t type, std::string_view payload) {
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    // The length covers the type byte as well as the payload, hence the +1.
    uint32_t len = static_cast<uint32_t>(payload.size() + 1);
    for (int i = 0; i < 4; ++i)
        bytes->push_back(static_cast<uint8_t>(len >> (8 * i)));
    bytes->push_back(type);
    bytes->insert(bytes->end(), payload.begin(), payload.end());
    return bytes;
}

// A node that speaks the protocol by hand.
struct Intruder {
    p2p::SecretKey key = *p2p::SecretKey::generate();
    std::unique_ptr<p2p::Endpoint> ep;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();

    Intruder() {
        auto bound = p2p::Endpoint::bind({.key = key, .bind_hosts = {"127.0.0.1"}});
        EXPECT_TRUE(bound);
        ep = bound.release_value();
        // Accepting under the sync ALPN is what routes the member's outgoing streams to
        // `listener`.
        ep->accept(std::string(kSyncAlpn), listener);
    }
    // Opens a stream to the member's ticket address and sends a Hello naming one secret, this
    // node's own address, run "x" and an empty clock; the queue is returned so the stream stays
    // usable for further frames.
    std::shared_ptr<p2p::SendQueue> hello(const SyncNode& to, const std::string& secret) {
        auto q = ep->open_uni(to.ticket().addr, std::string(kSyncAlpn), 16);
        std::string hello = R"({"v":0,"secrets":[")" + secret + R"("],"addr":)" + ep->addr().to_json() +
                            R"(,"run":"x","clock":{}})";
        // Type 1 is the Hello frame, the first thing the member expects on a stream.
        q->try_push(frame(1, hello));
        return q;
    }
};

TEST(SyncNode, MembersExchangeChangesBothWaysAndPushNewOnes) {
    std::string secret = new_secret();
    auto a = member(doc_with("from_a", "1"), secret);
    auto b = member(doc_with("from_b", "2"), "");
    ASSERT_TRUE(a && b);
    // Only `a` holds the secret, so the two meet because `b` takes it from `a`'s ticket.
    ASSERT_TRUE(b->join(a->ticket().to_text()));
    ASSERT_TRUE(b->wait_first_sync(10s));
    // Each side must end up with the other's key, which shows the exchange runs in both
    // directions.
    EXPECT_TRUE(eventually([&] { return read_key(*a, "from_b") == "2" && read_key(*b, "from_a") == "1"; }));
    // An edit made after the first sync checks that new changes are pushed, not only the initial
    // state.
    a->edit([](crdt::Document& d) { (void)d.put(crdt::ObjId::root(), "later", std::string("3")); });
    EXPECT_TRUE(eventually([&] { return read_key(*b, "later") == "3"; }));
    ASSERT_EQ(a->connected().size(), 1u);
    EXPECT_EQ(a->connected()[0].node, b->id().to_text());
}

// Without a secret a node is refused before any byte of the document is
// sent; with it the same node is served (the test can tell the difference).
TEST(SyncNode, ANodeWithoutTheSecretLearnsNothing) {
    std::string secret = new_secret();
    auto a = member(doc_with("private", "x"), secret);
    ASSERT_TRUE(a);
    Intruder in;
    // A freshly made secret matches none of the document's, so this Hello must be refused.
    auto q = in.hello(*a, new_secret());
    EXPECT_TRUE(eventually([&] { return a->stats().streams_refused == 1; }));
    // Gives the member time to send anything it would have sent before the listener is checked for
    // silence.
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard lock(in.listener->mutex);
        EXPECT_EQ(in.listener->streams, 0u);
        EXPECT_EQ(in.listener->bytes, 0u);
    }
    EXPECT_TRUE(a->connected().empty());

    // The same hand-made Hello with the right secret does draw bytes, which shows the zero counts
    // above come from refusal and not from a listener unable to see traffic.
    Intruder member_node;
    auto ok = member_node.hello(*a, secret);
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(member_node.listener->mutex);
        return member_node.listener->bytes > 0;
    }));
}

// A peer whose changes the engine refuses is dropped; the document stays as
// it was and the member goes on serving others.
TEST(SyncNode, CraftedChangesAreRefusedWithoutHarm) {
    std::string secret = new_secret();
    auto a = member(doc_with("k", "v"), secret);
    ASSERT_TRUE(a);
    std::vector<uint8_t> before;
    // A byte-for-byte snapshot, compared at the end to show that no part of a refused input
    // stayed.
    a->read([&](crdt::Document& d) { before = d.save(); });

    crdt::Document other;
    (void)other.put(crdt::ObjId::root(), "evil", std::string("yes"));
    other.commit();
    // Changes since no heads at all means every change of `other`, here its single commit.
    std::vector<uint8_t> change = other.changes_since(std::span<const crdt::ChangeHash>{});
    // Cutting three bytes leaves a change whose recorded length runs past its end.
    change.resize(change.size() - 3); // the change's own length says more
    std::vector<uint8_t> junk{0x03, 0xff, 0xff, 0xff};
    // A saved document with its last two bytes cut off, sent as a whole-document frame.
    std::vector<uint8_t> torn_file = other.save();
    torn_file.resize(torn_file.size() - 2);
    // Changes, and whole documents (sent to members that have nothing).
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> cases = {
        {2, change}, {2, junk}, {4, torn_file}, {4, junk}};
    // Each case uses a fresh intruder because a peer whose changes are refused is dropped and its
    // connection is gone.
    for (const auto& [type, bad] : cases) {
        Intruder in;
        auto q = in.hello(*a, secret);
        // Waits until the intruder is admitted, so the bad frame reaches the apply step instead of
        // being turned away at the Hello.
        ASSERT_TRUE(eventually([&] { return !a->connected().empty(); }));
        q->try_push(frame(type, std::string_view(reinterpret_cast<const char*>(bad.data()), bad.size())));
        // An empty connection list shows the offending peer was dropped after the refusal.
        ASSERT_TRUE(eventually([&] { return a->connected().empty(); }));
    }
    // One refusal per case, four in all.
    EXPECT_EQ(a->stats().changes_refused, cases.size());
    EXPECT_EQ(read_key(*a, "evil"), std::nullopt);
    std::vector<uint8_t> after;
    a->read([&](crdt::Document& d) { after = d.save(); });
    EXPECT_EQ(after, before);

    // A new member joining afterwards still receives the original document, so the refusals left
    // `a` serving.
    auto b = member(crdt::Document(), "");
    ASSERT_TRUE(b->join(a->ticket().to_text()));
    EXPECT_TRUE(eventually([&] { return read_key(*b, "k") == "v"; }));
}

TEST(SyncNode, TicketsRoundTripAndBadOnesAreRefused) {
    Ticket t{.addr = *p2p::EndpointAddr::from_json(R"({"id":")" + std::string(64, 'a') +
                                                   R"(","addrs":[{"Ip":"127.0.0.1:4000"}]})"),
             .secret = new_secret()};
    std::string text = t.to_text();
    // The ticket text carries no line break, and parsing accepts it with a trailing newline as
    // read from a line of input.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = Ticket::parse(text + "\n");
    ASSERT_TRUE(back) << back.error_text();
    EXPECT_EQ(back->addr, t.addr);
    EXPECT_EQ(back->secret, t.secret);
    // Refused inputs: empty text, text without the prefix, a prefix with unreadable text after it,
    // a ticket cut in half, and one far longer than any real ticket.
    for (std::string bad :
         {std::string(""), std::string("hello"), std::string("kavu-chat:!!"), text.substr(0, text.size() / 2),
          std::string("kavu-chat:") + std::string(20000, 'A')})
        EXPECT_FALSE(Ticket::parse(bad)) << bad.substr(0, 40);
}

TEST(SyncNode, TheMemberKeepsItsKeyPrivatelyAndOneMemberRunsPerDirectory) {
    // The process id keeps concurrent test runs out of each other's directories.
    fs::path dir = fs::temp_directory_path() / ("kavu-sync-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string first_id;
    {
        auto n = SyncNode::start({.data_dir = dir, .bind_hosts = {"127.0.0.1"}});
        ASSERT_TRUE(n) << n.error_text();
        first_id = (*n)->id().to_text();
        // A second member on the same directory is refused while the first still runs.
        auto second = SyncNode::start({.data_dir = dir, .bind_hosts = {"127.0.0.1"}});
        ASSERT_FALSE(second);
        EXPECT_NE(second.error_text().find("another member is running"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat((dir / "sync" / "node.key").c_str(), &st), 0);
        // Only the owner may read or write the key and the state file.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat((dir / "sync" / "state.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The running member's address is findable through the member files while it runs and, as
        // checked below, no longer once it is destroyed.
        auto running = MemberFiles(dir).running_addr();
        EXPECT_TRUE(running) << running.error_text();
    }
    EXPECT_FALSE(MemberFiles(dir).running_addr());
    auto again = SyncNode::start({.data_dir = dir, .bind_hosts = {"127.0.0.1"}});
    ASSERT_TRUE(again) << again.error_text();
    // The key persists in the directory, so a restart keeps the same node id.
    EXPECT_EQ((*again)->id().to_text(), first_id);
    // Assigning an error destroys the node before the directory is removed.
    again = kavu::make_error("closed");
    fs::remove_all(dir);
}

// A member whose holder keeps the document file loads its replica from the
// file and never writes it: what it receives and its own address reach the
// holder through the on-applied callback, and the file stays as it was.
TEST(SyncNode, AMemberWhoseHolderKeepsTheFileNeverWritesIt) {
    fs::path dir = fs::temp_directory_path() / ("kavu-sync-held-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path file = dir / "workspace.kdoc";
    {
        crdt::Document d = doc_with("on_disk", "1");
        auto bytes = d.save();
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // Inode and size together change both when the file is replaced and when it is appended to, so
    // an equal stamp shows it was not written.
    auto stamp = [&] {
        struct stat st {};
        ::stat(file.c_str(), &st);
        return std::pair{st.st_ino, st.st_size};
    };
    auto before = stamp();
    {
        auto held = SyncNode::start(
            {.data_dir = dir, .bind_hosts = {"127.0.0.1"}, .user_id = "u_held", .host_keeps_file = true});
        ASSERT_TRUE(held) << held.error_text();
        std::atomic<int> news = 0;
        (*held)->set_on_applied([&] { ++news; });
        EXPECT_EQ(read_key(**held, "on_disk"), "1");
        // Its own address goes into the replica and is announced.
        EXPECT_TRUE(eventually([&] { return news > 0; }));
        bool addressed = false;
        (*held)->read(
            [&](crdt::Document& d) { addressed = d.get(crdt::ObjId::root(), "sync_peers").has_value(); });
        EXPECT_TRUE(addressed);

        auto peer = member(doc_with("from_peer", "2"), "");
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->join((*held)->ticket().to_text()));
        ASSERT_TRUE(peer->wait_first_sync(10s));
        EXPECT_TRUE(eventually([&] { return read_key(**held, "from_peer") == "2"; }));
        (*held)->edit([](crdt::Document& d) { (void)d.put(crdt::ObjId::root(), "local", std::string("3")); });
        EXPECT_TRUE(eventually([&] { return read_key(*peer, "local") == "3"; }));
        // With the default 25 ms poll this covers about eight rounds, in which any write to the
        // file would have shown up.
        std::this_thread::sleep_for(200ms); // several of the member's rounds
        EXPECT_EQ(stamp(), before);
    }
    // Checked again after destruction, since shutdown must not write the file either.
    EXPECT_EQ(stamp(), before);
    fs::remove_all(dir);
}

namespace blob_fetch {

// Each store lives in its own subdirectory of a per-process directory, cleared on construction and
// destruction so runs start empty.
struct Stores {
    fs::path dir = fs::temp_directory_path() / ("kavu-sync-blobs-" + std::to_string(getpid()));
    Stores() { fs::remove_all(dir); }
    ~Stores() { fs::remove_all(dir); }
    std::shared_ptr<blobstore::BlobStore> make(std::string_view name, blobstore::BlobLimits limits = {}) {
        return std::make_shared<blobstore::FsBlobStore>(dir / name, limits);
    }
};

std::unique_ptr<SyncNode> member_with(std::shared_ptr<blobstore::BlobStore> blobs,
                                      const std::string& secret) {
    auto node = SyncNode::start_in_memory({.bind_hosts = {"127.0.0.1"}, .blobs = std::move(blobs)},
                                          crdt::Document(), secret);
    EXPECT_TRUE(node) << node.error_text();
    return node ? node.release_value() : nullptr;
}

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// A member lacking a blob gets it from one that has it, verified; a store
// whose limits refuse it keeps nothing and goes on wanting it.
TEST(SyncNode, AMissingBlobArrivesFromAPeerWithinTheStoresLimits) {
    struct Case {
        std::string name;
        blobstore::BlobLimits limits;
        bool arrives;
    };
    // 40,000 bytes, far above the 1,024-byte limit of the refusing case.
    std::vector<uint8_t> payload(40'000, 0);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7 + 3);
    for (const Case& c :
         std::vector<Case>{{"fits", {}, true}, {"too-big", {.max_blob_bytes = 1024}, false}}) {
        SCOPED_TRACE(c.name);
        Stores stores;
        auto theirs = stores.make("a");
        auto key = theirs->put(payload, blobstore::BlobInfo{});
        ASSERT_TRUE(key) << key.error_text();
        auto mine = stores.make("b", c.limits);
        std::string secret = new_secret();
        auto a = member_with(theirs, secret);
        auto b = member_with(mine, "");
        ASSERT_TRUE(a && b);
        ASSERT_TRUE(b->join(a->ticket().to_text()));
        ASSERT_TRUE(b->wait_first_sync(10s));

        b->want_blob(*key);
        // Allows for the blob having already arrived by the time of the check.
        EXPECT_TRUE(b->fetching_blob(*key) || mine->has(*key));
        if (c.arrives) {
            EXPECT_TRUE(eventually([&] { return !b->fetching_blob(*key); }));
            EXPECT_EQ(mine->get(*key), payload);
            EXPECT_FALSE(b->fetching_blob(*key));
            EXPECT_EQ(b->stats().blobs_received, 1u);
        } else {
            EXPECT_TRUE(eventually([&] { return b->stats().blobs_refused == 1; }));
            EXPECT_FALSE(mine->has(*key));
            // A refused blob stays wanted, so a later member that has it can still send it.
            EXPECT_TRUE(b->fetching_blob(*key)) << "another member may still have it";
        }
    }
}

// Bytes that do not hash to the key asked for are refused; bytes nobody
// asked for are not kept.
TEST(SyncNode, WrongOrUnaskedBlobBytesAreNotKept) {
    Stores stores;
    auto mine = stores.make("b");
    std::string secret = new_secret();
    auto b = member_with(mine, secret);
    ASSERT_TRUE(b);
    Intruder intruder;
    auto stream = intruder.hello(*b, secret);
    ASSERT_TRUE(eventually([&] { return b->connected().size() == 1; }));

    std::vector<uint8_t> real = bytes_of("the real attachment");
    std::string wanted = blobstore::key_of(real);
    b->want_blob(wanted);
    // A type 6 frame carries the key followed by the bytes; here the bytes do not hash to the
    // wanted key.
    stream->try_push(frame(6, wanted + "something else entirely"));
    std::string unasked = blobstore::key_of(bytes_of("unasked"));
    // These bytes do match their key but were never asked for, so they are dropped without
    // counting as refused.
    stream->try_push(frame(6, unasked + "unasked"));
    // Only the mismatched wanted blob counts as refused; the unasked one leaves the counter at
    // one.
    EXPECT_TRUE(eventually([&] { return b->stats().blobs_refused == 1; }));
    // Gives the second frame time to be handled before checking that neither blob was stored.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(mine->has(wanted));
    EXPECT_FALSE(mine->has(unasked));
    EXPECT_TRUE(b->fetching_blob(wanted));
    EXPECT_EQ(b->stats().blobs_received, 0u);
}

} // namespace blob_fetch

} // namespace
} // namespace chat::sync
