/*
 * Turns an invite ticket into one line of text and back. to_text dumps the address and secret as
 * JSON, encodes it in unpadded URL-safe base64 and prefixes "kavu-chat:". parse undoes these
 * steps: it trims blanks, then checks the size, prefix, alphabet, JSON shape, address and secret
 * in turn, and returns an error at the first check that fails. new_secret draws 32 random bytes at
 * GnuTLS's key level and writes them as lower-case hex, the only form is_secret accepts.
 */
#include "sync/ticket.h"

#include <gnutls/crypto.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>

namespace chat::sync {

namespace {

constexpr std::string_view kPrefix = "kavu-chat:";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// A ticket is an address and a secret; anything much longer is not one.
constexpr size_t kMaxTicketBytes = 16384;

// Bits gather in acc and leave six at a time, and no padding is written. acc may wrap, but at most
// its low 13 bits are ever read. Example: "M" (01001101) yields 'T' from its top six bits 010011 =
// 19, leaving the two bits 01.
std::string encode64(std::string_view in) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = acc << 8 | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(acc >> bits) & 63]);
        }
    }
    // The 2 or 4 leftover bits are filled with zeros on the right to make a last character: for
    // "M", 01 becomes 010000 = 16, 'Q', so "M" encodes to "TQ".
    if (bits > 0)
        out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
    return out;
}

// Any character outside the alphabet, '=' padding included, gives nullopt. Fewer than eight
// trailing bits are dropped, so "TQ" decodes back to "M".
std::optional<std::string> decode64(std::string_view in) {
    std::array<int, 256> value;
    value.fill(-1);
    for (int i = 0; i < 64; ++i)
        value[static_cast<unsigned char>(kAlphabet[i])] = i;
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        int v = value[c];
        if (v < 0)
            return std::nullopt;
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

} // namespace

// Exactly 64 digits from 0-9 and a-f; upper-case hex is refused.
bool is_secret(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::string new_secret() {
    std::array<uint8_t, 32> bytes;
    gnutls_rnd(GNUTLS_RND_KEY, bytes.data(), bytes.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::string Ticket::to_text() const {
    nlohmann::json j = {{"addr", nlohmann::json::parse(addr.to_json())}, {"secret", secret}};
    return std::string(kPrefix) + encode64(j.dump());
}

kavu::Result<Ticket> Ticket::parse(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    // The size is checked before decoding, so oversized input is never decoded.
    if (text.size() > kMaxTicketBytes || !text.starts_with(kPrefix))
        return kavu::make_error("not an invite ticket (it starts with \"kavu-chat:\")");
    auto json_text = decode64(text.substr(kPrefix.size()));
    if (!json_text)
        return kavu::make_error("the invite ticket is damaged");
    // With exceptions off, bad JSON yields a discarded value, which fails is_object.
    auto j = nlohmann::json::parse(*json_text, nullptr, false);
    if (!j.is_object() || !j.contains("addr") || !j.contains("secret") || !j["secret"].is_string())
        return kavu::make_error("the invite ticket is damaged");
    // The address goes back to text and through the endpoint's own parser, whose error text is
    // passed on.
    auto addr = p2p::EndpointAddr::from_json(j["addr"].dump());
    if (!addr)
        return kavu::make_error("the invite ticket's address is damaged: " + addr.error_text());
    std::string secret = j["secret"].get<std::string>();
    if (!is_secret(secret))
        return kavu::make_error("the invite ticket's secret is damaged");
    return Ticket{.addr = addr.release_value(), .secret = std::move(secret)};
}

} // namespace chat::sync
