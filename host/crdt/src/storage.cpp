/*
 * Reads and writes the document file: a header, then chunks that each have a type byte, a
 * little-endian payload size and a CRC over the type, the size and the payload. A full save writes
 * a state chunk (change metadata, heads and the OpSet's state) followed by one changes chunk that
 * leaves out values the state already holds; incremental saves append plain changes chunks.
 * ChunkEncoder and ChunkDecoder store changes column by column. Sequence numbers, op numbers,
 * times, objects and elements are written as deltas against a FileState, which both sides must
 * advance in the same change order. Loader applies chunks as they are read and keeps their
 * payloads, so that Impl::materialize can decode them again later to build canonical change bytes
 * and hashes, checked against the recorded metadata. read_file drives the Loader and stops at the
 * first torn or refused chunk, reporting how many bytes were valid.
 */
#include "storage.h"

#include "document_impl.h"

#include <base/fatal.h>

#include <zstd.h>

#if defined(__GLIBC__)
#endif

#include <algorithm>
#include <array>
#include <bit>

namespace crdt {

using kavu::make_error;

namespace {

// Chunk type bytes, the first byte of every chunk header; read_file dispatches on them.
constexpr uint8_t kChunkChanges = 1;
constexpr uint8_t kChunkState = 2;
// A changes chunk right after a state chunk: the values and text that the
// state holds are left out of it (value kind | kFromState).
constexpr uint8_t kChunkBesideState = 3;
// Set in the value-kind byte to mark a value taken from the state; the low bits keep the Scalar's
// variant index, which next_scalar compares with the stored value's.
constexpr uint8_t kFromState = 0x80;
// First byte of every chunk payload; it says whether the rest is stored as it is or as a zstd
// frame preceded by the raw size (see pack_payload and chunk_body).
constexpr uint8_t kCompressionNone = 0;
constexpr uint8_t kCompressionZstd = 1;
// One type byte, a 4-byte payload size and a 4-byte CRC.
constexpr size_t kChunkHeader = 9;
// Limit on the declared uncompressed size that chunk_body accepts before it allocates the buffer.
constexpr size_t kMaxChunkBody = size_t(1) << 31;

// Columns of a changes chunk, in the order their sizes and bytes are written. Ch* columns take one
// entry per change and Op* columns one per operation. Many columns are written only for the
// actions that need them, so the decoder must read them in exactly the encoder's order.
enum Column : size_t {
    ChActor,
    ChSeq,
    ChStart,
    ChTime,
    ChMessage,
    ChDepCount,
    ChDeps,
    ChOpCount,
    OpActionCol,
    OpObjCounter,
    OpObjActor,
    OpKey,
    OpKeyStr,
    OpElemCounter,
    OpElemActor,
    OpValKind,
    OpValInt,
    OpValF64,
    OpStrLen,
    OpStrBytes,
    OpLen,
    OpText,
    OpPredCount,
    OpPredCounter,
    OpPredActor,
    // Written first in the column table; ChunkDecoder::open refuses any other count.
    ColumnCount
};

// The CRC covers the type byte, the four size bytes as stored and then the payload, so a changed
// type or size is caught as well as changed payload bytes.
uint32_t chunk_crc(uint8_t type, std::span<const uint8_t> size_bytes, std::span<const uint8_t> payload) {
    uint32_t crc = crc32(std::span(&type, 1));
    crc = crc32(size_bytes, crc);
    return crc32(payload, crc);
}

// Writes the 9-byte header and then the payload. The CRC is taken over header bytes 1 to 4 just
// written, which are the same bytes read_file recomputes it from.
void append_chunk(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> payload) {
    ByteWriter w;
    w.u8(type);
    w.u32le(static_cast<uint32_t>(payload.size()));
    auto& h = w.bytes();
    uint32_t crc = chunk_crc(type, std::span(h).subspan(1, 4), payload);
    w.u32le(crc);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), payload.begin(), payload.end());
}

// Per-actor counts and op numbers of the changes seen so far in a file, to
// write sequence and op numbers as the (usually zero) surprise over what
// they would be for a change made right after its dependencies.
struct FileState {
    // Last sequence number seen for each actor; that actor's next change is expected at this plus
    // one.
    std::vector<uint64_t> actor_seq;    // by chunk actor
    // Highest op number of each actor's last change; it is one lower bound for the start op of
    // that actor's next change.
    std::vector<uint64_t> actor_max_op; // by chunk actor
    // Highest op number of the change at each file position, looked up through dependency
    // positions.
    std::vector<uint64_t> max_op;       // by file position
    // Time of the previous change of any actor, so times are written as differences.
    int64_t last_time = 0;
};

// The counter of the sequence element an operation touched last: what it
// inserted (the last of a text insert), else what it refers to. Map
// operations leave it as it was.
uint64_t touched_elem(const Op& op, uint64_t counter, uint64_t last) {
    switch (op.action) {
    case OpAction::ListInsert:
    case OpAction::ListInsertMake:
        return counter;
    case OpAction::TextInsert:
        // A text insert makes consecutive ids, one per code point. Example: 3 code points at
        // counter 10 make 10, 11 and 12, and 12 is returned.
        return counter + op.text.size() - 1;
    case OpAction::ListPut:
    case OpAction::ListMake:
    case OpAction::ListDelete:
    case OpAction::TextDelete:
        return op.elem.counter;
    default:
        return last;
    }
}

// Gathers changes into one writer per column. add() must see the changes in file order with the
// same FileState the reader will rebuild, and finish() then appends the column table to a chunk
// body.
class ChunkEncoder {
public:
    ChunkEncoder() : m_cols(ColumnCount) {}

    // Encodes the change at file_pos, whose dependencies sit at dep_pos, and then advances fs; the
    // same fs is passed for every change of the chunk.
    void add(const ChangeData& c, uint32_t file_pos, std::span<const uint32_t> dep_pos, FileState& fs) {
        uint32_t a = c.actor;
        // Grows both per-actor tables together the first time an actor appears, so they always
        // have the same length.
        if (fs.actor_seq.size() <= a) {
            fs.actor_seq.resize(a + 1, 0);
            fs.actor_max_op.resize(a + 1, 0);
        }
        col(ChActor).uvarint(a);
        // The surprise over the actor's next sequence number. Example: last seq 4 and this seq 5
        // write 0; the decoder accepts only 0.
        col(ChSeq).svarint(static_cast<int64_t>(c.seq - (fs.actor_seq[a] + 1)));
        // The floor is the highest op number of the actor's last change and of every dependency.
        // start_op is written over floor + 1. Example: actor max 7 and dependencies reaching 12
        // with start 13 write 0.
        uint64_t floor = fs.actor_max_op[a];
        for (uint32_t d : dep_pos)
            floor = std::max(floor, fs.max_op[d]);
        col(ChStart).svarint(static_cast<int64_t>(c.start_op - (floor + 1)));
        col(ChTime).svarint(c.time - fs.last_time);
        col(ChMessage).str(c.message);
        col(ChDepCount).uvarint(dep_pos.size());
        for (uint32_t d : dep_pos)
            col(ChDeps).uvarint(file_pos - d);
        col(ChOpCount).uvarint(c.ops.size());
        // Op ids in a change are consecutive from start_op, and each op takes span() of them.
        uint64_t counter = c.start_op;
        for (const Op& op : c.ops) {
            add_op(op, counter, a);
            counter += op.span();
        }
        // Records this change so that later changes, and changes that depend on it, measure from
        // it.
        fs.actor_seq[a] = c.seq;
        fs.actor_max_op[a] = c.max_op();
        // Grows the position table if file_pos is past its end.
        if (fs.max_op.size() <= file_pos)
            fs.max_op.resize(file_pos + 1);
        fs.max_op[file_pos] = c.max_op();
        fs.last_time = c.time;
    }

    // Layout: column count, each column's byte size, then the columns' bytes back to back, in the
    // same order ChunkDecoder::open reads them.
    void finish(ByteWriter& w) {
        w.uvarint(ColumnCount);
        for (auto& c : m_cols)
            w.uvarint(c.size());
        for (auto& c : m_cols)
            w.raw(c.bytes().data(), c.size());
    }

private:
    ByteWriter& col(Column c) { return m_cols[c]; }

    // Writes the op with id (counter, actor). m_last_obj, m_last_elem and m_keys carry over across
    // every change of the chunk, so ops must be added in file order.
    void add_op(const Op& op, uint64_t counter, uint32_t actor) {
        col(OpActionCol).u8(static_cast<uint8_t>(op.action));
        // Signed delta from the previous op's object counter; consecutive ops on the same object
        // write 0.
        col(OpObjCounter).svarint(static_cast<int64_t>(op.obj.counter - m_last_obj));
        m_last_obj = op.obj.counter;
        // Object counter 0 is written without an actor entry; the decoder reads an actor only for
        // a nonzero counter.
        if (op.obj.counter != 0)
            col(OpObjActor).uvarint(op.obj.actor);
        if (op.is_map_op()) {
            // Keys are interned per chunk: the first use writes 0 and the string, and later uses
            // write the 1-based index it got. Example: keys a, b, a write 0 "a", 0 "b", then 1.
            auto it = m_keys.find(op.key);
            if (it == m_keys.end()) {
                col(OpKey).uvarint(0);
                col(OpKeyStr).str(op.key);
                m_keys.emplace(op.key, m_keys.size() + 1);
            } else {
                col(OpKey).uvarint(it->second);
            }
        } else {
            // Relative to the element the previous operation touched: typing
            // and deleting walk through neighbouring ids. 0 is the head.
            if (op.elem.counter == 0) {
                // The head element is written as 0 and has no actor entry.
                col(OpElemCounter).uvarint(0);
            } else {
                // Zigzag delta (0, -1, 1, -2 become 0, 1, 2, 3) plus one, which keeps 0 for the
                // head. Example: last element 10 and this element 9 give d = -1, zigzag 1, written
                // as 2.
                int64_t d = static_cast<int64_t>(op.elem.counter - m_last_elem);
                col(OpElemCounter)
                    .uvarint(((static_cast<uint64_t>(d) << 1) ^ static_cast<uint64_t>(d >> 63)) + 1);
            }
            if (op.elem.counter != 0)
                col(OpElemActor).uvarint(op.elem.actor);
        }
        switch (op.action) {
        case OpAction::MapPut:
        case OpAction::ListInsert:
        case OpAction::ListPut:
            // In a chunk beside the state, a value the state holds for this op id is written as
            // its kind byte with kFromState set, and nothing goes to the value columns.
            if (m_state && m_state->holds_value(op, OpId{counter, actor}))
                col(OpValKind).u8(static_cast<uint8_t>(op.value.index()) | kFromState);
            else
                add_scalar(op.value);
            break;
        case OpAction::MapMake:
        case OpAction::ListInsertMake:
        case OpAction::ListMake:
            // Make operations write the object type to the value-kind column; count_makes relies
            // on this.
            col(OpValKind).u8(static_cast<uint8_t>(op.make));
            break;
        case OpAction::MapIncrement:
            col(OpValInt).svarint(op.by);
            break;
        case OpAction::TextInsert: {
            // Length in code points, written first so the decoder knows how many code points to
            // take or look up.
            col(OpLen).uvarint(op.text.size());
            if (m_state) {
                bool held = m_state->holds_text(op, OpId{counter, actor});
                // A kind byte is written for text only beside the state, and the decoder reads it
                // only when it has stored values, so both sides must agree on whether the chunk is
                // beside the state.
                col(OpValKind).u8(held ? kFromState : 0);
                if (held)
                    break;
            }
            // Text is stored as UTF-8; the decoder finds the code point boundaries again with the
            // OpLen count.
            std::string utf8;
            for (char32_t cp : op.text)
                utf8_append(utf8, cp);
            col(OpText).raw(utf8.data(), utf8.size());
            break;
        }
        case OpAction::TextDelete:
            col(OpLen).uvarint(op.len);
            break;
        default:
            break;
        }
        // Updated after the op so that the next op's element delta starts from what this op
        // touched.
        m_last_elem = touched_elem(op, counter, m_last_elem);
        if (op.has_pred()) {
            col(OpPredCount).uvarint(op.pred.size());
            for (const OpId& p : op.pred) {
                // Predecessors are distances back from this op's counter; their actors are written
                // in full.
                col(OpPredCounter).uvarint(counter - p.counter);
                col(OpPredActor).uvarint(p.actor);
            }
        }
    }

    // The kind byte is the Scalar's variant index, and next_scalar's case numbers 0 to 7 assume
    // the variant order Null, bool, int64, uint64, double, string, Counter, Timestamp.
    void add_scalar(const Scalar& s) {
        col(OpValKind).u8(static_cast<uint8_t>(s.index()));
        switch (scalar_kind(s)) {
        case ScalarKind::Null:
            break;
        case ScalarKind::Bool:
            col(OpValInt).uvarint(std::get<bool>(s));
            break;
        case ScalarKind::Int:
            col(OpValInt).svarint(std::get<int64_t>(s));
            break;
        case ScalarKind::Uint:
            col(OpValInt).uvarint(std::get<uint64_t>(s));
            break;
        case ScalarKind::F64:
            // Doubles are stored as their raw 64-bit pattern, so every bit pattern reads back
            // unchanged.
            col(OpValF64).u64le(std::bit_cast<uint64_t>(std::get<double>(s)));
            break;
        case ScalarKind::Str: {
            const auto& str = std::get<std::string>(s);
            // Length and bytes go to separate columns; the decoder reads the length, then that
            // many bytes.
            col(OpStrLen).uvarint(str.size());
            col(OpStrBytes).raw(str.data(), str.size());
            break;
        }
        case ScalarKind::Counter:
            col(OpValInt).svarint(std::get<Counter>(s).value);
            break;
        case ScalarKind::Timestamp:
            col(OpValInt).svarint(std::get<Timestamp>(s).millis);
            break;
        }
    }

public:
    // Leaves out what `state` holds (a chunk written beside it).
    void leave_out(const OpSet* state) { m_state = state; }

private:
    std::vector<ByteWriter> m_cols;
    // Object counter of the previous op; it starts at 0 for each chunk.
    uint64_t m_last_obj = 0;
    // Element counter the previous op touched (see touched_elem), the base for the next element
    // delta.
    uint64_t m_last_elem = 0;
    // Key string to its 1-based index, in order of first use in this chunk.
    std::unordered_map<std::string, uint64_t> m_keys;
    // Set only for a chunk beside the state; while null, every value is written in full.
    const OpSet* m_state = nullptr;
};

// Mirror of ChunkEncoder: reads the columns in the same order and rebuilds ids from the same
// deltas. A change is read whole with next(), or step by step with begin_change, next_op for each
// op, then end_change. FileState moves forward only in end_change, after all the change's reads
// succeeded.
class ChunkDecoder {
public:
    // Reads the column table; false when it does not fit the body.
    bool open(ByteReader& r) {
        uint64_t n = r.uvarint();
        if (!r.ok() || n != ColumnCount)
            return false;
        // All sizes are read before any column is sliced; a size beyond the body fails at raw().
        std::array<uint64_t, ColumnCount> sizes{};
        for (auto& s : sizes)
            s = r.uvarint();
        m_cols.clear();
        for (uint64_t s : sizes) {
            auto b = r.raw(s);
            if (!r.ok())
                return false;
            m_cols.emplace_back(b);
        }
        // The columns must end the body exactly; bytes after them are refused.
        return r.done();
    }

    // Decodes the next change; actors are chunk actors mapped by `actor_map`.
    // Reads a change's metadata; its operations follow through next_op(),
    // then end_change().
    bool begin_change(ChangeData& c, uint32_t file_pos, std::vector<uint32_t>& dep_pos, FileState& fs,
                      const std::vector<uint32_t>& actor_map, uint64_t& nops) {
        // Chunk actor indices are mapped to document actor numbers through actor_map; an index
        // outside it fails.
        uint64_t chunk_actor = col(ChActor).uvarint();
        if (chunk_actor >= actor_map.size())
            return false;
        uint32_t a = actor_map[chunk_actor];
        if (fs.actor_seq.size() <= a) {
            fs.actor_seq.resize(a + 1, 0);
            fs.actor_max_op.resize(a + 1, 0);
        }
        c.actor = a;
        // Files hold a causal log: an actor's changes come in sequence and
        // number their operations above everything they depend on.
        if (col(ChSeq).svarint() != 0)
            return false;
        // Since the delta must be 0, the sequence is always one past the actor's last in this
        // file.
        c.seq = fs.actor_seq[a] + 1;
        uint64_t ndeps = col(ChDepCount).uvarint();
        // Each dependency takes at least one byte, so a count above the column's remaining bytes
        // is refused before the loop allocates.
        if (ndeps > col(ChDeps).remaining())
            return false;
        dep_pos.clear();
        uint64_t floor = fs.actor_max_op[a];
        for (uint64_t i = 0; i < ndeps; ++i) {
            uint64_t back = col(ChDeps).uvarint();
            // Distance 0 would be the change itself, and a distance above file_pos would point
            // before the file.
            if (back == 0 || back > file_pos)
                return false;
            dep_pos.push_back(static_cast<uint32_t>(file_pos - back));
            floor = std::max(floor, fs.max_op[dep_pos.back()]);
        }
        int64_t start_delta = col(ChStart).svarint();
        // A negative delta would start at or below the floor and reuse op numbers already taken.
        if (start_delta < 0)
            return false;
        // Example: actor max 7, dependency max 12 and delta 0 give start op 13.
        c.start_op = floor + 1 + static_cast<uint64_t>(start_delta);
        c.time = fs.last_time + col(ChTime).svarint();
        c.message = std::string(col(ChMessage).str());
        // Each op has one action byte, so nops cannot exceed that column's remaining bytes.
        // Capping start_op at 2^62 keeps the later additions of spans from wrapping.
        nops = col(ChOpCount).uvarint();
        // A column read past its end yields zeros and is caught by
        // end_change(), before the change is recorded.
        return nops <= col(OpActionCol).remaining() && c.start_op <= (uint64_t(1) << 62);
    }

    // Ends a change whose last operation number is max_op.
    bool end_change(const ChangeData& c, uint64_t max_op, uint32_t file_pos, FileState& fs) {
        // A read past the end of any column during the change fails here, before fs is touched.
        for (auto& col : m_cols)
            if (!col.ok())
                return false;
        fs.actor_seq[c.actor] = c.seq;
        fs.actor_max_op[c.actor] = max_op;
        // Positions arrive either next in line (push_back) or after a gap (resize); either way the
        // slot is then set.
        if (fs.max_op.size() == file_pos)
            fs.max_op.push_back(max_op);
        else if (fs.max_op.size() < file_pos)
            fs.max_op.resize(file_pos + 1);
        fs.max_op[file_pos] = max_op;
        fs.last_time = c.time;
        return true;
    }

    // Decodes a whole change, ops included, into c without applying it; materialize uses this
    // path.
    bool next(ChangeData& c, uint32_t file_pos, std::vector<uint32_t>& dep_pos, FileState& fs,
              const std::vector<uint32_t>& actor_map) {
        uint64_t nops = 0;
        if (!begin_change(c, file_pos, dep_pos, fs, actor_map, nops))
            return false;
        c.ops.clear();
        c.ops.resize(nops);
        uint64_t counter = c.start_op;
        for (Op& op : c.ops) {
            if (!next_op(op, counter, c.actor, actor_map))
                return false;
            counter += op.span();
            // Counters above 2^62 are refused, so adding spans cannot wrap.
            if (counter > (uint64_t(1) << 62))
                return false;
        }
        // counter is one past the last op id, so the max op is counter - 1; for a change with no
        // ops that is start_op - 1.
        return end_change(c, counter - 1, file_pos, fs);
    }

    // How many operations of the chunk make an object. Each writes its
    // type to the value-kind column, which bounds the count for a chunk that
    // turns out malformed.
    size_t count_makes() const {
        size_t n = 0;
        for (uint8_t a : m_cols[OpActionCol].rest())
            n += a == uint8_t(OpAction::MapMake) || a == uint8_t(OpAction::ListInsertMake) ||
                 a == uint8_t(OpAction::ListMake);
        // Capped by the remaining value-kind bytes, so action bytes without matching kinds cannot
        // reserve more than the chunk could hold.
        return std::min(n, m_cols[OpValKind].remaining());
    }

    bool all_consumed() const {
        // True only when every column was read to its end with no failed read; leftover bytes mean
        // the chunk held more than its changes used.
        return std::all_of(m_cols.begin(), m_cols.end(),
                           [](const ByteReader& r) { return r.done() && r.ok(); });
    }

private:
    ByteReader& col(Column c) { return m_cols[c]; }

    // Reads a chunk actor index from column c and maps it; fails when it is outside actor_map.
    bool read_actor(Column c, uint32_t& out, const std::vector<uint32_t>& actor_map) {
        uint64_t a = col(c).uvarint();
        if (a >= actor_map.size())
            return false;
        out = actor_map[a];
        return true;
    }

public:
    // Takes what a chunk written beside the state left out from `stored`.
    void take_from(const StoredValues* stored) { m_stored = stored; }

    // Reads the op whose id is (counter, actor). The delta state carries across the whole chunk,
    // so ops must be read in file order. Fields that an action does not read keep what op held
    // before, since callers reuse one Op.
    bool next_op(Op& op, uint64_t counter, uint32_t actor, const std::vector<uint32_t>& actor_map) {
        uint8_t action = col(OpActionCol).u8();
        // kOpActionCount bounds the cast to OpAction.
        if (action >= kOpActionCount)
            return false;
        op.action = static_cast<OpAction>(action);
        // Adds the object delta with wrap-around, undoing the encoder's subtraction.
        m_last_obj += static_cast<uint64_t>(col(OpObjCounter).svarint());
        op.obj.counter = m_last_obj;
        op.obj.actor = 0;
        // A nonzero object counter always has an actor entry; counter 0 has none.
        if (op.obj.counter != 0 && !read_actor(OpObjActor, op.obj.actor, actor_map))
            return false;
        if (op.is_map_op()) {
            uint64_t k = col(OpKey).uvarint();
            // 0 brings in a new key string, k > 0 names the k-th key already seen in this chunk,
            // and any higher index fails.
            if (k == 0) {
                m_keys.emplace_back(col(OpKeyStr).str());
                op.key = m_keys.back();
            } else if (k <= m_keys.size()) {
                op.key = m_keys[k - 1];
            } else {
                return false;
            }
        } else {
            uint64_t v = col(OpElemCounter).uvarint();
            op.elem = {};
            if (v != 0) {
                uint64_t z = v - 1;
                // Undoes the zigzag: z = 1 gives d = -1, and z = 2 gives d = 1.
                int64_t d = static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
                op.elem.counter = m_last_elem + static_cast<uint64_t>(d);
                // An element must be a real id below this op's own counter, so references go only
                // to earlier ops.
                if (op.elem.counter == 0 || op.elem.counter >= counter)
                    return false;
                if (!read_actor(OpElemActor, op.elem.actor, actor_map))
                    return false;
            }
        }
        switch (op.action) {
        case OpAction::MapPut:
        case OpAction::ListInsert:
        case OpAction::ListPut:
            if (!next_scalar(op.value, OpId{counter, actor}))
                return false;
            break;
        case OpAction::MapMake:
        case OpAction::ListInsertMake:
        case OpAction::ListMake: {
            uint8_t t = col(OpValKind).u8();
            // Object types above Text are refused before the cast.
            if (t > static_cast<uint8_t>(ObjType::Text))
                return false;
            op.make = static_cast<ObjType>(t);
            break;
        }
        case OpAction::MapIncrement:
            op.by = col(OpValInt).svarint();
            break;
        case OpAction::TextInsert: {
            uint64_t n = col(OpLen).uvarint();
            // Beside the state, a kind byte equal to kFromState takes the text from the stored
            // values by op id and length; any other kind byte falls through to the text column,
            // the byte already consumed.
            if (m_stored && col(OpValKind).u8() == kFromState) {
                if (n == 0 || n > 0xffffffffu || !m_stored->text(OpId{counter, actor}, n, op.text))
                    return false;
                break;
            }
            // Each code point takes at least one byte, so an n above the remaining bytes cannot
            // fit.
            if (n == 0 || n > col(OpText).remaining())
                return false;
            op.text.clear();
            // Take exactly n code points from the text column.
            ByteReader& t = col(OpText);
            auto rest = t.rest();
            size_t bytes = 0;
            // Counts the bytes of n code points by taking a lead byte and then skipping
            // continuation bytes (top bits 10). Example: a two-byte code point followed by a
            // one-byte one, n = 2, takes 3 bytes.
            for (uint64_t count = 0; count < n; ++count) {
                if (bytes >= rest.size())
                    return false;
                ++bytes;
                while (bytes < rest.size() && (rest[bytes] & 0xC0) == 0x80)
                    ++bytes;
            }
            auto b = t.raw(bytes);
            std::string_view utf8(reinterpret_cast<const char*>(b.data()), b.size());
            // utf8_decode checks the slice, and a count other than n means the boundaries did not
            // match.
            if (!utf8_decode(utf8, op.text) || op.text.size() != n)
                return false;
            break;
        }
        case OpAction::TextDelete: {
            uint64_t n = col(OpLen).uvarint();
            // A delete must remove at least one element, and the length must fit op.len's 32 bits.
            if (n == 0 || n > 0xffffffffu)
                return false;
            op.len = static_cast<uint32_t>(n);
            break;
        }
        default:
            break;
        }
        // Same update as the encoder, so the next element delta decodes from the same base.
        m_last_elem = touched_elem(op, counter, m_last_elem);
        op.pred.clear();
        if (op.has_pred()) {
            uint64_t n = col(OpPredCount).uvarint();
            // Each predecessor takes at least one byte in the counter column.
            if (n > col(OpPredCounter).remaining())
                return false;
            op.pred.resize(n);
            for (OpId& p : op.pred) {
                uint64_t back = col(OpPredCounter).uvarint();
                // A predecessor must come before this op: its distance lies in 1..counter.
                if (back == 0 || back > counter)
                    return false;
                p.counter = counter - back;
                if (!read_actor(OpPredActor, p.actor, actor_map))
                    return false;
            }
        }
        return true;
    }

private:
    // Reads a value that add_scalar wrote or that is marked kFromState. out may still hold the
    // previous op's value, which case 5 reuses.
    bool next_scalar(Scalar& out, OpId id) {
        uint8_t kind = col(OpValKind).u8();
        if (m_stored && (kind & kFromState)) {
            if (!m_stored->value(id, out))
                return false;
            // A stored value whose type differs from the kind byte is refused.
            return out.index() == (kind & ~kFromState);
        }
        switch (kind) {
        case 0:
            out = Null{};
            break;
        case 1: {
            uint64_t b = col(OpValInt).uvarint();
            // Only 0 and 1 are booleans.
            if (b > 1)
                return false;
            out = b == 1;
            break;
        }
        case 2:
            out = col(OpValInt).svarint();
            break;
        case 3:
            out = col(OpValInt).uvarint();
            break;
        case 4:
            out = std::bit_cast<double>(col(OpValF64).u64le());
            break;
        case 5: {
            uint64_t n = col(OpStrLen).uvarint();
            // A short read here is caught in end_change through the column's ok().
            auto b = col(OpStrBytes).raw(n);
            // Reuses the string of the previous operation's value.
            if (auto* str = std::get_if<std::string>(&out))
                str->assign(reinterpret_cast<const char*>(b.data()), b.size());
            else
                out = std::string(reinterpret_cast<const char*>(b.data()), b.size());
            break;
        }
        case 6:
            out = Counter{col(OpValInt).svarint()};
            break;
        case 7:
            out = Timestamp{col(OpValInt).svarint()};
            break;
        default:
            return false;
        }
        return true;
    }

    // Column readers over slices of the chunk body, in Column order.
    std::vector<ByteReader> m_cols;
    // Keys of this chunk in order of first use; index k - 1 answers key reference k.
    std::vector<std::string> m_keys;
    uint64_t m_last_obj = 0;
    uint64_t m_last_elem = 0;
    const StoredValues* m_stored = nullptr;
};

} // namespace

// Compares only as many magic bytes as the input has, so a short prefix of the magic, or an empty
// input, is Torn rather than Foreign. Version 0 is Foreign, and versions above kFormatVersion are
// Newer.
HeaderCheck check_header(std::span<const uint8_t> bytes) {
    size_t n = std::min(bytes.size(), kFileMagic.size());
    if (!std::equal(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n), kFileMagic.begin()))
        return HeaderCheck::Foreign;
    if (bytes.size() < kHeaderSize)
        return HeaderCheck::Torn;
    if (bytes[kFileMagic.size()] > kFormatVersion)
        return HeaderCheck::Newer;
    if (bytes[kFileMagic.size()] == 0)
        return HeaderCheck::Foreign;
    return HeaderCheck::Ours;
}

namespace {

// The columns compress well at low levels already: deeper levels shave a
// few percent off the size for several times the saving time. Small logs
// get a little more.
int zstd_level(size_t raw) {
    // Example: 5 MiB of columns get level 5, and 20 MiB get level 1.
    return raw <= (size_t(8) << 20) ? 5 : 1;
}

// Compresses `raw` into a chunk payload.
std::vector<uint8_t> pack_payload(std::span<const uint8_t> raw, int level = 0) {
    // A zero level means the level is chosen by size. The compressed form records the raw size,
    // which chunk_body checks against the frame and uses to allocate.
    ByteWriter payload;
    // Not cleared first: zstd writes what is used of it.
    size_t bound = ZSTD_compressBound(raw.size());
    std::unique_ptr<uint8_t[]> packed(new uint8_t[bound]);
    size_t n =
        ZSTD_compress(packed.get(), bound, raw.data(), raw.size(), level ? level : zstd_level(raw.size()));
    // When zstd fails or saves nothing, the raw bytes are stored after a kCompressionNone byte.
    if (ZSTD_isError(n) || n >= raw.size()) {
        payload.u8(kCompressionNone);
        payload.raw(raw.data(), raw.size());
    } else {
        payload.u8(kCompressionZstd);
        payload.uvarint(raw.size());
        payload.raw(packed.get(), n);
    }
    return payload.take();
}

// A changes chunk with changes [from, to); beside the state (which the caller
// writes before it) when `beside_state`.
// What reading changes [0, upto) of a file leaves for the next chunk's
// decoder (which numbers positions up to `size`), from the log's records.
FileState file_state_of(const Document::Impl& d, uint32_t upto, uint32_t size) {
    // Rebuilds from the ChangeRecords what a decoder holds after positions [0, upto), so a chunk
    // starting at upto is written with the deltas that a reader continuing the file expects.
    // max_op is sized to size up front, so add() can index every position below it.
    FileState fs;
    fs.max_op.resize(size);
    for (uint32_t i = 0; i < upto; ++i) {
        const ChangeRecord& c = d.changes[i];
        if (fs.actor_seq.size() <= c.actor) {
            fs.actor_seq.resize(c.actor + 1, 0);
            fs.actor_max_op.resize(c.actor + 1, 0);
        }
        fs.actor_seq[c.actor] = c.seq;
        fs.actor_max_op[c.actor] = c.max_op;
        fs.max_op[i] = c.max_op;
    }
    // The time of change upto - 1, or 0 at the start of a file, as a fresh decoder begins.
    fs.last_time = upto > 0 ? d.changes[upto - 1].time : 0;
    return fs;
}

// Body: first position, the whole actor table (16 bytes per id), change count, heads as distances
// back from the chunk's last position with their 32-byte hashes, then the columns. Each change is
// decoded again from its stored bytes and encoded against fs.
std::vector<uint8_t> encode_chunk(Document::Impl& d, uint32_t from, uint32_t to, bool beside_state = false) {
    // Callers that may write loaded changes have made their bytes first.
    if (from < d.lazy_count && !d.materialize())
        kavu::fatal("save change");
    // fs starts as if changes [0, from) had been read, so an appended chunk continues the file's
    // deltas.
    FileState fs = file_state_of(d, from, to);

    ChunkEncoder enc;
    if (beside_state)
        enc.leave_out(&d.state);
    for (uint32_t i = from; i < to; ++i) {
        // A change whose stored bytes cannot be decoded ends the process through kavu::fatal.
        auto c = decode_change(d.bytes_of(i), d.state.actors());
        if (!c)
            kavu::fatal("save change");
        enc.add(*c, i, d.deps_of(i), fs);
    }
    ByteWriter body;
    body.uvarint(from);
    const auto& actors = d.state.actors().ids();
    body.uvarint(actors.size());
    for (const ActorId& a : actors)
        body.raw(a.bytes.data(), a.bytes.size());
    body.uvarint(to - from);
    body.uvarint(d.heads.size());
    for (uint32_t h : d.heads) {
        // Distance 0 is change to - 1, the chunk's last.
        body.uvarint(to - 1 - h);
        body.raw(d.hash_of(h).bytes.data(), 32);
    }
    enc.finish(body);
    std::vector<uint8_t> out;
    append_chunk(out, beside_state ? kChunkBesideState : kChunkChanges, pack_payload(body.bytes()));
    return out;
}

// The body of a state chunk: the log's change metadata and heads, then the
// materialised state (OpSet::write_state).
//
//   uvarint change count, uvarint actor count, actors (16 bytes each),
//   uvarint max op, uvarint column count (6), column sizes, columns:
//     actor, start op over its floor (svarint), op count - 1, time delta
//     (svarint), dependency count, dependencies (distance back);
//   uvarint head count, heads (uvarint distance back from the end, hash)
enum StateColumn : size_t { StActor, StStart, StSpan, StTime, StDepCount, StDeps, StateColumnCount };

// The start and time deltas use the same floors as the changes columns, worked out from the
// records, with no sequence column; state_chunk takes sequences as consecutive for each actor.
std::vector<uint8_t> encode_state(Document::Impl& d) {
    uint32_t count = static_cast<uint32_t>(d.changes.size());
    ByteWriter body;
    body.uvarint(count);
    const auto& actors = d.state.actors().ids();
    body.uvarint(actors.size());
    for (const ActorId& a : actors)
        body.raw(a.bytes.data(), a.bytes.size());
    body.uvarint(d.state.max_op());
    std::vector<ByteWriter> cols(StateColumnCount);
    std::vector<uint64_t> actor_max(actors.size(), 0);
    int64_t last_time = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const ChangeRecord& c = d.changes[i];
        uint64_t floor = actor_max[c.actor];
        for (uint32_t dep : d.deps_of(i))
            floor = std::max(floor, d.changes[dep].max_op);
        cols[StActor].uvarint(c.actor);
        cols[StStart].svarint(static_cast<int64_t>(c.start_op - (floor + 1)));
        // A change with no ops has max_op = start_op - 1, so this wraps to all ones, which
        // state_chunk recognises as empty.
        cols[StSpan].uvarint(c.max_op - c.start_op);
        cols[StTime].svarint(c.time - last_time);
        cols[StDepCount].uvarint(c.deps_count);
        for (uint32_t dep : d.deps_of(i))
            cols[StDeps].uvarint(i - dep);
        actor_max[c.actor] = c.max_op;
        last_time = c.time;
    }
    body.uvarint(StateColumnCount);
    for (auto& c : cols)
        body.uvarint(c.size());
    for (auto& c : cols)
        body.raw(c.bytes().data(), c.size());
    body.uvarint(d.heads.size());
    for (uint32_t h : d.heads) {
        body.uvarint(count - 1 - h);
        body.raw(d.hash_of(h).bytes.data(), 32);
    }
    // The OpSet appends its state after the heads; load_state later reads it from the position
    // that follows them.
    d.state.write_state(body);
    return body.take();
}

std::vector<uint8_t> file_header() {
    // Magic followed by one version byte, the layout check_header reads.
    std::vector<uint8_t> out(kFileMagic.begin(), kFileMagic.end());
    out.push_back(kFormatVersion);
    return out;
}

// Reads the fixed part of a chunk body: first position, actors, change
// count and heads; leaves `r` at the columns.
struct ChunkHead {
    // Log position of the chunk's first change; apply_chunk requires it to equal the log's length.
    uint64_t first = 0;
    // Chunk actor index to document actor number, interned as the ids are read.
    std::vector<uint32_t> actor_map;
    uint64_t changes = 0;
    std::vector<std::pair<uint64_t, ChangeHash>> heads; // (position, hash)
};

// Counts are checked against the remaining bytes before any loop: 16 bytes per actor, at least one
// per change, and at least 33 per head (a distance byte and a 32-byte hash). A chunk with changes
// must name at least one head.
Result<ChunkHead> read_chunk_head(ByteReader& r, ActorTable& actors) {
    ChunkHead h;
    h.first = r.uvarint();
    uint64_t nactors = r.uvarint();
    if (!r.ok() || nactors > r.remaining() / 16)
        return make_error("truncated actor table");
    for (uint64_t i = 0; i < nactors; ++i) {
        ActorId a;
        auto b = r.raw(16);
        std::copy(b.begin(), b.end(), a.bytes.begin());
        h.actor_map.push_back(actors.intern(a));
    }
    h.changes = r.uvarint();
    uint64_t nheads = r.uvarint();
    if (!r.ok() || h.changes > r.remaining() || nheads > r.remaining() / 33 || (h.changes > 0 && nheads == 0))
        return make_error("bad change count");
    for (uint64_t i = 0; i < nheads; ++i) {
        uint64_t back = r.uvarint();
        ChangeHash hash;
        auto b = r.raw(32);
        std::copy(b.begin(), b.end(), hash.bytes.begin());
        // back must lie below first + changes, so the position is never negative. Example: first
        // 10, 5 changes and back 0 give position 14.
        if (!r.ok() || back >= h.first + h.changes)
            return make_error("bad heads");
        h.heads.emplace_back(h.first + h.changes - 1 - back, hash);
    }
    return h;
}

// Gives the raw body of a payload: the bytes after the compression byte, or a zstd frame whose
// declared content size must equal the recorded size, within kMaxChunkBody, before the buffer is
// allocated.
Result<BigVector<uint8_t>> chunk_body(std::span<const uint8_t> payload) {
    ByteReader p(payload);
    uint8_t compression = p.u8();
    if (!p.ok())
        return make_error("truncated chunk");
    if (compression == kCompressionNone) {
        auto rest = p.rest();
        return BigVector<uint8_t>(rest.begin(), rest.end());
    }
    if (compression != kCompressionZstd)
        return make_error("unknown compression");
    uint64_t size = p.uvarint();
    if (!p.ok() || size > kMaxChunkBody)
        return make_error("bad chunk size");
    auto packed = p.rest();
    unsigned long long declared = ZSTD_getFrameContentSize(packed.data(), packed.size());
    if (declared != size)
        return make_error("bad compressed chunk");
    BigVector<uint8_t> raw(size);
    size_t n = ZSTD_decompress(raw.data(), raw.size(), packed.data(), packed.size());
    if (ZSTD_isError(n) || n != size)
        return make_error("bad compressed chunk");
    return raw;
}

// A chunk's payload as stored, kept for later.
std::shared_ptr<const BigVector<uint8_t>> kept(std::span<const uint8_t> payload) {
    // Copies the payload into a shared buffer that no longer depends on the input bytes.
    return std::make_shared<const BigVector<uint8_t>>(payload.begin(), payload.end());
}

// Loads the chunks of a file into a document. Changes are applied as they
// are read; their canonical bytes and hashes are made later, on first need
// (Impl::materialize), from the chunk payloads kept for that.
class Loader {
public:
    explicit Loader(Document::Impl& d) : m_d(d) {}

    // Applies one chunk whole, or leaves the document as it was.
    Result<void> chunk(uint8_t type, std::span<const uint8_t> payload) {
        // A beside-state chunk is accepted exactly when a state chunk with changes waits for its
        // history, and only then.
        if (m_awaiting_history != (type == kChunkBesideState))
            return make_error(m_awaiting_history ? "state chunk without its changes"
                                                 : "changes without their state");
        if (m_awaiting_history)
            return history_chunk(payload);
        // Log length and FileState are saved so that a refused chunk rolls both back.
        size_t log_before = m_d.changes.size();
        FileState fs_before = m_fs;
        auto body = chunk_body(payload);
        if (!body)
            return body.error();
        // Ops are applied to the state while the chunk is decoded.
        auto r = apply_chunk(*body);
        if (!r) {
            m_d.truncate_log(log_before);
            m_fs = std::move(fs_before);
            return r;
        }
        // The payload is kept as stored (compressed): it is a fifth of the
        // columns' size, and is decoded again only on first need.
        if (m_d.lazy_count == m_d.changes.size())
            m_d.lazy_chunks.push_back(kept(payload));
        return r;
    }

    // A state chunk, the first of a file: the log's metadata is recorded
    // and the state taken as it is; the changes chunk that follows holds
    // the log's operations. On error the caller drops the document.
    Result<void> state_chunk(std::span<const uint8_t> payload) {
        // Only one state chunk is accepted, and only before any changes.
        if (!m_d.changes.empty() || m_state_read)
            return make_error("state chunk after changes");
        m_state_read = true;
        auto body = chunk_body(payload);
        if (!body)
            return body.error();
        ByteReader r(*body);
        uint64_t count = r.uvarint();
        uint64_t nactors = r.uvarint();
        // count is bounded by the remaining bytes and by 2^31, so positions fit the 32-bit values
        // used below.
        if (!r.ok() || nactors > r.remaining() / 16 || count > r.remaining() || count >= (uint64_t(1) << 31))
            return make_error("truncated state header");
        std::vector<uint32_t> actor_map;
        for (uint64_t i = 0; i < nactors; ++i) {
            ActorId a;
            auto b = r.raw(16);
            std::copy(b.begin(), b.end(), a.bytes.begin());
            actor_map.push_back(m_d.state.actors().intern(a));
        }
        uint64_t max_op = r.uvarint();
        uint64_t ncols = r.uvarint();
        if (!r.ok() || ncols != StateColumnCount)
            return make_error("bad state columns");
        std::array<uint64_t, StateColumnCount> sizes{};
        for (auto& size : sizes)
            size = r.uvarint();
        std::vector<ByteReader> cols;
        for (uint64_t size : sizes) {
            auto b = r.raw(size);
            if (!r.ok())
                return make_error("bad state columns");
            cols.emplace_back(b);
        }
        m_d.changes.reserve(count);
        m_d.dep_indices.reserve(count);
        m_fs.max_op.reserve(count);
        ChangeData c;
        std::vector<uint32_t> deps;
        // Each change's metadata is rebuilt with the same floors as ChunkDecoder::begin_change;
        // its sequence is one past the actor's last.
        for (uint32_t pos = 0; pos < count; ++pos) {
            uint64_t chunk_actor = cols[StActor].uvarint();
            if (chunk_actor >= actor_map.size())
                return make_error("bad change in state");
            uint32_t a = actor_map[chunk_actor];
            if (m_fs.actor_seq.size() <= a) {
                m_fs.actor_seq.resize(a + 1, 0);
                m_fs.actor_max_op.resize(a + 1, 0);
            }
            uint64_t floor = m_fs.actor_max_op[a];
            uint64_t ndeps = cols[StDepCount].uvarint();
            if (ndeps > cols[StDeps].remaining())
                return make_error("bad change in state");
            deps.clear();
            for (uint64_t i = 0; i < ndeps; ++i) {
                uint64_t back = cols[StDeps].uvarint();
                if (back == 0 || back > pos)
                    return make_error("bad change in state");
                deps.push_back(static_cast<uint32_t>(pos - back));
                floor = std::max(floor, m_fs.max_op[deps.back()]);
            }
            int64_t start_delta = cols[StStart].svarint();
            uint64_t span = cols[StSpan].uvarint();
            // A change without operations ends one before it starts: its
            // span is stored as -1 (wrapped), as encode_state() writes it.
            bool empty = span == ~uint64_t(0);
            // Keeps start_op + span from wrapping: both stay within 2^62, except for the all-ones
            // span of an empty change.
            if (start_delta < 0 || (span > (uint64_t(1) << 62) && !empty) || floor > (uint64_t(1) << 62))
                return make_error("bad change in state");
            c.actor = a;
            c.seq = m_fs.actor_seq[a] + 1;
            c.start_op = floor + 1 + static_cast<uint64_t>(start_delta);
            c.time = m_fs.last_time + cols[StTime].svarint();
            // Example: an empty change starting at 13 stores an all-ones span, so last wraps to
            // 12.
            uint64_t last = c.start_op + span;
            // Every change must end at or below the state's max op.
            if (c.start_op > (uint64_t(1) << 62) || last > max_op)
                return make_error("bad change in state");
            // A read past the end of any column fails the change.
            for (auto& col : cols)
                if (!col.ok())
                    return make_error("bad change in state");
            m_fs.actor_seq[a] = c.seq;
            m_fs.actor_max_op[a] = last;
            m_fs.max_op.push_back(last);
            m_fs.last_time = c.time;
            m_d.record_loaded(c, last, deps);
        }
        // Every state column must be read to its end.
        for (auto& col : cols)
            if (!col.done())
                return make_error("trailing state columns");
        uint64_t nheads = r.uvarint();
        if (!r.ok() || nheads > r.remaining() / 33 || (count > 0 && nheads == 0))
            return make_error("bad heads");
        std::vector<uint64_t> stored;
        for (uint64_t i = 0; i < nheads; ++i) {
            uint64_t back = r.uvarint();
            ChangeHash hash;
            auto b = r.raw(32);
            std::copy(b.begin(), b.end(), hash.bytes.begin());
            if (!r.ok() || back >= count)
                return make_error("bad heads");
            stored.push_back(count - 1 - back);
            m_d.lazy_heads.emplace_back(static_cast<uint32_t>(count - 1 - back), hash);
        }
        // The stored heads must equal the heads the recorded dependencies produce, compared as
        // sorted position lists; their hashes wait in lazy_heads until materialize can check them.
        std::vector<uint64_t> actual(m_d.heads.begin(), m_d.heads.end());
        std::sort(stored.begin(), stored.end());
        std::sort(actual.begin(), actual.end());
        if (stored != actual)
            return make_error("heads do not match the changes");
        OpSet::Batch batch(m_d.state);
        // The body moves into shared ownership. The state reads from r.pos(), just past the heads,
        // and receives the per-actor max ops.
        if (!m_d.state.load_state(std::make_shared<const BigVector<uint8_t>>(std::move(*body)), r.pos(),
                                  max_op, m_fs.actor_max_op))
            return make_error("bad state");
        // A state with changes waits for its beside-state chunk, and an empty log needs none.
        m_history = count;
        m_d.stored_changes = count;
        m_awaiting_history = count > 0;
        m_state_ok = true;
        return {};
    }

    // Whether the file's state chunk was bad, or came without the changes
    // chunk it needs.
    bool broken_state() const { return m_awaiting_history || (m_state_read && !m_state_ok); }

private:
    // Reads the head and checks that the chunk continues the log at its end, then decodes each op
    // and applies it to the state as it is read.
    Result<void> apply_chunk(std::span<const uint8_t> body) {
        ByteReader r(body);
        auto head = read_chunk_head(r, m_d.state.actors());
        if (!head)
            return head.error();
        // The chunk must start at the log's length, and only while every change so far is still
        // lazy, as materialize decodes kept chunks from position 0.
        if (head->first != m_d.changes.size() || m_d.lazy_count != m_d.changes.size())
            return make_error("chunk does not continue the file");
        ChunkDecoder dec;
        if (!dec.open(r))
            return make_error("bad column table");
        m_d.changes.reserve(m_d.changes.size() + head->changes);
        m_d.dep_indices.reserve(m_d.dep_indices.size() + head->changes);
        // One table for every object the chunk makes, rather than a chain
        // of ever larger ones.
        m_d.state.reserve_objects(dec.count_makes());
        m_fs.max_op.reserve(m_d.changes.size() + head->changes);
        ChangeData c;
        Op op;
        std::vector<uint32_t> deps;
        OpSet::Batch batch(m_d.state);
        for (uint64_t k = 0; k < head->changes; ++k) {
            uint32_t pos = static_cast<uint32_t>(m_d.changes.size());
            uint64_t nops = 0;
            if (!dec.begin_change(c, pos, deps, m_fs, head->actor_map, nops))
                return make_error("malformed change");
            // The decoder checked that sequence and op numbers continue the
            // actor's and the dependencies'.
            if (c.seq != m_d.actor_count(c.actor) + 1)
                return make_error("change out of sequence");
            // Operations are applied as they are decoded.
            uint64_t counter = c.start_op;
            for (uint64_t i = 0; i < nops; ++i) {
                if (!dec.next_op(op, counter, c.actor, head->actor_map))
                    return make_error("malformed operation");
                // The state refuses an op that refers to an object or element it does not have,
                // which stops the chunk.
                if (!m_d.state.apply(op, OpId{counter, c.actor}))
                    return make_error("change refers to an object or element that does not exist");
                counter += op.span();
                if (counter > (uint64_t(1) << 62))
                    return make_error("op number overflow");
            }
            if (!dec.end_change(c, counter - 1, pos, m_fs))
                return make_error("malformed change");
            // Recorded only after end_change has checked every column read of the change.
            m_d.record_loaded(c, counter - 1, deps);
        }
        // Leftover column bytes refuse the whole chunk.
        if (!dec.all_consumed())
            return make_error("trailing column data");
        std::vector<uint64_t> stored;
        for (const auto& [pos, hash] : head->heads)
            stored.push_back(pos);
        std::vector<uint64_t> actual(m_d.heads.begin(), m_d.heads.end());
        std::sort(stored.begin(), stored.end());
        std::sort(actual.begin(), actual.end());
        if (stored != actual)
            return make_error("heads do not match the changes");
        // Head hashes are kept to be checked against the hashes that materialize makes.
        for (const auto& [pos, hash] : head->heads)
            m_d.lazy_heads.emplace_back(static_cast<uint32_t>(pos), hash);
        return {};
    }

    // The changes chunk after a state chunk: checked to hold that log (its
    // first bytes only), then kept as it is.
    Result<void> history_chunk(std::span<const uint8_t> payload) {
        // Only the first 64 KiB of the body is unpacked, enough for the head fields checked here;
        // the full payload is kept as it is.
        ByteReader p(payload);
        uint8_t compression = p.u8();
        std::vector<uint8_t> head(size_t(64) << 10);
        size_t have = 0;
        if (compression == kCompressionNone) {
            auto rest = p.rest();
            have = std::min(head.size(), rest.size());
            std::copy(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(have), head.begin());
        } else if (compression == kCompressionZstd) {
            // The recorded raw size is skipped. Streaming stops when the buffer is full, the frame
            // ends or the input runs out.
            p.uvarint();
            if (!p.ok())
                return make_error("truncated chunk");
            auto packed = p.rest();
            ZSTD_DCtx* dctx = ZSTD_createDCtx();
            ZSTD_inBuffer in{packed.data(), packed.size(), 0};
            ZSTD_outBuffer out{head.data(), head.size(), 0};
            size_t ret = 1;
            while (out.pos < out.size && ret != 0 && !ZSTD_isError(ret) && in.pos < in.size)
                ret = ZSTD_decompressStream(dctx, &out, &in);
            ZSTD_freeDCtx(dctx);
            if (ZSTD_isError(ret))
                return make_error("bad compressed chunk");
            have = out.pos;
        } else {
            return make_error("unknown compression");
        }
        // The head as read_chunk_head() reads it: first position, actors,
        // change count.
        ByteReader r(std::span<const uint8_t>(head.data(), have));
        uint64_t first = r.uvarint();
        uint64_t nactors = r.uvarint();
        // Actor ids are skipped here without being interned.
        if (r.ok() && nactors <= r.remaining() / 16)
            r.raw(nactors * 16);
        uint64_t changes = r.uvarint();
        // The chunk must start at position 0 and hold exactly the state's change count.
        if (!r.ok() || first != 0 || changes != m_history)
            return make_error("changes do not match the stored state");
        // The rest is compared with the state's records when first
        // unpacked (Impl::materialize), which a file that disagrees there
        // (a forged one) then refuses without harm.
        m_d.lazy_chunks.push_back(kept(payload));
        m_d.lazy_beside_state = true;
        m_awaiting_history = false;
        return {};
    }

    Document::Impl& m_d;
    // Decoder state carried from chunk to chunk across the whole file.
    FileState m_fs;
    bool m_state_read = false;
    bool m_state_ok = false;
    bool m_awaiting_history = false;
    // Change count of the state chunk, which its beside-state chunk must match.
    uint64_t m_history = 0;
};

} // namespace

// Decodes every kept chunk again, checks each change against its ChangeRecord, and encodes
// canonical bytes and hashes with dependencies given as hashes. Nothing is committed until every
// change and every stored head hash agrees. A refusal is kept in history_error, and later calls
// return false at once.
bool Document::Impl::materialize() {
    // With nothing lazy, any kept payloads are dropped and the call succeeds.
    if (lazy_count == 0) {
        lazy_chunks.clear();
        lazy_beside_state = false;
        return true;
    }
    if (!history_error.empty())
        return false;
    auto refuse = [&](std::string why) {
        history_error = std::move(why);
        return false;
    };
    // Everything is made aside and checked first: a log that disagrees
    // with the records leaves the document as it was.
    std::vector<ChangeHash> made(lazy_count);
    BigVector<uint8_t> made_bytes;
    std::vector<size_t> ends(lazy_count);
    FileState fs;
    uint32_t pos = 0;
    ChangeData c;
    std::vector<uint32_t> deps;
    std::vector<uint8_t> bytes;
    // The first chunk of a file with a state left out what the state holds.
    StoredValues stored;
    // Values and text that the beside-state chunk left out are looked up in the loaded state.
    if (lazy_beside_state && !stored.build(state))
        return refuse("the stored state cannot be read");
    for (const auto& payload : lazy_chunks) {
        auto body = chunk_body(*payload);
        if (!body)
            return refuse("a changes chunk cannot be unpacked");
        ByteReader r(*body);
        auto head = read_chunk_head(r, state.actors());
        ChunkDecoder dec;
        if (!head || !dec.open(r))
            return refuse("a changes chunk cannot be unpacked");
        // Only the first kept chunk can be the one beside the state.
        if (&payload == &lazy_chunks.front() && lazy_beside_state)
            dec.take_from(&stored);
        for (uint64_t k = 0; k < head->changes; ++k, ++pos) {
            if (pos >= lazy_count || !dec.next(c, pos, deps, fs, head->actor_map))
                return refuse("changes do not match the stored state");
            const ChangeRecord& rec = changes[pos];
            auto recorded = deps_of(pos);
            if (c.actor != rec.actor || c.seq != rec.seq || c.start_op != rec.start_op ||
                fs.max_op[pos] != rec.max_op || c.time != rec.time ||
                !std::equal(deps.begin(), deps.end(), recorded.begin(), recorded.end()))
                return refuse("changes do not match the stored state");
            c.deps.clear();
            // Dependencies become the hashes of earlier changes made in this pass, sorted, since
            // dep < pos always holds.
            for (uint32_t dep : deps)
                c.deps.push_back(made[dep]);
            std::sort(c.deps.begin(), c.deps.end());
            encode_change(c, state.actors(), bytes);
            made[pos] = hash_bytes(bytes);
            made_bytes.insert(made_bytes.end(), bytes.begin(), bytes.end());
            // ends holds cumulative byte ends, so change i spans ends[i-1] to ends[i].
            ends[pos] = made_bytes.size();
        }
    }
    // The kept chunks must hold exactly the lazy changes, no fewer.
    if (pos != lazy_count)
        return refuse("changes do not match the stored state");
    // heads() answered with the hashes the file stored until now.
    for (const auto& [at, hash] : lazy_heads)
        if (made[at] != hash)
            return refuse("changes do not match the stored state");
    if (hashes.size() < lazy_count)
        hashes.resize(lazy_count);
    // All bytes are appended at once, and each record's offset is base plus the end of the
    // previous change. Example: sizes 40 and 25 give offsets base and base + 40.
    size_t base = change_bytes.size();
    change_bytes.insert(change_bytes.end(), made_bytes.begin(), made_bytes.end());
    made_bytes = {};
    for (uint32_t i = 0; i < lazy_count; ++i) {
        ChangeRecord& rec = changes[i];
        size_t start = i == 0 ? 0 : ends[i - 1];
        rec.bytes_offset = base + start;
        rec.bytes_size = ends[i] - start;
        hashes[i] = made[i];
        by_hash.insert(made[i], i);
    }
    // Clearing lazy_count marks the log as fully materialised.
    lazy_chunks.clear();
    lazy_beside_state = false;
    lazy_heads.clear();
    lazy_count = 0;
    return true;
}

// Applies to state once more the ops of each kept changes chunk after the beside-state one,
// starting at position stored_changes. Any chunk that fails to decode or apply ends the process.
void Document::Impl::replay_kept_chunks() {
    // The chunk beside the state holds what the state does.
    size_t first = lazy_beside_state ? 1 : 0;
    uint32_t pos = lazy_beside_state ? static_cast<uint32_t>(stored_changes) : 0;
    // fs is rebuilt from the records up to pos, the point where those chunks continue the file.
    FileState fs = file_state_of(*this, pos, static_cast<uint32_t>(lazy_count));
    ChangeData c;
    Op op;
    std::vector<uint32_t> deps;
    // These chunks were applied to this state when they loaded.
    for (size_t i = first; i < lazy_chunks.size(); ++i) {
        auto body = chunk_body(*lazy_chunks[i]);
        if (!body)
            kavu::fatal("replay chunk");
        ByteReader r(*body);
        auto head = read_chunk_head(r, state.actors());
        ChunkDecoder dec;
        if (!head || !dec.open(r))
            kavu::fatal("replay chunk");
        for (uint64_t k = 0; k < head->changes; ++k, ++pos) {
            uint64_t nops = 0;
            if (pos >= lazy_count || !dec.begin_change(c, pos, deps, fs, head->actor_map, nops))
                kavu::fatal("replay chunk");
            uint64_t counter = c.start_op;
            for (uint64_t n = 0; n < nops; ++n) {
                if (!dec.next_op(op, counter, c.actor, head->actor_map) ||
                    !state.apply(op, OpId{counter, c.actor}))
                    kavu::fatal("replay chunk");
                counter += op.span();
            }
            if (!dec.end_change(c, counter - 1, pos, fs))
                kavu::fatal("replay chunk");
        }
    }
    // The kept chunks must reach exactly the lazy count.
    if (pos != lazy_count)
        kavu::fatal("replay chunk");
}

// Rebuilds a file from what was loaded: the state body as loaded (packed at level 3), the kept
// payloads as stored, then a fresh changes chunk for changes added since. whole_end is set to the
// end of the beside-state chunk, or stays 0 without one.
std::vector<uint8_t> Document::Impl::as_loaded(size_t& whole_end) {
    std::vector<uint8_t> out = file_header();
    if (!state.state_body().empty())
        append_chunk(out, kChunkState, pack_payload(state.state_body(), 3));
    whole_end = 0;
    for (size_t i = 0; i < lazy_chunks.size(); ++i) {
        bool beside = i == 0 && lazy_beside_state;
        // Kept payloads are already packed, so they are framed again as they are.
        append_chunk(out, beside ? kChunkBesideState : kChunkChanges, *lazy_chunks[i]);
        if (beside)
            whole_end = out.size();
    }
    if (changes.size() > lazy_count) {
        auto chunk =
            encode_chunk(*this, static_cast<uint32_t>(lazy_count), static_cast<uint32_t>(changes.size()));
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
}

// Writes a complete file: a state chunk from encode_state, then one changes chunk for the whole
// log beside it. saved, file_bytes and whole_bytes are then measured against this file.
std::vector<uint8_t> Document::save() {
    Impl& d = *m_impl;
    d.commit(0, {});
    std::vector<uint8_t> out = file_header();
    // An empty log gives only the header.
    if (!d.changes.empty()) {
        // The history of a lazily loaded document first: it takes values
        // from the state it was loaded with. One that cannot be made is
        // written as it was read, with what was added since.
        if (d.lazy_count > 0 && !d.materialize()) {
            // as_loaded also sets whole_bytes to the end of its beside-state chunk.
            out = d.as_loaded(d.whole_bytes);
            d.saved = d.changes.size();
            d.file_bytes = out.size();
            return out;
        }
        std::vector<uint8_t> state = encode_state(d);
        // A large state at level 3: level 1 leaves a tenth more of its
        // records, level 5 no less.
        append_chunk(out, kChunkState, pack_payload(state, state.size() <= (size_t(8) << 20) ? 5 : 3));
        // Written beside the state, so values the state holds are left out of it.
        auto chunk = encode_chunk(d, 0, static_cast<uint32_t>(d.changes.size()), true);
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    d.saved = d.changes.size();
    d.file_bytes = out.size();
    d.whole_bytes = out.size();
    return out;
}

// Returns only the bytes for changes since the last save, to be appended to the saved file; it is
// empty when there is nothing new.
std::vector<uint8_t> Document::save_incremental() {
    Impl& d = *m_impl;
    d.commit(0, {});
    if (d.saved >= d.changes.size())
        return {};
    std::vector<uint8_t> out;
    if (d.saved < d.lazy_count && !d.materialize()) {
        // Loaded changes never saved from here (a fork's) whose history
        // cannot be made: the chunks they were read from, as they were.
        size_t whole_end = 0;
        out = d.as_loaded(whole_end);
        // The header is dropped, since the output is appended to an existing file.
        out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(kHeaderSize));
    } else {
        out = encode_chunk(d, static_cast<uint32_t>(d.saved), static_cast<uint32_t>(d.changes.size()));
    }
    d.saved = d.changes.size();
    // A file_bytes of 0 stays 0; appended_size reads 0 as no known file.
    if (d.file_bytes != 0)
        d.file_bytes += out.size();
    return out;
}

size_t Document::persisted_size() const {
    return m_impl->file_bytes;
}

// Bytes appended after the whole-file part (the state and its changes chunk, or at least the
// header). Example: file 1000 and whole 800 give 200, while whole 0 measures from kHeaderSize.
size_t Document::appended_size() const {
    const Impl& d = *m_impl;
    if (d.file_bytes == 0)
        return 0;
    return d.file_bytes - std::min(d.file_bytes, std::max(d.whole_bytes, kHeaderSize));
}

// Empty input loads an empty document, and a torn header also loads empty but reports the tail.
// Otherwise read_file fills a fresh Impl, and a broken state drops everything back to the header.
Result<Document> Document::load(std::span<const uint8_t> bytes, LoadReport* report) {
    LoadReport local;
    LoadReport& rep = report ? *report : local;
    rep = LoadReport{};
    switch (check_header(bytes)) {
    case HeaderCheck::Foreign:
        return make_error("not a Kavu document");
    case HeaderCheck::Newer:
        return make_error("document format " + std::to_string(bytes[kFileMagic.size()]) +
                          " is newer than this program reads (" + std::to_string(kFormatVersion) + ")");
    case HeaderCheck::Torn: {
        if (bytes.empty())
            return Document();
        rep.truncated_tail = true;
        rep.tail_error = "file ends inside its header";
        return Document();
    }
    case HeaderCheck::Ours:
        break;
    }
    Document doc;
    // Actors are numbered as in the file, so that object ids of the document
    // that saved it stay valid; this replica's own actor comes after them.
    ActorId own = doc.actor_id();
    // A fresh Impl with no actors, so the file's actors take the first numbers.
    doc.m_impl = std::make_unique<Impl>(std::vector<ActorId>{}, std::nullopt);
    if (!read_file(*doc.m_impl, bytes, rep)) {
        // A state without its log, or a bad one, is nothing to build on:
        // nothing of the file loads, and the report says so.
        doc.m_impl = std::make_unique<Impl>(std::vector<ActorId>{}, std::nullopt);
        rep.valid_bytes = kHeaderSize;
        if (rep.tail_error.empty())
            rep.tail_error = "state chunk without its changes";
    }
    Impl& d = *doc.m_impl;
    rep.truncated_tail = !rep.tail_error.empty();
    // The replica's own actor is interned after the file's actors.
    d.actor = d.state.actors().intern(own);
    d.saved = d.changes.size();
    // The file size counts only the bytes accepted, so later appends extend that prefix.
    d.file_bytes = rep.valid_bytes;
    return doc;
}

// Walks the chunks after the header. Each must fit, match its CRC and be accepted by the Loader;
// otherwise the walk stops, tail_error says why, and valid_bytes stays at the end of the last
// accepted chunk. Returns false only when the state is left broken.
bool read_file(Document::Impl& d, std::span<const uint8_t> bytes, LoadReport& rep) {
    Loader loader(d);
    size_t pos = kHeaderSize;
    size_t whole_end = 0;
    rep.valid_bytes = pos;
    while (pos < bytes.size()) {
        auto rest = bytes.subspan(pos);
        if (rest.size() < kChunkHeader) {
            rep.tail_error = "torn chunk header";
            break;
        }
        uint8_t type = rest[0];
        ByteReader h(rest.subspan(1, 8));
        uint32_t size = h.u32le();
        uint32_t crc = h.u32le();
        // rest holds at least kChunkHeader bytes here, so the subtraction cannot wrap.
        if (size > rest.size() - kChunkHeader) {
            rep.tail_error = "torn chunk";
            break;
        }
        auto payload = rest.subspan(kChunkHeader, size);
        // The CRC is recomputed over the stored size bytes, as append_chunk wrote it.
        if (chunk_crc(type, rest.subspan(1, 4), payload) != crc) {
            rep.tail_error = "chunk checksum mismatch";
            break;
        }
        if (type == kChunkState) {
            if (auto r = loader.state_chunk(payload); !r) {
                rep.tail_error = "bad state chunk: " + r.error_text();
                break;
            }
            pos += kChunkHeader + size;
            rep.valid_bytes = pos;
            continue;
        }
        if (type != kChunkChanges && type != kChunkBesideState) {
            rep.tail_error = "unknown chunk type";
            break;
        }
        if (auto r = loader.chunk(type, payload); !r) {
            rep.tail_error = "bad chunk: " + r.error_text();
            break;
        }
        pos += kChunkHeader + size;
        rep.valid_bytes = pos;
        // The whole-file part ends after the beside-state chunk.
        if (type == kChunkBesideState)
            whole_end = pos;
    }
    if (loader.broken_state())
        return false;
    d.whole_bytes = whole_end;
    return true;
}

} // namespace crdt
