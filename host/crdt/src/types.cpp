/*
 * Gives actor ids and change hashes a lowercase hex form, parses actor ids back from hex, draws
 * new actor ids from the GnuTLS nonce generator, and turns a ValueRef into a Value that owns its
 * data. Encoding and parsing share the two private hex helpers, so a parsed id always prints back
 * in lowercase, whatever case it was read in.
 */
#include <crdt/types.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <base/fatal.h>

namespace crdt {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes two characters per byte, high nibble first, so the output is twice the input length; for
// example 0x3c gives "3c".
std::string to_hex(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kHexDigits[data[i] >> 4]);
        out.push_back(kHexDigits[data[i] & 15]);
    }
    return out;
}

// Accepts either case and returns 0 to 15, or -1 for any other character so the caller can reject
// the whole string.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

ActorId ActorId::random() {
    ActorId id;
    // An actor id only has to be unique, not secret: the nonce level is the
    // cheap one and never blocks.
    if (gnutls_rnd(GNUTLS_RND_NONCE, id.bytes.data(), id.bytes.size()) != 0)
        kavu::fatal("actor id random");
    return id;
}

std::string ActorId::hex() const {
    return to_hex(bytes.data(), bytes.size());
}

// Only exactly two hex digits per id byte are accepted; a wrong length or any non-hex digit gives
// nullopt, never a partly filled id.
std::optional<ActorId> ActorId::from_hex(std::string_view hex) {
    ActorId id;
    if (hex.size() != id.bytes.size() * 2)
        return std::nullopt;
    for (size_t i = 0; i < id.bytes.size(); ++i) {
        int hi = hex_value(hex[2 * i]);
        int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return id;
}

std::string ChangeHash::hex() const {
    return to_hex(bytes.data(), bytes.size());
}

} // namespace crdt

namespace crdt {

// An object reference takes precedence over the scalar fields; Bool is read from i, and Str is
// copied into an owned std::string.
Value ValueRef::value() const {
    if (object)
        return Value{.object = object, .id = id, .scalar = Null{}};
    switch (kind) {
    case ScalarKind::Null:
        return Value{.scalar = Null{}};
    case ScalarKind::Bool:
        return Value{.scalar = i != 0};
    case ScalarKind::Int:
        return Value{.scalar = i};
    case ScalarKind::Uint:
        return Value{.scalar = u};
    case ScalarKind::F64:
        return Value{.scalar = f};
    case ScalarKind::Str:
        return Value{.scalar = std::string(s)};
    case ScalarKind::Counter:
        return Value{.scalar = Counter{i}};
    case ScalarKind::Timestamp:
        return Value{.scalar = Timestamp{i}};
    }
    return Value{};
}

} // namespace crdt
