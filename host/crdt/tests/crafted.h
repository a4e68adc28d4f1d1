#pragma once

// Builds changes that a well-behaved replica never makes: operations on
// elements or objects the receiver does not have, with dependencies that the
// receiver does have. They reach a document through apply_changes, or behind
// valid checksums in a file, as a hostile peer or a damaged disk would bring
// them.

#include "change.h"
#include "document_impl.h"

#include <crdt/document.h>

#include <functional>
#include <string>
#include <vector>

namespace crdt {

struct DocumentInternals {
    static Document::Impl& impl(Document& doc) { return *doc.m_impl; }
};

namespace testing {

// The encoded changes of `from` that `since` lacks, each decoded with `actors`.
inline std::vector<ChangeData> changes_between(Document& from, Document& since, ActorTable& actors) {
    std::vector<uint8_t> bytes = from.changes_since(since.heads());
    ByteReader r(bytes);
    std::vector<ChangeData> out;
    while (!r.done()) {
        std::string_view one = r.str();
        auto c = decode_change(std::span(reinterpret_cast<const uint8_t*>(one.data()), one.size()), actors);
        if (!c)
            throw std::runtime_error("undecodable change: " + c.error_text());
        out.push_back(c.release_value());
    }
    return out;
}

// The apply_changes form of one change.
inline std::vector<uint8_t> wire_form(const ChangeData& c, const ActorTable& actors) {
    std::vector<uint8_t> bytes;
    encode_change(c, actors, bytes);
    ByteWriter w;
    w.str({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    return w.take();
}

// A change made by a replica that had seen a change `base` has not, rebased
// onto `base`'s heads: its operations refer to what only that replica had.
// `prepare` edits a fork of `base` (the unseen change); `attack` then edits a
// fork of that (the change that is delivered). `tweak` may alter the
// delivered change's operations further.
struct Crafted {
    ChangeData change;
    std::vector<uint8_t> wire; // for apply_changes on `base`
};

inline Crafted craft(Document& base, const std::function<void(Document&)>& prepare,
                     const std::function<void(Document&)>& attack,
                     const std::function<void(ChangeData&)>& tweak = {}) {
    Document unseen = base.fork(ActorId::random());
    prepare(unseen);
    unseen.commit();
    Document attacker = unseen.fork(ActorId::random());
    attack(attacker);
    attacker.commit();
    ActorTable& actors = DocumentInternals::impl(base).state.actors();
    auto changes = changes_between(attacker, unseen, actors);
    if (changes.size() != 1)
        throw std::runtime_error("the attack must be one change");
    ChangeData c = std::move(changes.front());
    c.deps = base.heads();
    if (tweak)
        tweak(c);
    Crafted out{.change = c, .wire = wire_form(c, actors)};
    return out;
}

// Appends `c` to `doc`'s change log without applying it, so that the next
// save_incremental() writes it into a chunk with a valid checksum.
inline void record_unapplied(Document& doc, const ChangeData& c) {
    Document::Impl& d = DocumentInternals::impl(doc);
    d.commit(0, {});
    std::vector<uint8_t> bytes;
    encode_change(c, d.state.actors(), bytes);
    ChangeHash hash = hash_bytes(bytes);
    std::vector<uint32_t> deps(d.heads.begin(), d.heads.end());
    d.record(c, c.max_op(), bytes, &hash, deps);
}

// A whole file: `base` as saved, then a chunk holding the crafted change.
inline std::vector<uint8_t> file_with(Document& base, const ChangeData& c) {
    Document copy = base.fork(ActorId::random());
    std::vector<uint8_t> file = copy.save();
    record_unapplied(copy, c);
    std::vector<uint8_t> tail = copy.save_incremental();
    file.insert(file.end(), tail.begin(), tail.end());
    return file;
}

} // namespace testing
} // namespace crdt
