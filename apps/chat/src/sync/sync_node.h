#pragma once

// A member of the shared workspace document. Members meet over the
// peer-to-peer endpoint under ALPN "kavu-chat-sync/0", each side on one
// unidirectional stream of its own:
//
//   Hello    who I am (address, person, run), the secrets I hold, my clock
//   Changes  encoded document changes the other side lacks
//   Clock    what I have now, so the other side can send what I lack
//   Blob*    an attachment asked for by its key, and the answer
//
// A stream is served only when its Hello presents one of the document's
// secrets or comes from a node admitted before; nothing of the document is
// sent to a node before its own Hello was admitted. Every received change
// goes through the engine's checked apply: a peer whose changes are refused
// is dropped and nothing of them stays. Duplicates and reordering are
// harmless (changes wait for their dependencies).
//
// A member on a data directory (unless its holder keeps the file, see
// SyncOptions) keeps its replica in step with the document file through the
// shared file (the app and kavu-chat-ctl write the same
// file): what others wrote locally is pushed to peers at once, what peers
// send is written to the file, where the app's persisted document finds it.
// Members write their addresses into the document under "sync_peers", so
// that every member can reach every other one.

#include "sync/member_files.h"
#include "sync/ticket.h"

#include <base/result.h>
#include <blobstore/blob_store.h>
#include <crdt/document.h>
#include <p2p/endpoint.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace chat::sync {

struct SyncOptions {
    // Where the member's document file and member files live (file mode).
    std::filesystem::path data_dir;
    // Hosts to bind; empty: those in KAVU_SYNC_BIND (comma-separated), else
    // every interface.
    std::vector<std::string> bind_hosts;
    // The local person, announced to peers for presence.
    std::string user_id;
    std::string user_name;
    // How often the document file is checked and peers are looked after.
    std::chrono::milliseconds poll_interval{25};
    // Where attachment blobs are kept and served from; none: the
    // process-wide store.
    std::shared_ptr<blobstore::BlobStore> blobs;
    // The process that holds this member keeps the document file itself
    // (the application's persisted document): the member loads its replica
    // from the file once and then neither watches nor writes it. What it
    // receives reaches the file through the holder, who reads it after the
    // on-applied callback; its own edits go in through edit(). One writer
    // per process means the file only ever grows by appends from here.
    bool host_keeps_file = false;
    // With host_keeps_file: the replica to start from (a fork of the
    // holder's document), instead of loading the file.
    std::optional<crdt::Document> replica;
};

// A connected member, as its Hello announced it.
struct PeerView {
    std::string node; // node id text
    std::string user; // person id
    std::string name; // display name
    bool operator==(const PeerView&) const = default;
};

class SyncNode {
public:
    // A member on a data directory (one per directory: a second one is
    // refused). Its key, secret, port and peers persist there.
    static kavu::Result<std::unique_ptr<SyncNode>> start(SyncOptions options);
    // A member with a document in memory only and a fresh key, admitting the
    // holders of `secret` (benchmarks and tests).
    static kavu::Result<std::unique_ptr<SyncNode>> start_in_memory(SyncOptions options, crdt::Document doc,
                                                                   std::string secret);
    ~SyncNode();
    SyncNode(const SyncNode&) = delete;
    SyncNode& operator=(const SyncNode&) = delete;

    p2p::NodeId id() const;
    // An invite: this member's address and the document's secret.
    Ticket ticket() const;
    // Accepts the ticket's secret, remembers its member and connects to it.
    kavu::Result<void> join(std::string_view ticket_text);
    // Waits until a peer was met and everything it had when it said hello
    // arrived; false after `limit`.
    bool wait_first_sync(std::chrono::milliseconds limit);
    // The members connected now.
    std::vector<PeerView> connected() const;

    // Runs `fn` on the replica under the member's lock; edits are committed
    // and pushed to every peer at once.
    void edit(const std::function<void(crdt::Document&)>& fn);
    void read(const std::function<void(crdt::Document&)>& fn);
    // Called on a network thread, outside the lock, after a peer's changes
    // were applied.
    void set_on_applied(std::function<void()> fn);

    // Asks the connected members (and those that connect later) for a blob
    // this member lacks. What arrives is kept only when it hashes to its key
    // and the store's limits take it; until then the blob is being fetched.
    void want_blob(std::string_view key);
    bool fetching_blob(std::string_view key) const;
    // Called on a network thread, outside the lock, when a wanted blob was
    // stored.
    void set_on_blob(std::function<void(const std::string&)> fn);

    struct Stats {
        uint64_t changes_applied = 0;
        uint64_t streams_refused = 0; // no valid secret, not admitted
        uint64_t changes_refused = 0; // a peer's changes the engine refused
        uint64_t blobs_received = 0;  // wanted blobs stored
        uint64_t blobs_refused = 0;   // wrong bytes for their key, or over the store's limits
        uint64_t blobs_sent = 0;
    };
    Stats stats() const;

    class Impl;

private:
    explicit SyncNode(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

} // namespace chat::sync
