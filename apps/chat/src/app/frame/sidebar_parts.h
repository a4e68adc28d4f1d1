#pragma once

// The pieces of the sidebar drawn outside its workspace mode.
#include "app/frame/paint.h"

#include <ui/scene.h>

#include <optional>

namespace chat::app {

class ChatApp;

// The scrolled part of the sidebar from `top` to the area's bottom: its
// offset is kept inside the content, a requested row is brought into view,
// and the regions registered inside are cut to it.
class SidebarScroll {
public:
    SidebarScroll(ChatApp& app, FramePaint& paint, kavu::ui::Rect area, double top);
    ~SidebarScroll();
    SidebarScroll(const SidebarScroll&) = delete;
    SidebarScroll& operator=(const SidebarScroll&) = delete;
    // Where the content starts this frame.
    double content_top() const { return m_list.y0 - m_offset; }
    // Called with the y after the last row.
    void finish(double end) { m_end = end; }

private:
    ChatApp& m_app;
    FramePaint& m_paint;
    kavu::ui::Rect m_list;
    double m_offset = 0;
    double m_end = 0;
    size_t m_first_region = 0;
    std::optional<kavu::ui::ScopedClip> m_clip;
};

// A mouse-wheel move of `steps` notches over the sidebar's list; positive
// steps go up.
void scroll_sidebar(ChatApp& app, double steps);
// The conversations of every workspace, grouped by workspace.
void draw_inbox_list(ChatApp& app, FramePaint& paint, kavu::ui::Rect area);
// The local person's bar at the sidebar's foot: shown while the person is
// among the workspace's people or in a call; 0 high otherwise.
double identity_bar_height(ChatApp& app, const FramePaint& paint);
void draw_identity_bar(ChatApp& app, FramePaint& paint, kavu::ui::Rect bar);

} // namespace chat::app
