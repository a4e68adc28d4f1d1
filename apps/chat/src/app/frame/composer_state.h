#pragma once

#include <ui/geometry.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chat::app {

// How a workspace file is shown in the attachment picker.
enum class AttachKind : uint8_t { File, Image, Video };

// One file the attachment picker offers.
struct AttachFile {
    std::string name;      // what the row shows
    std::string reference; // what picking it imports (a path, or a demo picture)
    uint64_t size = 0;     // bytes
    AttachKind kind = AttachKind::File;
    // Image-store address of the thumbnail; empty when the file has none.
    std::string thumbnail;
    bool operator==(const AttachFile&) const = default;
};

// The attachment picker's list and progress. The listing and the import
// run elsewhere and write their outcome here; the picker only shows it.
struct AttachPicker {
    std::vector<AttachFile> files;
    bool loading = false;        // a listing was asked for and has not arrived
    bool import_pending = false; // rows take no picks while true
    std::string status;          // the last listing or import status text
    std::string directory;       // the folder listed, for the empty state
};

// The "@name" completion list of a composer. It is derived from the text
// before the caret each time; only the choice and a dismissal persist.
struct MentionCompletion {
    bool thread = false;                // which composer the query is in
    size_t at = std::string::npos;      // byte offset of the '@'
    std::string word;                   // the text typed after it
    size_t selected = 0;                // highlighted row
    std::optional<size_t> dismissed_at; // Escape closed the list of this '@'
    bool operator==(const MentionCompletion&) const = default;
};

// The popups a composer opens; survive frames.
struct ComposerPopups {
    bool emoji_picker_open = false;
    kavu::ui::Point emoji_anchor;
    // Set when the picker was opened from a message's add-reaction button:
    // a choice toggles that reaction instead of inserting text.
    std::optional<std::string> emoji_picker_message;
    bool attach_picker_open = false;
    AttachPicker attach;
    MentionCompletion mention;
    // Where the composers were drawn in the last frame (empty when not
    // drawn); the popups that belong to a composer stand next to it.
    kavu::ui::Rect main_composer;
    kavu::ui::Rect thread_composer;
    // A live window starts with the caret in the main composer, once.
    bool initial_focus_given = false;
};

} // namespace chat::app
