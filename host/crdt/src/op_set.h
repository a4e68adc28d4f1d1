#pragma once

// The materialised document: every object and its current content, kept in
// step with the change log by applying operations. It can always be rebuilt
// by replaying the log.

#include "arena.h"
#include "codec.h"
#include "op.h"
#include "sequence.h"

#include <crdt/document.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace crdt {

struct Object;

// Tags of a register entry: a ScalarKind (0-7), an object type, or none.
inline constexpr uint8_t kObjectTag = 8; // + ObjType
inline constexpr uint8_t kNoValue = 0xFF;
// A register's inline entry when the register holds several (Register only).
inline constexpr uint8_t kManyValues = 0xFE;
// The inline length of a string kept in the string store instead.
inline constexpr uint8_t kStoredString = 0xFF;

// One value of a multi-value register in 24 bytes: the id of the operation
// that wrote it and what it wrote. A string of up to 8 bytes is kept inline,
// a longer one in the OpSet's StringStore. A counter holds its value with
// every increment applied to it so far.
struct RegEntry {
    uint64_t counter = 0;
    uint32_t actor = 0;
    uint8_t tag = kNoValue;
    uint8_t inline_len = 0; // a string's length when inline, else kStoredString
    union {
        int64_t i;          // Bool (0 or 1), Int, Counter, Timestamp
        uint64_t u;         // Uint
        double f;           // F64
        const char* stored; // a stored string: its uint32 length, then its bytes
        char small[8];      // an inline string
        Object* target;     // the object made by the entry's operation, once made
        void* many;         // Register's own: its entries, while it has several
    } v{.i = 0};

    OpId id() const { return {counter, actor}; }
    bool is_object() const { return tag >= kObjectTag && tag < kManyValues; }
    ObjType object_type() const { return static_cast<ObjType>(tag - kObjectTag); }
    bool is(ScalarKind k) const { return tag == static_cast<uint8_t>(k); }
    std::string_view str() const {
        if (inline_len != kStoredString)
            return {v.small, inline_len};
        uint32_t n;
        std::memcpy(&n, v.stored, sizeof n);
        return {v.stored + sizeof n, n};
    }
};
static_assert(sizeof(RegEntry) == 24);

// Strings of register entries, packed in large blocks in the order they were
// written: the strings of one record sit together. A string stays until
// clear() (the change log holds every overwritten value anyway), so a view
// of it survives later edits. Short strings are stored once: the same
// author or user id in a hundred thousand records takes one copy.
class StringStore {
public:
    StringStore() = default;
    ~StringStore();
    StringStore(const StringStore&) = delete;
    StringStore& operator=(const StringStore&) = delete;

    // The stored form: a uint32 length, then the bytes.
    const char* add(std::string_view s);
    void clear();

    // Strings up to this length are shared.
    static constexpr size_t kShareUpTo = 64;

private:
    struct Block {
        char* memory;
        size_t bytes;
    };
    const char* copy(std::string_view s);
    // Finds the slot of `s` in m_shared: the slot holding it, or the empty
    // slot where it goes.
    size_t shared_slot(std::string_view s, size_t hash) const;
    void grow_shared();

    std::vector<Block> m_blocks;
    char* m_next = nullptr;
    size_t m_room = 0;
    size_t m_total = 0; // bytes of the shared blocks
    // The stored short strings, open addressing by hash; null is empty.
    // The hash sits in the slot, so that a probe reads a string only when
    // it is likely the one.
    struct Shared {
        const char* stored = nullptr;
        size_t hash = 0;
    };
    std::vector<Shared> m_shared;
    size_t m_shared_count = 0;
};

// The values of a map key or list element not overwritten by a later
// operation, in ascending id order: the visible value (the one with the
// greatest id) is the last. Almost every register holds one value, which is
// kept inline; several live in a vector that the inline entry points to.
class Register {
public:
    Register() = default;
    Register(Register&& other) noexcept : m_one(other.m_one) { other.m_one = RegEntry{}; }
    Register& operator=(Register&& other) noexcept {
        if (this != &other) {
            reset();
            m_one = other.m_one;
            other.m_one = RegEntry{};
        }
        return *this;
    }
    ~Register() { reset(); }

    size_t size() const { return many() ? many()->size() : (m_one.tag != kNoValue ? 1 : 0); }
    bool empty() const { return m_one.tag == kNoValue; }
    const RegEntry* begin() const { return many() ? many()->data() : &m_one; }
    const RegEntry* end() const { return begin() + size(); }
    RegEntry* begin() { return many() ? many()->data() : &m_one; }
    RegEntry* end() { return begin() + size(); }
    const RegEntry& back() const { return many() ? many()->back() : m_one; }

    // Drops the entries whose ids are in `ids`.
    void erase_ids(std::span<const OpId> ids);
    void insert(const RegEntry& entry, const ActorTable& actors);

private:
    using Many = std::vector<RegEntry>; // never fewer than two entries
    Many* many() const { return m_one.tag == kManyValues ? static_cast<Many*>(m_one.v.many) : nullptr; }
    void reset() {
        delete many();
        m_one = RegEntry{};
    }

    // The entry while there is at most one; else tagged kManyValues and
    // pointing to the entries.
    RegEntry m_one;
};
static_assert(sizeof(Register) == 24);

// A map key in 16 bytes: up to 14 bytes inline (record field names), a
// longer one in the OpSet's string store.
class MapKey {
public:
    MapKey(std::string_view key, StringStore& store) {
        if (key.size() <= kInline) {
            std::memcpy(m_bytes, key.data(), key.size());
            m_bytes[15] = static_cast<char>(key.size());
        } else {
            const char* stored = store.add(key);
            std::memcpy(m_bytes, &stored, sizeof stored);
            m_bytes[15] = kStored;
        }
    }
    std::string_view view() const {
        if (m_bytes[15] != kStored)
            return {m_bytes, static_cast<size_t>(m_bytes[15])};
        const char* stored;
        std::memcpy(&stored, m_bytes, sizeof stored);
        uint32_t n;
        std::memcpy(&n, stored, sizeof n);
        return {stored + sizeof n, n};
    }

private:
    static constexpr size_t kInline = 14;
    static constexpr char kStored = 15;
    char m_bytes[16] = {};
};
static_assert(sizeof(MapKey) == 16);

struct MapObject {
    explicit MapObject(Arena* arena) : entries(arena) {}

    // Sorted by key bytes; keys whose register became empty are erased.
    std::pmr::vector<std::pair<MapKey, Register>> entries;
};

// The content of a list or text object.
struct SeqContent {
    SeqContent(ObjType type, const ActorTable* actors, Arena* arena)
        : seq(actors, arena), is_text(type == ObjType::Text) {
        if (is_text)
            new (&chars) std::pmr::string(arena);
        else
            new (&slots) std::pmr::vector<Register>(arena);
    }
    ~SeqContent();
    SeqContent(const SeqContent&) = delete;
    SeqContent& operator=(const SeqContent&) = delete;

    // Text: the code points ever inserted, by payload.
    size_t char_count() const { return wide ? chars.size() / 4 : chars.size(); }
    char32_t char_at(size_t i) const {
        if (!wide)
            return static_cast<uint8_t>(chars[i]);
        char32_t cp;
        std::memcpy(&cp, chars.data() + 4 * i, 4);
        return cp;
    }
    void append_chars(std::u32string_view text);
    void truncate_chars(size_t count) { chars.resize(wide ? 4 * count : count); }

    Sequence seq;
    union {
        // Text: every code point ever inserted, by payload: a byte each
        // while all are ASCII (most text is), four bytes each once one is not.
        std::pmr::string chars;
        std::pmr::vector<Register> slots; // list: element registers, by payload
    };
    // Text: the UTF-8 content while text_cached, made on the first read
    // that needs it (most texts are read in place).
    mutable std::pmr::string* text_cache = nullptr;
    mutable bool text_cached = false;
    bool wide = false;
    const bool is_text; // which member of the union lives
};

// Objects and their contents live in the OpSet's arena; the ObjectTable
// destroys them.
struct Object {
    // An object still in the stored records gets its list or text content
    // when it is read: most are never read.
    Object(ObjType t, const ActorTable* actors, Arena* arena, bool stored = false) : type(t), map(arena) {
        if (t != ObjType::Map && !stored)
            make_content(actors, arena);
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    void make_content(const ActorTable* actors, Arena* arena) {
        s = new (arena->allocate(sizeof(SeqContent), alignof(SeqContent))) SeqContent(type, actors, arena);
    }

    ObjType type;
    // While unread: the objects made inside it are in the table already,
    // unread too (a read of one of its values named one of them).
    bool listed = false;
    uint32_t actor = 0;            // of the object's id, for the table's slots
    MapObject map;                 // a map's content
    SeqContent* s = nullptr;       // a list's or text's content
    Object* parent = nullptr;      // the object whose make operation made it; none for the root
    uint64_t subtree_revision = 0; // last change of this object or of any below it
    // A map-key container: a digest of what its make operation overwrote
    // (0 for nothing). Makes of one kind under one key with equal digests
    // are concurrent creations and share this object.
    uint64_t made_over = 0;
    // While the content is still in the loaded state's records: where its
    // record starts, plus one; 0 once read (or for an object made here).
    uint64_t lazy = 0;
};

// Objects by id: open addressing over (counter, actor). Objects live in
// blocks in order of creation, so that objects made together (a message, its
// text, its reactions) sit together in memory.
class ObjectTable {
public:
    explicit ObjectTable(Arena* arena) : m_arena(arena) {}
    ~ObjectTable();
    ObjectTable(const ObjectTable&) = delete;
    ObjectTable& operator=(const ObjectTable&) = delete;

    Object* find(const ObjId& id) const;
    void prefetch(const ObjId& id) const;
    // Adds a new object; the id must not be present. A `stored` one is
    // still in the stored records and has no content yet.
    Object& add(const ObjId& id, ObjType type, const ActorTable* actors, bool stored = false);
    // The counter of the id `obj` is kept under (0 for none): a walk over
    // every slot, for the rare caller that holds an object but not its id.
    uint64_t counter_of(const Object* obj) const;
    bool contains(const ObjId& id) const { return find(id) != nullptr; }
    size_t size() const { return m_count; }
    // Makes room for `more` objects beyond those present.
    void reserve(size_t more);
    // Destroys every object; the arena's memory is released by its owner.
    void clear();
    // Calls fn(id, object) for every object; none may be added meanwhile.
    template <typename Fn> void for_each_id(Fn&& fn) const {
        for (size_t i = 0; i < m_capacity; ++i)
            if (m_slots[i].obj)
                fn(ObjId{m_slots[i].counter, m_slots[i].obj->actor}, m_slots[i].obj);
    }

private:
    // The actor of a slot's id is its object's: slots stay 16 bytes, and
    // the hash uses the counter alone, so the table grows without reading
    // the objects.
    struct Slot {
        uint64_t counter = 0;
        Object* obj = nullptr;
    };
    struct Block {
        void* memory = nullptr;
        size_t capacity = 0; // objects
        size_t used = 0;     // objects constructed
    };
    size_t slot_of(uint64_t counter) const;
    void grow() { rehash(std::max<size_t>(16, m_capacity * 2)); }
    void rehash(size_t capacity);
    Object* allocate();

    Arena* m_arena;
    Slot* m_slots = nullptr;
    size_t m_capacity = 0; // slots, a power of two
    size_t m_count = 0;
    std::vector<Block> m_blocks;
};

class StoredValues;

class OpSet {
public:
    OpSet();

    ActorTable& actors() { return m_actors; }
    const ActorTable& actors() const { return m_actors; }
    uint64_t max_op() const { return m_max_op; }
    // Raises max_op() to cover a change's numbers even when it has no
    // operations (a peer's empty change may claim numbers ahead).
    void note_max_op(uint64_t max_op) { m_max_op = std::max(m_max_op, max_op); }
    // Changes whenever the content changes; see Document::revision().
    uint64_t revision() const { return m_revision; }
    // Operations applied while a batch is open (a load, a replay, a change
    // from a replica: nobody reads between them) share one revision.
    class Batch {
    public:
        explicit Batch(OpSet& s) : m_s(s), m_outer(s.m_batch) { s.m_batch = next_revision(); }
        ~Batch() { m_s.m_batch = m_outer; }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        OpSet& m_s;
        uint64_t m_outer;
    };
    static uint64_t next_revision();

    const Object* object(const ObjId& id) const;
    // Makes room for `more` objects (a load that knows how many it makes).
    void reserve_objects(size_t more) { m_objects.reserve(more); }
    // The revision of the last change inside the object (it or anything
    // nested in it); 0 when there is no such object.
    uint64_t subtree_revision(const ObjId& id) const;

    // Applies one operation with the given id. False, with nothing changed,
    // when it refers to an object or element that does not exist or to an
    // object of another kind.
    bool apply(const Op& op, OpId id);

    // Drops every object but an empty root.
    void clear();
    // Back to the state load_state() took, every object unread again (or
    // to an empty root, without one): what the changes read with that
    // state, and made since, are then applied again.
    void reset_to_stored();

    // ---- Stored state (snapshot.cpp) ----
    // Writes every object's content as records that load_state() reads back
    // one object at a time: a record holds an object's content and the ids
    // and record places of the objects made inside it.
    void write_state(ByteWriter& out);
    // Takes the state section that starts at `at` in `body` (which the OpSet
    // keeps: strings are read in place). The root is read at once, the other
    // objects when first asked for. The OpSet must be fresh (clear()).
    // `actor_max` is the greatest op counter of each actor in the stored
    // state.
    bool load_state(std::shared_ptr<const BigVector<uint8_t>> body, size_t at, uint64_t max_op,
                    std::vector<uint64_t> actor_max);
    // The body given to load_state(), while kept.
    std::span<const uint8_t> state_body() const {
        return m_snap ? std::span<const uint8_t>(*m_snap) : std::span<const uint8_t>();
    }
    // Takes the stored state `other` loaded (sharing its body, which no
    // one changes), every object unread. The OpSet must be fresh and
    // number actors as `other` does.
    void share_stored(const OpSet& other);
    // Whether the value `op` (with id `id`) wrote is still in the state, as
    // written: a changes chunk stored beside the state leaves such values
    // (and every text insert's code points) out, and takes them back from
    // the stored records (StoredValues).
    bool holds_value(const Op& op, OpId id) const;
    bool holds_text(const Op& op, OpId id) const;
    // Reads every object still in the stored records.
    void read_all() const;
    // Objects still in the stored records.
    size_t unread_objects() const { return m_stubs; }

    // The value of a register entry. Reading an object value also makes that
    // object the one found first by the next object() call: readers go on
    // to read it, and this spares them a table lookup.
    Value value_of(const RegEntry& e) const;
    ValueRef ref_of(const RegEntry& e) const;
    const RegEntry* winner(const Register& reg) const;
    const Register* map_register(const Object& obj, std::string_view key) const;
    // The delete that last emptied `key` of `map`, if any: a container made
    // there anew names it as what it overwrites.
    std::optional<OpId> last_delete(const Object& map, std::string_view key) const;
    // Valid until the text next changes.
    std::string_view text_of(const Object& obj) const;
    // Lists are read front to back, a record and its nested objects after
    // another: starts fetching what the elements after slot `payload` hold.
    void read_ahead(const SeqContent& list, uint32_t payload) const;
    // Reads that leave objects unread, answered from their stored records:
    // a reader that goes through a channel's messages, their texts and
    // their reactions takes a few values of each, and building every one
    // of those objects would cost far more than the values. Each is false
    // when it cannot answer that way (`id` is no unread object of the
    // kind, a long list, a record it cannot use): the caller reads the
    // object instead.
    //
    // The visible value of `key` in unread map `id`; `out` is left empty
    // when the map has no value there. An object value's object becomes
    // known by id, unread.
    bool peek_stored(const ObjId& id, std::string_view key, std::optional<ValueRef>& out) const;
    // The visible element `index` of an unread list of a few elements;
    // `out` is left empty past its end.
    bool peek_stored_at(const ObjId& id, size_t index, std::optional<ValueRef>& out) const;
    // The kind of an unread object.
    bool stored_type(const ObjId& id, ObjType& out) const {
        const Object* o = m_objects.find(id);
        if (!o || !o->lazy)
            return false;
        out = o->type;
        return true;
    }
    // How many keys, elements or code points an unread object holds.
    bool stored_length(const ObjId& id, size_t& out) const;
    // The content of an unread text stored as it reads (no deleted or
    // moved parts), in place in the stored state.
    bool stored_text(const ObjId& id, std::string_view& out) const;
    // The same for the length of the object under `key` (0 when there is
    // none): an unread map's record says where that object is stored.
    bool peek_stored_length(const ObjId& id, std::string_view key, size_t& out) const;
    // Document::scan_stored() of list `id` while it is not read yet, from
    // the stored records alone. False, when `id` is no unread list, its
    // records are not sound, or the visit stopped.
    bool scan_stored(const ObjId& id, std::span<const std::string_view> keys,
                     const Document::StoredVisit& visit) const;

private:
    friend class StoredValues;
    // Reads an object's content from the stored records; `counter` is its
    // id's. While unread, an object's subtree_revision holds where its
    // strings and text start (text << 32 | strings): nothing reads it
    // before reading the object.
    void read_stored(Object& o, uint64_t counter) const;
    // Reads the unread objects holding `o`, so that they can take its
    // changes.
    void read_holders(Object& o) const;
    uint64_t counter_of(const Object* o) const;
    Object* find_object(const ObjId& id) const;
    Object* mutable_object(const ObjId& id);
    Object& make_object(OpId id, ObjType type);
    bool apply_op(const Op& op, OpId id);
    bool apply_map(Object& obj, const Op& op, OpId id);
    bool apply_list(Object& obj, const Op& op, OpId id);
    bool apply_text(Object& obj, const Op& op, OpId id);
    // Points the register entry of a make operation at the object it made.
    void link_target(Object& parent, const Op& op, OpId id, Object* made);
    void update_register(Register& reg, const Op& op, OpId id);
    void note_object(const RegEntry& e) const;
    // The container that make operations concurrent with `op` already made
    // under its key (same kind, same overwritten values), or none.
    Object* concurrent_container(Object& parent, const Op& op, uint64_t digest);
    uint64_t pred_digest(const std::vector<OpId>& pred) const;
    void note_erased(Object& parent, std::string_view key, const Register& reg, const Op& op, OpId id);

    ActorTable m_actors;
    Arena m_arena; // before what lives in it
    ObjectTable m_objects{&m_arena};
    StringStore m_strings;
    // Containers made concurrently under one map key, of one kind, are one
    // container (two members who both post the first message of a channel
    // both make its list; both sides' messages must stay visible). Creations
    // are concurrent when they overwrote the same values: none for a key
    // that was never set, the last delete for a key set again after one
    // (put_object names that delete, so a container made after a delete
    // starts empty). The operations after the first name its object here.
    std::unordered_map<ObjId, Object*> m_aliases;
    // Containers whose every make was overwritten or deleted, by (parent,
    // key), for concurrent makes that arrive after that.
    struct Retired {
        const Object* parent;
        std::string key;
        Object* obj;
    };
    std::unordered_multimap<size_t, Retired> m_retired;
    static size_t retired_slot(const Object* parent, std::string_view key) {
        return std::hash<std::string_view>{}(key) ^ (std::hash<const void*>{}(parent)*31);
    }
    // The last delete that emptied a key, by (map, key).
    std::map<std::pair<const Object*, std::string>, OpId, std::less<>> m_deletes;
    uint64_t m_max_op = 0;
    uint64_t m_revision = 0;
    uint64_t m_batch = 0; // the open batch's revision
    // The objects found last: readers ask for several keys of one object in
    // a row, and go back and forth between a record and its nested objects.
    // Objects never move or go away (until clear()).
    struct Recent {
        ObjId id{~uint64_t{0}, 0};
        Object* obj = nullptr;
    };
    void remember(const ObjId& id, Object* obj) const;
    mutable std::array<Recent, 4> m_recent{};
    mutable uint32_t m_recent_next = 0;

    // The loaded state: the chunk body holding it, where its records start,
    // its tables of keys and shared strings (the stored form, read in place),
    // and how many objects are still only in it.
    std::shared_ptr<const BigVector<uint8_t>> m_snap;
    std::span<const uint8_t> m_snap_records;
    std::span<const uint8_t> m_snap_strings; // string values, record after record
    std::span<const uint8_t> m_snap_text;    // code points of texts, record after record
    std::vector<std::string_view> m_snap_keys;
    std::vector<const uint8_t*> m_snap_shared; // strings that many values hold, stored form
    std::vector<uint64_t> m_snap_actor_max;
    uint64_t m_snap_max_op = 0;
    uint64_t m_snap_revision = 0;          // the revision the stored state was read at
    std::array<uint64_t, 3> m_snap_root{}; // the root record's place: at, strings, text
    mutable size_t m_stubs = 0;

public:
    // Unread maps and short lists decoded from their records for the
    // reads above, the last few: a reader takes several values of one
    // object, and goes back and forth between a message and its lists.
    struct StoredView {
        struct Item {
            std::string_view key; // a map's
            RegEntry e;           // the visible value
            std::string_view str; // a string value, in the stored state
        };
        // An object the record names, for when one of the values is
        // handed out (see Object::listed).
        struct Child {
            ObjId id;
            ObjType type;
            uint64_t made_over;
            std::array<uint64_t, 3> place; // record, strings, text
        };
        const Object* obj = nullptr; // whose record; none when unused
        std::vector<Item> items;     // a map's by key, a list's visible elements in order
        std::vector<Item> slots;     // a list's, by slot, while it is decoded
        std::vector<SeqRun> runs;
        std::vector<Child> children; // none when it was listed already
        std::vector<std::pair<ObjId, ObjId>> aliases;
    };

private:
    // The view of unread `o` (a map or a list of at most kViewedList
    // elements), or none when its record is not one to view.
    const StoredView* stored_view(const Object& o, uint64_t counter) const;
    // The same for unread object `id` of kind `type`; none for any other.
    const StoredView* unread_view(const ObjId& id, ObjType type) const;
    // The value of a view's item; false for an object value whose object
    // the holder's record does not name.
    bool view_value(const StoredView& view, const StoredView::Item& item, std::optional<ValueRef>& out) const;
    static constexpr size_t kViewedList = 32;
    mutable std::array<StoredView, 4> m_views{};
    mutable uint32_t m_views_next = 0;

    void drop_objects();
    void read_stored_root();
};

// The scalar values and text code points of a stored state, by the id of
// the operation that wrote them: what a changes chunk stored beside the
// state left out. Built from the stored records alone (not the live state,
// which may have changed since).
class StoredValues {
public:
    // False when the records are malformed.
    bool build(const OpSet& state);
    // The value operation `id` wrote, if the records hold it.
    bool value(OpId id, Scalar& out) const;
    // The `n` code points from element `id` on.
    bool text(OpId id, size_t n, std::u32string& out) const;

private:
    struct StoredValue {
        uint8_t tag;
        uint64_t bits;
        std::string_view str;
    };
    struct TextRun {
        uint32_t actor;
        uint64_t counter;
        uint32_t len;
        uint32_t payload;
        std::string_view chars;
        bool wide;
    };
    // By id (counter, then actor): a log asks for them nearly in order, so
    // a lookup starts from the one found last.
    std::vector<std::pair<OpId, StoredValue>> m_values;
    mutable size_t m_last = 0;
    std::vector<TextRun> m_runs; // by (actor, counter)
    std::vector<std::unique_ptr<std::string>> m_owned;
};

} // namespace crdt
