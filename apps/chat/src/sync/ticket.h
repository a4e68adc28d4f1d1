#pragma once

// Invite tickets: one line of text that carries a member's sync address and
// the secret that admits its holder to the shared document.

#include <base/result.h>
#include <p2p/endpoint.h>

#include <string>
#include <string_view>

namespace chat::sync {

// The ALPN of the document exchange between members.
inline constexpr std::string_view kSyncAlpn = "kavu-chat-sync/0";

struct Ticket {
    p2p::EndpointAddr addr;
    std::string secret; // 64 lower-case hexadecimal digits

    // "kavu-chat:" followed by the URL-safe base64 of a small JSON object.
    std::string to_text() const;
    static kavu::Result<Ticket> parse(std::string_view text);
};

// A new document secret: 32 random bytes as 64 hexadecimal digits.
std::string new_secret();
bool is_secret(std::string_view text);

} // namespace chat::sync
