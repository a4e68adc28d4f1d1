/*
 * Gives typed access to a CRDT document tree. Lookups never write: a missing key or a value of
 * another kind comes back as an empty optional, and the std::optional<ObjId> overloads let lookups
 * be chained with one check at the end. The ensure_* helpers reuse a container of the right kind
 * or put a fresh one in its place, and stop the program if the engine refuses. Scalar writers
 * discard the engine's result, and splice_text_diffed turns a whole-text replacement into one
 * code-point splice.
 */
#include "doc/schema.h"

#include <base/fatal.h>

#include <cmath>
#include <limits>

namespace chat::doc {

namespace {

// Reuses the value under key only when it is already of the wanted kind. Anything else, whether a
// scalar or another kind of object, is overwritten by put_object with a new empty one. label is
// passed to fatal when put_object fails, so the stop names the ensure_* call that failed.
ObjId ensure_object(Document& doc, const ObjId& parent, std::string_view key, crdt::ObjType type,
                    std::string_view label) {
    if (auto value = doc.get(parent, key); value && value->is(type))
        return value->id;
    auto created = doc.put_object(parent, key, type);
    if (!created)
        kavu::fatal(label);
    return *created;
}

std::optional<ObjId> find_object(const Document& doc, const ObjId& parent, std::string_view key,
                                 crdt::ObjType type) {
    auto value = doc.get(parent, key);
    if (!value || !value->is(type))
        return std::nullopt;
    return value->id;
}

} // namespace

ObjId ensure_map(Document& doc, const ObjId& parent, std::string_view key) {
    return ensure_object(doc, parent, key, crdt::ObjType::Map, "put map");
}

ObjId ensure_list(Document& doc, const ObjId& parent, std::string_view key) {
    return ensure_object(doc, parent, key, crdt::ObjType::List, "put list");
}

ObjId ensure_text(Document& doc, const ObjId& parent, std::string_view key) {
    return ensure_object(doc, parent, key, crdt::ObjType::Text, "put text");
}

std::optional<ObjId> find_map(const Document& doc, const ObjId& parent, std::string_view key) {
    return find_object(doc, parent, key, crdt::ObjType::Map);
}

// An absent parent short-circuits to nullopt, so a caller can write find_list(doc, find_map(doc,
// kRoot, "messages"), channel) and test only the final result.
std::optional<ObjId> find_map(const Document& doc, const std::optional<ObjId>& parent, std::string_view key) {
    if (!parent)
        return std::nullopt;
    return find_map(doc, *parent, key);
}

std::optional<ObjId> find_list(const Document& doc, const ObjId& parent, std::string_view key) {
    return find_object(doc, parent, key, crdt::ObjType::List);
}

std::optional<ObjId> find_list(const Document& doc, const std::optional<ObjId>& parent,
                               std::string_view key) {
    if (!parent)
        return std::nullopt;
    return find_list(doc, *parent, key);
}

std::optional<ObjId> map_at(const Document& doc, const ObjId& list, size_t index) {
    auto value = doc.get(list, index);
    if (!value || !value->is(crdt::ObjType::Map))
        return std::nullopt;
    return value->id;
}

// Only string scalars qualify. A text object is not a scalar and a numeric scalar has no str(), so
// both give nullopt; read_text is the reader that also accepts text objects.
std::optional<std::string> read_str(const Document& doc, const ObjId& map, std::string_view key) {
    auto value = doc.get(map, key);
    if (!value || !value->is_scalar())
        return std::nullopt;
    if (const std::string* s = value->str())
        return *s;
    return std::nullopt;
}

// Accepts both shapes a text field can take: a text object, whose content comes from doc.text, and
// a plain string scalar such as one written with put_str.
std::optional<std::string> read_text(const Document& doc, const ObjId& map, std::string_view key) {
    auto value = doc.get(map, key);
    if (!value)
        return std::nullopt;
    if (value->is(crdt::ObjType::Text))
        return doc.text(value->id);
    if (value->is_scalar()) {
        if (const std::string* s = value->str())
            return *s;
    }
    return std::nullopt;
}

std::optional<int64_t> int_of(const std::optional<crdt::ValueRef>& value) {
    if (!value || value->is_object())
        return std::nullopt;
    switch (value->kind) {
    case crdt::ScalarKind::Int:
    case crdt::ScalarKind::Counter:
    case crdt::ScalarKind::Timestamp:
        return value->i;
    case crdt::ScalarKind::Uint:
        return static_cast<int64_t>(value->u);
    case crdt::ScalarKind::F64: {
        // Converting an out-of-range double is undefined; saturate instead.
        if (std::isnan(value->f))
            return std::nullopt;
        // Truncates toward zero, so 2.9 gives 2 and -2.9 gives -2. The upper literal rounds to
        // 2^63 as a double, so any truncated value at or above it saturates; 1e19 reads as
        // INT64_MAX.
        double t = std::trunc(value->f);
        if (t >= 9223372036854775807.0)
            return std::numeric_limits<int64_t>::max();
        if (t <= -9223372036854775808.0)
            return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(t);
    }
    default:
        return std::nullopt;
    }
}

std::optional<bool> bool_of(const std::optional<crdt::ValueRef>& value) {
    return value ? value->boolean() : std::nullopt;
}

std::optional<int64_t> read_int(const Document& doc, const ObjId& map, std::string_view key) {
    return int_of(doc.peek(map, key));
}

std::optional<bool> find_bool(const Document& doc, const ObjId& map, std::string_view key) {
    return bool_of(doc.peek(map, key));
}

// Collapses absent and non-boolean values to false; use find_bool when these must be told apart
// from a stored false.
bool read_bool(const Document& doc, const ObjId& map, std::string_view key) {
    return find_bool(doc, map, key).value_or(false);
}

void put_str(Document& doc, const ObjId& map, std::string_view key, std::string_view value) {
    (void)doc.put(map, key, crdt::Scalar{std::string(value)});
}

void put_int(Document& doc, const ObjId& map, std::string_view key, int64_t value) {
    (void)doc.put(map, key, crdt::Scalar{value});
}

void put_bool(Document& doc, const ObjId& map, std::string_view key, bool value) {
    (void)doc.put(map, key, crdt::Scalar{value});
}

void delete_key(Document& doc, const ObjId& map, std::string_view key) {
    (void)doc.delete_key(map, key);
}

namespace {

// UTF-8 continuation bytes have the bit pattern 10xxxxxx, so masking the top two bits leaves 0x80
// only for them.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Counts code points by counting the bytes that start one: "café" is five bytes, with é as C3 A9,
// and counts 4.
size_t count_code_points(std::string_view s) {
    size_t n = 0;
    for (char c : s)
        n += is_continuation(c) ? 0 : 1;
    return n;
}

} // namespace

// Positions handed to splice_text are in code points, converted from byte offsets by
// count_code_points. For old "cat" and new "cart", prefix stops at 2 (t against r). max_suffix is
// 3 - 2 = 1 and the trailing t matches, so suffix is 1. removed is empty and inserted is "r",
// giving an insert at code point 2 that deletes 0.
void splice_text_diffed(Document& doc, const ObjId& text, std::string_view new_text) {
    std::string old_text = doc.text(text);
    std::string_view old_view = old_text;
    size_t limit = std::min(old_view.size(), new_text.size());

    size_t prefix = 0;
    while (prefix < limit && old_view[prefix] == new_text[prefix])
        ++prefix;
    // Never split a code point: back up to the start of the one that differs.
    while (prefix > 0 && prefix < old_view.size() && is_continuation(old_view[prefix]))
        --prefix;
    // Checked in both texts. Old "é" (C3 A9) against new "è" (C3 A8) stops prefix at byte 1, a
    // continuation byte, so prefix backs up to 0 and the whole é is replaced.
    while (prefix > 0 && prefix < new_text.size() && is_continuation(new_text[prefix]))
        --prefix;

    size_t suffix = 0;
    // Capping the suffix at limit - prefix keeps it from overlapping the prefix in the shorter
    // text. Old "aa" and new "aaa" give prefix 2 and max_suffix 0, so "a" is inserted at code
    // point 2.
    size_t max_suffix = limit - prefix;
    while (suffix < max_suffix &&
           old_view[old_view.size() - 1 - suffix] == new_text[new_text.size() - 1 - suffix])
        ++suffix;
    // The kept suffix must begin on a code point boundary in both texts.
    while (suffix > 0 && is_continuation(old_view[old_view.size() - suffix]))
        --suffix;
    while (suffix > 0 && is_continuation(new_text[new_text.size() - suffix]))
        --suffix;

    std::string_view removed = old_view.substr(prefix, old_view.size() - prefix - suffix);
    std::string_view inserted = new_text.substr(prefix, new_text.size() - prefix - suffix);
    // Equal texts reach here with both parts empty, so no splice is made and the document is not
    // written.
    if (removed.empty() && inserted.empty())
        return;
    (void)doc.splice_text(text, count_code_points(old_view.substr(0, prefix)), count_code_points(removed),
                          inserted);
}

bool is_valid_message_id(std::string_view id) {
    if (id.empty() || id.size() > 128)
        return false;
    // These ranges reject every byte from 0x80 up, so any non-ASCII id fails.
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// For channel "c" and root "m" the key is "c::t::m".
std::string thread_draft_key(std::string_view channel, std::string_view root) {
    std::string key(channel);
    key += "::t::";
    key += root;
    return key;
}

} // namespace chat::doc
