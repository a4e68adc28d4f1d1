// Feeds arbitrary bytes to the file loader. Whatever loads must be a usable
// document: readable, editable and saved again to something that loads to
// the same content.
//
// Chunks sit behind a checksum and are usually compressed, so plain byte
// mutations almost never reach the column decoder. The custom mutator opens
// one chunk, mutates its uncompressed body, and writes it back uncompressed
// with a correct checksum.

#include "codec.h"
#include "storage.h"

#include <crdt/document.h>

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

// Reads every object reachable from `obj`, bounded so that deep or wide
// documents cannot make one input take long.
void walk(const crdt::Document& doc, const crdt::ObjId& obj, int depth, size_t& budget) {
    if (depth > 16 || budget == 0)
        return;
    --budget;
    auto type = doc.object_type(obj);
    if (!type)
        std::abort();
    static constexpr std::string_view kKeys[] = {"id", "text", "reactions", "emoji", "user"};
    if (*type == crdt::ObjType::Map) {
        // Borrowed reads first, answered from the stored record while the
        // map is unread; the objects they name are walked before the map
        // is read whole.
        (void)doc.length(obj);
        for (std::string_view key : kKeys)
            if (auto v = doc.peek(obj, key); v && v->is_object())
                walk(doc, v->id, depth + 1, budget);
        for (const auto& key : doc.keys(obj))
            for (const auto& v : doc.get_all(obj, key))
                if (v.is_object())
                    walk(doc, v.id, depth + 1, budget);
    } else if (*type == crdt::ObjType::List) {
        // Scanned from the stored records first, while the list is unread
        // (nested lists too), within the same budget.
        std::function<bool(const crdt::Document::StoredElement&)> scan =
            [&](const crdt::Document::StoredElement& e) {
                if (budget == 0)
                    return false;
                --budget;
                (void)e.list_length();
                for (size_t k = 0; k < std::size(kKeys); ++k) {
                    (void)e.value(k);
                    (void)e.length(k);
                    (void)e.text(k);
                    (void)e.scan(k, kKeys, scan);
                }
                return true;
            };
        (void)doc.scan_stored(obj, kKeys, scan);
        for (size_t i = 0; i < doc.length(obj) && budget > 0; ++i)
            if (auto v = doc.peek(obj, i); v && v->is_object())
                walk(doc, v->id, depth + 1, budget);
        for (size_t i = 0; i < doc.length(obj) && budget > 0; ++i)
            if (auto v = doc.get(obj, i); v && v->is_object())
                walk(doc, v->id, depth + 1, budget);
    } else {
        (void)doc.text_view(obj);
        (void)doc.text(obj);
    }
}

constexpr size_t kChunkHeader = 9;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The uncompressed body of a chunk payload, or nothing.
std::optional<std::vector<uint8_t>> body_of(std::span<const uint8_t> payload, size_t limit) {
    if (payload.empty())
        return std::nullopt;
    if (payload[0] == 0)
        return std::vector<uint8_t>(payload.begin() + 1, payload.end());
    if (payload[0] != 1)
        return std::nullopt;
    crdt::ByteReader r(payload.subspan(1));
    uint64_t size = r.uvarint();
    if (!r.ok() || size > limit)
        return std::nullopt;
    auto packed = r.rest();
    std::vector<uint8_t> raw(size);
    size_t n = ZSTD_decompress(raw.data(), raw.size(), packed.data(), packed.size());
    if (ZSTD_isError(n) || n != size)
        return std::nullopt;
    return raw;
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    std::minstd_rand rng(seed);
    bool ours =
        size >= crdt::kHeaderSize && std::memcmp(data, crdt::kFileMagic.data(), crdt::kFileMagic.size()) == 0;
    if (!ours || rng() % 8 == 0)
        return LLVMFuzzerMutate(data, size, max_size);
    std::vector<size_t> chunks;
    for (size_t pos = crdt::kHeaderSize; pos + kChunkHeader <= size;) {
        size_t len = le32(data + pos + 1);
        if (len > size - pos - kChunkHeader)
            break;
        chunks.push_back(pos);
        pos += kChunkHeader + len;
    }
    if (chunks.empty())
        return LLVMFuzzerMutate(data, size, max_size);
    size_t at = chunks[rng() % chunks.size()];
    size_t len = le32(data + at + 1);
    auto body = body_of(std::span<const uint8_t>(data + at + kChunkHeader, len), max_size);
    if (!body)
        return LLVMFuzzerMutate(data, size, max_size);
    size_t used = body->size();
    body->resize(std::max<size_t>(used * 2, used + 64));
    used = LLVMFuzzerMutate(body->data(), used, body->size());
    body->resize(used);

    std::vector<uint8_t> payload{0};
    payload.insert(payload.end(), body->begin(), body->end());
    crdt::ByteWriter w;
    w.u8(data[at]);
    w.u32le(static_cast<uint32_t>(payload.size()));
    uint8_t type = data[at];
    uint32_t crc = crdt::crc32(std::span(&type, 1));
    crc = crdt::crc32(std::span(w.bytes()).subspan(1, 4), crc);
    crc = crdt::crc32(payload, crc);
    w.u32le(crc);
    w.raw(payload);

    std::vector<uint8_t> out(data, data + at);
    out.insert(out.end(), w.bytes().begin(), w.bytes().end());
    out.insert(out.end(), data + at + kChunkHeader + len, data + size);
    if (out.size() > max_size)
        return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    crdt::LoadReport report;
    auto doc = crdt::Document::load(std::span(data, size), &report);
    if (!doc)
        return 0;
    if (report.valid_bytes > size)
        std::abort();
    size_t budget = 10000;
    walk(*doc, crdt::ObjId::root(), 0, budget);
    (void)doc->put(crdt::ObjId::root(), "fuzz", int64_t{1});
    auto heads = doc->heads();
    auto again = crdt::Document::load(doc->save());
    if (!again || again->heads() != heads)
        std::abort();
    return 0;
}
