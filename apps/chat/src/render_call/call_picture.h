#pragma once

#include <ui/color.h>
#include <ui/geometry.h>
#include <ui/image_store.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace chat::render_call {

// One participant as the stage and the card show them.
struct CallTile {
    std::string id;
    std::string name; // display name; the local tile's pill reads otherwise
    std::string initials;
    kavu::ui::Color color;
    bool local = false;
    bool talking = false;
    bool muted = false;
    bool audio_only = false;
    bool sharing = false;
    std::shared_ptr<const kavu::ui::Image> camera; // the latest camera frame, if any
};

// Everything the call is drawn from, gathered by the application each frame.
struct CallPicture {
    std::string channel_name = "Call";
    size_t record_count = 0;     // participant records of the call in the document
    std::vector<CallTile> tiles; // the local person first
    // The tile that shares a screen (the local person first), and its
    // latest screen frame.
    std::optional<size_t> presenter;
    std::shared_ptr<const kavu::ui::Image> presenter_screen;

    // The local controls.
    bool muted = false;
    bool deafened = false;
    bool audio_only = false;
    bool sharing = false;
    bool participants_open = true;
    // The microphone (mute and deafen), camera (audio only) and screen
    // controls answer only when permitted.
    bool controls_permitted = true;
    bool camera_permitted = true;
    bool screen_permitted = true;
    std::optional<std::string> media_status;
};

// The latest decoded frames of a call, per sender id: the media layer
// replaces them, the stage only reads them. The local preview is the
// picture of the local camera.
struct CallFrames {
    std::map<std::string, std::shared_ptr<const kavu::ui::Image>, std::less<>> camera;
    std::map<std::string, std::shared_ptr<const kavu::ui::Image>, std::less<>> screen;
    std::shared_ptr<const kavu::ui::Image> local_preview;

    void clear() { *this = {}; }
};

// What a drawn control does; the application maps these to its own targets.
enum class CallControl : uint8_t {
    DragHandle,
    ParticipantsToggle,
    Mute,
    Deafen,
    AudioOnly,
    ShareScreen,
    Expand, // the card's "Expand" and the stage's "Collapse"
    Leave,
};

struct CallHit {
    kavu::ui::Rect rect;
    CallControl control = CallControl::DragHandle;
    bool operator==(const CallHit&) const = default;
};

} // namespace chat::render_call
