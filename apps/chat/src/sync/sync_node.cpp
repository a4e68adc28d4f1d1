/*
 * Replicates one crdt::Document with other members over one-way p2p streams. Each peer gets an
 * outgoing SendQueue that starts with a Hello. Each incoming stream gets a Reader that cuts it
 * into frames (4-byte little-endian length counting the type byte, then type, then payload) and
 * hands them to on_frame; a stream is admitted only by a Hello with a shared secret or from a node
 * id admitted before. A worker thread wakes on notify or every poll_interval to merge the file
 * from disk, publish its address in the document, save, reconnect peers with backoff, push missing
 * changes or a whole snapshot, send its clock and re-ask for wanted blobs. One mutex guards all
 * shared state: methods ending in _locked expect it held, and the on_applied and on_blob callbacks
 * run after it is released.
 */
#include "sync/sync_node.h"

#include <blobstore/blob_store.h>
#include <crdt/file.h>
#include <gnutls/crypto.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace chat::sync {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using VClock = std::map<crdt::ActorId, uint64_t>;

// Attachments travel on the same streams: a member asks for a blob by key
// (BlobWant), and the other answers with the key and the bytes (BlobData) or
// says it has none (BlobNone).
enum FrameType : uint8_t {
    // These numbers are the type byte on the wire, so members must agree on them; on_frame ignores
    // types it does not handle.
    kHello = 1,
    kChanges = 2,
    kClock = 3,
    kSnapshot = 4,
    kBlobWant = 5,
    kBlobData = 6,
    kBlobNone = 7,
};
// A BlobData payload begins with this many bytes of blob key, followed by the blob's bytes.
constexpr size_t kKeyLength = 64;
// A peer is not asked for the same blob again within this time.
constexpr auto kAskAgain = 3s;

// Changes are sent in frames of at most this many bytes (a single larger
// change goes alone); a receiver refuses frames above the hard limit.
constexpr size_t kFrameTarget = size_t(1) << 20;
// Applies to the length field, which counts the type byte and the payload.
constexpr size_t kMaxFrame = size_t(64) << 20;
// The capacity each outgoing queue is opened with; when try_push does not return Ok, the peer is
// treated as behind.
constexpr size_t kQueueCapacity = 512;
constexpr auto kClockEvery = 1000ms;
// On each new stream the backoff doubles, 250, 500, 1000 ms and so on, and stops at 30 s.
constexpr auto kFirstRetry = 250ms;
constexpr auto kLongestRetry = 30s;
// A peer whose changes failed to apply is neither connected to nor admitted for this long.
constexpr auto kBanFor = 60s;
// Root key of the document map in which each member writes its address, keyed by its node id text.
constexpr std::string_view kPeersKey = "sync_peers";

// Layout: length (payload size + 1) as 4 little-endian bytes, the type byte, then the payload. For
// example, a 3-byte payload gives 04 00 00 00, the type and the 3 bytes: 8 bytes in all.
p2p::Frame frame(FrameType type, std::span<const uint8_t> payload) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(5 + payload.size());
    uint32_t len = static_cast<uint32_t>(payload.size() + 1);
    for (int i = 0; i < 4; ++i)
        (*bytes)[i] = static_cast<uint8_t>(len >> (8 * i));
    (*bytes)[4] = type;
    std::memcpy(bytes->data() + 5, payload.data(), payload.size());
    return bytes;
}

p2p::Frame frame(FrameType type, std::string_view text) {
    return frame(type, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

nlohmann::json clock_json(const VClock& clock) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [actor, n] : clock)
        j[actor.hex()] = n;
    return j;
}

// A value that is not an object gives an empty clock. Keys that are not valid actor hex, or values
// that are not unsigned numbers, are skipped.
VClock clock_from(const nlohmann::json& j) {
    VClock out;
    if (!j.is_object())
        return out;
    for (const auto& [k, v] : j.items())
        if (auto a = crdt::ActorId::from_hex(k); a && v.is_number_unsigned())
            out[*a] = v.get<uint64_t>();
    return out;
}

// True when have has at least want's count for every actor in want; actors found only in have are
// ignored, and an empty want is always covered. For example, have {A:3} and want {A:2, B:1} gives
// false because of B.
bool covers(const VClock& have, const VClock& want) {
    for (const auto& [a, n] : want) {
        auto it = have.find(a);
        if (it == have.end() || it->second < n)
            return false;
    }
    return true;
}

// Splits encoded changes (each a uvarint length and its bytes) into runs of
// whole changes of about kFrameTarget bytes.
std::vector<std::span<const uint8_t>> split_changes(std::span<const uint8_t> bytes) {
    std::vector<std::span<const uint8_t>> out;
    size_t start = 0, pos = 0;
    // A run is closed before the change at pos when adding it would take the run past kFrameTarget
    // and the run already holds a change. For example, changes of about 600 KB, 600 KB and 300 KB
    // give two runs: the first change alone, then the other two (900 KB).
    while (pos < bytes.size()) {
        uint64_t len = 0;
        int shift = 0;
        size_t p = pos;
        // Each uvarint byte adds 7 bits while its high bit is set; the shift is capped at 63 so a
        // long run of such bytes cannot shift past 64 bits.
        while (p < bytes.size() && (bytes[p] & 0x80) && shift < 63)
            len |= uint64_t(bytes[p++] & 0x7f) << shift, shift += 7;
        // The length ran off the end of the buffer, so the bytes from pos on are left out of every
        // run.
        if (p >= bytes.size())
            break;
        len |= uint64_t(bytes[p++]) << shift;
        size_t end = std::min(bytes.size(), p + static_cast<size_t>(len));
        if (end - start > kFrameTarget && pos > start) {
            out.push_back(bytes.subspan(start, pos - start));
            start = pos;
        }
        pos = end;
    }
    if (pos > start)
        out.push_back(bytes.subspan(start, pos - start));
    return out;
}

// After the length check, every byte is compared whatever the result, so the time taken does not
// depend on where the first difference lies.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// KAVU_SYNC_BIND is a comma-separated list, and empty items are skipped; for example "a,,b," gives
// {a, b}.
std::vector<std::string> env_bind_hosts() {
    std::vector<std::string> out;
    const char* v = std::getenv("KAVU_SYNC_BIND");
    if (!v)
        return out;
    std::string s(v);
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        std::string host = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!host.empty())
            out.push_back(host);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return out;
}

} // namespace

// Handler and Reader hold a weak_ptr to this object, so a stream that outlives the node gets
// "member stopped" instead of touching freed memory.
class SyncNode::Impl : public std::enable_shared_from_this<SyncNode::Impl> {
public:
    // One entry per node id, created on first use through operator[]; this code never removes an
    // entry.
    struct Peer {
        std::optional<p2p::EndpointAddr> addr;
        std::shared_ptr<p2p::SendQueue> out;
        // Only admitted streams are counted; ready is cleared when the count drops back to zero.
        int incoming = 0;   // live admitted incoming streams
        bool ready = false; // its Hello was admitted and its stream lives
        // The peer's run token from its latest hello; a different token means the peer restarted.
        std::string run;
        // push_to_locked sends changes_since(known) and then raises it, so an empty known means
        // "send the whole document".
        VClock known;       // what it has, as far as we know
        VClock hello_clock; // what it had when it said hello
        std::string user, name;
        Clock::time_point retry_at{};
        std::chrono::milliseconds backoff = kFirstRetry;
        Clock::time_point banned_until{};
    };

    SyncOptions options;
    std::optional<MemberFiles> files;
    int member_lock = -1;
    p2p::SecretKey key;
    std::unique_ptr<p2p::Endpoint> endpoint;
    // Different on each start, so peers can tell a restart from a reconnect even though the node
    // key stays the same.
    std::string run = new_secret().substr(0, 16);

    // Guards every field below and each peer entry.
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    // Set by notify_locked, so a wake that arrives while the worker is busy ticking is not lost
    // before its next wait.
    bool woken = false;
    crdt::Document doc;
    std::unique_ptr<crdt::SharedFile> file;
    bool unsaved = false;  // received changes not yet in the file
    bool own_news = false; // the member changed the replica itself (holder keeps the file)
    MemberState state;
    bool state_dirty = false;
    std::map<p2p::NodeId, Peer> peers;
    Stats counters;
    bool met_someone = false;
    std::function<void()> on_applied;
    std::function<void(const std::string&)> on_blob;
    // Blobs wanted from peers, with the peers asked for each and when.
    std::map<std::string, std::map<p2p::NodeId, Clock::time_point>> wanted;
    std::string own_addr_json;
    Clock::time_point next_clock{};
    std::thread worker;

    // Closing the descriptor releases the member lock, so the data directory is free once the node
    // is gone.
    ~Impl() {
        if (member_lock >= 0)
            ::close(member_lock);
    }

    // ---- incoming ----

    struct Reader : p2p::StreamReader {
        std::weak_ptr<Impl> node;
        p2p::NodeId remote;
        std::vector<uint8_t> buffer;
        bool admitted = false;

        // Bytes build up in buffer until whole frames can be taken out; an incomplete tail stays
        // for the next call. The payload spans point into buffer, so on_frame must not keep them
        // after it returns.
        std::optional<std::string> on_data(std::span<const uint8_t> bytes) override {
            auto n = node.lock();
            if (!n)
                return std::string("member stopped");
            buffer.insert(buffer.end(), bytes.begin(), bytes.end());
            size_t pos = 0;
            std::optional<std::string> error;
            while (buffer.size() - pos >= 4) {
                uint32_t len = 0;
                for (int i = 0; i < 4; ++i)
                    len |= uint32_t(buffer[pos + i]) << (8 * i);
                // A length of 0 cannot hold the type byte; an oversized one is refused before
                // anything is buffered for it.
                if (len == 0 || len > kMaxFrame) {
                    error = "sync frame of " + std::to_string(len) + " bytes refused";
                    break;
                }
                if (buffer.size() - pos - 4 < len)
                    break;
                uint8_t type = buffer[pos + 4];
                std::span<const uint8_t> payload(buffer.data() + pos + 5, len - 1);
                error = n->on_frame(*this, type, payload);
                pos += 4 + len;
                if (error)
                    break;
            }
            // Frames already handled are dropped even when an error stopped the loop.
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(pos));
            return error;
        }
        void on_end(std::string_view) override {
            // Only an admitted stream was counted in incoming, so only it may take the count back
            // down.
            if (auto n = node.lock(); n && admitted)
                n->on_stream_end(remote);
        }
    };

    struct Handler : p2p::ProtocolHandler {
        std::weak_ptr<Impl> node;
        std::unique_ptr<p2p::StreamReader> accept_uni(const p2p::ConnectionInfo& info) override {
            auto r = std::make_unique<Reader>();
            r->node = node;
            r->remote = info.remote;
            return r;
        }
    };

    // The first frame must be a Hello. A later Hello on an admitted stream reaches none of the
    // branches below and is ignored.
    std::optional<std::string> on_frame(Reader& r, uint8_t type, std::span<const uint8_t> payload) {
        if (!r.admitted) {
            if (type != kHello)
                return refuse_stream("a stream must start with a hello");
            return on_hello(r, payload);
        }
        if (type == kChanges || type == kSnapshot)
            return on_changes(r.remote, payload, type == kSnapshot);
        if (type == kClock) {
            // Unparseable JSON gives an empty clock; known is replaced, not merged, so an empty
            // clock makes the next push send a snapshot or all changes.
            auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
            std::lock_guard lock(mutex);
            auto& p = peers[r.remote];
            p.known = clock_from(j);
            notify_locked();
            return std::nullopt;
        }
        if (type == kBlobWant)
            return on_blob_want(r.remote, payload);
        if (type == kBlobData)
            return on_blob_data(r.remote, payload);
        return std::nullopt; // unknown frames (BlobNone too) are for later versions
    }

    // ---- attachments ----

    std::shared_ptr<blobstore::BlobStore> blobs() const {
        // Either store may be null; callers check for that.
        return options.blobs ? options.blobs : blobstore::store();
    }

    // Asks every ready peer not asked lately for every wanted blob (a peer
    // may have received it since it said it had none).
    void ask_for_blobs_locked() {
        auto now = Clock::now();
        for (auto& [blob, asked] : wanted)
            for (auto& [id, p] : peers) {
                auto at = asked.find(id);
                if (!p.ready || !p.out || p.out->closed() ||
                    (at != asked.end() && now - at->second < kAskAgain))
                    continue;
                if (p.out->try_push(frame(kBlobWant, blob)) == p2p::SendQueue::Push::Ok)
                    asked[id] = now;
            }
    }

    // An admitted peer asks for a blob: the bytes when this member has them.
    std::optional<std::string> on_blob_want(const p2p::NodeId& remote, std::span<const uint8_t> payload) {
        std::string blob(payload.begin(), payload.end());
        // The key is checked before the store is touched; a malformed key ends the stream with an
        // error.
        if (!blobstore::is_key(blob))
            return std::string("refused: a blob is asked for by its key");
        auto store = blobs();
        // The store is read before the mutex is taken, so slow storage does not hold up the other
        // threads.
        std::optional<std::vector<uint8_t>> bytes = store ? store->get(blob) : std::nullopt;
        std::lock_guard lock(mutex);
        Peer& p = peers[remote];
        if (!p.out || p.out->closed())
            return std::nullopt;
        // The whole frame (key, bytes and type byte) must fit under kMaxFrame; otherwise BlobNone
        // is sent, just as when the blob is missing.
        if (!bytes || bytes->size() + kKeyLength + 1 > kMaxFrame) {
            p.out->try_push(frame(kBlobNone, blob));
            return std::nullopt;
        }
        // The payload is the key followed by the bytes, which on_blob_data splits again at
        // kKeyLength.
        std::vector<uint8_t> data(blob.begin(), blob.end());
        data.insert(data.end(), bytes->begin(), bytes->end());
        if (p.out->try_push(frame(kBlobData, data)) != p2p::SendQueue::Push::Ok) {
            // Behind: asked again once the peer reconnects.
            return std::nullopt;
        }
        ++counters.blobs_sent;
        return std::nullopt;
    }

    // A blob's bytes: kept only when this member asked for them, they hash
    // to their key and the store's limits take them.
    std::optional<std::string> on_blob_data(const p2p::NodeId& remote, std::span<const uint8_t> payload) {
        // Bytes nobody asked for are dropped quietly, without ending the stream.
        if (payload.size() < kKeyLength)
            return std::string("refused: a blob comes with its key");
        std::string blob(payload.begin(), payload.begin() + kKeyLength);
        {
            std::lock_guard lock(mutex);
            if (!wanted.contains(blob))
                return std::nullopt;
        }
        auto store = blobs();
        // put_checked runs outside the mutex and is given the key, so bytes are stored only under
        // the key they were sent with.
        auto stored = store ? store->put_checked(payload.subspan(kKeyLength), blob)
                            : kavu::Result<blobstore::BlobKey>(kavu::make_error("no blob store"));
        std::function<void(const std::string&)> callback;
        {
            std::lock_guard lock(mutex);
            // A refused blob stays in wanted, so it is asked for again later, from this peer as
            // well.
            if (!stored) {
                ++counters.blobs_refused;
                (void)remote;
                return std::nullopt;
            }
            wanted.erase(blob);
            ++counters.blobs_received;
            // The callback is copied under the lock and called after it is released, because the
            // std::mutex is not recursive and the callback may call back into SyncNode.
            callback = on_blob;
        }
        if (callback)
            callback(blob);
        return std::nullopt;
    }

    std::optional<std::string> refuse_stream(std::string why) {
        std::lock_guard lock(mutex);
        ++counters.streams_refused;
        return "refused: " + why;
    }

    std::optional<std::string> on_hello(Reader& r, std::span<const uint8_t> payload) {
        auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
        if (!j.is_object())
            return refuse_stream("unreadable hello");
        std::unique_lock lock(mutex);
        Peer& p = peers[r.remote];
        // The ban is checked before the secrets, so a banned peer is refused even when its secret
        // matches.
        if (Clock::now() < p.banned_until) {
            ++counters.streams_refused;
            return std::string("refused: sent changes that were refused");
        }
        bool by_secret = false;
        // Admits the peer when any secret it offers equals any secret this member accepts.
        if (j.contains("secrets") && j["secrets"].is_array())
            for (const auto& s : j["secrets"])
                if (s.is_string())
                    for (const auto& mine : state.secrets)
                        by_secret |= same_secret(s.get<std::string>(), mine);
        std::string id_text = r.remote.to_text();
        bool admitted_before =
            std::find(state.admitted.begin(), state.admitted.end(), id_text) != state.admitted.end();
        if (!by_secret && !admitted_before) {
            ++counters.streams_refused;
            return std::string("refused: not a member of this document");
        }
        // The node id is remembered, so after a restart this peer is admitted even when the
        // secrets have changed.
        if (!admitted_before) {
            state.admitted.push_back(id_text);
            state_dirty = true;
        }
        r.admitted = true;
        if (j.contains("addr")) {
            auto addr = p2p::EndpointAddr::from_json(j["addr"].dump());
            // An address is taken only when it belongs to the stream's own node id, so a hello
            // cannot set the address of another node.
            if (addr && addr->id == r.remote) {
                remember_peer_locked(*addr);
                p.addr = *addr;
            }
        }
        std::string run_of = j.value("run", std::string());
        if (!p.run.empty() && p.run != run_of && p.out) {
            // The peer started again: the old stream goes nowhere.
            p.out->close();
            p.out.reset();
        }
        p.run = run_of;
        p.user = j.value("user", std::string());
        p.name = j.value("name", std::string());
        p.hello_clock = clock_from(j.value("clock", nlohmann::json::object()));
        // What the peer had at hello is the starting point for what to send it; wait_first_sync
        // also compares against hello_clock.
        p.known = p.hello_clock;
        p.incoming += 1;
        p.ready = true;
        p.backoff = kFirstRetry;
        met_someone = true;
        // Replies on a new outgoing stream when none is open, and sends at once whatever the peer
        // lacks.
        if (!p.out || p.out->closed())
            open_out_locked(r.remote, p);
        push_to_locked(p);
        // A peer that (re)connects is asked for what is still wanted.
        for (auto& [blob, asked] : wanted)
            asked.erase(r.remote);
        ask_for_blobs_locked();
        notify_locked();
        return std::nullopt;
    }

    // A whole document in the file format, for a member that has nothing:
    // loading it is much faster than applying its changes one by one. The
    // load checks every operation as the apply does; a damaged one is
    // refused whole.
    kavu::Result<size_t> apply_snapshot_locked(std::span<const uint8_t> payload) {
        crdt::LoadReport report;
        auto loaded = crdt::Document::load(payload, &report);
        if (!loaded)
            return loaded.error();
        if (report.truncated_tail)
            return kavu::make_error("damaged document: " + report.tail_error);
        size_t before = doc.clock().size();
        // Only a replica with no clock, no pending operations and no queued changes is replaced
        // outright. Otherwise the snapshot is merged and counted as 1, which is enough for the
        // caller to treat it as news.
        if (before == 0 && doc.pending_ops() == 0 && doc.queued_changes() == 0) {
            size_t n = 0;
            // Reports the number of changes loaded: for example, a clock of {A:5, B:3} gives 8.
            for (const auto& [actor, count] : loaded->clock())
                n += count;
            doc = std::move(*loaded);
            // The replica gets a new random actor id in place of whatever the loaded document
            // carries.
            doc.set_actor_id(crdt::ActorId::random());
            return n;
        }
        auto merged = doc.merge(*loaded);
        if (!merged)
            return merged.error();
        return size_t(1);
    }

    std::optional<std::string> on_changes(const p2p::NodeId& remote, std::span<const uint8_t> payload,
                                          bool snapshot) {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex);
            Peer& p = peers[remote];
            if (!p.ready)
                return std::string("refused: no hello");
            VClock before = doc.clock();
            auto applied = snapshot ? apply_snapshot_locked(payload) : doc.apply_changes(payload);
            // A failed apply bans the sender, clears ready and closes the stream back to it; the
            // returned error ends the incoming stream.
            if (!applied) {
                ++counters.changes_refused;
                p.banned_until = Clock::now() + kBanFor;
                p.ready = false;
                if (p.out) {
                    p.out->close();
                    p.out.reset();
                }
                return "refused: " + applied.error_text();
            }
            // Nothing new: no push, save or callback is needed.
            if (*applied == 0)
                return std::nullopt;
            counters.changes_applied += *applied;
            // The sender has what it sent; the others may not.
            for (const auto& [actor, n] : doc.clock())
                if (before[actor] != n)
                    p.known[actor] = std::max(p.known[actor], n);
            unsaved = true;
            // Other peers may lack what just arrived, so each is pushed to; only the sender is
            // skipped.
            for (auto& [id, other] : peers)
                if (&other != &p)
                    push_to_locked(other);
            notify_locked();
            callback = on_applied;
        }
        if (callback)
            callback();
        return std::nullopt;
    }

    void on_stream_end(const p2p::NodeId& remote) {
        std::lock_guard lock(mutex);
        Peer& p = peers[remote];
        if (p.incoming > 0 && --p.incoming == 0)
            p.ready = false;
    }

    // ---- outgoing ----

    std::string hello_locked() {
        // Carries every secret this member accepts; own_addr_json is set by bind, which runs
        // before any stream opens.
        nlohmann::json j = {{"v", 0},
                            {"secrets", state.secrets},
                            {"addr", nlohmann::json::parse(own_addr_json)},
                            {"user", options.user_id},
                            {"name", options.user_name},
                            {"run", run},
                            {"clock", clock_json(doc.clock())}};
        return j.dump();
    }

    void open_out_locked(const p2p::NodeId& id, Peer& p) {
        // A peer without an address cannot be reached; it waits for its hello or for an address
        // found in the document.
        if (!p.addr)
            return;
        p.out = endpoint->open_uni(*p.addr, std::string(kSyncAlpn), kQueueCapacity);
        p.out->try_push(frame(kHello, hello_locked()));
        // retry_at is set on every open, so tick_locked reopens a closed stream only after the
        // backoff has passed.
        p.retry_at = Clock::now() + p.backoff;
        p.backoff = std::min<std::chrono::milliseconds>(p.backoff * 2, kLongestRetry);
        (void)id;
    }

    // Sends the peer what it lacks; nothing before its hello was admitted.
    void push_to_locked(Peer& p) {
        if (!p.ready || !p.out || p.out->closed())
            return;
        // Saving first clears unsaved, so the test below can offer a snapshot.
        if (p.known.empty() && !doc.clock().empty()) {
            save_locked();
        }
        if (p.known.empty() && !doc.clock().empty() && !unsaved) {
            // A member with nothing gets the document whole. The file holds
            // everything the document has, so a save here does not make
            // the file's next write miss anything.
            auto whole = doc.save();
            // A document too big for one frame falls through to changes, which split_changes cuts
            // into smaller frames.
            if (whole.size() + 1 <= kMaxFrame) {
                // When the snapshot push fails, known stays empty, so the next round tries again.
                if (p.out->try_push(frame(kSnapshot, whole)) == p2p::SendQueue::Push::Ok)
                    p.known = doc.clock();
                return;
            }
        }
        auto bytes = doc.changes_since(p.known);
        if (bytes.empty())
            return;
        for (auto part : split_changes(bytes))
            if (p.out->try_push(frame(kChanges, part)) != p2p::SendQueue::Push::Ok)
                return; // behind: the rest goes with the next round
        p.known = doc.clock();
    }

    void remember_peer_locked(const p2p::EndpointAddr& addr) {
        std::string json = addr.to_json();
        // Addresses are matched by node id: a known node's entry is replaced only when its JSON
        // changed, and stored entries that do not parse are skipped.
        for (std::string& known : state.peers) {
            auto k = p2p::EndpointAddr::from_json(known);
            if (k && k->id == addr.id) {
                if (known != json) {
                    known = json;
                    state_dirty = true;
                }
                return;
            }
        }
        state.peers.push_back(json);
        state_dirty = true;
    }

    void notify_locked() {
        woken = true;
        wake.notify_all();
    }

    // ---- the worker ----

    void save_locked() {
        // Without a file (kept by the holder, or an in-memory node), unsaved is cleared at once,
        // which also lets push_to_locked send snapshots.
        if (!file)
            unsaved = false; // nothing to write to: the holder keeps the file
        if (!file || !unsaved)
            return;
        auto r = file->sync(doc, crdt::SharedFile::OnDamage::Refuse, crdt::SharedFile::Wait::Yes);
        // A failed sync leaves unsaved set, so the next tick tries again.
        if (r)
            unsaved = false;
    }

    // Writes this member's address into the document and takes in the
    // addresses of the others.
    void addresses_locked() {
        crdt::ObjId root = crdt::ObjId::root();
        auto map = doc.get(root, kPeersKey);
        std::string self = key.public_id().to_text();
        bool current = false;
        // Decides whether this member's own entry already holds its current address and user id.
        if (map && map->is(crdt::ObjType::Map)) {
            if (auto mine = doc.get(map->id, self); mine && mine->is(crdt::ObjType::Map)) {
                auto a = doc.get(mine->id, "addr");
                auto u = doc.get(mine->id, "user");
                current = a && a->str() && *a->str() == own_addr_json && u && u->str() &&
                          *u->str() == options.user_id;
            }
            for (const auto& node : doc.keys(map->id)) {
                if (node == self)
                    continue;
                auto id = p2p::NodeId::from_text(node);
                auto entry = doc.get(map->id, node);
                if (!id || !entry || !entry->is(crdt::ObjType::Map))
                    continue;
                auto a = doc.get(entry->id, "addr");
                if (!a || !a->str())
                    continue;
                auto addr = p2p::EndpointAddr::from_json(*a->str());
                if (!addr || addr->id != *id)
                    continue;
                Peer& p = peers[*id];
                // A ready peer keeps the address it connected with; the document's address is only
                // used for peers not currently connected.
                if (!p.addr || !p.ready)
                    p.addr = *addr;
            }
        }
        // When nothing changed, nothing is written, so each tick does not commit a change.
        if (current)
            return;
        crdt::ObjId m = map && map->is(crdt::ObjType::Map)
                            ? map->id
                            : *doc.put_object(root, kPeersKey, crdt::ObjType::Map);
        auto mine = doc.get(m, self);
        crdt::ObjId e =
            mine && mine->is(crdt::ObjType::Map) ? mine->id : *doc.put_object(m, self, crdt::ObjType::Map);
        (void)doc.put(e, "addr", own_addr_json);
        (void)doc.put(e, "user", options.user_id);
        doc.commit();
        unsaved = true;
        // A holder that keeps the file takes the change from here.
        own_news = !file;
    }

    void tick_locked() {
        // Changes written to the file by another process are merged before anything new is saved.
        if (file && file->changed_on_disk())
            (void)file->merge_from_disk(doc, crdt::SharedFile::Wait::No);
        // A node with no file and no user id publishes no address.
        if (file || !options.user_id.empty())
            addresses_locked();
        save_locked();
        auto now = Clock::now();
        bool clock_round = now >= next_clock;
        std::string clock_text;
        if (clock_round) {
            next_clock = now + kClockEvery;
            clock_text = clock_json(doc.clock()).dump();
        }
        for (auto& [id, p] : peers) {
            // This node's own id never gets a stream.
            if (id == key.public_id())
                continue;
            if (now < p.banned_until)
                continue;
            // A closed queue is dropped so the test below can reopen it once retry_at has passed.
            if (p.out && p.out->closed())
                p.out.reset();
            if (!p.out && p.addr && now >= p.retry_at)
                open_out_locked(id, p);
            if (p.ready && p.out && p.out->connected())
                p.backoff = kFirstRetry;
            push_to_locked(p);
            if (clock_round && p.ready && p.out)
                p.out->try_push(frame(kClock, clock_text));
        }
        ask_for_blobs_locked();
        // A failed save leaves state_dirty set for the next tick.
        if (state_dirty && files) {
            if (files->save_state(state))
                state_dirty = false;
        }
    }

    void run_worker() {
        std::unique_lock lock(mutex);
        while (!stopping) {
            // Wakes after poll_interval at the latest, so timed work (retries, clock rounds, blob
            // re-asks) runs without any notify.
            wake.wait_for(lock, options.poll_interval, [&] { return stopping || woken; });
            woken = false;
            if (stopping)
                break;
            tick_locked();
            if (own_news && on_applied) {
                own_news = false;
                std::function<void()> callback = on_applied;
                // The lock is released around the callback so the callback can call into SyncNode.
                lock.unlock();
                callback();
                lock.lock();
            }
        }
        // A last save after stopping keeps changes received since the final tick.
        save_locked();
    }

    kavu::Result<void> bind(uint16_t port) {
        std::vector<std::string> hosts = options.bind_hosts.empty() ? env_bind_hosts() : options.bind_hosts;
        auto ep = p2p::Endpoint::bind({.key = key, .bind_hosts = hosts, .port = port});
        // When the remembered port is taken, any free port is used instead; start then records the
        // port actually bound.
        if (!ep && port != 0)
            ep = p2p::Endpoint::bind({.key = key, .bind_hosts = hosts, .port = 0});
        if (!ep)
            return ep.error();
        endpoint = ep.release_value();
        auto handler = std::make_shared<Handler>();
        // A weak reference, so the endpoint's handler does not keep this object alive.
        handler->node = weak_from_this();
        endpoint->accept(std::string(kSyncAlpn), handler);
        own_addr_json = endpoint->addr().to_json();
        return {};
    }

    void begin() {
        for (const std::string& json : state.peers)
            if (auto addr = p2p::EndpointAddr::from_json(json); addr && addr->id != key.public_id())
                peers[addr->id].addr = *addr;
        // The thread captures a raw this; stop() joins it before the Impl can be destroyed.
        worker = std::thread([this] { run_worker(); });
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            wake.notify_all();
        }
        if (worker.joinable())
            worker.join();
        for (auto& [id, p] : peers)
            if (p.out)
                p.out->close();
        endpoint.reset();
    }
};

SyncNode::SyncNode(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

SyncNode::~SyncNode() {
    // Stops and joins the worker before m_impl is released.
    m_impl->stop();
}

kavu::Result<std::unique_ptr<SyncNode>> SyncNode::start(SyncOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->files.emplace(options.data_dir);
    // The lock is taken first so that two members never load and write the same files. On any
    // early return, ~Impl closes the descriptor again.
    auto claimed = impl->files->claim();
    if (!claimed)
        return claimed.error();
    impl->member_lock = *claimed;
    auto key = impl->files->load_or_create_key();
    if (!key)
        return key.error();
    impl->key = key.release_value();
    auto state = impl->files->load_state();
    if (!state)
        return state.error();
    impl->state = state.release_value();
    // A new member gets a secret of its own, so ticket() always has one to hand out.
    if (impl->state.secrets.empty()) {
        impl->state.secrets.push_back(new_secret());
        impl->state_dirty = true;
    }
    impl->file = std::make_unique<crdt::SharedFile>(impl->files->document_path());
    std::error_code ec;
    // When the holder keeps the file and provides a replica, it is used as is; otherwise the file
    // is loaded when it exists, and a missing file leaves the document empty.
    if (options.host_keeps_file && options.replica) {
        impl->doc = std::move(*options.replica);
        options.replica.reset();
    } else if (std::filesystem::exists(impl->file->path(), ec)) {
        auto loaded = impl->file->load();
        if (!loaded)
            return kavu::make_error("cannot load " + impl->file->path().string() + ": " +
                                    loaded.error_text());
        impl->doc = std::move(loaded->doc);
    }
    // Once file is null, this node writes no document to disk; save_locked only clears unsaved.
    if (options.host_keeps_file)
        impl->file.reset();
    impl->options = std::move(options);
    if (auto bound = impl->bind(impl->state.port); !bound)
        return bound.error();
    // Records the port of the first IP address that has a colon: the text after the last colon, so
    // "[::1]:4433" gives 4433.
    for (const auto& a : impl->endpoint->addr().addrs) {
        if (a.kind != p2p::TransportAddr::Kind::Ip)
            continue;
        auto colon = a.value.rfind(':');
        if (colon != std::string::npos) {
            uint16_t port = static_cast<uint16_t>(std::atoi(a.value.c_str() + colon + 1));
            if (port != impl->state.port) {
                impl->state.port = port;
                impl->state_dirty = true;
            }
            break;
        }
    }
    if (impl->state_dirty) {
        if (auto saved = impl->files->save_state(impl->state); !saved)
            return saved.error();
        impl->state_dirty = false;
    }
    // Written after binding, so a member.json that running_addr reads shows the address in use
    // now.
    if (auto w = impl->files->write_running(impl->own_addr_json); !w)
        return w.error();
    impl->begin();
    return std::unique_ptr<SyncNode>(new SyncNode(std::move(impl)));
}

kavu::Result<std::unique_ptr<SyncNode>> SyncNode::start_in_memory(SyncOptions options, crdt::Document doc,
                                                                  std::string secret) {
    // Uses a fresh key, no lock and no files; files stays empty, so its state is never saved.
    auto impl = std::make_shared<Impl>();
    auto key = p2p::SecretKey::generate();
    if (!key)
        return key.error();
    impl->key = key.release_value();
    impl->state.secrets.push_back(std::move(secret));
    impl->doc = std::move(doc);
    impl->options = std::move(options);
    if (auto bound = impl->bind(0); !bound)
        return bound.error();
    impl->begin();
    return std::unique_ptr<SyncNode>(new SyncNode(std::move(impl)));
}

p2p::NodeId SyncNode::id() const {
    return m_impl->key.public_id();
}

Ticket SyncNode::ticket() const {
    std::lock_guard lock(m_impl->mutex);
    // secrets is never empty here: start adds one when there is none, and start_in_memory adds the
    // one it is given.
    return Ticket{.addr = m_impl->endpoint->addr(), .secret = m_impl->state.secrets.front()};
}

kavu::Result<void> SyncNode::join(std::string_view ticket_text) {
    auto t = Ticket::parse(ticket_text);
    if (!t)
        return t.error();
    std::lock_guard lock(m_impl->mutex);
    // A member's own ticket would give it a stream to itself.
    if (t->addr.id == m_impl->key.public_id())
        return kavu::make_error("this ticket is this member's own");
    auto& secrets = m_impl->state.secrets;
    if (std::find(secrets.begin(), secrets.end(), t->secret) == secrets.end())
        secrets.push_back(t->secret);
    m_impl->state_dirty = true;
    m_impl->remember_peer_locked(t->addr);
    auto& p = m_impl->peers[t->addr.id];
    p.addr = t->addr;
    // Clearing the ban, retry time and backoff and closing the old queue makes the worker open a
    // new stream, with the new secret in its hello, on the next tick.
    p.banned_until = {};
    p.retry_at = {};
    p.backoff = kFirstRetry;
    if (p.out) {
        p.out->close();
        p.out.reset();
    }
    m_impl->notify_locked();
    return {};
}

bool SyncNode::wait_first_sync(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    // Polls every 10 ms, releasing the lock in between. It is done once any ready peer's hello
    // clock is covered, which holds at once for a peer that said hello with an empty clock.
    while (Clock::now() < until) {
        {
            std::lock_guard lock(m_impl->mutex);
            VClock have = m_impl->doc.clock();
            for (const auto& [id, p] : m_impl->peers)
                if (p.ready && covers(have, p.hello_clock))
                    return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::vector<PeerView> SyncNode::connected() const {
    std::lock_guard lock(m_impl->mutex);
    std::vector<PeerView> out;
    for (const auto& [id, p] : m_impl->peers)
        if (p.ready)
            out.push_back(PeerView{.node = id.to_text(), .user = p.user, .name = p.name});
    return out;
}

void SyncNode::edit(const std::function<void(crdt::Document&)>& fn) {
    std::lock_guard lock(m_impl->mutex);
    // fn runs under the mutex, so it must not call SyncNode methods.
    fn(m_impl->doc);
    m_impl->doc.commit();
    // push_to_locked returns at once for peers that are not ready.
    for (auto& [id, p] : m_impl->peers)
        m_impl->push_to_locked(p);
    m_impl->unsaved = true;
    m_impl->notify_locked();
}

void SyncNode::read(const std::function<void(crdt::Document&)>& fn) {
    std::lock_guard lock(m_impl->mutex);
    fn(m_impl->doc);
}

void SyncNode::want_blob(std::string_view blob) {
    if (!blobstore::is_key(blob))
        return;
    std::string key(blob);
    // Keys are kept lowercase, so mixed-case requests for the same blob share one entry in wanted.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto store = m_impl->blobs(); store && store->has(key))
        return;
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->wanted.contains(key))
        return;
    // operator[] adds the key with no peers asked, so every ready peer is asked at once.
    m_impl->wanted[key];
    m_impl->ask_for_blobs_locked();
}

bool SyncNode::fetching_blob(std::string_view blob) const {
    std::string key(blob);
    // Lowercased like want_blob, so any spelling of a key finds its entry.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::lock_guard lock(m_impl->mutex);
    return m_impl->wanted.contains(key);
}

void SyncNode::set_on_blob(std::function<void(const std::string&)> fn) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->on_blob = std::move(fn);
}

void SyncNode::set_on_applied(std::function<void()> fn) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->on_applied = std::move(fn);
}

SyncNode::Stats SyncNode::stats() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->counters;
}

} // namespace chat::sync
