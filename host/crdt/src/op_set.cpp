#include "op_set.h"

#include <atomic>

#include "codec.h"

#include <base/fatal.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

namespace crdt {

void Register::erase_ids(std::span<const OpId> ids) {
    if (ids.empty() || empty())
        return;
    auto listed = [&](const RegEntry& e) { return std::find(ids.begin(), ids.end(), e.id()) != ids.end(); };
    Many* m = many();
    if (!m) {
        if (listed(m_one))
            m_one = RegEntry{};
        return;
    }
    std::erase_if(*m, listed);
    if (m->size() <= 1) {
        RegEntry one = m->empty() ? RegEntry{} : m->front();
        delete m;
        m_one = one;
    }
}

void Register::insert(const RegEntry& entry, const ActorTable& actors) {
    if (empty()) {
        m_one = entry;
        return;
    }
    Many* m = many();
    if (!m) {
        m = new Many;
        m->reserve(2);
        m->push_back(m_one);
        m_one = RegEntry{};
        m_one.tag = kManyValues;
        m_one.v.many = m;
    }
    auto at = std::upper_bound(m->begin(), m->end(), entry.id(),
                               [&](const OpId& a, const RegEntry& e) { return actors.less(a, e.id()); });
    m->insert(at, entry);
}

namespace {

// Strings longer than this get a block of their own.
constexpr size_t kStringBlock = size_t(64) << 10;
constexpr size_t kOwnBlock = kStringBlock / 8;
constexpr size_t kMaxStringBlock = size_t(2) << 20;

} // namespace

namespace {

std::string_view stored_view(const char* stored) {
    uint32_t n;
    std::memcpy(&n, stored, sizeof n);
    return {stored + sizeof n, n};
}

} // namespace

const char* StringStore::add(std::string_view s) {
    if (s.size() > kShareUpTo)
        return copy(s);
    if ((m_shared_count + 1) * 2 > m_shared.size())
        grow_shared();
    size_t hash = std::hash<std::string_view>{}(s);
    size_t i = shared_slot(s, hash);
    if (!m_shared[i].stored) {
        m_shared[i] = Shared{copy(s), hash};
        ++m_shared_count;
    }
    return m_shared[i].stored;
}

size_t StringStore::shared_slot(std::string_view s, size_t hash) const {
    size_t mask = m_shared.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Shared& slot = m_shared[i];
        if (!slot.stored || (slot.hash == hash && stored_view(slot.stored) == s))
            return i;
    }
}

void StringStore::grow_shared() {
    std::vector<Shared> old = std::move(m_shared);
    m_shared.assign(std::max<size_t>(64, old.size() * 2), Shared{});
    size_t mask = m_shared.size() - 1;
    for (const Shared& slot : old) {
        if (!slot.stored)
            continue;
        size_t i = slot.hash & mask;
        while (m_shared[i].stored)
            i = (i + 1) & mask;
        m_shared[i] = slot;
    }
}

const char* StringStore::copy(std::string_view s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    size_t need = sizeof n + s.size();
    char* at;
    if (need > kOwnBlock) {
        m_blocks.push_back(Block{static_cast<char*>(big_alloc(need)), need});
        at = m_blocks.back().memory; // the current block (m_next) goes on filling
    } else {
        if (need > m_room) {
            // Blocks grow with the store, up to a huge page.
            size_t bytes = std::clamp<size_t>(m_total / 2, kStringBlock, kMaxStringBlock);
            m_blocks.push_back(Block{static_cast<char*>(big_alloc(bytes)), bytes});
            m_total += bytes;
            m_next = m_blocks.back().memory;
            m_room = bytes;
        }
        at = m_next;
        m_next += need;
        m_room -= need;
    }
    std::memcpy(at, &n, sizeof n);
    std::memcpy(at + sizeof n, s.data(), s.size());
    return at;
}

StringStore::~StringStore() {
    clear();
}

void StringStore::clear() {
    for (const Block& b : m_blocks)
        big_free(b.memory, b.bytes);
    m_blocks.clear();
    m_shared.clear();
    m_shared_count = 0;
    m_total = 0;
    m_next = nullptr;
    m_room = 0;
}

namespace {

constexpr size_t kObjectsPerBlock = (size_t(2) << 20) / sizeof(Object);

} // namespace

ObjectTable::~ObjectTable() {
    clear();
}

size_t ObjectTable::slot_of(uint64_t counter) const {
    // Objects made close together (a message and its text, reactions...)
    // have close counters: keep each block of 64 counters together so that
    // reading them touches few cache lines, and scatter the blocks. Ids that
    // differ only by actor (concurrent creations) share a home slot.
    uint64_t block = (counter >> 6) * 0x9E3779B97F4A7C15ull;
    block ^= block >> 29;
    return static_cast<size_t>((block << 6) | (counter & 63)) & (m_capacity - 1);
}

void ObjectTable::prefetch(const ObjId& id) const {
    if (m_capacity != 0)
        __builtin_prefetch(&m_slots[slot_of(id.counter)]);
}

Object* ObjectTable::find(const ObjId& id) const {
    if (m_capacity == 0)
        return nullptr;
    for (size_t i = slot_of(id.counter);; i = (i + 1) & (m_capacity - 1)) {
        const Slot& s = m_slots[i];
        if (!s.obj)
            return nullptr;
        if (s.counter == id.counter && s.obj->actor == id.actor)
            return s.obj;
    }
}

Object* ObjectTable::allocate() {
    if (m_blocks.empty() || m_blocks.back().used == m_blocks.back().capacity) {
        // The first block is small: most documents in tests and tools are.
        // Blocks then grow with the table, up to a huge page each.
        size_t capacity = m_blocks.empty() ? 64 : std::clamp<size_t>(m_count, 1024, kObjectsPerBlock);
        void* memory = big_alloc(capacity * sizeof(Object));
        m_blocks.push_back(Block{memory, capacity, 0});
    }
    Block& b = m_blocks.back();
    return static_cast<Object*>(b.memory) + b.used++;
}

Object& ObjectTable::add(const ObjId& id, ObjType type, const ActorTable* actors, bool stored) {
    if ((m_count + 1) * 2 > m_capacity)
        grow();
    Object* obj = new (allocate()) Object(type, actors, m_arena, stored);
    obj->actor = id.actor;
    size_t i = slot_of(id.counter);
    while (m_slots[i].obj)
        i = (i + 1) & (m_capacity - 1);
    m_slots[i] = Slot{id.counter, obj};
    ++m_count;
    return *obj;
}

uint64_t ObjectTable::counter_of(const Object* obj) const {
    for (size_t i = 0; i < m_capacity; ++i)
        if (m_slots[i].obj == obj)
            return m_slots[i].counter;
    return 0;
}

void ObjectTable::reserve(size_t more) {
    size_t need = std::max<size_t>(16, std::bit_ceil((m_count + more) * 2));
    if (need > m_capacity)
        rehash(need);
}

void ObjectTable::rehash(size_t capacity) {
    Slot* old = m_slots;
    size_t old_capacity = m_capacity;
    m_capacity = capacity;
    m_slots = static_cast<Slot*>(big_alloc(m_capacity * sizeof(Slot)));
    for (size_t k = 0; k < old_capacity; ++k) {
        const Slot& s = old[k];
        if (!s.obj)
            continue;
        size_t i = slot_of(s.counter);
        while (m_slots[i].obj)
            i = (i + 1) & (m_capacity - 1);
        m_slots[i] = s;
    }
    big_free(old, old_capacity * sizeof(Slot));
}

void ObjectTable::clear() {
    for (Block& b : m_blocks) {
        for (size_t k = 0; k < b.used; ++k) {
            Object* o = static_cast<Object*>(b.memory) + k;
            if (o->s) {
                o->s->~SeqContent();
                m_arena->deallocate(o->s, sizeof(SeqContent), alignof(SeqContent));
            }
            o->~Object();
        }
    }
    big_free(m_slots, m_capacity * sizeof(Slot));
    m_slots = nullptr;
    m_capacity = 0;
    m_count = 0;
    for (Block& b : m_blocks)
        big_free(b.memory, b.capacity * sizeof(Object));
    m_blocks.clear();
}

OpSet::OpSet() {
    clear();
}

// Revisions are drawn from one process-wide counter, so no two states of any
// two documents ever share one.
uint64_t OpSet::next_revision() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void OpSet::drop_objects() {
    m_revision = next_revision();
    m_recent = {};
    for (StoredView& v : m_views)
        v.obj = nullptr;
    m_objects.clear();
    m_aliases.clear();
    m_retired.clear();
    m_deletes.clear();
    m_strings.clear();
    m_arena.release();
    m_stubs = 0;
    m_objects.add(ObjId::root(), ObjType::Map, &m_actors).subtree_revision = m_revision;
    m_max_op = 0;
}

void OpSet::clear() {
    drop_objects();
    m_snap.reset();
    m_snap_keys.clear();
    m_snap_actor_max.clear();
    m_snap_records = m_snap_strings = m_snap_text = {};
    m_snap_shared.clear();
    m_snap_max_op = 0;
    m_snap_root = {};
}

void OpSet::reset_to_stored() {
    drop_objects();
    if (!m_snap_records.empty())
        read_stored_root();
}

Object* OpSet::find_object(const ObjId& id) const {
    Object* o = m_objects.find(id);
    if (!o && !m_aliases.empty()) {
        auto it = m_aliases.find(id);
        if (it != m_aliases.end())
            o = it->second;
    }
    return o;
}

const Object* OpSet::object(const ObjId& id) const {
    Object* o = nullptr;
    for (const Recent& r : m_recent)
        if (r.id == id) {
            o = r.obj;
            break;
        }
    if (!o) {
        o = find_object(id);
        if (!o && m_stubs > 0) {
            // It may be made inside an object not read yet.
            read_all();
            o = find_object(id);
        }
        if (o)
            remember(id, o);
    }
    if (o && o->lazy) {
        // Found under its own id, or else (an alias) looked for among all.
        if (m_objects.find(id) == o)
            read_stored(*o, id.counter);
        else
            read_all();
    }
    return o;
}

void OpSet::remember(const ObjId& id, Object* obj) const {
    for (const Recent& r : m_recent)
        if (r.id == id)
            return;
    m_recent[m_recent_next] = Recent{id, obj};
    m_recent_next = (m_recent_next + 1) % m_recent.size();
}

uint64_t OpSet::subtree_revision(const ObjId& id) const {
    // Nothing below an object not read yet has changed since the state was
    // loaded (applying an operation reads what it touches): it has the
    // revision of that moment, without being read for it.
    if (const Object* stored = m_objects.find(id); stored && stored->lazy)
        return m_snap_revision;
    const Object* o = object(id);
    return o ? o->subtree_revision : 0;
}

uint64_t OpSet::counter_of(const Object* o) const {
    for (const Recent& r : m_recent)
        if (r.obj == o && m_objects.find(r.id) == o)
            return r.id.counter;
    return m_objects.counter_of(o);
}

void OpSet::read_holders(Object& o) const {
    // An unread object's stamp field holds where its record is: one holding
    // a changed object is read first. Only a listed one can hold an object
    // that was read, and it is read once.
    for (Object* p = o.parent; p; p = p->parent)
        if (p->lazy)
            read_stored(*p, counter_of(p));
}

Object* OpSet::mutable_object(const ObjId& id) {
    return const_cast<Object*>(object(id));
}

Object& OpSet::make_object(OpId id, ObjType type) {
    return m_objects.add(id, type, &m_actors);
}

void OpSet::note_object(const RegEntry& e) const {
    if (e.v.target) {
        // The reader goes on to read the object.
        __builtin_prefetch(e.v.target);
        remember(e.id(), e.v.target);
    }
}

Value OpSet::value_of(const RegEntry& e) const {
    return ref_of(e).value();
}

ValueRef OpSet::ref_of(const RegEntry& e) const {
    if (e.is_object()) {
        note_object(e);
        return ValueRef{.object = e.object_type(), .id = e.id()};
    }
    ValueRef r{.kind = static_cast<ScalarKind>(e.tag)};
    switch (r.kind) {
    case ScalarKind::Uint:
        r.u = e.v.u;
        break;
    case ScalarKind::F64:
        r.f = e.v.f;
        break;
    case ScalarKind::Str:
        r.s = e.str();
        break;
    case ScalarKind::Null:
        break;
    default:
        r.i = e.v.i;
    }
    return r;
}

const RegEntry* OpSet::winner(const Register& reg) const {
    return reg.empty() ? nullptr : &reg.back();
}

const Register* OpSet::map_register(const Object& obj, std::string_view key) const {
    const auto& entries = obj.map.entries;
    // A record's entries are a few cache lines that readers go through key
    // after key: ask for all of them at once rather than one miss at a time.
    if (entries.size() <= 8) {
        for (const auto& e : entries)
            __builtin_prefetch(&e);
        // A record: a scan that compares lengths first settles most keys
        // without comparing bytes.
        for (const auto& e : entries)
            if (e.first.view() == key)
                return &e.second;
        return nullptr;
    }
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const auto& e, std::string_view k) { return e.first.view() < k; });
    if (it == entries.end() || it->first.view() != key)
        return nullptr;
    return &it->second;
}

namespace {

// How many elements ahead a list read fetches, which is also how deep into
// an element's tree the fetches go.
constexpr int kReadAhead = 7;

void prefetch_lines(const void* p, size_t bytes) {
    const char* at = static_cast<const char*>(p);
    for (size_t off = 0; off < bytes; off += 64)
        __builtin_prefetch(at + off);
}

// Starts fetching the memory `depth` pointer steps below `o` (0: the object
// itself), reading what lies above it, which earlier calls with smaller
// depths for the same object fetched. Only records and short lists are
// followed: this is for the shape of a chat message, not for large objects.
void prefetch_tree(const Object* o, int depth) {
    if (depth == 0 || o->lazy) {
        prefetch_lines(o, sizeof(Object));
        return;
    }
    if (o->type == ObjType::Map) {
        const auto& entries = o->map.entries;
        if (entries.size() > 8)
            return;
        if (depth == 1) {
            prefetch_lines(entries.data(), entries.size() * sizeof(entries[0]));
            return;
        }
        for (const auto& [key, reg] : entries) {
            if (reg.empty())
                continue;
            const RegEntry& e = reg.back();
            if (e.is(ScalarKind::Str) && e.inline_len == kStoredString && depth == 2)
                __builtin_prefetch(e.v.stored);
            else if (e.is_object() && e.v.target)
                prefetch_tree(e.v.target, depth - 2);
        }
        return;
    }
    const SeqContent& c = *o->s;
    if (depth == 1) {
        prefetch_lines(&c, sizeof c);
        return;
    }
    if (o->type == ObjType::Text) {
        if (depth != 2)
            return;
        if (c.text_cached)
            prefetch_lines(c.text_cache->data(), std::min<size_t>(c.text_cache->size(), 512));
        else
            prefetch_lines(c.chars.data(), std::min<size_t>(c.chars.size(), 512));
        c.seq.prefetch(depth - 2);
        return;
    }
    c.seq.prefetch(depth - 2);
    size_t n = std::min<size_t>(c.slots.size(), 4);
    if (depth == 2) {
        prefetch_lines(c.slots.data(), n * sizeof(Register));
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const Register& reg = c.slots[i];
        if (!reg.empty() && reg.back().is_object() && reg.back().v.target)
            prefetch_tree(reg.back().v.target, depth - 3);
    }
}

} // namespace

void OpSet::read_ahead(const SeqContent& list, uint32_t payload) const {
    // Lists are read front to back, element after element, each a record
    // with a few nested objects: scattered memory that is fetched a pointer
    // at a time. This is a pipeline over the next elements: the element k
    // places ahead gets the fetches kReadAhead - k steps below its object,
    // so that each element has its memory at hand when it is read.
    for (int k = 1; k <= kReadAhead; ++k) {
        size_t slot = size_t(payload) + size_t(k);
        if (slot >= list.slots.size())
            break;
        const Register& reg = list.slots[slot];
        if (!reg.empty() && reg.back().is_object() && reg.back().v.target)
            prefetch_tree(reg.back().v.target, kReadAhead - k);
    }
}

SeqContent::~SeqContent() {
    if (!is_text) {
        slots.~vector();
        return;
    }
    std::pmr::memory_resource* arena = chars.get_allocator().resource();
    if (text_cache) {
        text_cache->~basic_string();
        arena->deallocate(text_cache, sizeof(std::pmr::string), alignof(std::pmr::string));
    }
    chars.~basic_string();
}

void SeqContent::append_chars(std::u32string_view text) {
    if (!wide) {
        char32_t high = 0;
        for (char32_t cp : text)
            high |= cp;
        if (high < 0x80) {
            size_t at = chars.size();
            chars.resize(at + text.size());
            for (size_t i = 0; i < text.size(); ++i)
                chars[at + i] = static_cast<char>(text[i]);
            return;
        }
        // Widen what is there to four bytes a code point.
        std::pmr::string w(chars.get_allocator());
        w.resize(4 * (chars.size() + text.size()));
        for (size_t i = 0; i < chars.size(); ++i) {
            char32_t cp = static_cast<uint8_t>(chars[i]);
            std::memcpy(w.data() + 4 * i, &cp, 4);
        }
        w.resize(4 * chars.size());
        chars.swap(w);
        wide = true;
    }
    size_t at = chars.size();
    chars.resize(at + 4 * text.size());
    std::memcpy(chars.data() + at, text.data(), 4 * text.size());
}

std::string_view OpSet::text_of(const Object& obj) const {
    SeqContent& c = *obj.s;
    if (!c.wide && !c.text_cached) {
        // ASCII text whose visible characters lie in one stretch of the
        // store (text typed or pasted and not edited since, as most
        // messages are): the stored bytes are the content.
        size_t start = 0;
        size_t end = 0;
        bool one_stretch = true;
        for (size_t leaf = 0; leaf < c.seq.leaf_count() && one_stretch; ++leaf) {
            for (const SeqRun& r : c.seq.leaf_runs(leaf)) {
                if (!r.visible)
                    continue;
                if (end == start) {
                    start = r.payload;
                    end = r.payload + r.len;
                } else if (r.payload == end) {
                    end += r.len;
                } else {
                    one_stretch = false;
                    break;
                }
            }
        }
        if (one_stretch)
            return std::string_view(c.chars).substr(start, end - start);
    }
    if (!c.text_cached) {
        if (!c.text_cache) {
            std::pmr::memory_resource* arena = c.chars.get_allocator().resource();
            c.text_cache = new (arena->allocate(sizeof(std::pmr::string), alignof(std::pmr::string)))
                std::pmr::string(arena);
        }
        std::pmr::string& out = *c.text_cache;
        auto each_visible_run = [&c](auto&& fn) {
            for (size_t leaf = 0; leaf < c.seq.leaf_count(); ++leaf)
                for (const SeqRun& r : c.seq.leaf_runs(leaf))
                    if (r.visible)
                        fn(r);
        };
        out.clear();
        if (!c.wide) {
            // Plain ASCII, the usual case: the bytes are the text.
            out.reserve(c.seq.visible());
            each_visible_run([&](const SeqRun& r) { out.append(c.chars.data() + r.payload, r.len); });
        } else {
            // Sized first, then written in place: one allocation, and no
            // append per character (most characters are ASCII even here).
            size_t bytes = 0;
            each_visible_run([&](const SeqRun& r) {
                for (uint32_t i = 0; i < r.len; ++i) {
                    char32_t cp = c.char_at(r.payload + i);
                    bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
                }
            });
            out.resize(bytes);
            char* at = out.data();
            each_visible_run([&](const SeqRun& r) {
                for (uint32_t i = 0; i < r.len; ++i) {
                    char32_t cp = c.char_at(r.payload + i);
                    if (cp < 0x80)
                        *at++ = static_cast<char>(cp);
                    else
                        at += utf8_encode(cp, at);
                }
            });
        }
        c.text_cached = true;
    }
    return *c.text_cache;
}

void OpSet::update_register(Register& reg, const Op& op, OpId id) {
    reg.erase_ids(op.pred);
    bool make = op.action == OpAction::MapMake || op.action == OpAction::ListMake ||
                op.action == OpAction::ListInsertMake;
    bool put =
        op.action == OpAction::MapPut || op.action == OpAction::ListPut || op.action == OpAction::ListInsert;
    if (!make && !put)
        return;
    RegEntry entry{.counter = id.counter, .actor = id.actor};
    if (make) {
        entry.tag = static_cast<uint8_t>(kObjectTag + static_cast<uint8_t>(op.make));
        entry.v.target = nullptr;
    } else {
        entry.tag = static_cast<uint8_t>(op.value.index());
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, bool>)
                    entry.v.i = x ? 1 : 0;
                else if constexpr (std::is_same_v<T, int64_t>)
                    entry.v.i = x;
                else if constexpr (std::is_same_v<T, uint64_t>)
                    entry.v.u = x;
                else if constexpr (std::is_same_v<T, double>)
                    entry.v.f = x;
                else if constexpr (std::is_same_v<T, Counter>)
                    entry.v.i = x.value;
                else if constexpr (std::is_same_v<T, Timestamp>)
                    entry.v.i = x.millis;
                else if constexpr (std::is_same_v<T, std::string>) {
                    if (x.size() <= sizeof entry.v.small) {
                        entry.inline_len = static_cast<uint8_t>(x.size());
                        std::memcpy(entry.v.small, x.data(), x.size());
                    } else {
                        entry.inline_len = kStoredString;
                        entry.v.stored = m_strings.add(x);
                    }
                }
            },
            op.value);
    }
    reg.insert(entry, m_actors);
}

bool OpSet::apply(const Op& op, OpId id) {
    m_revision = m_batch ? m_batch : next_revision();
    bool makes = op.action == OpAction::MapMake || op.action == OpAction::ListMake ||
                 op.action == OpAction::ListInsertMake;
    // The new object's table slot is needed below; start fetching it now.
    if (makes)
        m_objects.prefetch(id);
    Object* obj = mutable_object(op.obj);
    if (!obj)
        return false;
    // An id the stored records may hold (not above what its actor had made
    // when the state was stored) is checked against all of them.
    if (makes && m_stubs > 0 && id.actor < m_snap_actor_max.size() &&
        id.counter <= m_snap_actor_max[id.actor])
        read_all();
    if (makes && (m_objects.contains(id) || m_aliases.contains(id)))
        return false;
    bool ok;
    switch (obj->type) {
    case ObjType::Map:
        ok = apply_map(*obj, op, id);
        break;
    case ObjType::List:
        ok = apply_list(*obj, op, id);
        break;
    case ObjType::Text:
        ok = apply_text(*obj, op, id);
        break;
    default:
        ok = false;
    }
    if (!ok)
        return false;
    if (makes) {
        uint64_t digest = op.action == OpAction::MapMake ? pred_digest(op.pred) : 0;
        Object* same = op.action == OpAction::MapMake ? concurrent_container(*obj, op, digest) : nullptr;
        if (same) {
            m_aliases.emplace(id, same);
            link_target(*obj, op, id, same);
        } else {
            Object& made = make_object(id, op.make);
            made.parent = obj;
            made.subtree_revision = m_revision;
            made.made_over = digest;
            link_target(*obj, op, id, &made);
        }
    }
    // Every object holding the changed one sees the change.
    read_holders(*obj);
    for (Object* o = obj; o; o = o->parent)
        o->subtree_revision = m_revision;
    m_max_op = std::max(m_max_op, id.counter + op.span() - 1);
    return true;
}

uint64_t OpSet::pred_digest(const std::vector<OpId>& pred) const {
    if (pred.empty())
        return 0;
    // Order-free and independent of local actor numbers: replicas number
    // actors differently.
    uint64_t sum = 0;
    for (const OpId& p : pred) {
        uint64_t h = p.counter * 0x9E3779B97F4A7C15ull;
        if (p.actor < m_actors.size())
            for (uint8_t b : m_actors[p.actor].bytes)
                h = (h ^ b) * 0x100000001B3ull;
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
        sum += h;
    }
    return sum == 0 ? 1 : sum;
}

Object* OpSet::concurrent_container(Object& parent, const Op& op, uint64_t digest) {
    // Every container of one kind and digest under a key is one object, so
    // the first found is the one.
    if (const Register* reg = map_register(parent, op.key))
        for (const RegEntry& e : *reg)
            if (e.is_object() && e.object_type() == op.make && e.v.target && e.v.target->made_over == digest)
                return e.v.target;
    if (m_retired.empty())
        return nullptr;
    auto [from, to] = m_retired.equal_range(retired_slot(&parent, op.key));
    for (auto it = from; it != to; ++it) {
        const Retired& r = it->second;
        if (r.parent == &parent && r.key == op.key && r.obj->type == op.make && r.obj->made_over == digest)
            return r.obj;
    }
    return nullptr;
}

void OpSet::note_erased(Object& parent, std::string_view key, const Register& reg, const Op& op, OpId id) {
    for (const RegEntry& e : reg) {
        if (!e.is_object() || !e.v.target ||
            std::find(op.pred.begin(), op.pred.end(), e.id()) == op.pred.end())
            continue;
        bool kept = false; // another make of the same object stays
        for (const RegEntry& o : reg)
            kept |= o.v.target == e.v.target && o.is_object() &&
                    std::find(op.pred.begin(), op.pred.end(), o.id()) == op.pred.end();
        size_t slot = retired_slot(&parent, key);
        bool listed = false;
        auto [from, to] = m_retired.equal_range(slot);
        for (auto it = from; it != to; ++it)
            listed |= it->second.obj == e.v.target;
        if (!kept && !listed)
            m_retired.emplace(slot, Retired{&parent, std::string(key), e.v.target});
    }
    if (op.action == OpAction::MapDelete) {
        bool emptied = true;
        for (const RegEntry& e : reg)
            emptied &= std::find(op.pred.begin(), op.pred.end(), e.id()) != op.pred.end();
        if (emptied)
            m_deletes.insert_or_assign(std::pair<const Object*, std::string>(&parent, std::string(key)), id);
    }
}

std::optional<OpId> OpSet::last_delete(const Object& map, std::string_view key) const {
    auto it = m_deletes.find(std::pair<const Object*, std::string>(&map, std::string(key)));
    if (it == m_deletes.end())
        return std::nullopt;
    return it->second;
}

void OpSet::link_target(Object& parent, const Op& op, OpId id, Object* made) {
    Register* reg = nullptr;
    if (parent.type == ObjType::Map) {
        reg = const_cast<Register*>(map_register(parent, op.key));
    } else if (parent.type == ObjType::List) {
        auto slot = parent.s->seq.find(op.action == OpAction::ListInsertMake ? id : op.elem);
        if (slot)
            reg = &parent.s->slots[*slot];
    }
    if (!reg)
        return;
    for (RegEntry& e : *reg)
        if (e.id() == id)
            e.v.target = made;
}

bool OpSet::apply_map(Object& obj, const Op& op, OpId id) {
    if (!op.is_map_op())
        return false;
    auto& entries = obj.map.entries;
    std::string_view key = op.key;
    auto it = std::lower_bound(entries.begin(), entries.end(), key,
                               [](const auto& e, std::string_view k) { return e.first.view() < k; });
    bool found = it != entries.end() && it->first.view() == key;
    switch (op.action) {
    case OpAction::MapPut:
    case OpAction::MapMake:
        if (!found) {
            if (entries.size() == entries.capacity()) {
                // Records have a handful of keys: grow a key at a time
                // (the blocks given up are reused by the next record).
                size_t at = static_cast<size_t>(it - entries.begin());
                entries.reserve(entries.size() < 8 ? entries.size() + 1 : entries.size() * 3 / 2);
                it = entries.begin() + static_cast<ptrdiff_t>(at);
            }
            it = entries.insert(it, {MapKey(key, m_strings), Register{}});
        } else if (!op.pred.empty()) {
            note_erased(obj, key, it->second, op, id);
        }
        update_register(it->second, op, id);
        return true;
    case OpAction::MapDelete:
        if (found) {
            note_erased(obj, key, it->second, op, id);
            update_register(it->second, op, id);
            if (it->second.empty())
                entries.erase(it);
        }
        return true;
    case OpAction::MapIncrement:
        if (found) {
            for (RegEntry& e : it->second) {
                if (e.is(ScalarKind::Counter) &&
                    std::find(op.pred.begin(), op.pred.end(), e.id()) != op.pred.end())
                    e.v.i = static_cast<int64_t>(static_cast<uint64_t>(e.v.i) + static_cast<uint64_t>(op.by));
            }
        }
        return true;
    default:
        return false;
    }
}

bool OpSet::apply_list(Object& obj, const Op& op, OpId id) {
    switch (op.action) {
    case OpAction::ListInsert:
    case OpAction::ListInsertMake: {
        uint32_t slot = static_cast<uint32_t>(obj.s->slots.size());
        obj.s->slots.emplace_back();
        if (!obj.s->seq.insert_after(op.elem, id, 1, slot)) {
            obj.s->slots.pop_back();
            return false;
        }
        update_register(obj.s->slots[slot], op, id);
        return true;
    }
    case OpAction::ListPut:
    case OpAction::ListMake:
    case OpAction::ListDelete: {
        auto slot = obj.s->seq.find(op.elem);
        if (!slot)
            return false;
        Register& reg = obj.s->slots[*slot];
        bool was_visible = !reg.empty();
        update_register(reg, op, id);
        if (was_visible != !reg.empty())
            obj.s->seq.set_visible(op.elem, 1, !reg.empty());
        return true;
    }
    default:
        return false;
    }
}

bool OpSet::apply_text(Object& obj, const Op& op, OpId id) {
    switch (op.action) {
    case OpAction::TextInsert: {
        if (op.text.empty())
            return false;
        uint32_t payload = static_cast<uint32_t>(obj.s->char_count());
        obj.s->append_chars(op.text);
        if (!obj.s->seq.insert_after(op.elem, id, static_cast<uint32_t>(op.text.size()), payload)) {
            obj.s->truncate_chars(payload);
            return false;
        }
        obj.s->text_cached = false;
        return true;
    }
    case OpAction::TextDelete:
        if (obj.s->seq.set_visible(op.elem, op.len, false) > 0)
            obj.s->text_cached = false;
        return true;
    default:
        return false;
    }
}

} // namespace crdt
