// The attachment picker: the workspace's files above the main composer,
// with the listing's and the import's progress.
#include "app/chat_app.h"
#include "app/frame/composer.h"

#include "actions/action_json.h"

#include <ui/color.h>
#include <ui/format.h>
#include <ui/image_store.h>
#include <ui/text_renderer.h>

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

constexpr std::string_view kLoading = attachments::kLoadingStatus;

bool is_failure(std::string_view status) {
    return status.find("failed") != std::string_view::npos ||
           status.find("cancelled") != std::string_view::npos;
}

// Rows shown before the rest is summed up in one line: fewer as the
// interface grows, so the panel keeps clear of the header.
size_t rows_shown(double scale) {
    if (scale <= 1.15)
        return 6;
    return scale <= 1.5 ? 4 : 2;
}

// The real thumbnail is drawn only when the file is an image, has a thumbnail address, reading
// images is permitted and the image store reports Ready with an image. In every other case a
// lifted rounded fill with a glyph takes its place.
void draw_thumbnail(ChatApp& app, FramePaint& paint, const AttachFile& file, ui::Rect square, double k) {
    const ui::Theme& theme = paint.theme;
    // The 5 * k inset keeps the thumbnail clear of the row square's edges. Both branches draw into
    // this inner rect.
    ui::Rect inner = square.inset(5 * k);
    bool drawn = false;
    if (file.kind == AttachKind::Image && !file.thumbnail.empty() &&
        app.permissions().check(ui::Permission::ReadImages)) {
        ui::ImageLookup lookup = app.images().get(file.thumbnail);
        if (lookup.state == ui::ImageState::Ready && lookup.image) {
            ui::image_store::paint_image_cover(paint.scene, lookup.image, inner, 8);
            drawn = true;
        }
    }
    if (!drawn) {
        paint.scene.fill_rounded(inner, 8, ui::Colors::lift(theme.surface_raised, 0.35f));
        // Only videos get the clapper glyph. Everything else gets the document glyph, including
        // images that are refused, still loading or failed.
        std::string_view glyph = file.kind == AttachKind::Video ? "🎬" : "📄";
        auto size = static_cast<float>(16 * k);
        ui::Size s = ui::TextRenderer::measure(glyph, size);
        ui::TextRenderer::draw_text(paint.scene, glyph,
                                    {inner.center().x - s.width / 2, inner.center().y - s.height / 2}, size,
                                    theme.on_surface);
    }
    // The hairline outline is stroked after either branch, so real thumbnails and placeholders
    // share the same border.
    paint.scene.stroke_rect(inner, ui::Colors::hairline_on(theme.surface_raised), 1, ui::Radii::all(8));
}

} // namespace

// The image test runs before the video test, so a name that both predicates accept counts as an
// image.
AttachKind attach_kind_for_name(std::string_view name) {
    if (attachments::is_image_name(name))
        return AttachKind::Image;
    if (attachments::is_video_name(name))
        return AttachKind::Video;
    return AttachKind::File;
}

// Builds one AttachFile per listing entry, in listing order. The entry's path string becomes the
// reference that a picked row later hands to pick_attachment.
std::vector<AttachFile> attach_files_for(const std::vector<attachments::ListingEntry>& entries) {
    std::vector<AttachFile> files;
    files.reserve(entries.size());
    for (const attachments::ListingEntry& e : entries) {
        // The listing's own video flag overrides the name, so a video with an unfamiliar extension
        // still counts as a video.
        AttachKind kind = e.video ? AttachKind::Video : attach_kind_for_name(e.name);
        std::string thumbnail;
        // Only images get a thumbnail address: the listed-file scheme followed by the path. Videos
        // and files keep an empty thumbnail, which sends draw_thumbnail to its glyph branch.
        if (kind == AttachKind::Image)
            thumbnail = std::string(attachments::kListedFileScheme) + e.path.string();
        files.push_back(AttachFile{.name = e.name,
                                   .reference = e.path.string(),
                                   .size = e.size,
                                   .kind = kind,
                                   .thumbnail = thumbnail});
    }
    return files;
}

// Acts as a toggle: when the picker is already open, the call only closes it. Opening needs
// writing permission.
void toggle_attach_picker(ChatApp& app) {
    InterfaceState& ui_state = app.interface_state();
    if (ui_state.popups.attach_picker_open) {
        close_attach_picker(app);
        return;
    }
    if (!app.writing_permitted())
        return;
    // Opening closes the context menu, the emoji picker and the history popup, so none of them
    // stays up under the picker.
    ui_state.menu.close();
    ui_state.menu_subject.reset();
    close_emoji_picker(app);
    ui_state.list.history_popup_message.reset();
    AttachPicker& picker = ui_state.popups.attach;
    attachments::AttachmentJobs& jobs = app.attachments();
    // Every opening lists the folder again; a listing already under way is
    // waited for rather than asked for twice.
    bool waiting = jobs.listing_pending();
    // When the jobs refuse the listing, the picker is not opened. Only its status takes the jobs'
    // status, and a redraw is requested.
    if (!jobs.request_listing()) {
        picker.status = jobs.status();
        app.flags().redraw = true;
        return;
    }
    // A fresh listing clears the old rows so stale files do not show while it loads. While an
    // earlier listing is still pending, the current rows are kept until it delivers.
    if (!waiting)
        picker.files.clear();
    // loading stays true until show_attach_files delivers the listing.
    picker.loading = true;
    picker.directory = jobs.directory();
    picker.status = jobs.status();
    ui_state.popups.attach_picker_open = true;
    app.flags().redraw = true;
}

// Only the open flag is cleared. Files, status and loading survive until the next opening or the
// next delivery.
void close_attach_picker(ChatApp& app) {
    app.interface_state().popups.attach_picker_open = false;
    app.flags().redraw = true;
}

// Receives a finished listing. forget_listing comes first, so the jobs no longer count the listing
// as pending when the picker opens again.
void show_attach_files(ChatApp& app, std::vector<AttachFile> files) {
    app.attachments().forget_listing();
    AttachPicker& picker = app.interface_state().popups.attach;
    picker.files = std::move(files);
    picker.loading = false;
    // Only the loading text is cleared. A failure or import status set while the listing ran stays
    // visible.
    if (picker.status == kLoading)
        picker.status.clear();
    app.flags().redraw = true;
}

void pick_attachment(ChatApp& app, std::string_view file_reference) {
    AttachPicker& picker = app.interface_state().popups.attach;
    // Picks are ignored while an import runs, when writing is not permitted, or when the reference
    // is empty.
    if (picker.import_pending || !app.writing_permitted() || file_reference.empty())
        return;
    ChatOperation op{ChatOperation::ImportAttachment{.channel = app.selection().channel,
                                                     .path = std::string(file_reference)}};
    PerformResult result = app.perform(kavu::actions::OperationType::Effect, kOperationKind, encode_json(op));
    // The picker stays open so that the import's progress and a failure
    // show where the file was chosen.
    if (result.status == PerformStatus::Done) {
        // import_pending also suppresses row hover and row hit targets in draw_attach_picker, so
        // no second file can be chosen meanwhile.
        picker.import_pending = true;
        picker.status = attachments::kPreparingStatus;
    } else if (app.attachments().status() == attachments::kImportExhausted) {
        picker.status = app.attachments().status();
    } else {
        picker.status = std::string(attachments::kImportFailed) + result.message;
    }
    app.flags().redraw = true;
}

void draw_attach_picker(ChatApp& app, FramePaint& paint) {
    const ComposerPopups& popups = app.interface_state().popups;
    if (!popups.attach_picker_open)
        return;
    const AttachPicker& picker = popups.attach;
    const ui::Theme& theme = paint.theme;
    ui::Scene& scene = paint.scene;
    const ui::Rect& w = paint.window;
    const double scale = paint.scale;
    const double k = std::min(scale, 1.2);
    // Texts zoom with the interface like the rest of the window.
    auto pt = [&](float size) { return static_cast<float>(size * scale); };
    // The whole window is registered as a dismiss region before any of the panel's row targets are
    // added.
    paint.regions.add(w, HitTarget::of(HitKind::Dismiss));

    size_t shown = rows_shown(scale);
    size_t n = picker.files.size();
    size_t rows = std::min(n, shown);
    bool more = n > shown;
    // The width is 360 scaled by at most 1.25, limited to the window width minus 24 and never
    // below 220. At scale 1 in an 800 wide window it is 360. In a 200 wide window the limit gives
    // 176, which is raised to 220.
    double width = std::max(220.0, std::min(std::min(scale, 1.25) * 360, w.width() - 24));
    ui::Rect composer = popups.main_composer;
    // The panel's left edge follows the composer's left edge, clamped to keep 12 px from both
    // window edges.
    double x = std::max(w.x0 + 12, std::min(composer.x0, w.x1 - width - 12));
    // At scale 1, three rows give 52 * 3 + 8 = 164. An empty list gets a single 46 px line for its
    // message.
    double list_h = n == 0 ? 46 * scale : 52 * scale * static_cast<double>(rows) + 8;
    // Example at scale 1 with three rows: 56 + 164 + 8 = 228, plus 20 more when a "more" line
    // follows.
    double height = 56 * scale + list_h + 8 + (more ? 20 * scale : 0);
    // The panel sits 10 px above the composer's top. Before the composer has been measured it sits
    // 22 px above the window's bottom.
    double bottom = (composer.is_empty() ? w.y1 - 12 : composer.y0) - 10;
    // A panel taller than the room above is pinned 12 px below the window's top and extends
    // downward instead.
    double y = std::max(bottom - height, w.y0 + 12);
    ui::Rect panel = ui::Rect::from_xywh(x, y, width, height);
    scene.shadow(panel, ui::Radii::all(14), ui::Color{0, 0, 0, 0.4f}, 18, {0, 6});
    scene.fill_bordered(panel, theme.surface_raised, theme.edge, 1, ui::Radii::all(14));

    // Header: title, count, status and a separator.
    ui::TextRenderer::draw_text_weighted(scene, "Share a file", {x + 14 * k, y + 12 * scale}, pt(13.5f),
                                         ui::FontWeight::SemiBold, theme.on_surface);
    // The count is hidden only while a listing runs with no rows yet.
    if (!picker.loading || n > 0) {
        std::string count = n == 1 ? "1 file" : std::to_string(n) + " files";
        ui::Size s = ui::TextRenderer::measure(count, pt(11.5f));
        ui::TextRenderer::draw_text(scene, count, {panel.x1 - 14 * k - s.width, y + 12 * scale + 2},
                                    pt(11.5f), theme.on_surface_muted);
    }
    // While the loading text is the status, the header skips it, because the empty body shows that
    // text itself.
    bool status_in_body = picker.loading && picker.status == kLoading;
    if (!picker.status.empty() && !status_in_body) {
        std::string status =
            ui::TextRenderer::cut_to_fit(picker.status, pt(10.5f), ui::FontWeight::Regular, width - 28);
        ui::TextRenderer::draw_text(scene, status, {x + 14 * k, y + 30 * scale}, pt(10.5f),
                                    is_failure(picker.status) ? theme.danger : theme.on_surface_muted);
    }
    double list_top = y + 56 * scale;
    scene.line({x + 1, list_top - 4}, {panel.x1 - 1, list_top - 4},
               ui::Colors::hairline_on(theme.surface_raised), 1);

    if (n == 0) {
        // An empty list shows the loading text while a listing runs. Otherwise it names the listed
        // directory.
        std::string empty = picker.loading ? std::string(kLoading) : "No attachments in " + picker.directory;
        empty = ui::TextRenderer::cut_to_fit(empty, pt(12.5f), ui::FontWeight::Regular, width - 28 * k);
        ui::TextRenderer::draw_text(scene, empty, {x + 14 * k, list_top + 10 * scale}, pt(12.5f),
                                    theme.on_surface_muted);
    }

    const double row_h = 52 * scale;
    // Thumbnails stop growing past scale 1.15, while rows keep growing with the scale, so they
    // stay inside their rows.
    const double side = 52 * std::min(scale, 1.15);
    const double name_h = ui::text_metrics::line_height_px(pt(13.5f));
    const double size_h = ui::text_metrics::line_height_px(pt(11));
    for (size_t i = 0; i < rows; ++i) {
        const AttachFile& file = picker.files[i];
        ui::Rect row{x + 6, list_top + 4 + row_h * static_cast<double>(i), panel.x1 - 6,
                     list_top + 4 + row_h * static_cast<double>(i + 1)};
        // Rows get hover highlighting only while no import is pending, matching the hit targets
        // below.
        if (!picker.import_pending && row.contains(paint.pointer))
            scene.fill_rounded(row, 10, ui::Colors::lift(theme.surface_raised, 0.35f));
        ui::Rect square = ui::Rect::from_xywh(x + 6 + 6 * k, row.center().y - side / 2, side, side);
        draw_thumbnail(app, paint, file, square, k);

        double text_x = square.x1 + 6 * k;
        double room = panel.x1 - 14 * k - text_x;
        // The name line, a 2 px gap and the size line are centred together on the row's middle.
        double top = row.center().y - (name_h + 2 + size_h) / 2;
        std::string name = ui::TextRenderer::cut_to_fit(file.name, pt(13.5f), ui::FontWeight::Medium, room);
        ui::TextRenderer::draw_text_weighted(scene, name, {text_x, top}, pt(13.5f), ui::FontWeight::Medium,
                                             theme.on_surface);
        ui::TextRenderer::draw_text(scene, ui::format::bytes(file.size), {text_x, top + name_h + 2}, pt(11),
                                    theme.on_surface_muted);
        if (!picker.import_pending)
            paint.regions.add(row, HitTarget::with_id(HitKind::AttachPick, file.reference));
    }
    if (more) {
        // Counts the files beyond the visible rows. For example, 9 files at scale 1 show 6 rows
        // and "+3 more".
        std::string rest = "+" + std::to_string(n - shown) + " more in the workspace";
        ui::TextRenderer::draw_text(scene, rest, {x + 14 * k, panel.y1 - 16 * scale - size_h / 2}, pt(11),
                                    theme.on_surface_muted);
    }
}

} // namespace chat::app
