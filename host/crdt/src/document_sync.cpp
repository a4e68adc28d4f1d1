// The change log: committing, heads, and exchanging changes with replicas.

#include "document_impl.h"

#include <base/fatal.h>

#include <algorithm>

namespace crdt {

using kavu::make_error;

std::vector<ChangeHash> Document::Impl::head_hashes() const {
    std::vector<ChangeHash> out;
    out.reserve(heads.size());
    for (uint32_t h : heads)
        out.push_back(hash_of(h));
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<ChangeHash> Document::Impl::commit(int64_t time, std::string_view message) {
    if (pending.empty())
        return std::nullopt;
    ChangeData c{.actor = actor,
                 .seq = actor_count(actor) + 1,
                 .start_op = pending_start,
                 .time = time,
                 .message = std::string(message),
                 .deps = head_hashes()};
    std::vector<uint8_t>& bytes = commit_bytes;
    pending.finish(c, state.actors(), bytes);
    pending.reset(actor);
    ChangeHash hash = hash_bytes(bytes);
    commit_deps.assign(heads.begin(), heads.end());
    record(c, pending_max_op, bytes, &hash, commit_deps);
    return hash;
}

void Document::Impl::record_loaded(const ChangeData& data, uint64_t max_op, std::span<const uint32_t> deps) {
    record(data, max_op, {}, nullptr, deps);
    lazy_count = changes.size();
}

void Document::Impl::record(const ChangeData& data, uint64_t max_op, std::span<const uint8_t> bytes,
                            const ChangeHash* hash, std::span<const uint32_t> deps) {
    uint32_t index = static_cast<uint32_t>(changes.size());
    ChangeRecord rec{.actor = data.actor,
                     .seq = data.seq,
                     .start_op = data.start_op,
                     .max_op = max_op,
                     .time = data.time,
                     .bytes_offset = change_bytes.size(),
                     .bytes_size = bytes.size(),
                     .deps_offset = static_cast<uint32_t>(dep_indices.size()),
                     .deps_count = static_cast<uint32_t>(deps.size())};
    change_bytes.insert(change_bytes.end(), bytes.begin(), bytes.end());
    for (uint32_t di : deps) {
        dep_indices.push_back(di);
        if (auto it = std::find(heads.begin(), heads.end(), di); it != heads.end()) {
            *it = heads.back();
            heads.pop_back();
        }
    }
    heads.push_back(index);
    changes.push_back(rec);
    // A change without operations still takes op numbers up to max_op:
    // later local changes are numbered above it.
    state.note_max_op(max_op);
    if (hash) {
        if (hashes.size() < index)
            hashes.resize(index);
        hashes.push_back(*hash);
        by_hash.insert(*hash, index);
    }
    if (actor_changes.size() <= data.actor)
        actor_changes.resize(data.actor + 1);
    actor_changes[data.actor].push_back(index);
}

ApplyOutcome Document::Impl::apply(DecodedChange& change, std::string* error) {
    if (find_known(change.hash))
        return ApplyOutcome::Duplicate;
    const ChangeData& c = change.data;
    uint64_t have = actor_count(c.actor);
    if (c.seq <= have) {
        if (error)
            *error = "change conflicts with another change of the same actor and sequence number";
        return ApplyOutcome::Invalid;
    }
    if (c.seq > have + 1)
        return ApplyOutcome::MissingDeps;
    uint64_t floor = have > 0 ? changes[actor_changes[c.actor].back()].max_op : 0;
    for (const ChangeHash& d : c.deps) {
        auto it = find_known(d);
        if (!it)
            return ApplyOutcome::MissingDeps;
        floor = std::max(floor, changes[*it].max_op);
    }
    // Operation counters are Lamport clocks: a change starts after
    // everything it depends on, which the sequence ordering relies on.
    if (c.start_op <= floor) {
        if (error)
            *error = "change numbers its operations below its dependencies";
        return ApplyOutcome::Invalid;
    }
    uint64_t counter = c.start_op;
    OpSet::Batch batch(state);
    for (const Op& op : c.ops) {
        if (!state.apply(op, OpId{counter, c.actor})) {
            // Undo the operations already applied by replaying the log.
            rebuild_state();
            if (error)
                *error = "change refers to an object or element that does not exist";
            return ApplyOutcome::Invalid;
        }
        counter += op.span();
    }
    std::vector<uint32_t> deps;
    deps.reserve(c.deps.size());
    for (const ChangeHash& d : c.deps)
        deps.push_back(*find_known(d));
    record(c, c.max_op(), change.bytes, &change.hash, deps);
    return ApplyOutcome::Applied;
}

size_t Document::Impl::drain_queue() {
    size_t applied = 0;
    bool progress = true;
    while (progress && !queue.empty()) {
        progress = false;
        for (size_t i = 0; i < queue.size();) {
            ApplyOutcome r = apply(queue[i], nullptr);
            if (r == ApplyOutcome::MissingDeps) {
                ++i;
                continue;
            }
            if (r == ApplyOutcome::Applied) {
                ++applied;
                progress = true;
            }
            queue.erase(queue.begin() + static_cast<ptrdiff_t>(i));
        }
    }
    return applied;
}

void Document::Impl::rebuild_state() {
    // A state loaded from a file stands for the changes it stored; only
    // the changes after them are applied again.
    uint32_t from = 0;
    if (stored_changes > 0 && !state.state_body().empty()) {
        state.reset_to_stored();
        from = static_cast<uint32_t>(stored_changes);
    } else {
        state.clear();
    }
    OpSet::Batch batch(state);
    if (from < lazy_count) {
        replay_kept_chunks();
        from = static_cast<uint32_t>(lazy_count);
    }
    for (uint32_t i = from; i < changes.size(); ++i) {
        auto c = decode_change(bytes_of(i), state.actors());
        if (!c)
            kavu::fatal("replay change");
        uint64_t counter = c->start_op;
        for (const Op& op : c->ops) {
            if (!state.apply(op, OpId{counter, c->actor}))
                kavu::fatal("replay operation");
            counter += op.span();
        }
    }
    // Changes without operations still raise the numbers of later ones.
    for (uint32_t i = 0; i < changes.size(); ++i)
        state.note_max_op(changes[i].max_op);
}

void Document::Impl::truncate_log(size_t count) {
    if (count >= changes.size())
        return;
    for (size_t i = changes.size(); i-- > count;) {
        actor_changes[changes[i].actor].pop_back();
    }
    dep_indices.resize(changes[count].deps_offset);
    changes.resize(count);
    lazy_count = std::min(lazy_count, count);
    // Bytes of loaded changes are made late, after those of later changes.
    size_t bytes_end = 0;
    for (const ChangeRecord& c : changes)
        bytes_end = std::max(bytes_end, c.bytes_offset + c.bytes_size);
    change_bytes.resize(bytes_end);
    if (hashes.size() > count)
        hashes.resize(count);
    std::erase_if(lazy_heads, [&](const auto& h) { return h.first >= count; });
    by_hash.rebuild(changes, hashes);
    std::vector<bool> depended(count, false);
    for (uint32_t d : dep_indices)
        depended[d] = true;
    heads.clear();
    for (uint32_t i = 0; i < count; ++i)
        if (!depended[i])
            heads.push_back(i);
    rebuild_state();
}

std::vector<uint8_t> Document::Impl::encode_changes(const std::vector<uint32_t>& which) {
    // Loaded changes get their bytes here, when first sent; those of a
    // history that cannot be made are left out (history_error says why).
    bool made = which.empty() || which.front() >= lazy_count || materialize();
    ByteWriter w;
    for (uint32_t i : which)
        if (made || i >= lazy_count)
            w.str({reinterpret_cast<const char*>(bytes_of(i).data()), bytes_of(i).size()});
    return w.take();
}

std::optional<ChangeHash> Document::commit(int64_t time, std::string_view message) {
    return m_impl->commit(time, message);
}

void Document::rollback() {
    if (m_impl->pending.empty())
        return;
    m_impl->pending.reset(m_impl->actor);
    m_impl->rebuild_state();
}

size_t Document::pending_ops() const {
    return m_impl->pending.ops();
}

std::vector<ChangeHash> Document::heads() {
    m_impl->commit(0, {});
    return m_impl->head_hashes();
}

std::map<ActorId, uint64_t> Document::clock() const {
    std::map<ActorId, uint64_t> out;
    for (uint32_t a = 0; a < m_impl->actor_changes.size(); ++a)
        if (!m_impl->actor_changes[a].empty())
            out[m_impl->state.actors()[a]] = m_impl->actor_changes[a].size();
    return out;
}

std::vector<uint8_t> Document::changes_since(std::span<const ChangeHash> heads) {
    Impl& d = *m_impl;
    d.commit(0, {});
    // A head this document may have among loaded changes needs their
    // hashes; otherwise the log's metadata says what the other side lacks.
    if (std::any_of(heads.begin(), heads.end(), [&](const ChangeHash& h) { return d.may_be_unmade(h); }))
        d.materialize();
    std::vector<bool> known(d.changes.size(), false);
    std::vector<uint32_t> stack;
    for (const ChangeHash& h : heads) {
        auto it = d.find_known(h);
        if (it && !known[*it]) {
            known[*it] = true;
            stack.push_back(*it);
        }
    }
    while (!stack.empty()) {
        uint32_t c = stack.back();
        stack.pop_back();
        for (uint32_t dep : d.deps_of(c)) {
            if (!known[dep]) {
                known[dep] = true;
                stack.push_back(dep);
            }
        }
    }
    std::vector<uint32_t> which;
    for (uint32_t i = 0; i < d.changes.size(); ++i)
        if (!known[i])
            which.push_back(i);
    return d.encode_changes(which);
}

std::vector<uint8_t> Document::changes_since(const std::map<ActorId, uint64_t>& clock) {
    Impl& d = *m_impl;
    d.commit(0, {});
    std::vector<uint64_t> seen(d.state.actors().size(), 0);
    for (const auto& [actor, count] : clock)
        if (auto a = d.state.actors().find(actor))
            seen[*a] = count;
    std::vector<uint32_t> which;
    for (uint32_t i = 0; i < d.changes.size(); ++i)
        if (d.changes[i].seq > seen[d.changes[i].actor])
            which.push_back(i);
    return d.encode_changes(which);
}

Result<size_t> Document::apply_changes(std::span<const uint8_t> bytes) {
    Impl& d = *m_impl;
    // Decode everything first so that malformed input changes nothing.
    std::vector<DecodedChange> incoming;
    ByteReader r(bytes);
    while (!r.done()) {
        std::string_view one = r.str();
        if (!r.ok())
            return make_error("malformed changes: truncated");
        auto span = std::span(reinterpret_cast<const uint8_t*>(one.data()), one.size());
        auto c = decode_change(span, d.state.actors());
        if (!c)
            return c.error();
        DecodedChange dc{.data = c.release_value()};
        encode_change(dc.data, d.state.actors(), dc.bytes);
        dc.hash = hash_bytes(dc.bytes);
        incoming.push_back(std::move(dc));
    }
    // The hashes of loaded changes are made only when an incoming change
    // may be one of them, or may depend on one that is no head: changes
    // made since the other side last heard from this one need none.
    if (d.lazy_count > 0) {
        auto incoming_has = [&](const ChangeHash& h) {
            return std::any_of(incoming.begin(), incoming.end(),
                               [&](const DecodedChange& other) { return other.hash == h; });
        };
        bool needs_history = std::any_of(incoming.begin(), incoming.end(), [&](const DecodedChange& c) {
            uint32_t a = c.data.actor;
            if (c.data.seq >= 1 && c.data.seq <= d.actor_count(a) &&
                d.actor_changes[a][c.data.seq - 1] < d.lazy_count)
                return true;
            return std::any_of(c.data.deps.begin(), c.data.deps.end(), [&](const ChangeHash& dep) {
                return d.may_be_unmade(dep) && !incoming_has(dep);
            });
        });
        if (needs_history && !d.materialize())
            return make_error("the document's stored history cannot be read: " + d.history_error);
    }
    d.commit(0, {});
    size_t log_before = d.changes.size();
    // Changes queued by earlier calls may be applied (and leave the queue)
    // on the way; a rejected call puts them back as they were.
    std::vector<DecodedChange> queue_before = d.queue;
    size_t applied = 0;
    for (DecodedChange& c : incoming) {
        std::string error;
        switch (d.apply(c, &error)) {
        case ApplyOutcome::Applied:
            ++applied;
            applied += d.drain_queue();
            break;
        case ApplyOutcome::MissingDeps: {
            bool queued = std::any_of(d.queue.begin(), d.queue.end(),
                                      [&](const DecodedChange& q) { return q.hash == c.hash; });
            if (!queued)
                d.queue.push_back(std::move(c));
            break;
        }
        case ApplyOutcome::Duplicate:
            break;
        case ApplyOutcome::Invalid:
            // All or nothing: drop what this call applied before the bad one.
            d.truncate_log(log_before);
            d.queue = std::move(queue_before);
            return make_error(error);
        }
    }
    return applied;
}

std::string_view Document::history_error() const {
    return m_impl->history_error;
}

size_t Document::queued_changes() const {
    return m_impl->queue.size();
}

Result<void> Document::merge(Document& other) {
    if (&other == this)
        return {};
    auto bytes = other.changes_since(clock());
    auto r = apply_changes(bytes);
    if (!r)
        return r.error();
    return {};
}

Document Document::fork(std::optional<ActorId> actor) {
    Impl& from = *m_impl;
    from.commit(0, {});
    if (from.lazy_count > 0) {
        // A document whose loaded history is not unpacked is copied as it
        // was loaded: the log's records, the stored state and the kept
        // chunks (both shared, never changed), then the state built again.
        // Its history is unpacked, if ever, by whichever needs it.
        Document copy(actor.value_or(ActorId::random()));
        copy.m_impl = std::make_unique<Impl>(from.state.actors().ids(), copy.actor_id());
        Impl& d = *copy.m_impl;
        d.changes = from.changes;
        d.hashes = from.hashes;
        d.lazy_heads = from.lazy_heads;
        d.change_bytes = from.change_bytes;
        d.dep_indices = from.dep_indices;
        d.by_hash.rebuild(d.changes, d.hashes);
        d.heads = from.heads;
        d.actor_changes = from.actor_changes;
        d.lazy_chunks = from.lazy_chunks;
        d.lazy_beside_state = from.lazy_beside_state;
        d.stored_changes = from.stored_changes;
        d.lazy_count = from.lazy_count;
        d.history_error = from.history_error;
        d.state.share_stored(from.state);
        d.rebuild_state();
        return copy;
    }
    Document copy(actor.value_or(ActorId::random()));
    // The same actor numbering, so that ObjIds of this document stay valid
    // in the copy.
    copy.m_impl = std::make_unique<Impl>(m_impl->state.actors().ids(), copy.actor_id());
    Impl& d = *copy.m_impl;
    for (uint32_t i = 0; i < m_impl->changes.size(); ++i) {
        auto bytes = m_impl->bytes_of(i);
        auto c = decode_change(bytes, d.state.actors());
        if (!c)
            kavu::fatal("fork change");
        DecodedChange dc{.data = c.release_value(), .bytes = {}, .hash = m_impl->hashes[i]};
        dc.bytes.assign(bytes.begin(), bytes.end());
        if (d.apply(dc, nullptr) != ApplyOutcome::Applied)
            kavu::fatal("fork change");
    }
    return copy;
}

} // namespace crdt
