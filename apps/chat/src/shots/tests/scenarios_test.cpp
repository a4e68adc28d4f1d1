// What each scenario sets up, read from the application after the steps of
// a shot (the hook's own order: prepare, synchronise, set up, synchronise,
// lay out, adjust the floating call, draw).
#include "app/chat_app.h"
#include "app/frame/call_overlay.h"
#include "shots/scenarios.h"
#include "shots/shot_runner.h"

#include <ui/shot_frame.h>

#include <gtest/gtest.h>

#include <memory>

namespace chat::shots {
namespace {

namespace ui = kavu::ui;
using app::ChatApp;
using app::HitKind;
using app::HitRegions;

// Runs a scenario through draw_scenario's steps at 1280×800 in the dark theme, minus the scale
// setting, the image preload and the floating-surface draw, and keeps the frame and the app for
// the checks.
struct Staged {
    ui::ShotFrame frame = ui::ShotFrame::create(1280, 800, ui::Theme::dark());
    std::unique_ptr<ChatApp> app = std::make_unique<ChatApp>();

    explicit Staged(std::string_view name) {
        prepare_scenario(*app, name);
        frame.sync(*app);
        apply_scenario(*app, name);
        frame.sync(*app);
        // EXPECT rather than ASSERT: a failed layout is reported, but the constructor carries on.
        EXPECT_TRUE(frame.layout(*app));
        adjust_floating_call(*app, name, frame.now());
        (void)frame.draw(*app);
    }
    // Releases the app before any member is destroyed, so the frame outlives it.
    ~Staged() { app.reset(); }
    // The hit regions recorded by the last draw.
    const HitRegions& regions() const { return app->interface_state().frame.regions; }
};

// '+' is stripped, 5000 is capped to 1000, 12345 has five digits, "2x" and "-5" fail the digit
// check, and a bare "floating-call" lacks the collapse prefix.
TEST(CollapseSuffix, FixesTheListWithinItsRange) {
    struct Case {
        std::string_view name;
        std::optional<double> fraction;
    };
    const Case cases[] = {
        {"floating-call-collapse-250", 0.75},
        {"floating-call-collapse-+250", 0.75},
        {"floating-call-collapse-0", 1.0},
        {"floating-call-collapse-1000", 0.0},
        {"floating-call-collapse-5000", 0.0},
        {"floating-call-collapse-12345", std::nullopt},
        {"floating-call-collapse-", std::nullopt},
        {"floating-call-collapse-+", std::nullopt},
        {"floating-call-collapse-2x", std::nullopt},
        {"floating-call-collapse--5", std::nullopt},
        {"floating-call", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(collapse_fraction(c.name), c.fraction) << c.name;
}

// call joins expanded without sharing, so the leave and audio-only controls appear, the main
// composer does not, and there is no floating surface. Its picture has four tiles and no presenter
// until share turns sharing on.
TEST(Scenario, CallShowsTheStageAndShareTheLocalScreen) {
    Staged call("call");
    const LocalCall& local = call.app->call().call();
    EXPECT_TRUE(local.in_call && local.expanded);
    EXPECT_EQ(local.channel, "c_huddle");
    EXPECT_FALSE(local.sharing || local.deafened);
    EXPECT_FALSE(call.app->selection().thread.has_value());
    // The stage's controls, the composer gone under it, no floating surface.
    EXPECT_TRUE(call.regions().find_kind(HitKind::CallLeave));
    EXPECT_TRUE(call.regions().find_kind(HitKind::CallAudioOnly));
    EXPECT_FALSE(call.regions().find_kind(HitKind::FocusMain));
    EXPECT_TRUE(call.app->floating_surfaces().empty());
    render_call::CallPicture picture = app::call_picture(*call.app);
    EXPECT_EQ(picture.tiles.size(), 4u);
    EXPECT_EQ(picture.record_count, 3u);
    EXPECT_FALSE(picture.presenter);

    Staged share("share");
    EXPECT_TRUE(share.app->call().call().sharing);
    EXPECT_EQ(app::call_picture(*share.app).presenter, std::optional<size_t>(0));
}

TEST(Scenario, FloatingCallsStandWhereTheirNamesSay) {
    // Docked: one surface keyed by the channel, not detached, with the expand control.
    Staged attached("floating-call-attached");
    std::vector<ui::FloatingSurface> surfaces = attached.app->floating_surfaces();
    ASSERT_EQ(surfaces.size(), 1u);
    EXPECT_EQ(surfaces[0].key, "chat-call:c_huddle");
    EXPECT_FALSE(surfaces[0].detached);
    EXPECT_TRUE(attached.regions().find_kind(HitKind::CallExpand));

    Staged floating("floating-call");
    surfaces = floating.app->floating_surfaces();
    ASSERT_EQ(surfaces.size(), 1u);
    EXPECT_TRUE(surfaces[0].detached);
    // The placement stands at the origin that adjust_floating_call detaches to.
    EXPECT_EQ(floating.app->interface_state().floating_call.rect().origin(), (ui::Point{760, 300}));
    // The card's video area is the placement; the card reaches 12 to the left and 40 above.
    EXPECT_EQ(surfaces[0].rect.origin(), (ui::Point{748, 260}));
    EXPECT_FALSE(floating.app->interface_state().call_overlay.leave_hovered);
    std::optional<app::CallSurfaceDescriptor> d = app::call_surface_descriptor(*floating.app);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->title, "Active call");
    EXPECT_EQ(d->owner, "org.kavu.chat");
    EXPECT_EQ(d->handle, "active-call:c_huddle");
    EXPECT_EQ(d->width, d->rect.width());

    Staged hover("floating-call-hover");
    EXPECT_TRUE(hover.app->interface_state().call_overlay.leave_hovered);

    // The returning name is still mid-drag; the returned one was reattached, so it is neither
    // detached nor dragging.
    Staged returning("floating-call-returning");
    EXPECT_TRUE(returning.app->interface_state().floating_call.is_detached());
    EXPECT_TRUE(returning.app->dragging());

    Staged returned("floating-call-returned");
    EXPECT_FALSE(returned.app->interface_state().floating_call.is_detached());
    EXPECT_FALSE(returned.app->dragging());

    // The collapse name gets the floating_call setup, and 250 gives an open fraction of 0.75.
    Staged collapsed("floating-call-collapse-250");
    EXPECT_TRUE(collapsed.app->call().call().in_call);
    EXPECT_DOUBLE_EQ(collapsed.app->interface_state().call_overlay.open_fraction, 0.75);
}

TEST(Scenario, ListsMenusAndTexts) {
    Staged history("history");
    EXPECT_EQ(history.app->interface_state().list.scroll_offset, 220);
    EXPECT_FALSE(history.app->interface_state().list.at_bottom);
    // A scroll offset off the bottom brings up the jump-to-latest control.
    EXPECT_TRUE(history.regions().find_kind(HitKind::JumpToLatest));

    Staged context("context");
    EXPECT_TRUE(context.app->menu_shown());
    // The channel menu opened by the context setup has five items.
    EXPECT_EQ(context.app->interface_state().menu.items().size(), 5u);

    Staged msgmenu("msgmenu");
    // The local person's own message: edit, react, reply, copy, pin, delete.
    EXPECT_EQ(msgmenu.app->interface_state().menu.items().size(), 6u);

    Staged error("attach-error");
    const app::AttachPicker& picker = error.app->interface_state().popups.attach;
    EXPECT_TRUE(error.app->interface_state().popups.attach_picker_open);
    ASSERT_EQ(picker.files.size(), 2u);
    // The picker keeps both files from open_attach_picker; only its status shows the error.
    EXPECT_EQ(picker.files[1].name, "design-handoff.png");
    EXPECT_EQ(picker.status, "Attachment import failed: file is unavailable");

    Staged composer("composer");
    EXPECT_EQ(composer.app->composers().main.text(),
              "Shipping the composer on the shared TextInput — real caret, selection, and Ctrl+C/V now.\n"
              "Enter sends, Shift+Enter for a new line.\nPlease check teh adress");

    Staged edit("edit");
    EXPECT_EQ(edit.app->composers().editing, std::optional<std::string>("m_me2"));

    // The starter flag set before seeding leaves one workspace in the view.
    Staged starter("starter");
    EXPECT_EQ(starter.app->view().workspaces.size(), 1u);

    Staged people("people");
    // The panel forced open reads as effectively open, with no thread selected.
    EXPECT_TRUE(people.app->interface_state().frame.right.effectively_open());
    EXPECT_FALSE(people.app->selection().thread.has_value());
}

} // namespace
} // namespace chat::shots
