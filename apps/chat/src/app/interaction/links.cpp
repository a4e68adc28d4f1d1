// Opening links of messages with the desktop's handler, and the clipboard.
#include "app/chat_app.h"
#include "attachments/desktop_portal.h"

#include <thread>

namespace chat::app {

namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// An address the desktop may be handed: a web or mail address of printable
// characters without spaces.
bool openable(std::string_view address) {
    if (!starts_with_ci(address, "https://") && !starts_with_ci(address, "http://") &&
        !starts_with_ci(address, "mailto:"))
        return false;
    for (char c : address)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    return true;
}

// The portal's request waits for the desktop's answer and xdg-open for its
// program, so both run off the interface thread.
void open_with_desktop(const std::string& address) {
    std::thread([address] {
        attachments::PortalAnswer answer = attachments::portal_open_uri(address, {});
        if (answer.outcome == attachments::PortalAnswer::Outcome::Unavailable)
            (void)attachments::open_uri_with_xdg_open(address);
    }).detach();
}

} // namespace

void ChatApp::open_link(const std::string& address) {
    if (!openable(address))
        return;
    if (m_link_opener)
        m_link_opener(address);
    else
        open_with_desktop(address);
}

bool ChatApp::copy_to_clipboard(std::string text) {
    if (!m_services)
        return false;
    m_services->clipboard().set_text(std::move(text));
    return true;
}

} // namespace chat::app
