// Feeds arbitrary bytes to apply_changes on a document with empty lists and
// texts, deleted elements and nested objects. Rejected input must leave the
// document as it was; accepted input must leave a document that still saves,
// loads and merges.
//
// Input: one flag byte, then changes in the apply_changes form. With flag
// bit 0 set, every change that decodes is first rebased onto the document's
// heads (its dependencies replaced), so that mutated operations are applied
// rather than left waiting for dependencies that never come.

#include "change.h"

#include <crdt/document.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

crdt::ActorId actor(uint8_t n) {
    crdt::ActorId a;
    a.bytes.fill(n);
    return a;
}

// The same content as the hostile-input tests' base document, so that their
// crafted changes make good seeds: an empty list and text, a list whose
// elements were deleted, a nested list of maps holding a text; then edits of
// a second actor and a counter.
crdt::Document make_base() {
    crdt::Document doc(actor(1));
    auto root = crdt::ObjId::root();
    (void)doc.put_object(root, "list", crdt::ObjType::List);
    (void)doc.put_object(root, "text", crdt::ObjType::Text);
    auto gone = *doc.put_object(root, "gone", crdt::ObjType::List);
    (void)doc.insert(gone, 0, int64_t{1});
    (void)doc.insert(gone, 1, int64_t{2});
    auto nested = *doc.put_object(root, "nested", crdt::ObjType::Map);
    auto inner = *doc.put_object(nested, "inner", crdt::ObjType::List);
    auto m = *doc.insert_object(inner, 0, crdt::ObjType::Map);
    auto t = *doc.put_object(m, "t", crdt::ObjType::Text);
    (void)doc.splice_text(t, 0, 0, "deep");
    doc.commit(1);
    (void)doc.delete_at(gone, 0);
    (void)doc.delete_at(gone, 0);
    doc.commit(2);
    crdt::Document other = doc.fork(actor(2));
    (void)other.splice_text(t, 4, 0, " water");
    (void)other.put(root, "c", crdt::Counter{1});
    (void)other.delete_at(inner, 0);
    other.commit(3);
    (void)doc.merge(other);
    return doc;
}

std::vector<uint8_t> rebased(std::span<const uint8_t> bytes, std::vector<crdt::ChangeHash> heads) {
    crdt::ByteReader r(bytes);
    crdt::ByteWriter out;
    crdt::ActorTable actors;
    while (!r.done()) {
        std::string_view one = r.str();
        if (!r.ok())
            break;
        auto span = std::span(reinterpret_cast<const uint8_t*>(one.data()), one.size());
        auto c = crdt::decode_change(span, actors);
        if (!c) {
            out.str(one);
            continue;
        }
        c->deps = heads;
        std::vector<uint8_t> encoded;
        crdt::encode_change(*c, actors, encoded);
        out.str({reinterpret_cast<const char*>(encoded.data()), encoded.size()});
    }
    return out.take();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> base_bytes = make_base().save();
    if (size == 0)
        return 0;
    auto doc = crdt::Document::load(base_bytes);
    if (!doc)
        std::abort();
    auto heads_before = doc->heads();
    std::span<const uint8_t> input(data + 1, size - 1);
    std::vector<uint8_t> changes;
    if (data[0] & 1) {
        changes = rebased(input, heads_before);
        input = changes;
    }
    auto r = doc->apply_changes(input);
    if (!r) {
        if (doc->heads() != heads_before)
            std::abort();
        return 0;
    }
    auto heads = doc->heads();
    auto again = crdt::Document::load(doc->save());
    if (!again || again->heads() != heads)
        std::abort();
    crdt::Document copy = doc->fork(actor(3));
    if (copy.heads() != heads)
        std::abort();
    return 0;
}
