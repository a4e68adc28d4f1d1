/*
 * Keeps an element order as runs of consecutive ids: inline as one run until a change needs more,
 * then in arena-placed leaves of at most kLeafRuns runs, each carrying its visible count and its
 * position in m_leaves. Visible positions are found by summing leaf counts from a remembered leaf,
 * then runs from a per-thread cursor. Ids are found through the last run touched, a scan when
 * there is one leaf, or an ordered map from run starts to leaves once there are two. Each change
 * to the runs takes a fresh version, so cached cursors lapse.
 */
#include "sequence.h"

#include <atomic>
#include <cassert>

namespace crdt {

// `visible` is the sum of its runs' visible_len(); `index` must be renumbered whenever a leaf is
// inserted before it, as split_leaf_if_full() does.
struct Sequence::Leaf {
    explicit Leaf(Arena* arena) : runs(arena) {}

    std::pmr::vector<SeqRun> runs;
    size_t visible = 0;
    size_t index = 0; // position in m_leaves
};

namespace {

// Starts at 1, so no sequence's version equals a default ReadCursor's 0; relaxed order is enough
// because versions are only compared for equality.
uint64_t next_version() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The run visible_at() read last and the visible count before it in its
// leaf: reading in order continues from it.
struct ReadCursor {
    const Sequence* seq = nullptr;
    uint64_t version = 0;
    const void* leaf = nullptr;
    size_t run = 0;
    size_t before = 0;
};
// One per thread, so readers of one const Sequence on different threads do not disturb each
// other's position.
thread_local ReadCursor t_read;

bool run_contains(const SeqRun& r, OpId id) {
    // The lower bound is checked before subtracting so the unsigned difference cannot wrap; e.g.
    // counter 10, len 3 holds 10, 11 and 12 but not 13.
    return r.actor == id.actor && id.counter >= r.counter && id.counter - r.counter < r.len;
}

} // namespace

Sequence::Sequence(const ActorTable* actors, Arena* arena)
    : m_actors(actors), m_leaves(arena), m_version(next_version()), m_single{.len = 0} {}

Sequence::~Sequence() {
    // Inline, only the trivially destroyed run exists; otherwise each placement-new'd leaf and the
    // index are destroyed and their arena memory handed back.
    if (single())
        return;
    for (Leaf* leaf : m_leaves) {
        leaf->~Leaf();
        arena()->deallocate(leaf, sizeof(Leaf), alignof(Leaf));
    }
    if (m_tree.run_index) {
        m_tree.run_index->~RunIndex();
        arena()->deallocate(m_tree.run_index, sizeof(RunIndex), alignof(RunIndex));
    }
}

Sequence::Leaf* Sequence::new_leaf() {
    return new (arena()->allocate(sizeof(Leaf), alignof(Leaf))) Leaf(arena());
}

Sequence::Leaf* Sequence::first_leaf() {
    if (single()) {
        // Copied before m_tree is assigned: both share the union, so writing m_tree overwrites
        // m_single.
        SeqRun run = m_single;
        m_tree = Tree{};
        Leaf* leaf = new_leaf();
        m_leaves.push_back(leaf);
        if (run.len > 0) {
            // m_visible counts it already.
            leaf->runs.push_back(run);
            leaf->visible = run.visible_len();
            m_tree.last = {leaf, 0};
        }
        // Like every change of where runs live, this makes any cached read cursor stale.
        m_version = next_version();
    }
    return m_leaves.front();
}

bool Sequence::start_single(const SeqRun& run) {
    // Only an empty inline sequence takes the run, so m_visible is assigned rather than added to.
    if (!single() || m_single.len > 0)
        return false;
    m_single = run;
    m_visible = run.visible_len();
    m_version = next_version();
    return true;
}

void Sequence::index_run(const SeqRun& run, Leaf* leaf) {
    // With one leaf there is no index (locate() scans it); keys are run starts, so the greatest
    // key not above an id names the leaf to scan for it.
    if (m_leaves.size() > 1)
        (*m_tree.run_index)[RunKey{run.actor, run.counter}] = leaf;
}

std::pair<size_t, size_t> Sequence::leaf_for_visible(size_t index) const {
    // A remembered leaf past the end falls back to the front with count 0; otherwise the walk
    // starts from it and the count before it.
    size_t li = m_cursor_leaf < m_leaves.size() ? m_cursor_leaf : 0;
    size_t before = li == m_cursor_leaf ? m_cursor_before : 0;
    if (index < before) {
        // Walk back; restarting from the front is cheaper for far jumps.
        if (index < before / 2) {
            li = 0;
            before = 0;
        } else {
            while (index < before) {
                --li;
                before -= m_leaves[li]->visible;
            }
        }
    }
    // Leaves with nothing visible are stepped over; an index at or past the total stops at the
    // last leaf instead of running off the end.
    while (index >= before + m_leaves[li]->visible && li + 1 < m_leaves.size()) {
        before += m_leaves[li]->visible;
        ++li;
    }
    m_cursor_leaf = static_cast<uint32_t>(li);
    m_cursor_before = static_cast<uint32_t>(before);
    return {li, before};
}

Sequence::Element Sequence::visible_at(size_t index) const {
    assert(index < m_visible);
    if (single())
        return {OpId{m_single.counter + index, m_single.actor},
                static_cast<uint32_t>(m_single.payload + index)};
    auto [li, before] = leaf_for_visible(index);
    const Leaf* leaf = m_leaves[li];
    size_t rest = index - before;
    size_t i = 0;
    size_t run_before = 0;
    // Reading in order continues from the run read last.
    ReadCursor& rc = t_read;
    // Used only for this sequence at this version, in this leaf, at or after the remembered run; a
    // change to the runs bumps m_version, so run numbers from before it are not reused.
    if (rc.seq == this && rc.version == m_version && rc.leaf == leaf && rest >= rc.before) {
        i = rc.run;
        run_before = rc.before;
    }
    for (; i < leaf->runs.size(); ++i) {
        const SeqRun& r = leaf->runs[i];
        uint32_t v = r.visible_len();
        // rest - run_before is the offset into this run: visible lengths [3,0,5] with rest 4 pass
        // run 0, pass the hidden run 1, and land in run 2 at offset 1.
        if (rest - run_before < v) {
            rc = ReadCursor{this, m_version, leaf, i, run_before};
            size_t off = rest - run_before;
            return {OpId{r.counter + off, r.actor}, static_cast<uint32_t>(r.payload + off)};
        }
        run_before += v;
    }
    assert(false && "visible count out of step with runs");
    return {};
}

void Sequence::visible_ranges(size_t index, size_t count,
                              const std::function<void(OpId, uint32_t)>& fn) const {
    if (count == 0)
        return;
    if (single()) {
        // An inline run is one stretch of consecutive ids, so one call covers the range.
        fn(OpId{m_single.counter + index, m_single.actor}, static_cast<uint32_t>(count));
        return;
    }
    // Leaves the read cursor on the first element, which the caller is
    // about to change.
    (void)visible_at(index);
    auto [li, before] = leaf_for_visible(index);
    size_t skip = index - before;
    OpId pending{};
    uint32_t pending_len = 0;
    for (; li < m_leaves.size() && count > 0; ++li) {
        for (const SeqRun& r : m_leaves[li]->runs) {
            if (count == 0)
                break;
            uint32_t v = r.visible_len();
            // skip is carried across leaves; hidden runs (v = 0) leave it unchanged and are passed
            // over.
            if (skip >= v) {
                skip -= v;
                continue;
            }
            uint64_t start = r.counter + skip;
            uint32_t take = static_cast<uint32_t>(std::min<size_t>(v - skip, count));
            skip = 0;
            count -= take;
            // Runs of one actor whose ids continue merge into one call: visible a:1..3 and a:4..5,
            // read from index 1 for 4, give one fn(a:2, 4).
            if (pending_len > 0 && pending.actor == r.actor && pending.counter + pending_len == start) {
                pending_len += take;
            } else {
                if (pending_len > 0)
                    fn(pending, pending_len);
                pending = OpId{start, r.actor};
                pending_len = take;
            }
        }
    }
    if (pending_len > 0)
        fn(pending, pending_len);
}

Sequence::Pos Sequence::locate(OpId id) const {
    // Checked before m_tree is read, because without leaves the union holds m_single.
    if (m_leaves.empty())
        return {};
    // The run last inserted into or changed is tried first; run_contains confirms it, so a run
    // number that has since shifted only costs the slower path.
    if (m_tree.last.leaf && m_tree.last.run < m_tree.last.leaf->runs.size() &&
        run_contains(m_tree.last.leaf->runs[m_tree.last.run], id))
        return m_tree.last;
    if (m_leaves.size() == 1) {
        Leaf* leaf = m_leaves.front();
        for (size_t i = 0; i < leaf->runs.size(); ++i)
            if (run_contains(leaf->runs[i], id))
                return {leaf, i};
        return {};
    }
    if (!m_tree.run_index)
        return {};
    // upper_bound then one step back gives the greatest start not above (actor, counter); a
    // different actor there means no run of this actor starts at or below the id.
    auto it = m_tree.run_index->upper_bound(RunKey{id.actor, id.counter});
    if (it == m_tree.run_index->begin())
        return {};
    --it;
    if (it->first.actor != id.actor)
        return {};
    Leaf* leaf = it->second;
    // Only run starts are indexed, so the leaf is scanned for the run that holds the id.
    for (size_t i = 0; i < leaf->runs.size(); ++i) {
        if (run_contains(leaf->runs[i], id))
            return {leaf, i};
    }
    return {};
}

std::optional<uint64_t> Sequence::next_run_start(OpId id) const {
    std::optional<uint64_t> best;
    if (single()) {
        if (m_single.len > 0 && m_single.actor == id.actor && m_single.counter > id.counter)
            best = m_single.counter;
        return best;
    }
    if (m_leaves.size() == 1) {
        // Keeps the smallest start above id.counter, since runs in a leaf are in sequence order,
        // not id order.
        for (const SeqRun& r : m_leaves.front()->runs)
            if (r.actor == id.actor && r.counter > id.counter && (!best || r.counter < *best))
                best = r.counter;
        return best;
    }
    if (!m_tree.run_index)
        return best;
    // The first key after (actor, counter) is the smallest start above it when its actor matches.
    auto it = m_tree.run_index->upper_bound(RunKey{id.actor, id.counter});
    if (it != m_tree.run_index->end() && it->first.actor == id.actor)
        best = it->first.counter;
    return best;
}

std::optional<uint32_t> Sequence::find(OpId id) const {
    if (single()) {
        if (m_single.len > 0 && run_contains(m_single, id))
            return static_cast<uint32_t>(m_single.payload + (id.counter - m_single.counter));
        return std::nullopt;
    }
    Pos p = locate(id);
    if (!p.leaf)
        return std::nullopt;
    const SeqRun& r = p.leaf->runs[p.run];
    // Payloads follow the offset in the run: run counter 10, payload 100 gives element 13 payload
    // 103.
    return static_cast<uint32_t>(r.payload + (id.counter - r.counter));
}

void Sequence::add_visible(Leaf* leaf, int64_t delta) {
    m_version = next_version();
    leaf->visible += delta;
    m_visible += delta;
    // m_cursor_before counts only leaves before the cursor leaf, so it moves just when the changed
    // leaf is one of them.
    if (leaf->index < m_cursor_leaf)
        m_cursor_before = static_cast<uint32_t>(int64_t(m_cursor_before) + delta);
}

void Sequence::insert_run(Leaf* leaf, size_t at, const SeqRun& run) {
    leaf->runs.insert(leaf->runs.begin() + static_cast<ptrdiff_t>(at), run);
    // The index entry and m_tree.last are set before split_leaf_if_full(), which repoints both
    // when the run lands in the upper half.
    index_run(run, leaf);
    add_visible(leaf, run.visible_len());
    m_tree.last = {leaf, at};
    split_leaf_if_full(leaf);
}

void Sequence::split_run(Leaf* leaf, size_t run, uint32_t offset) {
    // Bumped though no count changes: later run numbers shift by one, which would misplace a
    // cached read cursor.
    m_version = next_version();
    SeqRun& r = leaf->runs[run];
    assert(offset > 0 && offset < r.len);
    // Example: counter 10, len 5, payload 100 split at 2 keeps 10..11 and adds 12..14 with payload
    // 102 and the same visibility; the leaf's count is unchanged.
    SeqRun tail = r;
    tail.counter += offset;
    tail.len -= offset;
    tail.payload += offset;
    r.len = offset;
    leaf->runs.insert(leaf->runs.begin() + static_cast<ptrdiff_t>(run) + 1, tail);
    index_run(tail, leaf);
}

void Sequence::split_leaf_if_full(Leaf* leaf) {
    if (leaf->runs.size() < kLeafRuns)
        return;
    m_version = next_version();
    // The index starts from every run of the only leaf, because index_run() recorded nothing while
    // there was one.
    if (m_leaves.size() == 1) {
        // From two leaves on, ids are found through the run index.
        m_tree.run_index = new (arena()->allocate(sizeof(RunIndex), alignof(RunIndex))) RunIndex(arena());
        for (const SeqRun& r : leaf->runs)
            (*m_tree.run_index)[RunKey{r.actor, r.counter}] = leaf;
    }
    Leaf* fresh = new_leaf();
    // The upper half moves (64 runs: 32 stay, 32 go); their index entries and visible count move
    // with them.
    size_t half = leaf->runs.size() / 2;
    fresh->runs.assign(leaf->runs.begin() + static_cast<ptrdiff_t>(half), leaf->runs.end());
    leaf->runs.resize(half);
    for (const SeqRun& r : fresh->runs) {
        fresh->visible += r.visible_len();
        (*m_tree.run_index)[RunKey{r.actor, r.counter}] = fresh;
    }
    leaf->visible -= fresh->visible;
    size_t at = leaf->index + 1;
    if (m_tree.last.leaf == leaf && m_tree.last.run >= half)
        m_tree.last = {fresh, m_tree.last.run - half};
    // Leaves from the new position on shift up one; the count before them is unchanged, since the
    // split leaf's total is the same.
    if (m_cursor_leaf >= at) {
        ++m_cursor_leaf;
    } else if (m_cursor_leaf == leaf->index) {
        // The cursor still names the first half; its count before is unchanged.
    }
    m_leaves.insert(m_leaves.begin() + static_cast<ptrdiff_t>(at), fresh);
    for (size_t i = at; i < m_leaves.size(); ++i)
        m_leaves[i]->index = i;
}

bool Sequence::try_extend(Leaf* leaf, size_t run, OpId id, uint32_t len, uint32_t payload) {
    SeqRun& r = leaf->runs[run];
    // Only a visible run whose ids and payloads both continue grows: a:10 len 3 payload 50 takes 3
    // elements at a:13 payload 53 and becomes len 6.
    if (r.actor != id.actor || r.counter + r.len != id.counter || r.payload + r.len != payload || !r.visible)
        return false;
    r.len += len;
    add_visible(leaf, len);
    m_tree.last = {leaf, run};
    return true;
}

void Sequence::insert_at_visible(size_t index, OpId id, uint32_t len, uint32_t payload) {
    assert(index <= m_visible);
    SeqRun run{.counter = id.counter, .actor = id.actor, .len = len, .payload = payload, .visible = true};
    if (start_single(run))
        return;
    // Moves an inline run into a leaf; the call for index 0 then only returns that leaf.
    first_leaf();
    if (index == 0) {
        insert_run(first_leaf(), 0, run);
        return;
    }
    // Find the visible element index-1 and insert right after it.
    auto [li, before] = leaf_for_visible(index - 1);
    Leaf* leaf = m_leaves[li];
    size_t rest = index - 1 - before;
    for (size_t i = 0; i < leaf->runs.size(); ++i) {
        uint32_t v = leaf->runs[i].visible_len();
        if (rest >= v) {
            rest -= v;
            continue;
        }
        // offset counts run i's elements up to and including the target: rest 2 in a run of 5
        // gives 3, so the run splits 3 + 2 and the new run goes between.
        uint32_t offset = static_cast<uint32_t>(rest) + 1;
        if (offset < leaf->runs[i].len) {
            split_run(leaf, i, offset);
        } else if (try_extend(leaf, i, id, len, payload)) {
            return;
        }
        insert_run(leaf, i + 1, run);
        return;
    }
    assert(false && "visible count out of step with runs");
}

bool Sequence::insert_after(OpId ref, OpId id, uint32_t len, uint32_t payload) {
    SeqRun run{.counter = id.counter, .actor = id.actor, .len = len, .payload = payload, .visible = true};
    if (single()) {
        // With nothing stored, only the head (counter 0) can be a reference.
        if (m_single.len == 0 && ref.counter != 0)
            return false;
        if (start_single(run))
            return true;
        first_leaf();
    }
    Leaf* leaf;
    size_t i;
    if (ref.counter == 0) {
        leaf = first_leaf();
        i = 0;
    } else {
        Pos p = locate(ref);
        if (!p.leaf)
            return false;
        leaf = p.leaf;
        i = p.run;
        SeqRun& r = leaf->runs[i];
        // Below len, ref has a successor inside its own run.
        uint32_t offset = static_cast<uint32_t>(ref.counter - r.counter) + 1;
        if (offset < r.len) {
            // The rest of this run follows the reference directly; its first
            // element has the smallest id of the rest.
            if (!m_actors->less(id, OpId{r.counter + offset, r.actor})) {
                split_run(leaf, i, offset);
                insert_run(leaf, i + 1, run);
                return true;
            }
        } else {
            size_t next = i + 1;
            // With no element after ref at all, the new run goes right after it.
            bool next_smaller = true;
            if (next < leaf->runs.size()) {
                const SeqRun& n = leaf->runs[next];
                next_smaller = m_actors->less(OpId{n.counter, n.actor}, id);
            } else if (leaf->index + 1 < m_leaves.size()) {
                const auto& nl = m_leaves[leaf->index + 1]->runs;
                next_smaller = nl.empty() || m_actors->less(OpId{nl[0].counter, nl[0].actor}, id);
            }
            // The element after ref has a smaller id, so the new run belongs directly after ref,
            // growing ref's run when its ids continue.
            if (next_smaller) {
                if (!try_extend(leaf, i, id, len, payload))
                    insert_run(leaf, i + 1, run);
                return true;
            }
        }
        // When id was less than the rest of ref's run, those elements have greater ids and are
        // passed over whole.
        ++i;
    }
    // Skip elements with a greater id: they are later concurrent inserts at
    // this place or inside their subtrees, which all have greater ids.
    for (size_t li = leaf->index; li < m_leaves.size(); ++li, i = 0) {
        leaf = m_leaves[li];
        for (; i < leaf->runs.size(); ++i) {
            const SeqRun& r = leaf->runs[i];
            // Only each run's first id is compared; the new run goes before the first start
            // smaller than id.
            if (m_actors->less(OpId{r.counter, r.actor}, id)) {
                insert_run(leaf, i, run);
                return true;
            }
        }
    }
    // Every remaining run had a greater id, so the new run goes last.
    Leaf* last = m_leaves.back();
    insert_run(last, last->runs.size(), run);
    return true;
}

size_t Sequence::set_visible(OpId first, uint32_t len, bool visible) {
    size_t changed = 0;
    if (single()) {
        if (m_single.len == 0)
            return 0;
        first_leaf();
    }
    while (len > 0) {
        // Located afresh each pass, because the splits below can move runs between leaves.
        Pos p = locate(first);
        if (!p.leaf) {
            // Jump over the ids that do not exist to the next run of this
            // actor, so that a long range of unknown ids costs one lookup.
            auto next = next_run_start(first);
            // Example: counter 10, len 20, next start 25 skips 15 ids, leaving counter 25, len 5;
            // a start at 30 or beyond ends the loop.
            if (!next || *next - first.counter >= len)
                break;
            len -= static_cast<uint32_t>(*next - first.counter);
            first.counter = *next;
            continue;
        }
        Leaf* leaf = p.leaf;
        size_t i = p.run;
        uint32_t offset = static_cast<uint32_t>(first.counter - leaf->runs[i].counter);
        uint32_t take = std::min(len, leaf->runs[i].len - offset);
        if (leaf->runs[i].visible != visible) {
            // Splits so that exactly the range changes: visible 10..17 hidden from 12 for 3
            // becomes 10..11, 12..14 hidden, 15..17.
            if (offset > 0) {
                split_run(leaf, i, offset);
                ++i;
            }
            if (take < leaf->runs[i].len)
                split_run(leaf, i, take);
            leaf->runs[i].visible = visible;
            add_visible(leaf, visible ? int64_t(take) : -int64_t(take));
            changed += take;
            m_tree.last = {leaf, i};
            split_leaf_if_full(leaf);
        }
        // Runs already in the wanted state are passed over without adding to changed.
        first.counter += take;
        len -= take;
    }
    return changed;
}

void Sequence::prefetch(int depth) const {
    if (single())
        return;
    // Only a hint to the processor; nothing is read or changed.
    if (depth == 0)
        __builtin_prefetch(m_leaves.data());
    else if (!m_leaves.empty() && depth == 1)
        __builtin_prefetch(m_leaves.front());
    else if (!m_leaves.empty() && depth == 2)
        __builtin_prefetch(m_leaves.front()->runs.data());
}

void Sequence::append_run(const SeqRun& run) {
    if (run.len == 0 || start_single(run))
        return;
    // Runs are kept as given, without merging, so stored runs come back one for one.
    Leaf* last = single() ? first_leaf() : m_leaves.back();
    insert_run(last, last->runs.size(), run);
}

std::span<const SeqRun> Sequence::leaf_runs(size_t leaf) const {
    if (single())
        return {&m_single, m_single.len > 0 ? size_t(1) : size_t(0)};
    return m_leaves[leaf]->runs;
}

} // namespace crdt
