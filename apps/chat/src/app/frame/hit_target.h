#pragma once

#include <ui/geometry.h>

#include <cstdint>
#include <string>
#include <vector>

namespace chat::app {

// What a clickable region of the frame does when activated. The number of
// each kind is its order in the frame's target table.
enum class HitKind : uint8_t {
    Inbox = 0,
    CurrentContext = 1,
    Channel = 2,
    VoiceChannel = 3,
    CategoryToggle = 4,
    AddChannel = 5,
    AddCategory = 6,
    FocusRename = 7,
    Reaction = 8,
    AddReaction = 9,
    OpenThread = 10,
    EditHistory = 11,
    MessageMenu = 12,
    EditSave = 13,
    EditCancel = 14,
    FocusEdit = 15,
    EmojiChoice = 16,
    FocusMain = 17,
    FocusThread = 18,
    Send = 19,
    JumpToLatest = 20,
    ComposerEmoji = 21,
    Attach = 22,
    AttachPick = 23,
    StartCall = 24,
    CloseThread = 25,
    CallDragHandle = 26,
    CallParticipantsToggle = 27,
    CallMute = 28,
    CallDeafen = 29,
    CallAudioOnly = 30,
    CallShareScreen = 31,
    CallExpand = 32,
    CallLeave = 33,
    ToggleLeftFlap = 34,
    ToggleRightFlap = 35,
    Dismiss = 36,
    // The action bar of a message (the reaction button is AddReaction).
    ReplyInThread = 37,
    StartEdit = 38,
    MessageActions = 39,
    // The conversation header's pinned-messages button and the entries of
    // its list.
    PinnedList = 40,
    PinnedJump = 41,
    // An attachment card under a message.
    Attachment = 42,
    // A link in a message's text, a code block (its sideways scrolling) and
    // the block's "Copy" button.
    Link = 43,
    CodeBlock = 44,
    CodeCopy = 45,
    // Sharing the document: the rail's join button, the invite dialog's
    // ticket and copy button, the join dialog's field and button, and the
    // dialogs' close button.
    JoinWorkspace = 46,
    InviteTicket = 47,
    InviteCopy = 48,
    JoinTicketField = 49,
    JoinSubmit = 50,
    SharingClose = 51,
};

// A tagged target. Which payload fields a kind uses:
//   id      Channel, VoiceChannel: channel; CategoryToggle: category;
//           AddChannel, AddCategory: workspace; Reaction, AddReaction,
//           OpenThread, EditHistory, MessageMenu, ReplyInThread, StartEdit,
//           MessageActions, PinnedJump, Attachment: message;
//           Link, CodeBlock, CodeCopy: message;
//           EmojiChoice: emoji;
//           AttachPick: file reference
//   second  AddChannel: category; Reaction: emoji; Link: the address;
//           CodeBlock, CodeCopy: the block's number in the message
//   anchor  AddReaction, EditHistory, MessageActions: where the popup opens
struct HitTarget {
    HitKind kind = HitKind::Dismiss;
    std::string id;
    std::string second;
    kavu::ui::Point anchor;

    static HitTarget of(HitKind kind) { return {kind, {}, {}, {}}; }
    static HitTarget with_id(HitKind kind, std::string id) { return {kind, std::move(id), {}, {}}; }
    static HitTarget with_ids(HitKind kind, std::string id, std::string second) {
        return {kind, std::move(id), std::move(second), {}};
    }
    static HitTarget with_anchor(HitKind kind, std::string id, kavu::ui::Point anchor) {
        return {kind, std::move(id), {}, anchor};
    }
    bool operator==(const HitTarget&) const = default;
};

struct HitRegion {
    kavu::ui::Rect rect;
    HitTarget target;
    // Scrolled out of its panel: the keyboard and assistive tools still
    // reach it (and scroll it into view), the pointer does not.
    bool hidden = false;
};

// The clickable regions of one frame in drawing order. Later regions were
// drawn over earlier ones, so hit testing runs from the last to the first.
class HitRegions {
public:
    void add(kavu::ui::Rect rect, HitTarget target) { m_regions.push_back({rect, std::move(target)}); }
    void clear() { m_regions.clear(); }
    const std::vector<HitRegion>& all() const { return m_regions; }
    size_t size() const { return m_regions.size(); }

    // The topmost region under the point, or null.
    const HitRegion* hit(kavu::ui::Point p) const {
        for (auto it = m_regions.rbegin(); it != m_regions.rend(); ++it)
            if (!it->hidden && it->rect.contains(p))
                return &*it;
        return nullptr;
    }
    // The first region registered with this target, or null.
    const HitRegion* find(const HitTarget& target) const {
        for (const HitRegion& r : m_regions)
            if (r.target == target)
                return &r;
        return nullptr;
    }
    // Cuts the regions from `start` on to `clip`; those wholly outside it
    // are hidden.
    void clip_from(size_t start, kavu::ui::Rect clip) {
        for (size_t i = start; i < m_regions.size(); ++i) {
            kavu::ui::Rect cut = m_regions[i].rect.intersect(clip);
            if (cut.is_empty())
                m_regions[i].hidden = true;
            else
                m_regions[i].rect = cut;
        }
    }
    const HitRegion* find_kind(HitKind kind) const {
        for (const HitRegion& r : m_regions)
            if (r.target.kind == kind)
                return &r;
        return nullptr;
    }

private:
    std::vector<HitRegion> m_regions;
};

} // namespace chat::app
