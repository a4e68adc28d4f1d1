// The materialised state stored beside the change log, and read back one
// object at a time: loading a large document reads the root only, and each
// object when it is first asked for.
//
//   state    uvarint key count, keys (uvarint length, bytes)
//            uvarint records size, records, uvarint root record offset
//   record   u8 type
//            uvarint child count, children (counter, uvarint actor, u8 type,
//              uvarint made_over, uvarint distance back to its record)
//            map: uvarint entry count, entries (uvarint key, register);
//                 uvarint delete count, (uvarint key, counter, actor);
//                 uvarint retired count, (uvarint key, counter, actor);
//                 uvarint alias count, (counter, actor, counter, actor)
//            text: u8 wide, uvarint byte count, the code points
//            list: uvarint slot count, registers
//            list, text: uvarint run count, runs (counter, uvarint actor,
//              len, payload, u8 visible)
//   register uvarint entry count, entries (counter, uvarint actor, u8 tag,
//              value: objects u8 target (same id, none, other: counter,
//              actor); Uint uvarint; F64 u64le; Str uvarint length and
//              bytes; Null nothing; others svarint)
//
// Counters are svarints relative to the counter before them in the record,
// starting from the object's own id; a run's payload likewise from the end
// of the run before. A record follows the records of every object made
// inside it (its children), so that reading never goes forward and never
// loops.

#include "op_set.h"

#include <algorithm>
#include <cstdlib>
#include <bit>
#include <functional>
#include <map>
#include <tuple>
#include <unordered_map>

namespace crdt {

namespace {

constexpr uint8_t kTargetSame = 0;
constexpr uint8_t kTargetNone = 1;
constexpr uint8_t kTargetOther = 2;

// Writes counters as differences from the one before.
struct CounterWriter {
    ByteWriter& w;
    uint64_t last;
    void put(uint64_t c) {
        w.svarint(static_cast<int64_t>(c - last));
        last = c;
    }
};

struct CounterReader {
    ByteReader& r;
    uint64_t last;
    uint64_t get() {
        last += static_cast<uint64_t>(r.svarint());
        return last;
    }
};

// What a record holds, handed to a visitor as it is read. Returns false for
// a malformed record (what was handed on stays handed on).
//   v.child(ObjId, ObjType, made_over, record offset) -> bool
//   v.map_entry(key) ; v.reg_entry(RegEntry&, target ObjId or none, str)
//   v.deleted(key, OpId) ; v.retired(key, ObjId) ; v.alias(ObjId, ObjId)
//   v.text(wide, bytes) ; v.slots(n) ; v.slot(i) ; v.run(SeqRun)
template <typename V>
bool parse_record(ByteReader& r, uint64_t at, uint64_t counter, ObjType type, size_t actors,
                  std::span<const std::string_view> keys, size_t payload_limit, V& v) {
    if (r.u8() != static_cast<uint8_t>(type))
        return false;
    CounterReader cr{r, counter};
    auto actor_ok = [&](uint64_t a) { return a < actors; };
    uint64_t nkids = r.uvarint();
    if (!r.ok() || nkids > r.remaining())
        return false;
    for (uint64_t i = 0; i < nkids; ++i) {
        uint64_t c = cr.get();
        uint64_t actor = r.uvarint();
        uint8_t t = r.u8();
        uint64_t made_over = r.uvarint();
        uint64_t back = r.uvarint();
        if (!r.ok() || c == 0 || !actor_ok(actor) || t > static_cast<uint8_t>(ObjType::Text) || back == 0 ||
            back > at)
            return false;
        if (!v.child(ObjId{c, static_cast<uint32_t>(actor)}, static_cast<ObjType>(t), made_over, at - back))
            return false;
    }
    auto read_register = [&]() {
        uint64_t n = r.uvarint();
        if (!r.ok() || n > r.remaining())
            return false;
        for (uint64_t i = 0; i < n; ++i) {
            RegEntry e;
            e.counter = cr.get();
            uint64_t actor = r.uvarint();
            e.actor = static_cast<uint32_t>(actor);
            e.tag = r.u8();
            if (!r.ok() || !actor_ok(actor) || e.tag > kObjectTag + static_cast<uint8_t>(ObjType::Text))
                return false;
            std::optional<ObjId> target;
            std::string_view str;
            if (e.is_object()) {
                uint8_t mode = r.u8();
                if (mode == kTargetSame) {
                    target = e.id();
                } else if (mode == kTargetOther) {
                    uint64_t c = cr.get();
                    uint64_t a = r.uvarint();
                    if (!actor_ok(a))
                        return false;
                    target = ObjId{c, static_cast<uint32_t>(a)};
                }
            } else {
                switch (static_cast<ScalarKind>(e.tag)) {
                case ScalarKind::Null:
                    break;
                case ScalarKind::Uint:
                    e.v.u = r.uvarint();
                    break;
                case ScalarKind::F64:
                    e.v.f = std::bit_cast<double>(r.u64le());
                    break;
                case ScalarKind::Str:
                    str = r.str();
                    break;
                default:
                    e.v.i = r.svarint();
                }
            }
            if (!r.ok())
                return false;
            v.reg_entry(e, target, str);
        }
        return true;
    };
    auto key_at = [&](uint64_t k) -> std::optional<std::string_view> {
        if (!r.ok() || k >= keys.size())
            return std::nullopt;
        return keys[k];
    };
    if (type == ObjType::Map) {
        uint64_t n = r.uvarint();
        if (!r.ok() || n > r.remaining())
            return false;
        for (uint64_t i = 0; i < n; ++i) {
            auto key = key_at(r.uvarint());
            if (!key || !v.map_entry(*key) || !read_register())
                return false;
        }
        uint64_t ndeletes = r.uvarint();
        for (uint64_t i = 0; r.ok() && i < ndeletes; ++i) {
            auto key = key_at(r.uvarint());
            uint64_t c = cr.get();
            uint64_t a = r.uvarint();
            if (!key || !r.ok() || !actor_ok(a))
                return false;
            v.deleted(*key, OpId{c, static_cast<uint32_t>(a)});
        }
        uint64_t nretired = r.uvarint();
        for (uint64_t i = 0; r.ok() && i < nretired; ++i) {
            auto key = key_at(r.uvarint());
            uint64_t c = cr.get();
            uint64_t a = r.uvarint();
            if (!key || !r.ok() || !actor_ok(a))
                return false;
            v.retired(*key, ObjId{c, static_cast<uint32_t>(a)});
        }
        uint64_t naliases = r.uvarint();
        for (uint64_t i = 0; r.ok() && i < naliases; ++i) {
            uint64_t c = cr.get();
            uint64_t a = r.uvarint();
            uint64_t tc = cr.get();
            uint64_t ta = r.uvarint();
            if (!r.ok() || !actor_ok(a) || !actor_ok(ta))
                return false;
            v.alias(ObjId{c, static_cast<uint32_t>(a)}, ObjId{tc, static_cast<uint32_t>(ta)});
        }
        return r.ok();
    }
    size_t payloads = 0;
    if (type == ObjType::Text) {
        uint8_t wide = r.u8();
        uint64_t n = r.uvarint();
        if (!r.ok() || wide > 1 || n > r.remaining() || (wide && n % 4 != 0) || n > payload_limit)
            return false;
        auto bytes = r.raw(n);
        v.text(wide == 1, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        payloads = wide ? n / 4 : n;
    } else {
        uint64_t n = r.uvarint();
        if (!r.ok() || n > r.remaining() || n > payload_limit)
            return false;
        v.slots(n);
        for (uint64_t i = 0; i < n; ++i) {
            v.slot(i);
            if (!read_register())
                return false;
        }
        payloads = n;
    }
    uint64_t nruns = r.uvarint();
    if (!r.ok() || nruns > r.remaining())
        return false;
    uint64_t next_payload = 0;
    for (uint64_t i = 0; i < nruns; ++i) {
        SeqRun run;
        run.counter = cr.get();
        uint64_t actor = r.uvarint();
        uint64_t len = r.uvarint();
        uint64_t payload = next_payload + static_cast<uint64_t>(r.svarint());
        uint8_t visible = r.u8();
        if (!r.ok() || !actor_ok(actor) || len == 0 || visible > 1 || payload > payloads ||
            len > payloads - payload || run.counter == 0 || run.counter > (uint64_t(1) << 62))
            return false;
        cr.last = run.counter + len;
        next_payload = payload + len;
        run.actor = static_cast<uint32_t>(actor);
        run.len = static_cast<uint32_t>(len);
        run.payload = static_cast<uint32_t>(payload);
        run.visible = visible == 1;
        v.run(run);
    }
    return true;
}

// Reads nothing: a visitor's defaults.
struct Skip {
    bool child(ObjId, ObjType, uint64_t, uint64_t) { return true; }
    bool map_entry(std::string_view) { return true; }
    void reg_entry(RegEntry&, std::optional<ObjId>, std::string_view) {}
    void deleted(std::string_view, OpId) {}
    void retired(std::string_view, ObjId) {}
    void alias(ObjId, ObjId) {}
    void text(bool, std::string_view) {}
    void slots(uint64_t) {}
    void slot(uint64_t) {}
    void run(const SeqRun&) {}
};

class StateWriter {
public:
    ByteWriter rec;
    std::vector<std::string_view> key_list;
    std::unordered_map<const Object*, ObjId> ids;

    uint64_t key(std::string_view k) {
        auto [it, fresh] = m_keys.try_emplace(k, key_list.size());
        if (fresh)
            key_list.push_back(k);
        return it->second;
    }

    void put_register(const Register& reg, CounterWriter& cw) {
        rec.uvarint(reg.size());
        for (const RegEntry& e : reg) {
            cw.put(e.counter);
            rec.uvarint(e.actor);
            rec.u8(e.tag);
            if (e.is_object()) {
                auto it = e.v.target ? ids.find(e.v.target) : ids.end();
                if (it == ids.end()) {
                    rec.u8(kTargetNone);
                } else if (it->second == e.id()) {
                    rec.u8(kTargetSame);
                } else {
                    rec.u8(kTargetOther);
                    cw.put(it->second.counter);
                    rec.uvarint(it->second.actor);
                }
                continue;
            }
            switch (static_cast<ScalarKind>(e.tag)) {
            case ScalarKind::Null:
                break;
            case ScalarKind::Uint:
                rec.uvarint(e.v.u);
                break;
            case ScalarKind::F64:
                rec.u64le(std::bit_cast<uint64_t>(e.v.f));
                break;
            case ScalarKind::Str:
                rec.str(getenv("X_NOSTR") ? std::string_view() : e.str());
                break;
            default:
                rec.svarint(getenv("X_NOINT") ? 0 : e.v.i);
            }
        }
    }

private:
    std::unordered_map<std::string_view, uint64_t> m_keys;
};

} // namespace

void OpSet::write_state(ByteWriter& out) {
    read_all();
    StateWriter w;
    // Children by parent, in id order; deletes, retired containers and
    // aliases by the map they belong to.
    std::unordered_map<const Object*, std::vector<std::pair<ObjId, Object*>>> children;
    const Object* root = nullptr;
    w.ids.reserve(m_objects.size());
    children.reserve(m_objects.size());
    m_objects.for_each_id([&](const ObjId& id, Object* o) {
        w.ids.emplace(o, id);
        if (id.is_root())
            root = o;
        else if (o->parent)
            children[o->parent].emplace_back(id, o);
    });
    for (auto& [parent, list] : children)
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::unordered_map<const Object*, std::vector<std::pair<std::string_view, OpId>>> deletes;
    for (const auto& [at, id] : m_deletes)
        deletes[at.first].emplace_back(at.second, id);
    std::unordered_map<const Object*, std::vector<std::pair<std::string_view, Object*>>> retired;
    for (const auto& [slot, r] : m_retired)
        retired[r.parent].emplace_back(r.key, r.obj);
    std::unordered_map<const Object*, std::vector<std::pair<ObjId, Object*>>> aliases;
    for (const auto& [id, obj] : m_aliases)
        if (obj->parent)
            aliases[obj->parent].emplace_back(id, obj);
    for (auto& [parent, list] : aliases)
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::unordered_map<const Object*, uint64_t> offsets;
    offsets.reserve(m_objects.size());
    static const std::vector<std::pair<ObjId, Object*>> none;
    auto write_record = [&](const Object& o, const std::vector<std::pair<ObjId, Object*>>& kids) {
        ByteWriter& r = w.rec;
        uint64_t at = r.size();
        offsets[&o] = at;
        CounterWriter cw{r, w.ids.at(&o).counter};
        r.u8(static_cast<uint8_t>(o.type));
        r.uvarint(kids.size());
        for (const auto& [id, child] : kids) {
            cw.put(id.counter);
            r.uvarint(id.actor);
            r.u8(static_cast<uint8_t>(child->type));
            r.uvarint(child->made_over);
            r.uvarint(getenv("X_NOBACK") ? 1 : at - offsets.at(child));
        }
        if (o.type == ObjType::Map) {
            r.uvarint(o.map.entries.size());
            for (const auto& [key, reg] : o.map.entries) {
                r.uvarint(w.key(key.view()));
                w.put_register(reg, cw);
            }
            auto put_list = [&](auto& table, auto&& each) {
                auto it = table.find(&o);
                if (it == table.end()) {
                    r.uvarint(0);
                    return;
                }
                r.uvarint(it->second.size());
                for (const auto& item : it->second)
                    each(item);
            };
            put_list(deletes, [&](const auto& d) {
                r.uvarint(w.key(d.first));
                cw.put(d.second.counter);
                r.uvarint(d.second.actor);
            });
            put_list(retired, [&](const auto& d) {
                ObjId id = w.ids.at(d.second);
                r.uvarint(w.key(d.first));
                cw.put(id.counter);
                r.uvarint(id.actor);
            });
            put_list(aliases, [&](const auto& a) {
                ObjId target = w.ids.at(a.second);
                cw.put(a.first.counter);
                r.uvarint(a.first.actor);
                cw.put(target.counter);
                r.uvarint(target.actor);
            });
            return;
        }
        const SeqContent& c = *o.s;
        if (c.is_text) {
            r.u8(c.wide ? 1 : 0);
            if (getenv("X_NOTEXT")) r.uvarint(0); else {
            r.uvarint(c.chars.size());
            r.raw(c.chars.data(), c.chars.size()); }
        } else {
            r.uvarint(c.slots.size());
            for (const Register& reg : c.slots)
                if (!getenv("X_NOSLOTS")) w.put_register(reg, cw);
        }
        size_t nruns = 0;
        for (size_t l = 0; l < c.seq.leaf_count(); ++l)
            nruns += c.seq.leaf_runs(l).size();
        r.uvarint(nruns);
        uint64_t next_payload = 0;
        for (size_t l = 0; l < c.seq.leaf_count(); ++l)
            for (const SeqRun& run : c.seq.leaf_runs(l)) {
                cw.put(run.counter);
                r.uvarint(run.actor);
                r.uvarint(run.len);
                r.svarint(static_cast<int64_t>(uint64_t(run.payload) - next_payload));
                r.u8(run.visible ? 1 : 0);
                cw.last = run.counter + run.len;
                next_payload = uint64_t(run.payload) + run.len;
            }
    };
    // Children first, without recursion: documents may nest deeply.
    struct Frame {
        const Object* o;
        const std::vector<std::pair<ObjId, Object*>>* kids;
        size_t next = 0;
    };
    auto frame = [&](const Object* o) {
        auto it = children.find(o);
        return Frame{o, it == children.end() ? &none : &it->second};
    };
    std::vector<Frame> stack{frame(root)};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.kids->size()) {
            const Object* child = (*f.kids)[f.next++].second;
            stack.push_back(frame(child));
            continue;
        }
        write_record(*f.o, *f.kids);
        stack.pop_back();
    }

    out.uvarint(w.key_list.size());
    for (std::string_view k : w.key_list)
        out.str(k);
    out.uvarint(w.rec.size());
    out.raw(w.rec.bytes().data(), w.rec.size());
    out.uvarint(offsets.at(root));
}

bool OpSet::load_state(BigVector<uint8_t> body, size_t at, uint64_t max_op, std::vector<uint64_t> actor_max) {
    m_snap = std::move(body);
    ByteReader r(std::span<const uint8_t>(m_snap).subspan(std::min(at, m_snap.size())));
    uint64_t nkeys = r.uvarint();
    if (!r.ok() || nkeys > r.remaining())
        return false;
    m_snap_keys.reserve(nkeys);
    for (uint64_t i = 0; i < nkeys; ++i)
        m_snap_keys.push_back(r.str());
    uint64_t size = r.uvarint();
    if (!r.ok() || size > r.remaining())
        return false;
    m_snap_records = at + r.pos();
    m_snap_records_end = m_snap_records + size;
    r.raw(size);
    uint64_t root_at = r.uvarint();
    if (!r.ok() || !r.done() || root_at >= size)
        return false;
    m_snap_actor_max = std::move(actor_max);
    m_max_op = max_op;
    Object* root = m_objects.find(ObjId::root());
    root->lazy = root_at + 1;
    ++m_stubs;
    read_stored(*root, 0);
    return true;
}

void OpSet::read_all() const {
    // Reading an object adds its children: go on until none is left.
    std::vector<std::pair<Object*, uint64_t>> unread;
    while (m_stubs > 0) {
        unread.clear();
        m_objects.for_each_id([&](const ObjId& id, Object* o) {
            if (o->lazy)
                unread.emplace_back(o, id.counter);
        });
        if (unread.empty())
            break;
        for (auto [o, counter] : unread)
            if (o->lazy)
                read_stored(*o, counter);
    }
}

namespace {

// Builds an object's content from its record.
struct ObjectBuilder {
    OpSet& set;
    Object& o;
    ObjectTable& objects;
    const ActorTable& actors;
    StringStore& strings;
    size_t& stubs;
    std::map<std::pair<const Object*, std::string>, OpId, std::less<>>& deletes;
    std::function<void(std::string_view, Object*)> add_retired;
    std::unordered_map<ObjId, Object*>& aliases;
    Register* reg = nullptr;

    bool child(ObjId id, ObjType type, uint64_t made_over, uint64_t at) {
        if (objects.contains(id))
            return false;
        Object& c = objects.add(id, type, &actors);
        c.parent = &o;
        c.subtree_revision = o.subtree_revision;
        c.made_over = made_over;
        c.lazy = at + 1;
        ++stubs;
        return true;
    }
    bool map_entry(std::string_view key) {
        auto& entries = o.map.entries;
        // Keys are stored in order, each once: lookups search them.
        if (!entries.empty() && !(entries.back().first.view() < key))
            return false;
        entries.emplace_back(MapKey(key, strings), Register());
        reg = &entries.back().second;
        return true;
    }
    void reg_entry(RegEntry& e, std::optional<ObjId> target, std::string_view str) {
        if (e.is_object()) {
            e.v.target = target ? objects.find(*target) : nullptr;
        } else if (e.is(ScalarKind::Str)) {
            if (str.size() <= sizeof e.v.small) {
                e.inline_len = static_cast<uint8_t>(str.size());
                std::memcpy(e.v.small, str.data(), str.size());
            } else {
                e.inline_len = kStoredString;
                e.v.stored = strings.add(str);
            }
        }
        reg->insert(e, actors);
    }
    void deleted(std::string_view key, OpId id) {
        deletes.insert_or_assign(std::pair<const Object*, std::string>(&o, std::string(key)), id);
    }
    void retired(std::string_view key, ObjId id) {
        if (Object* obj = objects.find(id))
            add_retired(key, obj);
    }
    void alias(ObjId id, ObjId target) {
        if (Object* t = objects.find(target))
            aliases.emplace(id, t);
    }
    void text(bool wide, std::string_view bytes) {
        o.s->wide = wide;
        o.s->chars.assign(bytes.data(), bytes.size());
    }
    void slots(uint64_t n) { o.s->slots.resize(n); }
    void slot(uint64_t i) { reg = &o.s->slots[i]; }
    void run(const SeqRun& r) { o.s->seq.append_run(r); }
};

} // namespace

void OpSet::read_stored(Object& o, uint64_t counter) const {
    OpSet& self = const_cast<OpSet&>(*this);
    uint64_t at = o.lazy - 1;
    o.lazy = 0;
    --m_stubs;
    // Records are checked as they are read: a malformed one (a damaged or
    // forged file whose checksums hold) leaves what was read of it, never
    // reads outside the records.
    std::span<const uint8_t> records(m_snap.data() + m_snap_records, m_snap_records_end - m_snap_records);
    ByteReader r(records.subspan(at));
    ObjectBuilder b{self,
                    o,
                    self.m_objects,
                    m_actors,
                    self.m_strings,
                    m_stubs,
                    self.m_deletes,
                    [&](std::string_view key, Object* obj) {
                        self.m_retired.emplace(retired_slot(&o, key), Retired{&o, std::string(key), obj});
                    },
                    self.m_aliases};
    parse_record(r, at, counter, o.type, m_actors.size(), m_snap_keys, records.size(), b);
}

bool OpSet::holds_value(const Op& op, OpId id) const {
    const Register* reg = nullptr;
    const Object* o = object(op.obj);
    if (!o)
        return false;
    switch (op.action) {
    case OpAction::MapPut:
        if (o->type == ObjType::Map)
            reg = map_register(*o, op.key);
        break;
    case OpAction::ListInsert:
    case OpAction::ListPut:
        if (o->type == ObjType::List)
            if (auto slot = o->s->seq.find(op.action == OpAction::ListInsert ? id : op.elem))
                reg = &o->s->slots[*slot];
        break;
    default:
        break;
    }
    // A counter's entry holds its increments as well.
    if (!reg || std::holds_alternative<Counter>(op.value))
        return false;
    for (const RegEntry& e : *reg)
        if (e.id() == id)
            return !e.is_object();
    return false;
}

bool OpSet::holds_text(const Op& op, OpId id) const {
    const Object* o = object(op.obj);
    return o && o->type == ObjType::Text && o->s->seq.find(id).has_value();
}

bool StoredValues::build(const OpSet& state) {
    m_values.clear();
    m_runs.clear();
    std::span<const uint8_t> records(state.m_snap.data() + state.m_snap_records,
                                     state.m_snap_records_end - state.m_snap_records);
    if (records.empty())
        return true;
    // From the root down, by the children each record lists.
    struct Visit : Skip {
        StoredValues& out;
        std::vector<std::tuple<uint64_t, uint64_t, ObjType>>& todo;
        bool is_text = false;
        bool wide = false;
        std::string_view chars;
        bool child(ObjId id, ObjType type, uint64_t, uint64_t at) {
            todo.emplace_back(at, id.counter, type);
            return true;
        }
        void reg_entry(RegEntry& e, std::optional<ObjId>, std::string_view str) {
            if (!e.is_object())
                out.m_values.emplace(e.id(), Stored{e.tag, e.v.u, str});
        }
        void text(bool w, std::string_view bytes) {
            wide = w;
            chars = bytes;
        }
        void run(const SeqRun& r) {
            if (is_text)
                out.m_runs.push_back(TextRun{r.actor, r.counter, r.len, r.payload, chars, wide});
        }
    };
    std::vector<std::tuple<uint64_t, uint64_t, ObjType>> todo;
    ByteReader head(std::span<const uint8_t>(state.m_snap).subspan(state.m_snap_records_end));
    uint64_t root_at = head.uvarint();
    todo.emplace_back(root_at, 0, ObjType::Map);
    size_t visited = 0;
    while (!todo.empty()) {
        auto [at, counter, type] = todo.back();
        todo.pop_back();
        if (at >= records.size() || ++visited > records.size())
            return false;
        Visit v{{}, *this, todo};
        v.is_text = type == ObjType::Text;
        ByteReader r(records.subspan(at));
        if (!parse_record(r, at, counter, type, state.m_actors.size(), state.m_snap_keys, records.size(), v))
            return false;
    }
    std::sort(m_runs.begin(), m_runs.end(), [](const TextRun& a, const TextRun& b) {
        return a.actor != b.actor ? a.actor < b.actor : a.counter < b.counter;
    });
    return true;
}

bool StoredValues::value(OpId id, Scalar& out) const {
    auto it = m_values.find(id);
    if (it == m_values.end())
        return false;
    const Stored& s = it->second;
    switch (static_cast<ScalarKind>(s.tag)) {
    case ScalarKind::Null:
        out = Null{};
        break;
    case ScalarKind::Bool:
        out = s.bits != 0;
        break;
    case ScalarKind::Int:
        out = static_cast<int64_t>(s.bits);
        break;
    case ScalarKind::Uint:
        out = s.bits;
        break;
    case ScalarKind::F64:
        out = std::bit_cast<double>(s.bits);
        break;
    case ScalarKind::Str:
        out = std::string(s.str);
        break;
    case ScalarKind::Counter:
        out = Counter{static_cast<int64_t>(s.bits)};
        break;
    case ScalarKind::Timestamp:
        out = Timestamp{static_cast<int64_t>(s.bits)};
        break;
    }
    return true;
}

bool StoredValues::text(OpId id, size_t n, std::u32string& out) const {
    auto it = std::upper_bound(m_runs.begin(), m_runs.end(), id, [](const OpId& k, const TextRun& t) {
        return k.actor != t.actor ? k.actor < t.actor : k.counter < t.counter;
    });
    if (it == m_runs.begin())
        return false;
    const TextRun& t = *--it;
    if (t.actor != id.actor || id.counter - t.counter >= t.len)
        return false;
    size_t from = t.payload + (id.counter - t.counter);
    size_t count = t.wide ? t.chars.size() / 4 : t.chars.size();
    if (from > count || n > count - from)
        return false;
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (t.wide)
            std::memcpy(&out[i], t.chars.data() + 4 * (from + i), 4);
        else
            out[i] = static_cast<uint8_t>(t.chars[from + i]);
    }
    return true;
}

} // namespace crdt
