#pragma once

#include <ui/geometry.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace chat::app {

// The measured rows of the current channel, kept between frames so that a
// frame measures only what changed (message_rows.h).
struct ListLayout;
struct ListLayoutDeleter {
    void operator()(ListLayout* layout) const;
};

// How far a code block of a message is scrolled sideways, and how far it
// can be (set each time it is drawn).
struct CodeScroll {
    double offset = 0;
    double max = 0;
};

// Scrolling and popups of the message list; survives frames.
struct MessageListState {
    double scroll_offset = 0;  // 0: the newest message in view
    double content_height = 0; // the list's height in the previous frame
    bool at_bottom = true;
    std::optional<std::string> jump_request; // a message to centre
    std::optional<std::string> history_popup_message;
    kavu::ui::Point history_anchor;

    // The thread panel scrolls on its own: how far its rows are lifted
    // above the latest reply, the thread that offset belongs to (another
    // thread opens on its latest replies) and the rows' height last frame.
    double thread_offset = 0;
    std::string thread_scrolled;
    double thread_content_height = 0;

    // Moves whenever the view's messages may have changed: read from another
    // document state or another channel. The row cache is rebuilt (from its
    // per-message measures) when it differs.
    uint64_t messages_generation = 0;
    std::unique_ptr<ListLayout, ListLayoutDeleter> layout;
    // Code blocks scrolled sideways, by message id and block number
    // ("m_1/2"), in the main list and the thread alike.
    std::unordered_map<std::string, CodeScroll> code_scroll;

    // True (and a new generation) when the messages must be read again.
    bool note_messages_read(uint64_t document_revision, const std::string& channel) {
        if (document_revision == read_revision && channel == read_channel && messages_generation > 0)
            return false;
        read_revision = document_revision;
        read_channel = channel;
        ++messages_generation;
        return true;
    }
    // The generation whose pictures were asked for ahead of drawing.
    uint64_t prefetched_generation = 0;
    // What the messages were last read from.
    uint64_t read_revision = 0;
    std::string read_channel;
};

} // namespace chat::app
