// Reads and local edits. Every edit becomes one operation applied to the
// materialised state at once and kept in the pending change.

#include "document_impl.h"

#include <base/fatal.h>

#include <atomic>

namespace crdt {

using kavu::make_error;

namespace {

// Shorthand for an empty success result.
Result<void> ok() {
    return {};
}

// A null register gives no ids. Otherwise it returns every entry's id, so an op that uses them as
// preds supersedes all values currently held.
std::vector<OpId> register_ids(const Register* reg) {
    std::vector<OpId> ids;
    if (reg) {
        ids.reserve(reg->size());
        for (const RegEntry& e : *reg)
            ids.push_back(e.id());
    }
    return ids;
}

const char* type_name(ObjType t) {
    switch (t) {
    case ObjType::Map:
        return "map";
    case ObjType::List:
        return "list";
    case ObjType::Text:
        return "text";
    }
    return "object";
}

} // namespace

// by_hash is bound to hashes before any lookup, and the document's own actor is interned.
Document::Impl::Impl(const ActorId& actor_id) {
    by_hash.bind(&hashes);
    actor = state.actors().intern(actor_id);
}

// Known actors are interned in the given order before the own actor. Without own, actor is not set
// here.
Document::Impl::Impl(const std::vector<ActorId>& known, const std::optional<ActorId>& own) {
    by_hash.bind(&hashes);
    for (const ActorId& a : known)
        state.actors().intern(a);
    if (own)
        actor = state.actors().intern(*own);
}

Document::Document() : Document(ActorId::random()) {}
Document::Document(ActorId actor) : m_impl(std::make_unique<Impl>(actor)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

ActorId Document::actor_id() const {
    return m_impl->state.actors()[m_impl->actor];
}

void Document::set_actor_id(ActorId actor) {
    // The pending operations carry the old actor in their ids.
    m_impl->commit(0, {});
    m_impl->actor = m_impl->state.actors().intern(actor);
}

// The first op after a commit resets the builder for the current actor and records the start
// counter. The op is applied to the state before it is encoded, and a local op that fails to apply
// is fatal. pending_max_op is the last counter it covers, e.g. id 10 with span 3 gives 12.
OpId Document::Impl::local_op(const Op& op) {
    OpId id = next_id();
    if (pending.empty()) {
        pending.reset(actor);
        pending_start = id.counter;
    }
    if (!state.apply(op, id))
        kavu::fatal("local operation");
    pending.add(op);
    pending_max_op = id.counter + op.span() - 1;
    return id;
}

// ---- Reads ----

std::optional<ObjType> Document::object_type(const ObjId& obj) const {
    // Each read tries the stored_ or peek_stored lookup first; when that answers, the materialised
    // object is not consulted.
    if (ObjType stored; m_impl->state.stored_type(obj, stored))
        return stored;
    const Object* o = m_impl->state.object(obj);
    if (!o)
        return std::nullopt;
    return o->type;
}

std::optional<Value> Document::get(const ObjId& map, std::string_view key) const {
    const OpSet& s = m_impl->state;
    if (std::optional<ValueRef> stored; s.peek_stored(map, key, stored))
        return stored ? std::optional<Value>(stored->value()) : std::nullopt;
    const Object* o = s.object(map);
    if (!o || o->type != ObjType::Map)
        return std::nullopt;
    const Register* reg = s.map_register(*o, key);
    if (!reg || reg->empty())
        return std::nullopt;
    // Reads return the last register entry; get_all returns every entry.
    return s.value_of(reg->back());
}

std::optional<Value> Document::get(const ObjId& list, size_t index) const {
    const OpSet& s = m_impl->state;
    if (std::optional<ValueRef> stored; s.peek_stored_at(list, index, stored))
        return stored ? std::optional<Value>(stored->value()) : std::nullopt;
    const Object* o = s.object(list);
    // Lists and text share seq; only visible elements can be indexed.
    if (!o || o->type == ObjType::Map || index >= o->s->seq.visible())
        return std::nullopt;
    auto el = o->s->seq.visible_at(index);
    // A text element is a code point, returned as a one-character UTF-8 string.
    if (o->type == ObjType::Text) {
        std::string ch;
        utf8_append(ch, o->s->char_at(el.payload));
        return Value{.scalar = std::move(ch)};
    }
    s.read_ahead(*o->s, el.payload);
    return s.value_of(o->s->slots[el.payload].back());
}

std::optional<ValueRef> Document::peek(const ObjId& map, std::string_view key) const {
    const OpSet& s = m_impl->state;
    if (std::optional<ValueRef> stored; s.peek_stored(map, key, stored))
        return stored;
    const Object* o = s.object(map);
    if (!o || o->type != ObjType::Map)
        return std::nullopt;
    const Register* reg = s.map_register(*o, key);
    if (!reg || reg->empty())
        return std::nullopt;
    return s.ref_of(reg->back());
}

std::optional<ValueRef> Document::peek(const ObjId& list, size_t index) const {
    const OpSet& s = m_impl->state;
    if (std::optional<ValueRef> stored; s.peek_stored_at(list, index, stored))
        return stored;
    const Object* o = s.object(list);
    if (!o || o->type == ObjType::Map || index >= o->s->seq.visible())
        return std::nullopt;
    if (o->type == ObjType::Text) {
        // A view of the character inside the text's UTF-8 content.
        std::string_view all = s.text_of(*o);
        size_t at = utf8_offset(all, index);
        size_t end = utf8_offset(all.substr(at), 1) + at;
        return ValueRef{.kind = ScalarKind::Str, .s = all.substr(at, end - at)};
    }
    auto el = o->s->seq.visible_at(index);
    s.read_ahead(*o->s, el.payload);
    return s.ref_of(o->s->slots[el.payload].back());
}

std::string_view Document::text_view(const ObjId& text) const {
    if (std::string_view stored; m_impl->state.stored_text(text, stored))
        return stored;
    const Object* o = m_impl->state.object(text);
    if (!o || o->type != ObjType::Text)
        return {};
    return m_impl->state.text_of(*o);
}

// Every entry of the register in register order; empty when the map or the key is missing.
std::vector<Value> Document::get_all(const ObjId& map, std::string_view key) const {
    const OpSet& s = m_impl->state;
    std::vector<Value> out;
    const Object* o = s.object(map);
    if (!o || o->type != ObjType::Map)
        return out;
    if (const Register* reg = s.map_register(*o, key))
        for (const RegEntry& e : *reg)
            out.push_back(s.value_of(e));
    return out;
}

std::vector<std::string> Document::keys(const ObjId& map) const {
    std::vector<std::string> out;
    const Object* o = m_impl->state.object(map);
    if (!o || o->type != ObjType::Map)
        return out;
    out.reserve(o->map.entries.size());
    for (const auto& [key, reg] : o->map.entries)
        out.emplace_back(key.view());
    return out;
}

std::vector<std::pair<std::string, Value>> Document::entries(const ObjId& map) const {
    const OpSet& s = m_impl->state;
    std::vector<std::pair<std::string, Value>> out;
    const Object* o = s.object(map);
    if (!o || o->type != ObjType::Map)
        return out;
    out.reserve(o->map.entries.size());
    for (const auto& [key, reg] : o->map.entries)
        out.emplace_back(std::string(key.view()), s.value_of(reg.back()));
    return out;
}

// Stored answer first; otherwise the length of the object under the key, and 0 for a scalar or a
// missing key.
size_t Document::length_at(const ObjId& map, std::string_view key) const {
    const OpSet& s = m_impl->state;
    if (size_t stored = 0; s.peek_stored_length(map, key, stored))
        return stored;
    auto value = peek(map, key);
    return value && value->is_object() ? length(value->id) : 0;
}

bool Document::scan_stored(const ObjId& list, std::span<const std::string_view> keys,
                           const StoredVisit& visit) const {
    return m_impl->state.scan_stored(list, keys, visit);
}

size_t Document::length(const ObjId& obj) const {
    if (size_t stored = 0; m_impl->state.stored_length(obj, stored))
        return stored;
    const Object* o = m_impl->state.object(obj);
    if (!o)
        return 0;
    // A map's length is its key count; a sequence counts only visible elements.
    return o->type == ObjType::Map ? o->map.entries.size() : o->s->seq.visible();
}

std::string Document::text(const ObjId& text) const {
    if (std::string_view stored; m_impl->state.stored_text(text, stored))
        return std::string(stored);
    const Object* o = m_impl->state.object(text);
    if (!o || o->type != ObjType::Text)
        return {};
    return std::string(m_impl->state.text_of(*o));
}

uint64_t Document::revision() const {
    return m_impl->state.revision();
}

uint64_t Document::subtree_revision(const ObjId& obj) const {
    return m_impl->state.subtree_revision(obj);
}

uint64_t Document::instance_id() const {
    return m_impl->instance;
}

// Process-wide and starting at 1. Relaxed ordering is enough because only distinct values are
// needed.
uint64_t next_instance() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// ---- Writes ----

namespace {

// Yields errors such as "no such object" or "not a list".
Result<const Object*> expect(const OpSet& s, const ObjId& id, ObjType type) {
    const Object* o = s.object(id);
    if (!o)
        return make_error("no such object");
    if (o->type != type)
        return make_error(std::string("not a ") + type_name(type));
    return o;
}

Result<const Object*> expect_sequence(const OpSet& s, const ObjId& id) {
    const Object* o = s.object(id);
    if (!o)
        return make_error("no such object");
    if (o->type == ObjType::Map)
        return make_error("not a list or text");
    return o;
}

} // namespace

Result<void> Document::put(const ObjId& map, std::string_view key, Scalar value) {
    auto o = expect(m_impl->state, map, ObjType::Map);
    if (!o)
        return o.error();
    // The preds name every current entry, so the put replaces all values this replica sees.
    Op op{.action = OpAction::MapPut, .obj = map, .key = std::string(key), .value = std::move(value)};
    op.pred = register_ids(m_impl->state.map_register(**o, key));
    m_impl->local_op(op);
    return ok();
}

Result<ObjId> Document::put_object(const ObjId& map, std::string_view key, ObjType type) {
    auto o = expect(m_impl->state, map, ObjType::Map);
    if (!o)
        return o.error();
    Op op{.action = OpAction::MapMake, .make = type, .obj = map, .key = std::string(key)};
    op.pred = register_ids(m_impl->state.map_register(**o, key));
    if (op.pred.empty()) {
        // A container made where one was deleted is a new one, not a
        // concurrent creation of the deleted one: it overwrites the delete.
        if (auto deleted = m_impl->state.last_delete(**o, key))
            op.pred.push_back(*deleted);
    }
    // The id of the make op becomes the new object's id.
    return m_impl->local_op(op);
}

Result<void> Document::put(const ObjId& list, size_t index, Scalar value) {
    auto o = expect(m_impl->state, list, ObjType::List);
    if (!o)
        return o.error();
    // Put needs an existing element, so index must be below the visible count; insert also accepts
    // index equal to the count, which appends.
    if (index >= (*o)->s->seq.visible())
        return make_error("index out of range");
    auto el = (*o)->s->seq.visible_at(index);
    Op op{.action = OpAction::ListPut, .obj = list, .elem = el.id, .value = std::move(value)};
    op.pred = register_ids(&(*o)->s->slots[el.payload]);
    m_impl->local_op(op);
    return ok();
}

Result<ObjId> Document::put_object(const ObjId& list, size_t index, ObjType type) {
    auto o = expect(m_impl->state, list, ObjType::List);
    if (!o)
        return o.error();
    if (index >= (*o)->s->seq.visible())
        return make_error("index out of range");
    auto el = (*o)->s->seq.visible_at(index);
    Op op{.action = OpAction::ListMake, .make = type, .obj = list, .elem = el.id};
    op.pred = register_ids(&(*o)->s->slots[el.payload]);
    return m_impl->local_op(op);
}

Result<void> Document::insert(const ObjId& list, size_t index, Scalar value) {
    auto o = expect(m_impl->state, list, ObjType::List);
    if (!o)
        return o.error();
    if (index > (*o)->s->seq.visible())
        return make_error("index out of range");
    // Inserts after the element at index-1. Index 0 names the head, counter 0. For example, index
    // 2 inserts after visible element 1.
    OpId ref = index == 0 ? OpId{} : (*o)->s->seq.visible_at(index - 1).id;
    m_impl->local_op(Op{.action = OpAction::ListInsert, .obj = list, .elem = ref, .value = std::move(value)});
    return ok();
}

Result<ObjId> Document::insert_object(const ObjId& list, size_t index, ObjType type) {
    auto o = expect(m_impl->state, list, ObjType::List);
    if (!o)
        return o.error();
    if (index > (*o)->s->seq.visible())
        return make_error("index out of range");
    OpId ref = index == 0 ? OpId{} : (*o)->s->seq.visible_at(index - 1).id;
    return m_impl->local_op(Op{.action = OpAction::ListInsertMake, .make = type, .obj = list, .elem = ref});
}

Result<void> Document::delete_key(const ObjId& map, std::string_view key) {
    auto o = expect(m_impl->state, map, ObjType::Map);
    if (!o)
        return o.error();
    const Register* reg = m_impl->state.map_register(**o, key);
    // Deleting a missing key succeeds without recording an op.
    if (!reg || reg->empty())
        return ok();
    m_impl->local_op(
        Op{.action = OpAction::MapDelete, .obj = map, .key = std::string(key), .pred = register_ids(reg)});
    return ok();
}

Result<void> Document::delete_at(const ObjId& list, size_t index) {
    auto o = expect_sequence(m_impl->state, list);
    if (!o)
        return o.error();
    // Text deletion goes through splice_text so it becomes TextDelete ranges.
    if ((*o)->type == ObjType::Text)
        return splice_text(list, index, 1, {});
    if (index >= (*o)->s->seq.visible())
        return make_error("index out of range");
    auto el = (*o)->s->seq.visible_at(index);
    m_impl->local_op(Op{.action = OpAction::ListDelete,
                        .obj = list,
                        .elem = el.id,
                        .pred = register_ids(&(*o)->s->slots[el.payload])});
    return ok();
}

Result<void> Document::increment(const ObjId& map, std::string_view key, int64_t by) {
    auto o = expect(m_impl->state, map, ObjType::Map);
    if (!o)
        return o.error();
    const Register* reg = m_impl->state.map_register(**o, key);
    // Only allowed when the returned value is a counter; the preds take only the counter entries.
    if (!reg || reg->empty() || !reg->back().is(ScalarKind::Counter))
        return make_error("not a counter");
    Op op{.action = OpAction::MapIncrement, .obj = map, .key = std::string(key), .by = by};
    for (const RegEntry& e : *reg)
        if (e.is(ScalarKind::Counter))
            op.pred.push_back(e.id());
    m_impl->local_op(op);
    return ok();
}

Result<void> Document::splice_text(const ObjId& text, size_t pos, size_t del, std::string_view insert) {
    auto o = expect(m_impl->state, text, ObjType::Text);
    if (!o)
        return o.error();
    const Sequence& seq = (*o)->s->seq;
    // Written as del > visible - pos so pos + del cannot overflow. For example, visible 5, pos 3,
    // del 3 fails because 3 > 2.
    if (pos > seq.visible() || del > seq.visible() - pos)
        return make_error("range out of bounds");
    Op ins{.action = OpAction::TextInsert, .obj = text};
    // The text is checked before any op is applied, so invalid UTF-8 leaves the document
    // unchanged.
    if (!utf8_decode(insert, ins.text))
        return make_error("text is not valid UTF-8");
    if (del > 0) {
        std::vector<std::pair<OpId, uint32_t>> ranges;
        // Ranges are collected before applying, since each delete changes seq. Each range becomes
        // one TextDelete.
        seq.visible_ranges(pos, del, [&](OpId first, uint32_t n) { ranges.emplace_back(first, n); });
        for (auto [first, n] : ranges)
            m_impl->local_op(Op{.action = OpAction::TextDelete, .obj = text, .elem = first, .len = n});
    }
    if (!ins.text.empty()) {
        // Computed after the deletes; deleted characters are no longer visible, so pos-1 still
        // names the character before the splice.
        ins.elem = pos == 0 ? OpId{} : seq.visible_at(pos - 1).id;
        m_impl->local_op(ins);
    }
    return ok();
}

} // namespace crdt
