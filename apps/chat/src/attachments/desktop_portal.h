#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace chat::attachments {

// How a request to the desktop's portal ended. Unavailable means there is no
// portal (or none with that interface) on the session bus, and the caller
// does without; Failed means the portal answered with an error.
struct PortalAnswer {
    enum class Outcome : uint8_t { Done, Cancelled, Unavailable, Failed };
    Outcome outcome = Outcome::Unavailable;
    std::string text; // Done: the chosen path, if any; Failed, Unavailable: why
    bool operator==(const PortalAnswer&) const = default;
};

// Asks the FileChooser portal where to save a file called `name`. Blocks the
// calling worker thread while the person chooses; a stop request closes the
// dialog and answers Cancelled.
PortalAnswer portal_choose_save_path(std::string_view name, std::stop_token stop);

// Asks the OpenURI portal to open `path` with the desktop's default
// application for it.
PortalAnswer portal_open_file(const std::filesystem::path& path, std::stop_token stop);

// Asks the OpenURI portal to open an address (http, https, mailto) with the
// desktop's default handler for it.
PortalAnswer portal_open_uri(std::string_view uri, std::stop_token stop);

// Hands `path` to xdg-open, which starts the default application. Nothing
// when it was handed over, else why not.
std::optional<std::string> open_with_xdg_open(const std::filesystem::path& path);
// Hands an address to xdg-open.
std::optional<std::string> open_uri_with_xdg_open(const std::string& uri);

} // namespace chat::attachments
