/*
 * Implements the CRC-32 and UTF-8 helpers used by the change and file encodings. The CRC uses the
 * standard reflected CRC-32 polynomial with eight lookup tables built at compile time. The main
 * loop folds eight bytes per step, and leftover bytes take one lookup each. utf8_decode and
 * utf8_count share one validating walker. utf8_encode, utf8_length and utf8_offset assume valid
 * input and do not check it.
 */
#include "codec.h"

#include <array>

namespace crdt {

namespace {

// Slicing by 8: table k gives the CRC of a byte followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc_tables() {
    // t[0] is the plain byte-at-a-time table.
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    // Each later table extends the previous one by one more zero byte.
    for (size_t k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
}

constexpr auto kCrcTables = make_crc_tables();

} // namespace

// The crc argument lets data be hashed in pieces: inverting on entry and exit makes crc32(b,
// crc32(a)) equal the CRC of a followed by b.
uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
    const auto& t = kCrcTables;
    crc = ~crc;
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8) {
        // The running CRC is folded into the first four bytes only, read little-endian, because it
        // is 32 bits wide.
        uint32_t lo =
            crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        uint32_t hi = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
        // The byte at offset j is followed by 7-j more bytes in the block, so it is looked up in
        // table 7-j.
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    }
    // Fewer than eight bytes remain; they are handled one at a time.
    for (; n > 0; --n, ++p)
        crc = t[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
    return ~crc;
}

namespace {

// Calls emit(cp) for each code point of valid UTF-8; false at the first
// invalid sequence, overlong form or surrogate.
template <typename Emit> bool utf8_walk(std::string_view utf8, Emit&& emit) {
    auto p = reinterpret_cast<const uint8_t*>(utf8.data());
    size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        uint8_t b = p[i];
        if (b < 0x80) {
            emit(char32_t{b});
            ++i;
            continue;
        }
        int extra;
        char32_t cp;
        char32_t min;
        // The lead byte sets the continuation count. min rejects overlong forms: C0 80 decodes to
        // 0, which is below 0x80.
        if ((b & 0xE0) == 0xC0) {
            extra = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        for (int k = 1; k <= extra; ++k) {
            // i+k >= n catches a sequence cut off at the end of the input.
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        emit(cp);
        i += extra + 1;
    }
    return true;
}

} // namespace

bool utf8_decode(std::string_view utf8, std::u32string& out) {
    // Appends after the existing content; on failure, resizing back to start drops any code points
    // already pushed.
    size_t start = out.size();
    out.reserve(start + utf8.size());
    if (utf8_walk(utf8, [&](char32_t cp) { out.push_back(cp); }))
        return true;
    out.resize(start);
    return false;
}

// out is written only on success.
bool utf8_count(std::string_view utf8, size_t& out) {
    size_t n = 0;
    if (!utf8_walk(utf8, [&](char32_t) { ++n; }))
        return false;
    out = n;
    return true;
}

// Assumes cp is a valid code point; nothing is checked here.
size_t utf8_encode(char32_t cp, char out[4]) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

void utf8_append(std::string& out, char32_t cp) {
    char buf[4];
    out.append(buf, utf8_encode(cp, buf));
}

size_t utf8_length(std::string_view utf8) {
    size_t n = 0;
    // Counts every byte that is not a continuation byte (10xxxxxx), which is one per code point.
    for (char c : utf8)
        n += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
    return n;
}

// Counts lead bytes until index reaches 0. For example, in "aéb", where é takes two bytes, index 2
// gives offset 3.
size_t utf8_offset(std::string_view utf8, size_t index) {
    size_t i = 0;
    for (; i < utf8.size(); ++i) {
        if ((static_cast<uint8_t>(utf8[i]) & 0xC0) != 0x80) {
            if (index == 0)
                return i;
            --index;
        }
    }
    return i;
}

} // namespace crdt
