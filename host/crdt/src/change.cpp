/*
 * Converts a change to and from its canonical bytes and hashes those bytes. ChangeBuilder encodes
 * each operation into m_body as it is added and numbers other actors by first use. finish() then
 * writes the header in front of that body. encode_change runs the same builder over a whole
 * ChangeData, so both paths produce identical bytes. decode_change reverses the format: it interns
 * the listed actors in the caller's ActorTable, maps change-local numbers back to document
 * numbers, and rejects any id whose counter is not below the running operation counter.
 */
#include "change.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <base/fatal.h>

#include <algorithm>
#include <bit>

namespace crdt {

namespace {

// Written as the first byte by finish; decode_change rejects any other first byte.
constexpr uint8_t kChangeVersion = 1;

} // namespace

// Sums the spans of all ops; max_op builds on it, e.g. start_op 10 with spans 1 and 3 gives 4, so
// max_op is 13.
uint64_t ChangeData::span() const {
    uint64_t n = 0;
    for (const Op& op : ops)
        n += op.span();
    return n;
}

void encode_scalar(ByteWriter& w, const Scalar& s) {
    // The tag is the variant index; decode_scalar maps tags 0 to 7 back in the order Null, Bool,
    // Int, Uint, F64, Str, Counter, Timestamp, so the variant's alternatives must stay in that
    // order.
    w.u8(static_cast<uint8_t>(s.index()));
    switch (scalar_kind(s)) {
    case ScalarKind::Null:
        break;
    case ScalarKind::Bool:
        w.u8(std::get<bool>(s) ? 1 : 0);
        break;
    case ScalarKind::Int:
        w.svarint(std::get<int64_t>(s));
        break;
    case ScalarKind::Uint:
        w.uvarint(std::get<uint64_t>(s));
        break;
    case ScalarKind::F64:
        // The raw bit pattern is stored little-endian, so -0.0 and NaN payloads come back bit for
        // bit.
        w.u64le(std::bit_cast<uint64_t>(std::get<double>(s)));
        break;
    case ScalarKind::Str:
        w.str(std::get<std::string>(s));
        break;
    case ScalarKind::Counter:
        w.svarint(std::get<Counter>(s).value);
        break;
    case ScalarKind::Timestamp:
        w.svarint(std::get<Timestamp>(s).millis);
        break;
    }
}

bool decode_scalar(ByteReader& r, Scalar& out) {
    uint8_t kind = r.u8();
    switch (kind) {
    case 0:
        out = Null{};
        break;
    case 1: {
        uint8_t b = r.u8();
        // Only 0 and 1 are accepted, so each bool has exactly one encoding.
        if (b > 1)
            return false;
        out = b == 1;
        break;
    }
    case 2:
        out = r.svarint();
        break;
    case 3:
        out = r.uvarint();
        break;
    case 4:
        out = std::bit_cast<double>(r.u64le());
        break;
    case 5:
        out = std::string(r.str());
        break;
    case 6:
        out = Counter{r.svarint()};
        break;
    case 7:
        out = Timestamp{r.svarint()};
        break;
    default:
        return false;
    }
    // Individual reads do not report truncation; this single check catches a short read in any
    // branch, e.g. a string whose length runs past the end.
    return r.ok();
}

// Clears only the m_local slots this change used (the others plus own) instead of the whole
// vector, so the cost tracks the actors touched; m_local keeps its size for the next change.
void ChangeBuilder::reset(uint32_t own) {
    m_own = own;
    for (uint32_t a : m_others)
        m_local[a] = -1;
    if (m_local.size() > own)
        m_local[own] = -1;
    m_others.clear();
    m_body.bytes().clear();
    m_ops = 0;
}

// Counter 0 (root or head) is written with no actor, the own actor is always 0, and every other
// actor gets a number from 1 upward in order of first use. For example, if actor 7 is the first
// foreign actor seen, m_others becomes [7] and it is written as 1.
void ChangeBuilder::write_id(const OpId& id) {
    m_body.uvarint(id.counter);
    if (id.counter == 0)
        return;
    if (id.actor == m_own) {
        m_body.uvarint(0);
        return;
    }
    // Grows lazily and fills with -1, meaning no number assigned yet.
    if (m_local.size() <= id.actor)
        m_local.resize(id.actor + 1, -1);
    if (m_local[id.actor] < 0) {
        m_others.push_back(id.actor);
        // The size is read after push_back, so the first other actor gets 1; this matches the
        // decoder, where local[0] is the change's own actor.
        m_local[id.actor] = static_cast<int32_t>(m_others.size());
    }
    m_body.uvarint(static_cast<uint64_t>(m_local[id.actor]));
}

void ChangeBuilder::add(const Op& op) {
    ByteWriter& w = m_body;
    // Field order (action, object, key or element, payload, preds) must match the read order in
    // decode_change.
    w.u8(static_cast<uint8_t>(op.action));
    write_id(op.obj);
    if (op.is_map_op())
        w.str(op.key);
    else
        write_id(op.elem);
    switch (op.action) {
    case OpAction::MapPut:
    case OpAction::ListInsert:
    case OpAction::ListPut:
        encode_scalar(w, op.value);
        break;
    case OpAction::MapMake:
    case OpAction::ListInsertMake:
    case OpAction::ListMake:
        w.u8(static_cast<uint8_t>(op.make));
        break;
    case OpAction::MapIncrement:
        w.svarint(op.by);
        break;
    case OpAction::TextInsert: {
        // ASCII fast path: when every code point is below 0x80, the count equals the byte count,
        // so the output is the same as the UTF-8 path. For example, "hi" is written as uvarint 2
        // followed by 'h' and 'i'.
        size_t ascii = 0;
        while (ascii < op.text.size() && op.text[ascii] < 0x80)
            ++ascii;
        if (ascii == op.text.size()) {
            w.uvarint(op.text.size());
            for (char32_t cp : op.text)
                w.u8(static_cast<uint8_t>(cp));
        } else {
            std::string utf8;
            for (char32_t cp : op.text)
                utf8_append(utf8, cp);
            w.str(utf8);
        }
        break;
    }
    case OpAction::TextDelete:
        w.uvarint(op.len);
        break;
    default:
        break;
    }
    // The decoder tests the same has_pred() predicate, so both sides agree on which actions carry
    // predecessors.
    if (op.has_pred()) {
        w.uvarint(op.pred.size());
        for (const OpId& p : op.pred)
            write_id(p);
    }
    ++m_ops;
}

// Const and independent of c.ops, so it can be called again after more adds. Header fields come
// from c; operations come from m_body.
void ChangeBuilder::finish(const ChangeData& c, const ActorTable& actors, std::vector<uint8_t>& out) const {
    ByteWriter w;
    // Swapping in out's buffer reuses its capacity; take() at the end moves the finished bytes
    // back into out.
    w.bytes().swap(out);
    w.bytes().clear();
    // Rough size estimate: 32 bytes per dependency hash, 16 per other actor, and a fixed allowance
    // for the varint header fields.
    w.bytes().reserve(64 + c.message.size() + 32 * c.deps.size() + 16 * m_others.size() + m_body.size());
    w.u8(kChangeVersion);
    w.raw(actors[m_own].bytes.data(), 16);
    w.uvarint(c.seq);
    w.uvarint(c.start_op);
    w.svarint(c.time);
    w.str(c.message);
    w.uvarint(c.deps.size());
    for (const ChangeHash& h : c.deps)
        w.raw(h.bytes.data(), h.bytes.size());
    w.uvarint(m_others.size());
    for (uint32_t a : m_others)
        w.raw(actors[a].bytes.data(), 16);
    w.uvarint(m_ops);
    const auto& body = m_body.bytes();
    w.raw(body.data(), body.size());
    out = w.take();
}

void encode_change(const ChangeData& c, const ActorTable& actors, std::vector<uint8_t>& out) {
    ChangeBuilder b;
    // Uses c.actor as the own actor and adds ops in order, so actor numbering matches a builder
    // fed live.
    b.reset(c.actor);
    for (const Op& op : c.ops)
        b.add(op);
    b.finish(c, actors, out);
}

ChangeHash hash_bytes(std::span<const uint8_t> bytes) {
    ChangeHash h;
    // gnutls_hash_fast returns 0 on success; any failure is fatal rather than returning an
    // unfilled hash.
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), h.bytes.data()) != 0)
        kavu::fatal("change hash");
    return h;
}

Result<ChangeData> decode_change(std::span<const uint8_t> bytes, ActorTable& actors) {
    auto bad = [](const char* what) { return kavu::make_error(std::string("malformed change: ") + what); };
    ByteReader r(bytes);
    if (r.u8() != kChangeVersion)
        return bad("unknown version");
    ChangeData c;
    ActorId actor;
    auto actor_bytes = r.raw(16);
    if (!r.ok())
        return bad("truncated");
    std::copy(actor_bytes.begin(), actor_bytes.end(), actor.bytes.begin());
    c.seq = r.uvarint();
    c.start_op = r.uvarint();
    c.time = r.svarint();
    c.message = std::string(r.str());
    uint64_t ndeps = r.uvarint();
    // Each dependency takes 32 bytes, so a count above remaining/32 cannot be satisfied. Checking
    // it before resize keeps a large count from causing a large allocation.
    if (!r.ok() || ndeps > r.remaining() / 32)
        return bad("truncated");
    // Both values must be at least 1 and at most 2^62, the same ceiling the running counter is
    // held to after each op.
    if (c.seq == 0 || c.start_op == 0 || c.start_op > (uint64_t(1) << 62) || c.seq > (uint64_t(1) << 62))
        return bad("bad sequence or op number");
    c.deps.resize(ndeps);
    for (auto& h : c.deps) {
        auto b = r.raw(32);
        std::copy(b.begin(), b.end(), h.bytes.begin());
    }
    // The stored order is not relied on; sorting and removing duplicates establishes the sorted,
    // unique rule of ChangeData.deps.
    std::sort(c.deps.begin(), c.deps.end());
    c.deps.erase(std::unique(c.deps.begin(), c.deps.end()), c.deps.end());
    uint64_t nothers = r.uvarint();
    if (!r.ok() || nothers > r.remaining() / 16)
        return bad("truncated");
    // local[0] is the change's own actor. A listed actor equal to it or to an earlier one is
    // rejected, so each actor has one local number.
    std::vector<ActorId> local{actor};
    for (uint64_t i = 0; i < nothers; ++i) {
        ActorId a;
        auto b = r.raw(16);
        std::copy(b.begin(), b.end(), a.bytes.begin());
        if (std::find(local.begin(), local.end(), a) != local.end())
            return bad("repeated actor");
        local.push_back(a);
    }
    uint64_t nops = r.uvarint();
    // Every op needs at least its action byte, so more ops than remaining bytes cannot be valid.
    if (!r.ok() || nops > r.remaining())
        return bad("truncated");
    // Maps change-local actor numbers to document actor numbers through intern.
    std::vector<uint32_t> map(local.size());
    for (size_t i = 0; i < local.size(); ++i)
        map[i] = actors.intern(local[i]);
    c.actor = map[0];

    // The op number the next decoded op receives; it starts at start_op and grows by each op's
    // span.
    uint64_t counter = c.start_op;
    // Reads an id that must name an earlier operation (or be 0 when allowed).
    auto read_id = [&](OpId& id, bool zero_ok) {
        id.counter = r.uvarint();
        if (id.counter == 0) {
            id.actor = 0;
            return zero_ok;
        }
        uint64_t a = r.uvarint();
        // Only earlier operations may be named. For example, with start_op 5, the first op may
        // reference counters 1 to 4 only.
        if (a >= map.size() || id.counter >= counter)
            return false;
        id.actor = map[a];
        return true;
    };
    c.ops.resize(nops);
    std::string_view text;
    for (Op& op : c.ops) {
        uint8_t action = r.u8();
        if (action >= kOpActionCount)
            return bad("unknown operation");
        op.action = static_cast<OpAction>(action);
        if (!read_id(op.obj, true))
            return bad("bad object id");
        if (op.is_map_op()) {
            op.key = std::string(r.str());
        } else {
            // Only insert actions may use the head (counter 0) as their element.
            bool head_ok = op.action == OpAction::ListInsert || op.action == OpAction::ListInsertMake ||
                           op.action == OpAction::TextInsert;
            if (!read_id(op.elem, head_ok))
                return bad("bad element id");
        }
        switch (op.action) {
        case OpAction::MapPut:
        case OpAction::ListInsert:
        case OpAction::ListPut:
            if (!decode_scalar(r, op.value))
                return bad("bad value");
            break;
        case OpAction::MapMake:
        case OpAction::ListInsertMake:
        case OpAction::ListMake: {
            uint8_t t = r.u8();
            if (t > static_cast<uint8_t>(ObjType::Text))
                return bad("bad object type");
            op.make = static_cast<ObjType>(t);
            break;
        }
        case OpAction::MapIncrement:
            op.by = r.svarint();
            break;
        case OpAction::TextInsert:
            text = r.str();
            // Empty text is rejected, so every text insert covers at least one code point.
            if (!r.ok() || text.empty() || !utf8_decode(text, op.text))
                return bad("bad text");
            break;
        case OpAction::TextDelete: {
            uint64_t len = r.uvarint();
            // The delete covers counters elem.counter to elem.counter+len-1, all of which must
            // precede this op. For example, elem 3 with len 2 against counter 5 passes, since 3+2
            // is not above 5.
            if (len == 0 || len > 0xffffffffu || op.elem.counter + len > counter)
                return bad("bad delete length");
            op.len = static_cast<uint32_t>(len);
            break;
        }
        default:
            break;
        }
        if (op.has_pred()) {
            uint64_t n = r.uvarint();
            // Bounds the resize by the bytes still unread.
            if (!r.ok() || n > r.remaining() + 1)
                return bad("truncated");
            op.pred.resize(n);
            for (OpId& p : op.pred)
                if (!read_id(p, false))
                    return bad("bad predecessor");
        }
        if (!r.ok())
            return bad("truncated");
        // The counter advances only after the op is read, so an op may reference earlier ops of
        // the same change but never itself.
        counter += op.span();
        if (counter > (uint64_t(1) << 62))
            return bad("op number overflow");
    }
    if (!r.ok())
        return bad("truncated");
    // The whole input must be consumed; extra bytes after the last op are an error.
    if (!r.done())
        return bad("trailing bytes");
    return c;
}

} // namespace crdt
