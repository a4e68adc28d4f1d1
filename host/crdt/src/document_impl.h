#pragma once

// The inside of Document, shared by its source files.

#include "change.h"
#include "op_set.h"

#include <crdt/document.h>

#include <unordered_map>

namespace crdt {

// A change in the log. Its canonical bytes live in Impl::change_bytes.
struct ChangeRecord {
    uint32_t actor = 0;
    uint64_t seq = 0;
    uint64_t start_op = 0;
    uint64_t max_op = 0;
    int64_t time = 0;
    size_t bytes_offset = 0;
    size_t bytes_size = 0;
    uint32_t deps_offset = 0; // into Impl::dep_indices
    uint32_t deps_count = 0;
};

using ChangeLog = BigVector<ChangeRecord>;
using HashLog = BigVector<ChangeHash>;

// Change numbers by hash: open addressing on the hash's first bytes, the
// full hash compared in the log's hashes.
class ChangeIndex {
public:
    std::optional<uint32_t> find(const ChangeHash& h, const HashLog& hashes) const {
        if (m_slots.empty())
            return std::nullopt;
        for (size_t i = start(h);; i = (i + 1) & (m_slots.size() - 1)) {
            uint32_t s = m_slots[i];
            if (s == 0)
                return std::nullopt;
            if (hashes[s - 1] == h)
                return s - 1;
        }
    }
    bool contains(const ChangeHash& h, const HashLog& hashes) const { return find(h, hashes).has_value(); }
    // Adds a change whose hash is not present yet.
    void insert(const ChangeHash& h, uint32_t index) {
        if ((m_count + 1) * 2 > m_slots.size())
            grow();
        place(h, index);
        ++m_count;
    }
    // Rebuilds from the changes of `log` that have bytes.
    void rebuild(const ChangeLog& log, const HashLog& hashes) {
        m_slots.assign(16, 0);
        m_count = 0;
        m_hashes = &hashes;
        for (uint32_t i = 0; i < log.size(); ++i)
            if (log[i].bytes_size > 0)
                insert(hashes[i], i);
    }
    void bind(const HashLog* hashes) { m_hashes = hashes; }

private:
    size_t start(const ChangeHash& h) const {
        uint64_t v;
        std::memcpy(&v, h.bytes.data(), sizeof v);
        return static_cast<size_t>(v) & (m_slots.size() - 1);
    }
    void place(const ChangeHash& h, uint32_t index) {
        size_t i = start(h);
        while (m_slots[i] != 0)
            i = (i + 1) & (m_slots.size() - 1);
        m_slots[i] = index + 1;
    }
    void grow() {
        std::vector<uint32_t> old = std::move(m_slots);
        m_slots.assign(std::max<size_t>(16, old.size() * 2), 0);
        for (uint32_t s : old)
            if (s != 0)
                place((*m_hashes)[s - 1], s - 1);
    }

    std::vector<uint32_t> m_slots; // change number + 1; 0 is empty
    size_t m_count = 0;
    const HashLog* m_hashes = nullptr;
};

struct DecodedChange {
    ChangeData data;
    std::vector<uint8_t> bytes; // canonical encoding
    ChangeHash hash;
};

// Numbers documents (Document::instance_id) from one process-wide counter.
uint64_t next_instance();

enum class ApplyOutcome { Applied, Duplicate, MissingDeps, Invalid };

struct Document::Impl {
    explicit Impl(const ActorId& actor_id);
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // Numbers `known` actors first, in order, then `own` (if given; else the
    // caller sets `actor` later).
    Impl(const std::vector<ActorId>& known, const std::optional<ActorId>& own);

    OpSet state;
    uint32_t actor = 0;
    // This state lineage's number, unique in the process.
    uint64_t instance = next_instance();

    // The log, in the order changes were applied (a causal order).
    ChangeLog changes;
    // Hashes by change number: every change from lazy_count on; of the
    // changes before it only the heads', in lazy_heads, until materialize().
    HashLog hashes;
    std::vector<std::pair<uint32_t, ChangeHash>> lazy_heads;
    BigVector<uint8_t> change_bytes;
    BigVector<uint32_t> dep_indices;
    ChangeIndex by_hash;                              // changes with bytes (not those waiting in lazy_chunks)
    std::vector<uint32_t> heads;                      // changes no change depends on
    std::vector<std::vector<uint32_t>> actor_changes; // by local actor, in seq order

    // The pending change: its operations, encoded as they are made, and
    // the op numbers they occupy.
    ChangeBuilder pending;
    uint64_t pending_start = 0;
    uint64_t pending_max_op = 0;
    // Scratch of commit(), kept to spare an allocation per change.
    std::vector<uint8_t> commit_bytes;
    std::vector<uint32_t> commit_deps;

    std::vector<DecodedChange> queue; // waiting for dependencies
    // Payloads (as stored, compressed) of the file chunks loaded last;
    // changes [0, lazy_count) came from them and have no bytes yet, nor
    // hashes except for heads.
    // Shared with forks, which never change them.
    std::vector<std::shared_ptr<const BigVector<uint8_t>>> lazy_chunks;
    // The first of lazy_chunks was written beside the state the document
    // was loaded from, and takes values and text from it; it holds the
    // first `stored_changes` changes.
    bool lazy_beside_state = false;
    size_t stored_changes = 0;
    // Why the history of a loaded file could not be made, once that was
    // found (a forged file: state and log disagree though every checksum
    // holds). The document goes on as loaded; what needs those changes'
    // bytes does without them or says so.
    std::string history_error;
    size_t lazy_count = 0;
    size_t saved = 0; // changes already in the output of save()/save_incremental()
    // Size of the file that save() and save_incremental() have produced so
    // far (or that load() read), when changes there are numbered as in the
    // log; 0 when unknown.
    size_t file_bytes = 0;
    // Of those, the bytes up to the end of the whole document save() wrote
    // (header, state and history); what follows was appended. 0 when the
    // file has no such part.
    size_t whole_bytes = 0;

    std::span<const uint8_t> bytes_of(uint32_t change) const {
        const ChangeRecord& c = changes[change];
        return {change_bytes.data() + c.bytes_offset, c.bytes_size};
    }
    const ChangeHash& hash_of(uint32_t change) const {
        if (change < lazy_count) {
            for (const auto& [pos, hash] : lazy_heads)
                if (pos == change)
                    return hash;
            static const ChangeHash none{};
            return none;
        }
        return hashes[change];
    }
    // The change with this hash among those whose hashes are known: every
    // change but the loaded ones that are no head (see materialize()).
    std::optional<uint32_t> find_known(const ChangeHash& h) const {
        if (auto it = by_hash.find(h, hashes))
            return it;
        for (const auto& [pos, hash] : lazy_heads)
            if (hash == h)
                return pos;
        return std::nullopt;
    }
    // Whether `h` may name a loaded change whose hash is not made yet.
    bool may_be_unmade(const ChangeHash& h) const { return lazy_count > 0 && !find_known(h); }
    std::span<const uint32_t> deps_of(uint32_t change) const {
        const ChangeRecord& c = changes[change];
        return {dep_indices.data() + c.deps_offset, c.deps_count};
    }
    uint64_t actor_count(uint32_t a) const { return a < actor_changes.size() ? actor_changes[a].size() : 0; }

    OpId next_id() const { return OpId{state.max_op() + 1, actor}; }
    // Applies a local operation and adds it to the pending change.
    OpId local_op(const Op& op);
    std::optional<ChangeHash> commit(int64_t time, std::string_view message);
    std::vector<ChangeHash> head_hashes() const;

    ApplyOutcome apply(DecodedChange& change, std::string* error);
    // Applies what the queue can; returns how many were applied.
    size_t drain_queue();
    // Adds a change to the log; `hash` is null for a change read from a file.
    void record(const ChangeData& data, uint64_t max_op, std::span<const uint8_t> bytes,
                const ChangeHash* hash, std::span<const uint32_t> deps);
    // Records a change read from a file (its operations not kept in `data`),
    // without its bytes and hash yet.
    void record_loaded(const ChangeData& data, uint64_t max_op, std::span<const uint32_t> deps);
    // Computes the bytes and hashes of changes read from a file (once, on
    // first need). Loading skips this: a file is protected by checksums and
    // the hashes of its heads are stored in it. Each change is checked
    // against what the state recorded of it; false, with nothing changed
    // and history_error set, when they disagree.
    bool materialize();
    // The document in the file format as it was loaded (the chunks kept,
    // the state written again) with the changes made since: what save()
    // writes when the history cannot be made. `whole_end`: where the
    // stored state and its changes end in it (0 without).
    std::vector<uint8_t> as_loaded(size_t& whole_end);
    // Rebuilds the materialised state from the log: from the stored state
    // a file was loaded with, the kept chunks while the history is not
    // made, and the changes' bytes.
    void rebuild_state();
    // Applies again the operations of loaded changes after the stored
    // state, from lazy_chunks.
    void replay_kept_chunks();
    // Drops changes [count, end) from the log and rebuilds the state.
    void truncate_log(size_t count);
    // The sync form of changes `which` (in ascending order).
    std::vector<uint8_t> encode_changes(const std::vector<uint32_t>& which);
};

// Reads a file's chunks after its header into `d` (fresh, its actors
// numbered as wanted) and says in `rep` where they ended. False when the
// file's state cannot be built on: then `d` is to be dropped.
bool read_file(Document::Impl& d, std::span<const uint8_t> bytes, LoadReport& rep);

} // namespace crdt
