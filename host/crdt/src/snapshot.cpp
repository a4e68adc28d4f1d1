// The materialised state stored beside the change log, and read back one
// object at a time: loading a large document reads the root only, and each
// object when it is first asked for.
//
//   state    uvarint key count, keys (uvarint length, bytes)
//            uvarint shared count, shared strings (uvarint length, bytes)
//            uvarint size, strings; uvarint size, text; uvarint size, records
//            root: uvarint record offset, strings offset, text offset
//   record   u8 type
//            uvarint child count, children (counter, uvarint actor, u8 type,
//              uvarint made_over, uvarint distance back to its record,
//              svarint strings and text offsets below this record's)
//            map: uvarint entry count, entries (uvarint key, register);
//                 uvarint delete count, (uvarint key, counter, actor);
//                 uvarint retired count, (uvarint key, counter, actor);
//                 uvarint alias count, (counter, actor, counter, actor)
//            text: u8 wide, uvarint byte count (the bytes are in the text)
//            list: uvarint slot count, registers
//            list, text: uvarint run count, runs (counter, uvarint actor,
//              len, payload, u8 visible)
//   register uvarint entry count, entries (counter, uvarint actor, u8 tag,
//              value: objects u8 target (same id, none, other: counter,
//              actor); Uint uvarint; F64 u64le; Str uvarint 0 and length
//              (the bytes are next in the strings) or a shared string's
//              index + 1; Null nothing; others svarint)
//
// Counters are svarints relative to the counter before them in the record,
// starting from the object's own id; a run's payload likewise from the end
// of the run before. Strings and texts are kept apart from the records, each
// record's after another's, so that they compress as well as in a changes
// chunk. A record follows the records of every object made inside it (its
// children), so that reading never goes forward and never loops.

#include "op_set.h"

#include <algorithm>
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
// Strings up to this long held by several values are stored once: author
// and user ids, reaction emoji.
constexpr size_t kSharedMin = 1;
constexpr size_t kSharedMax = 64;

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

// Where a record is: its offset in the records and where its strings and
// text start.
struct Place {
    uint64_t at = 0;
    uint64_t strings = 0;
    uint64_t text = 0;
};

// Where an unread object's record is (see add_stored()).
Place unread_place(const Object& o) {
    return Place{o.lazy - 1, o.subtree_revision & 0xffffffffu, o.subtree_revision >> 32};
}

struct Stored {
    std::span<const uint8_t> records;
    std::span<const uint8_t> strings;
    std::span<const uint8_t> text;
    std::span<const std::string_view> keys;
    std::span<const uint8_t* const> shared; // in the stored form
    size_t actors = 0;
};

std::string_view as_view(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// What a record holds, handed to a visitor as it is read. Returns false for
// a malformed record (what was handed on stays handed on).
//   v.child(ObjId, ObjType, made_over, Place) -> bool
//   v.map_entry(key) -> bool ; v.reg_entry(RegEntry&, target id or none, str)
//   v.deleted(key, OpId) ; v.retired(key, ObjId) ; v.alias(ObjId, ObjId)
//   v.text(wide, bytes) ; v.slots(n) (-> bool: false stops) ; v.slot(i) ; v.run(SeqRun)
//   v.children(n) -> bool, optional: the child count, before the children
// A text's bytes are its code points, four bytes each, when wide; UTF-8
// for a visitor with kUtf8Text.
template <typename V>
bool parse_record(const Stored& st, const Place& place, uint64_t counter, ObjType type, V& v) {
    if (place.at >= st.records.size() || place.strings > st.strings.size() || place.text > st.text.size())
        return false;
    ByteReader r(st.records.subspan(place.at));
    ByteReader strings(st.strings.subspan(place.strings));
    if (r.u8() != static_cast<uint8_t>(type))
        return false;
    CounterReader cr{r, counter};
    auto actor_ok = [&](uint64_t a) { return a < st.actors; };
    uint64_t nkids = r.uvarint();
    if (!r.ok() || nkids > r.remaining())
        return false;
    if constexpr (requires { v.children(nkids); }) {
        if (!v.children(nkids))
            return false;
    }
    Place prev = place;
    for (uint64_t i = 0; i < nkids; ++i) {
        uint64_t c = cr.get();
        uint64_t actor = r.uvarint();
        uint8_t t = r.u8();
        uint64_t made_over = r.uvarint();
        Place child{prev.at - static_cast<uint64_t>(r.svarint()),
                    prev.strings - static_cast<uint64_t>(r.svarint()),
                    prev.text - static_cast<uint64_t>(r.svarint())};
        // A child's record comes before its parent's.
        if (!r.ok() || c == 0 || !actor_ok(actor) || t > static_cast<uint8_t>(ObjType::Text) ||
            child.at >= place.at || child.strings > place.strings || child.text > place.text)
            return false;
        prev = child;
        if (!v.child(ObjId{c, static_cast<uint32_t>(actor)}, static_cast<ObjType>(t), made_over, child))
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
                case ScalarKind::Str: {
                    uint64_t k = r.uvarint();
                    const uint8_t* stored = nullptr;
                    if (k == 0) {
                        stored = strings.rest().data();
                        uint32_t len = strings.u32le();
                        strings.raw(len);
                        if (!strings.ok())
                            return false;
                    } else if (k <= st.shared.size()) {
                        stored = st.shared[k - 1];
                    } else {
                        return false;
                    }
                    uint32_t len;
                    std::memcpy(&len, stored, sizeof len);
                    if (len <= sizeof e.v.small) {
                        e.inline_len = static_cast<uint8_t>(len);
                        std::memcpy(e.v.small, stored + sizeof len, len);
                    } else {
                        e.inline_len = kStoredString;
                        e.v.stored = reinterpret_cast<const char*>(stored);
                    }
                    // A view into the state, not into the entry (a local).
                    str = std::string_view(reinterpret_cast<const char*>(stored) + sizeof len, len);
                    break;
                }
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
        if (!r.ok() || k >= st.keys.size())
            return std::nullopt;
        return st.keys[k];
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
        if (!r.ok() || wide > 1 || n > st.text.size() - place.text || n > 0xffffffffu)
            return false;
        std::string_view bytes = as_view(st.text.subspan(place.text, n));
        if constexpr (requires { V::kUtf8Text; }) {
            // Handed on as stored, checked.
            if (wide && !utf8_count(bytes, payloads))
                return false;
            if (!wide)
                payloads = n;
            v.text(wide == 1, bytes);
            v.code_points = payloads;
        } else if (wide) {
            // Kept as four bytes a code point.
            std::u32string cps;
            if (!utf8_decode(bytes, cps))
                return false;
            v.text(true, std::string_view(reinterpret_cast<const char*>(cps.data()), cps.size() * 4));
            payloads = cps.size();
        } else {
            v.text(false, bytes);
            payloads = n;
        }
    } else {
        uint64_t n = r.uvarint();
        if (!r.ok() || n > r.remaining())
            return false;
        if constexpr (std::is_same_v<decltype(v.slots(n)), bool>) {
            if (!v.slots(n))
                return false;
        } else {
            v.slots(n);
        }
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
    bool child(ObjId, ObjType, uint64_t, const Place&) { return true; }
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

// An object while the state is written: found from the object through its
// (otherwise unused) `lazy` field, which holds its index + 1.
struct Node {
    ObjId id;
    Object* o;
    const Object* parent;
    uint32_t kids_begin = 0; // its children, in the nodes sorted by parent
    uint32_t kids_end = 0;
    Place place;
};

class StateWriter {
public:
    explicit StateWriter(std::vector<Node>& n) : nodes(n) {}

    std::vector<Node>& nodes;
    ByteWriter rec;
    ByteWriter strings;
    ByteWriter text;
    std::vector<std::string_view> key_list;
    std::vector<std::string_view> shared_list;
    std::unordered_map<std::string_view, uint64_t> shared;

    const Node& node(const Object* o) const { return nodes[o->lazy - 1]; }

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
                if (!e.v.target) {
                    rec.u8(kTargetNone);
                } else if (node(e.v.target).id == e.id()) {
                    rec.u8(kTargetSame);
                } else {
                    rec.u8(kTargetOther);
                    cw.put(node(e.v.target).id.counter);
                    rec.uvarint(node(e.v.target).id.actor);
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
            case ScalarKind::Str: {
                std::string_view s = e.str();
                auto it = s.size() >= kSharedMin && s.size() <= kSharedMax ? shared.find(s) : shared.end();
                if (it != shared.end() && it->second != 0) {
                    rec.uvarint(it->second);
                } else {
                    rec.uvarint(0);
                    strings.u32le(static_cast<uint32_t>(s.size()));
                    strings.raw(s.data(), s.size());
                }
                break;
            }
            default:
                rec.svarint(e.v.i);
            }
        }
    }

    // Counts the strings values hold; those held more than once are shared.
    void count_strings(const Register& reg) {
        for (const RegEntry& e : reg) {
            if (!e.is(ScalarKind::Str) || e.str().size() < kSharedMin || e.str().size() > kSharedMax)
                continue;
            auto [it, fresh] = shared.try_emplace(e.str(), 0);
            if (!fresh && it->second == 0) {
                shared_list.push_back(it->first);
                it->second = shared_list.size();
            }
        }
    }

private:
    std::unordered_map<std::string_view, uint64_t> m_keys;
};

} // namespace

void OpSet::write_state(ByteWriter& out) {
    read_all();
    std::vector<Node> nodes;
    nodes.reserve(m_objects.size());
    m_objects.for_each_id([&](const ObjId& id, Object* o) { nodes.push_back(Node{id, o, o->parent}); });
    // Children together by parent, in id order.
    std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
        return a.parent != b.parent ? std::less<const Object*>()(a.parent, b.parent) : a.id < b.id;
    });
    for (size_t i = 0; i < nodes.size(); ++i)
        nodes[i].o->lazy = i + 1;
    for (size_t i = 0; i < nodes.size();) {
        size_t j = i;
        while (j < nodes.size() && nodes[j].parent == nodes[i].parent)
            ++j;
        if (nodes[i].parent) {
            Node& p = nodes[nodes[i].parent->lazy - 1];
            p.kids_begin = static_cast<uint32_t>(i);
            p.kids_end = static_cast<uint32_t>(j);
        }
        i = j;
    }
    StateWriter w{nodes};
    // Grown once rather than doubled: fresh pages are most of a save's cost.
    w.rec.bytes().reserve(nodes.size() * 32);
    for (const Node& n : nodes) {
        if (n.o->type == ObjType::Map) {
            for (const auto& [key, reg] : n.o->map.entries)
                w.count_strings(reg);
        } else if (!n.o->s->is_text) {
            for (const Register& reg : n.o->s->slots)
                w.count_strings(reg);
        }
    }
    // Deletes, retired containers and aliases by the map they belong to.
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

    auto write_record = [&](Node& n) {
        const Object& o = *n.o;
        ByteWriter& r = w.rec;
        n.place = Place{r.size(), w.strings.size(), w.text.size()};
        CounterWriter cw{r, n.id.counter};
        r.u8(static_cast<uint8_t>(o.type));
        r.uvarint(n.kids_end - n.kids_begin);
        // Places relative to the child before: children are written one
        // after another.
        Place prev = n.place;
        for (uint32_t k = n.kids_begin; k < n.kids_end; ++k) {
            const Node& child = nodes[k];
            cw.put(child.id.counter);
            r.uvarint(child.id.actor);
            r.u8(static_cast<uint8_t>(child.o->type));
            r.uvarint(child.o->made_over);
            r.svarint(static_cast<int64_t>(prev.at - child.place.at));
            r.svarint(static_cast<int64_t>(prev.strings - child.place.strings));
            r.svarint(static_cast<int64_t>(prev.text - child.place.text));
            prev = child.place;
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
                ObjId id = w.node(d.second).id;
                r.uvarint(w.key(d.first));
                cw.put(id.counter);
                r.uvarint(id.actor);
            });
            put_list(aliases, [&](const auto& a) {
                ObjId target = w.node(a.second).id;
                cw.put(a.first.counter);
                r.uvarint(a.first.actor);
                cw.put(target.counter);
                r.uvarint(target.actor);
            });
            return;
        }
        const SeqContent& c = *o.s;
        if (c.is_text) {
            // UTF-8, as in a changes chunk, rather than four bytes a code
            // point.
            r.u8(c.wide ? 1 : 0);
            if (c.wide) {
                std::string utf8;
                for (size_t i = 0; i < c.char_count(); ++i)
                    utf8_append(utf8, c.char_at(i));
                r.uvarint(utf8.size());
                w.text.raw(utf8.data(), utf8.size());
            } else {
                r.uvarint(c.chars.size());
                w.text.raw(c.chars.data(), c.chars.size());
            }
        } else {
            r.uvarint(c.slots.size());
            for (const Register& reg : c.slots)
                w.put_register(reg, cw);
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
        Node* n;
        uint32_t next;
    };
    Node& root = nodes[m_objects.find(ObjId::root())->lazy - 1];
    std::vector<Frame> stack{{&root, root.kids_begin}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.n->kids_end) {
            Node* child = &nodes[f.next++];
            stack.push_back({child, child->kids_begin});
            continue;
        }
        write_record(*f.n);
        stack.pop_back();
    }
    for (Node& n : nodes)
        n.o->lazy = 0;

    out.bytes().reserve(out.size() + w.rec.size() + w.strings.size() + w.text.size() + (size_t(1) << 16));
    out.uvarint(w.key_list.size());
    for (std::string_view k : w.key_list)
        out.str(k);
    out.uvarint(w.shared_list.size());
    for (std::string_view s : w.shared_list) {
        out.u32le(static_cast<uint32_t>(s.size()));
        out.raw(s.data(), s.size());
    }
    for (ByteWriter* part : {&w.strings, &w.text, &w.rec}) {
        out.uvarint(part->size());
        out.raw(part->bytes().data(), part->size());
    }
    out.uvarint(root.place.at);
    out.uvarint(root.place.strings);
    out.uvarint(root.place.text);
}

bool OpSet::load_state(std::shared_ptr<const BigVector<uint8_t>> body, size_t at, uint64_t max_op,
                       std::vector<uint64_t> actor_max) {
    m_snap = std::move(body);
    ByteReader r(state_body().subspan(std::min(at, m_snap->size())));
    uint64_t nkeys = r.uvarint();
    if (!r.ok() || nkeys > r.remaining())
        return false;
    m_snap_keys.reserve(nkeys);
    for (uint64_t i = 0; i < nkeys; ++i)
        m_snap_keys.push_back(r.str());
    uint64_t nshared = r.uvarint();
    if (!r.ok() || nshared > r.remaining() / 4)
        return false;
    m_snap_shared.reserve(nshared);
    for (uint64_t i = 0; i < nshared; ++i) {
        m_snap_shared.push_back(r.rest().data());
        r.raw(r.u32le());
    }
    for (auto* part : {&m_snap_strings, &m_snap_text, &m_snap_records}) {
        uint64_t size = r.uvarint();
        if (!r.ok() || size > r.remaining())
            return false;
        *part = r.raw(size);
    }
    Place root_at{r.uvarint(), r.uvarint(), r.uvarint()};
    if (!r.ok() || !r.done() || root_at.at >= m_snap_records.size() ||
        root_at.strings > m_snap_strings.size() || root_at.text > m_snap_text.size() ||
        m_snap_strings.size() > 0xffffffffu || m_snap_text.size() > 0xffffffffu)
        return false;
    m_snap_actor_max = std::move(actor_max);
    m_snap_max_op = max_op;
    m_snap_root = {root_at.at, root_at.strings, root_at.text};
    read_stored_root();
    return true;
}

void OpSet::share_stored(const OpSet& other) {
    m_snap = other.m_snap;
    m_snap_records = other.m_snap_records;
    m_snap_strings = other.m_snap_strings;
    m_snap_text = other.m_snap_text;
    m_snap_keys = other.m_snap_keys;
    m_snap_shared = other.m_snap_shared;
    m_snap_actor_max = other.m_snap_actor_max;
    m_snap_max_op = other.m_snap_max_op;
    m_snap_root = other.m_snap_root;
    if (!m_snap_records.empty())
        read_stored_root();
}

void OpSet::read_stored_root() {
    m_snap_revision = m_revision;
    m_max_op = m_snap_max_op;
    Object* root = m_objects.find(ObjId::root());
    root->lazy = m_snap_root[0] + 1;
    root->subtree_revision = m_snap_root[2] << 32 | m_snap_root[1];
    ++m_stubs;
    read_stored(*root, 0);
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

// Adds an object made inside `parent` to the table, unread: where its
// record is waits in its (otherwise unused) lazy and stamp fields, read
// back by unread_place(). False when the id is taken (a record names an
// object twice).
bool add_stored(ObjectTable& objects, const ActorTable& actors, size_t& stubs, Object& parent, ObjId id,
                ObjType type, uint64_t made_over, const Place& place) {
    if (objects.contains(id))
        return false;
    Object& c = objects.add(id, type, &actors, true);
    c.parent = &parent;
    c.subtree_revision = place.text << 32 | place.strings;
    c.made_over = made_over;
    c.lazy = place.at + 1;
    ++stubs;
    return true;
}

// Builds an object's content from its record.
struct ObjectBuilder {
    Object& o;
    ObjectTable& objects;
    const ActorTable& actors;
    StringStore& strings;
    size_t& stubs;
    std::map<std::pair<const Object*, std::string>, OpId, std::less<>>& deletes;
    std::function<void(std::string_view, Object*)> add_retired;
    std::unordered_map<ObjId, Object*>& aliases;
    bool listed = false; // the children are in the table already
    Register* reg = nullptr;

    bool child(ObjId id, ObjType type, uint64_t made_over, const Place& place) {
        return listed || add_stored(objects, actors, stubs, o, id, type, made_over, place);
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
        // Strings point into the stored state, which stays.
        if (e.is_object())
            e.v.target = target ? objects.find(*target) : nullptr;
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
    Place place = unread_place(o);
    o.lazy = 0;
    // Nothing below it changed since the state was loaded.
    o.subtree_revision = m_snap_revision;
    --m_stubs;
    if (o.type != ObjType::Map && !o.s)
        o.make_content(&m_actors, &self.m_arena);
    // Records are checked as they are read: a malformed one (a damaged or
    // forged file whose checksums hold) leaves what was read of it, never
    // reads outside the state.
    ObjectBuilder b{o,
                    self.m_objects,
                    m_actors,
                    self.m_strings,
                    m_stubs,
                    self.m_deletes,
                    [&](std::string_view key, Object* obj) {
                        self.m_retired.emplace(retired_slot(&o, key), Retired{&o, std::string(key), obj});
                    },
                    self.m_aliases,
                    o.listed};
    Stored st{m_snap_records, m_snap_strings, m_snap_text, m_snap_keys, m_snap_shared, m_actors.size()};
    parse_record(st, place, counter, o.type, b);
    o.listed = false;
}

namespace {

// Finds the last (visible) value of one key in a map's record, and where
// the objects made inside the map are stored.
struct PeekKey : Skip {
    std::string_view wanted;
    bool in_key = false;
    bool found = false;
    RegEntry last;
    std::string_view last_str;
    std::optional<ObjId> last_target;
    std::vector<std::tuple<ObjId, ObjType, Place>>* children = nullptr;

    bool child(ObjId id, ObjType type, uint64_t, const Place& place) {
        if (children)
            children->emplace_back(id, type, place);
        return true;
    }
    bool map_entry(std::string_view key) {
        in_key = key == wanted;
        return true;
    }
    void reg_entry(RegEntry& e, std::optional<ObjId> target, std::string_view str) {
        if (!in_key)
            return;
        last = e;
        last_str = str;
        last_target = target;
        found = true;
    }
};

// Counts what an object's record shows: keys, elements or code points.
struct CountVisible : Skip {
    size_t count = 0;
    bool map_entry(std::string_view) {
        ++count;
        return true;
    }
    void run(const SeqRun& r) {
        if (r.visible)
            count += r.len;
    }
};

} // namespace

namespace {

// The objects an unread object's record names and the aliases it keeps,
// unless it was listed already.
struct CollectChildren : Skip {
    OpSet::StoredView& view;
    const ActorTable& actors;
    bool listed;

    bool child(ObjId id, ObjType type, uint64_t made_over, const Place& place) {
        if (!listed)
            view.children.push_back({id, type, made_over, {place.at, place.strings, place.text}});
        return true;
    }
    void alias(ObjId id, ObjId target) {
        if (!listed)
            view.aliases.emplace_back(id, target);
    }
};

// Keeps the visible one of a register's entries: the greatest id, as a
// read register orders them (the last, in a sound record).
template <typename Item>
void keep_visible(const ActorTable& actors, Item& item, const RegEntry& e, std::string_view str) {
    if (item.e.tag == kNoValue || !actors.less(e.id(), item.e.id())) {
        item.e = e;
        item.str = str;
    }
}

// A map's keys and visible values, in key order; and unless the map is
// listed already, the objects made inside it (its values' objects are what
// a reader goes on to).
template <typename Item> struct MapView : CollectChildren {
    std::vector<Item>& items;
    bool map_entry(std::string_view key) {
        // Stored in order, each once.
        if (!items.empty() && !(items.back().key < key))
            return false;
        items.push_back(Item{.key = key});
        return true;
    }
    void reg_entry(RegEntry& e, std::optional<ObjId>, std::string_view str) {
        keep_visible(actors, items.back(), e, str);
    }
};

// A short list's slots' visible values, and its runs; and its objects,
// as above.
template <typename Item> struct ListView : CollectChildren {
    std::vector<Item>& slot_items;
    std::vector<SeqRun>& runs;
    size_t most;
    Item* current = nullptr;
    // A long list is not for a view: stop before going through it.
    bool children(uint64_t n) { return n <= 4 * most; }
    bool slots(uint64_t n) {
        if (n > most)
            return false;
        slot_items.assign(n, Item{});
        return true;
    }
    void slot(uint64_t i) { current = &slot_items[i]; }
    void reg_entry(RegEntry& e, std::optional<ObjId>, std::string_view str) {
        keep_visible(actors, *current, e, str);
    }
    void run(const SeqRun& r) { runs.push_back(r); }
};

// A text's bytes, as stored, and whether its runs read them in order.
struct TextView : Skip {
    static constexpr bool kUtf8Text = true;
    std::string_view bytes;
    bool wide = false;
    size_t code_points = 0;
    uint64_t next = 0;
    bool in_order = true;
    void text(bool w, std::string_view b) {
        wide = w;
        bytes = b;
    }
    void run(const SeqRun& r) {
        in_order = in_order && r.visible && r.payload == next;
        next = uint64_t(r.payload) + r.len;
    }
};

// A text's content from its record, when the stored UTF-8 is all of it.
bool plain_text(const Stored& st, const Place& place, uint64_t counter, std::string_view& out) {
    TextView text;
    if (!parse_record(st, place, counter, ObjType::Text, text) || !text.in_order)
        return false;
    // Every code point, each once, in order: the runs cover them all. A
    // narrow text's bytes are code points below 128 (UTF-8 as they are).
    if (text.next != text.code_points)
        return false;
    if (!text.wide && std::any_of(text.bytes.begin(), text.bytes.end(), [](char c) { return c & 0x80; }))
        return false;
    out = text.bytes;
    return true;
}

} // namespace

const OpSet::StoredView* OpSet::stored_view(const Object& o, uint64_t counter) const {
    for (const StoredView& v : m_views)
        if (v.obj == &o)
            return &v;
    StoredView& v = m_views[m_views_next];
    m_views_next = (m_views_next + 1) % m_views.size();
    v.obj = nullptr;
    v.items.clear();
    v.children.clear();
    v.aliases.clear();
    CollectChildren children{.view = v, .actors = m_actors, .listed = o.listed};
    Place place = unread_place(o);
    Stored st{m_snap_records, m_snap_strings, m_snap_text, m_snap_keys, m_snap_shared, m_actors.size()};
    if (o.type == ObjType::Map) {
        MapView<StoredView::Item> map{children, v.items};
        if (!parse_record(st, place, counter, o.type, map))
            return nullptr;
    } else {
        v.runs.clear();
        ListView<StoredView::Item> list{children, v.slots, v.runs, kViewedList};
        if (!parse_record(st, place, counter, o.type, list))
            return nullptr;
        for (const SeqRun& run : v.runs) {
            if (!run.visible)
                continue;
            for (uint32_t p = run.payload; p < run.payload + run.len; ++p) {
                // A visible element holds a value.
                if (v.slots[p].e.tag == kNoValue)
                    return nullptr;
                v.items.push_back(v.slots[p]);
            }
        }
    }
    v.obj = &o;
    return &v;
}

bool OpSet::view_value(const StoredView& view, const StoredView::Item& item,
                       std::optional<ValueRef>& out) const {
    const RegEntry& e = item.e;
    if (e.tag == kNoValue) {
        // A key whose register holds nothing reads as absent.
        out.reset();
        return true;
    }
    if (!e.is_object()) {
        // A string's view is into the stored state, not into the item.
        out = static_cast<ScalarKind>(e.tag) == ScalarKind::Str
                  ? ValueRef{.kind = ScalarKind::Str, .s = item.str}
                  : ref_of(e);
        return true;
    }
    // The object becomes known by its id, unread, with the others the
    // holder's record names (a reader goes on to them: a message's text and
    // lists). Scalars alone leave the holder unlisted.
    Object& holder = const_cast<Object&>(*view.obj);
    if (!holder.listed) {
        OpSet& self = const_cast<OpSet&>(*this);
        // Listed even when a child turns out named twice (a forged record):
        // its read stops there as well.
        holder.listed = true;
        for (const StoredView::Child& c : view.children)
            if (!add_stored(self.m_objects, m_actors, m_stubs, holder, c.id, c.type, c.made_over,
                            Place{c.place[0], c.place[1], c.place[2]}))
                break;
        for (const auto& [id, target] : view.aliases)
            if (Object* t = m_objects.find(target))
                self.m_aliases.emplace(id, t);
    }
    if (!find_object(e.id()))
        return false;
    out = ValueRef{.object = e.object_type(), .id = e.id()};
    return true;
}

const OpSet::StoredView* OpSet::unread_view(const ObjId& id, ObjType type) const {
    const Object* o = m_objects.find(id);
    return o && o->lazy && o->type == type ? stored_view(*o, id.counter) : nullptr;
}

bool OpSet::peek_stored(const ObjId& id, std::string_view key, std::optional<ValueRef>& out) const {
    const StoredView* v = unread_view(id, ObjType::Map);
    if (!v)
        return false;
    auto it = std::lower_bound(v->items.begin(), v->items.end(), key,
                               [](const StoredView::Item& item, std::string_view k) { return item.key < k; });
    if (it == v->items.end() || it->key != key) {
        out.reset();
        return true;
    }
    return view_value(*v, *it, out);
}

bool OpSet::peek_stored_at(const ObjId& id, size_t index, std::optional<ValueRef>& out) const {
    const StoredView* v = unread_view(id, ObjType::List);
    if (!v)
        return false;
    if (index >= v->items.size()) {
        out.reset();
        return true;
    }
    return view_value(*v, v->items[index], out);
}

bool OpSet::stored_length(const ObjId& id, size_t& out) const {
    const Object* o = m_objects.find(id);
    if (!o || !o->lazy)
        return false;
    if (o->type != ObjType::Text) {
        // A reader that asks a list's length goes on to its elements: a
        // short one is viewed once for both.
        if (const StoredView* v = stored_view(*o, id.counter)) {
            out = v->items.size();
            return true;
        }
        if (o->type == ObjType::Map)
            return false;
    }
    Place place = unread_place(*o);
    Stored st{m_snap_records, m_snap_strings, m_snap_text, m_snap_keys, m_snap_shared, m_actors.size()};
    CountVisible count;
    if (!parse_record(st, place, id.counter, o->type, count))
        return false;
    out = count.count;
    return true;
}

bool OpSet::stored_text(const ObjId& id, std::string_view& out) const {
    const Object* o = m_objects.find(id);
    if (!o || !o->lazy || o->type != ObjType::Text)
        return false;
    Stored st{m_snap_records, m_snap_strings, m_snap_text, m_snap_keys, m_snap_shared, m_actors.size()};
    return plain_text(st, unread_place(*o), id.counter, out);
}

bool OpSet::peek_stored_length(const ObjId& id, std::string_view key, size_t& out) const {
    const Object* o = m_objects.find(id);
    if (!o || !o->lazy || o->type != ObjType::Map)
        return false;
    Place place = unread_place(*o);
    Stored st{m_snap_records, m_snap_strings, m_snap_text, m_snap_keys, m_snap_shared, m_actors.size()};
    std::vector<std::tuple<ObjId, ObjType, Place>> children;
    PeekKey v;
    v.wanted = key;
    v.children = &children;
    if (!parse_record(st, place, id.counter, o->type, v))
        return false;
    out = 0;
    if (!v.found || !v.last.is_object())
        return true;
    // The object the entry made, stored inside this map; one stored
    // elsewhere is left to a full read.
    if (!v.last_target)
        return false;
    for (const auto& [child, type, at] : children)
        if (child == *v.last_target) {
            CountVisible count;
            if (!parse_record(st, at, child.counter, type, count))
                return false;
            out = count.count;
            return true;
        }
    return false;
}

namespace {

// What a list's record holds, for a scan of its elements: the objects made
// inside it (sorted by id), each slot's visible value, and the runs.
struct ListRecord : Skip {
    std::vector<std::tuple<ObjId, ObjType, Place>> children;
    // A slot's visible value when it is a map: the map's id; a map stored
    // nowhere in this record is kUnknownMap.
    std::vector<ObjId> slot_maps;
    std::vector<SeqRun> runs;
    size_t current = 0;

    static constexpr ObjId kNoMap{};
    static constexpr ObjId kUnknownMap{0, 1};

    void clear() {
        children.clear();
        slot_maps.clear();
        runs.clear();
    }
    bool child(ObjId id, ObjType type, uint64_t, const Place& place) {
        children.emplace_back(id, type, place);
        return true;
    }
    void slots(uint64_t n) { slot_maps.assign(n, kNoMap); }
    void slot(uint64_t i) { current = i; }
    void reg_entry(RegEntry& e, std::optional<ObjId> target, std::string_view) {
        // The last entry is the visible one. No object has counter 0.
        bool map = e.is_object() && e.object_type() == ObjType::Map;
        slot_maps[current] = !map ? kNoMap : target && target->counter ? *target : kUnknownMap;
    }
    void run(const SeqRun& r) { runs.push_back(r); }
};

// The values of several keys in a map's record, and where the objects
// made inside it are.
struct PeekKeys : Skip {
    struct Last {
        RegEntry e; // tag kNoValue: none
        std::string_view str;
        ObjId target; // counter 0: none
    };
    std::span<const std::string_view> wanted;
    std::vector<std::tuple<ObjId, ObjType, Place>> children;
    std::vector<Last> last;
    int in_key = -1;

    void reset(std::span<const std::string_view> keys) {
        wanted = keys;
        children.clear();
        last.assign(keys.size(), Last{});
        in_key = -1;
    }
    bool child(ObjId id, ObjType type, uint64_t, const Place& place) {
        children.emplace_back(id, type, place);
        return true;
    }
    bool map_entry(std::string_view key) {
        in_key = -1;
        for (size_t i = 0; i < wanted.size(); ++i)
            if (wanted[i] == key)
                in_key = static_cast<int>(i);
        return true;
    }
    void reg_entry(RegEntry& e, std::optional<ObjId> target, std::string_view str) {
        if (in_key < 0)
            return;
        last[in_key] = Last{e, str, target.value_or(ObjId{})};
    }
    const RegEntry* entry(size_t k) const {
        return k < last.size() && last[k].e.tag != kNoValue ? &last[k].e : nullptr;
    }
};

using Children = std::vector<std::tuple<ObjId, ObjType, Place>>;

void sort_children(Children& children) {
    // Records list them by id as a rule: sorting is then a check.
    auto by_id = [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); };
    if (!std::is_sorted(children.begin(), children.end(), by_id))
        std::sort(children.begin(), children.end(), by_id);
}

const std::tuple<ObjId, ObjType, Place>* find_child(const Children& sorted, const ObjId& id) {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), id,
                               [](const auto& c, const ObjId& want) { return std::get<0>(c) < want; });
    return it != sorted.end() && std::get<0>(*it) == id ? &*it : nullptr;
}

// The buffers of a scan, kept for the next one: a channel's scan runs a
// nested scan for each message's reactions.
struct ScanBuffers {
    ListRecord list;
    PeekKeys element;
};

thread_local std::vector<std::unique_ptr<ScanBuffers>> t_scan_buffers;
thread_local size_t t_scan_depth = 0;
// Buffers for longer lists are given back after the scan.
constexpr size_t kKeptScanSlots = 1024;

bool scan_list(const OpSet& state, const Stored& st, const Place& place, uint64_t counter,
               std::span<const std::string_view> keys, const Document::StoredVisit& visit);

// One map element of a list being scanned, read from its record.
class StoredMap final : public Document::StoredElement {
public:
    StoredMap(const OpSet& state, const Stored& st, PeekKeys& record, ObjId id, size_t index, size_t length)
        : m_state(state), m_st(st), m_record(record), m_id(id), m_index(index), m_length(length) {}

    ObjId id() const override { return m_id; }
    size_t index() const override { return m_index; }
    size_t list_length() const override { return m_length; }
    std::optional<ValueRef> value(size_t k) const override {
        // Filled in place: a scan asks for many values.
        std::optional<ValueRef> out;
        const RegEntry* e = m_record.entry(k);
        if (!e)
            return out;
        if (e->is_object()) {
            out.emplace();
            out->object = e->object_type();
            out->id = m_record.last[k].target.counter ? m_record.last[k].target : e->id();
        } else if (static_cast<ScalarKind>(e->tag) == ScalarKind::Str) {
            out.emplace();
            out->kind = ScalarKind::Str;
            out->s = m_record.last[k].str;
        } else {
            out = m_state.ref_of(*e);
        }
        return out;
    }
    std::optional<size_t> length(size_t k) const override {
        const RegEntry* e = m_record.entry(k);
        if (!e || !e->is_object())
            return 0;
        const auto* nested = object_at(k);
        CountVisible count;
        if (!nested || !parse_record(m_st, std::get<2>(*nested), std::get<0>(*nested).counter,
                                     std::get<1>(*nested), count))
            return std::nullopt;
        return count.count;
    }
    bool scan(size_t k, std::span<const std::string_view> keys,
              const Document::StoredVisit& visit) const override {
        const RegEntry* e = m_record.entry(k);
        if (!e || !e->is_object() || e->object_type() != ObjType::List)
            return true;
        const auto* nested = object_at(k);
        return nested &&
               scan_list(m_state, m_st, std::get<2>(*nested), std::get<0>(*nested).counter, keys, visit);
    }
    std::optional<std::string_view> text(size_t k) const override {
        const RegEntry* e = m_record.entry(k);
        if (!e || !e->is_object() || e->object_type() != ObjType::Text)
            return std::nullopt;
        const auto* nested = object_at(k);
        std::string_view out;
        if (!nested || !plain_text(m_st, std::get<2>(*nested), std::get<0>(*nested).counter, out))
            return std::nullopt;
        return out;
    }

private:
    // The object the k-th key's entry made, stored inside this map; one
    // stored elsewhere cannot be read from here.
    const std::tuple<ObjId, ObjType, Place>* object_at(size_t k) const {
        if (!m_sorted) {
            sort_children(m_record.children);
            m_sorted = true;
        }
        const ObjId& target = m_record.last[k].target;
        return target.counter ? find_child(m_record.children, target) : nullptr;
    }

    const OpSet& m_state;
    const Stored& m_st;
    PeekKeys& m_record;
    ObjId m_id;
    size_t m_index;
    size_t m_length;
    mutable bool m_sorted = false;
};

bool scan_list(const OpSet& state, const Stored& st, const Place& place, uint64_t counter,
               std::span<const std::string_view> keys, const Document::StoredVisit& visit) {
    if (t_scan_buffers.size() <= t_scan_depth)
        t_scan_buffers.push_back(std::make_unique<ScanBuffers>());
    ScanBuffers& buffers = *t_scan_buffers[t_scan_depth];
    ListRecord& list = buffers.list;
    struct Depth {
        ListRecord& list;
        explicit Depth(ListRecord& l) : list(l) { ++t_scan_depth; }
        ~Depth() {
            // A long channel's buffers are not kept for the scans after it.
            if (--t_scan_depth == 0 && list.slot_maps.capacity() > kKeptScanSlots)
                list = ListRecord();
        }
    } depth(list);
    PeekKeys& element = buffers.element;
    list.clear();
    if (!parse_record(st, place, counter, ObjType::List, list))
        return false;
    sort_children(list.children);
    size_t length = 0;
    for (const SeqRun& run : list.runs)
        length += run.visible ? run.len : 0;
    size_t index = 0;
    size_t next_child = 0; // elements are usually in the order they were made
    for (const SeqRun& run : list.runs) {
        if (!run.visible)
            continue;
        for (uint32_t p = run.payload; p < run.payload + run.len; ++p, ++index) {
            if (p >= list.slot_maps.size() || list.slot_maps[p] == ListRecord::kUnknownMap)
                return false;
            const ObjId& map = list.slot_maps[p];
            if (map == ListRecord::kNoMap)
                continue;
            const auto* at =
                next_child < list.children.size() && std::get<0>(list.children[next_child]) == map
                    ? &list.children[next_child]
                    : find_child(list.children, map);
            if (at)
                next_child = static_cast<size_t>(at - list.children.data()) + 1;
            if (!at || std::get<1>(*at) != ObjType::Map)
                return false;
            element.reset(keys);
            if (!parse_record(st, std::get<2>(*at), std::get<0>(*at).counter, ObjType::Map, element))
                return false;
            if (!visit(StoredMap(state, st, element, std::get<0>(*at), index, length)))
                return false;
        }
    }
    return true;
}

} // namespace

bool OpSet::scan_stored(const ObjId& id, std::span<const std::string_view> keys,
                        const Document::StoredVisit& visit) const {
    const Object* o = m_objects.find(id);
    if (!o || !o->lazy || o->type != ObjType::List)
        return false;
    Place place = unread_place(*o);
    Stored st{m_snap_records, m_snap_strings, m_snap_text, m_snap_keys, m_snap_shared, m_actors.size()};
    return scan_list(*this, st, place, id.counter, keys, visit);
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
    if (state.m_snap_records.empty())
        return true;
    Stored st{state.m_snap_records, state.m_snap_strings, state.m_snap_text,
              state.m_snap_keys,    state.m_snap_shared,  state.m_actors.size()};
    struct Todo {
        Place place;
        uint64_t counter;
        ObjType type;
    };
    // From the root down, by the children each record lists.
    struct Visit : Skip {
        StoredValues& out;
        std::vector<Todo>& todo;
        bool is_text = false;
        bool wide = false;
        std::string_view chars;
        bool child(ObjId id, ObjType type, uint64_t, const Place& place) {
            todo.push_back(Todo{place, id.counter, type});
            return true;
        }
        void reg_entry(RegEntry& e, std::optional<ObjId>, std::string_view str) {
            if (!e.is_object())
                out.m_values.emplace_back(e.id(), StoredValue{e.tag, e.v.u, str});
        }
        void text(bool w, std::string_view bytes) {
            wide = w;
            chars = bytes;
            if (w) {
                // Made for the call: keep a copy.
                out.m_owned.push_back(std::make_unique<std::string>(bytes));
                chars = *out.m_owned.back();
            }
        }
        void run(const SeqRun& r) {
            if (is_text)
                out.m_runs.push_back(TextRun{r.actor, r.counter, r.len, r.payload, chars, wide});
        }
    };
    std::vector<Todo> todo;
    ByteReader head(state.state_body().subspan(static_cast<size_t>(
        state.m_snap_records.data() + state.m_snap_records.size() - state.state_body().data())));
    Place root{head.uvarint(), head.uvarint(), head.uvarint()};
    todo.push_back(Todo{root, 0, ObjType::Map});
    size_t visited = 0;
    while (!todo.empty()) {
        Todo t = todo.back();
        todo.pop_back();
        if (++visited > st.records.size())
            return false;
        Visit v{{}, *this, todo};
        v.is_text = t.type == ObjType::Text;
        if (!parse_record(st, t.place, t.counter, t.type, v))
            return false;
    }
    std::sort(m_runs.begin(), m_runs.end(), [](const TextRun& a, const TextRun& b) {
        return a.actor != b.actor ? a.actor < b.actor : a.counter < b.counter;
    });
    std::sort(m_values.begin(), m_values.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return true;
}

bool StoredValues::value(OpId id, Scalar& out) const {
    size_t at = m_last;
    // The next few after the last one found, else a search.
    for (size_t k = 0; k < 4 && at < m_values.size() && m_values[at].first < id; ++k)
        ++at;
    if (at >= m_values.size() || m_values[at].first != id)
        at = static_cast<size_t>(std::lower_bound(m_values.begin(), m_values.end(), id,
                                                  [](const auto& e, const OpId& k) { return e.first < k; }) -
                                 m_values.begin());
    if (at >= m_values.size() || m_values[at].first != id)
        return false;
    m_last = at;
    const StoredValue& s = m_values[at].second;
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
