// The cards that show a message's attachment: images (with their
// permission and loading states), videos and files (with their loading
// state while their bytes come from the other members).
#include "app/frame/attachment_card.h"

#include "app/chat_app.h"

#include <blobstore/blob_store.h>
#include <ui/format.h>
#include <ui/image_store.h>
#include <ui/text_renderer.h>

#include <algorithm>
#include <cctype>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// References that start with this prefix are built-in pictures. image_address keeps them as they
// are, and loading_line always reports them as loading.
constexpr std::string_view kDemoScheme = "kavu-demo://";
// Prepended to any non-demo reference to form its image-store address.
constexpr std::string_view kBlobScheme = "kavu-blob://";
// The image box at zoom 1; fit scales both bounds by the zoom.
constexpr double kMaxImageWidth = 380;
constexpr double kMaxImageHeight = 210;

bool is_file(const Attachment& a) {
    return std::holds_alternative<Attachment::File>(a.value);
}

// Fits w:h into the image box and the available width.
ui::Size fit(double w, double h, double available, double zoom) {
    // Starts from the full box width, then fits the height, then the available room. Example: a
    // 1600x900 image at zoom 1 gives width 380 and height 213.75. That exceeds 210, so the height
    // becomes 210 and the width 373.33. With 200 available, both shrink to 200 x 112.5. The room
    // never drops below 40 * zoom. w and h must be nonzero, which attachment_card_size ensures.
    double width = kMaxImageWidth * zoom;
    double height = width * h / w;
    if (height > kMaxImageHeight * zoom) {
        height = kMaxImageHeight * zoom;
        width = height * w / h;
    }
    double room = std::max(available, 40.0 * zoom);
    if (width > room) {
        height *= room / width;
        width = room;
    }
    return {width, height};
}

std::string extension_upper(std::string_view name) {
    // rfind takes the last dot: "a.tar.gz" gives "GZ", and ".bashrc" gives "BASHRC". A name with
    // no dot, or one ending in a dot, gives "FILE".
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 >= name.size())
        return "FILE";
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext;
}

// Cuts the text to the width, then draws it. The size returned is that of the drawn, cut text.
ui::Size draw_text_cut(ui::Scene& scene, std::string_view text, ui::Point at, float size,
                       ui::FontWeight weight, double width, ui::Color color) {
    std::string cut = ui::TextRenderer::cut_to_fit(text, size, weight, width);
    return ui::TextRenderer::draw_text_weighted(scene, cut, at, size, weight, color);
}

// The shared background of the lock, placeholder and file cards.
ui::Color card_fill(const ui::Theme& theme) {
    return ui::Colors::lift(theme.surface, 0.35f);
}

// Font sizes in this file grow with the interface scale.
float pt(const FramePaint& paint, float size) {
    return static_cast<float>(size * paint.scale);
}

// Stacks the lock glyph, the label and the file name as one block centred in the card. "Ag" stands
// in for a full line height of the name's font.
void draw_lock_card(FramePaint& paint, ui::Rect card, std::string_view name) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    paint.scene.fill_bordered(card, card_fill(theme), theme.edge, z, ui::Radii::all(12 * z));
    double cx = card.center().x;
    ui::Size lock = ui::TextRenderer::measure("🔒", pt(paint, 18));
    ui::Size label = ui::TextRenderer::measure("Access not granted", pt(paint, 12));
    double name_h = ui::TextRenderer::measure("Ag", pt(paint, 11)).height;
    double y = card.center().y - (lock.height + 4 * z + label.height + 2 * z + name_h) / 2;
    ui::TextRenderer::draw_text(paint.scene, "🔒", {cx - lock.width / 2, y}, pt(paint, 18), theme.on_surface);
    y += lock.height + 4 * z;
    ui::TextRenderer::draw_text(paint.scene, "Access not granted", {cx - label.width / 2, y}, pt(paint, 12),
                                theme.on_surface);
    y += label.height + 2 * z;
    std::string cut =
        ui::TextRenderer::cut_to_fit(name, pt(paint, 11), ui::FontWeight::Regular, card.width() - 24 * z);
    double w = ui::TextRenderer::measure(cut, pt(paint, 11)).width;
    ui::TextRenderer::draw_text(paint.scene, cut, {cx - w / 2, y}, pt(paint, 11), theme.on_surface_muted);
}

// The checks run in order. Demo references always read as loading. Then a pending fetch from other
// members, then an image-store failure, and finally the blob store's state. Stored bytes that the
// image store has not made Ready yet read as decoding.
std::string loading_line(std::string_view blob, ui::ImageState state, bool fetching) {
    if (blob.rfind(kDemoScheme, 0) == 0)
        return "Loading image…";
    // Asked of the other members, not here yet.
    if (fetching)
        return "Loading shared image…";
    if (state == ui::ImageState::Failed)
        return "Shared image unavailable";
    switch (blobstore::state(blob)) {
    case blobstore::BlobState::Stored:
        return "Decoding image…";
    case blobstore::BlobState::Writing:
        return "Loading shared image…";
    case blobstore::BlobState::Missing:
        break;
    }
    return "Shared image unavailable";
}

// Two caption lines at the card's foot: a title at 12 pt and details at 11.
void draw_caption(FramePaint& paint, ui::Rect card, std::string_view title, std::string_view details,
                  ui::Color title_color, ui::Color details_color) {
    double z = paint.scale;
    double inner = card.width() - 24 * z;
    double details_h = ui::TextRenderer::measure("Ag", pt(paint, 11)).height;
    double title_h = ui::TextRenderer::measure("Ag", pt(paint, 12)).height;
    double foot = card.y1 - 10 * z;
    draw_text_cut(paint.scene, title, {card.x0 + 12 * z, foot - details_h - 2 * z - title_h}, pt(paint, 12),
                  ui::FontWeight::Regular, inner, title_color);
    draw_text_cut(paint.scene, details, {card.x0 + 12 * z, foot - details_h}, pt(paint, 11),
                  ui::FontWeight::Regular, inner, details_color);
}

// The icon and status line are centred, then raised 12 * z to leave room for the caption at the
// card's foot.
void draw_image_placeholder(FramePaint& paint, ui::Rect card, const Attachment::Image& image,
                            ui::ImageState state, bool fetching) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    paint.scene.fill_bordered(card, card_fill(theme), theme.edge, z, ui::Radii::all(12 * z));
    double cx = card.center().x;
    std::string line = loading_line(image.blob, state, fetching);
    ui::Size icon = ui::TextRenderer::measure("🖼", pt(paint, 18));
    ui::Size status = ui::TextRenderer::measure(line, pt(paint, 11));
    double y = card.center().y - (icon.height + 4 * z + status.height) / 2 - 12 * z;
    ui::TextRenderer::draw_text(paint.scene, "🖼", {cx - icon.width / 2, y}, pt(paint, 18),
                                theme.on_surface);
    ui::TextRenderer::draw_text(paint.scene, line, {cx - status.width / 2, y + icon.height + 4 * z},
                                pt(paint, 11), theme.on_surface_muted);
    double caption_h = ui::TextRenderer::measure("Ag", pt(paint, 12)).height * 2 + 14 * z;
    // The caption, two 12 pt line heights plus 14 * z, is drawn only when it fits below the status
    // text. Short cards omit it.
    if (card.y1 - caption_h > y + icon.height + status.height + 8 * z)
        draw_caption(paint, card, "🖼  " + image.name,
                     std::to_string(image.w) + "×" + std::to_string(image.h), theme.on_surface,
                     theme.on_surface_muted);
}

// A video's or file's bytes asked of the other members, or being written
// here: the card says so instead of its size until they are in.
bool blob_arriving(ChatApp& app, std::string_view blob) {
    return blobstore::is_key(blob) &&
           (app.fetching_blob(blob) || blobstore::state(blob) == blobstore::BlobState::Writing);
}

// The card's colours are fixed and do not follow the theme.
void draw_video_card(FramePaint& paint, ui::Rect card, const Attachment::Video& video, bool arriving) {
    const ui::Theme& theme = paint.theme;
    double z = paint.scale;
    // Dark on either theme, like a paused player.
    paint.scene.fill_bordered(card, ui::Color::rgb(0x0c0d12), theme.edge, z, ui::Radii::all(12 * z));
    ui::Point centre = card.center();
    // The play circle is raised 10 * z so the caption below keeps its room.
    centre.y -= 10 * z;
    // The circle stops growing past zoom 1.3.
    double radius = 25 * std::min(z, 1.3);
    paint.scene.fill_circle(centre, radius, ui::Colors::lift(ui::Color::rgb(0x16171d), 0.72f));
    constexpr std::string_view kPlay = "▶";
    ui::Size play = ui::TextRenderer::measure(kPlay, pt(paint, 20));
    ui::TextRenderer::draw_text(paint.scene, kPlay,
                                {centre.x - play.width / 2 + 2 * z, centre.y - play.height / 2},
                                pt(paint, 20), ui::Color::rgb(0xe8e9ef));
    draw_caption(paint, card, "🎬  " + video.name,
                 arriving ? std::string("Loading shared video…") : "video · " + ui::format::bytes(video.size),
                 ui::Color::rgb(0xe8e9ef), ui::Color::rgb(0x9ea3b5));
}

void draw_file_card(FramePaint& paint, ui::Rect card, const Attachment::File& file, bool arriving) {
    const ui::Theme& theme = paint.theme;
    ui::Scene& scene = paint.scene;
    double z = paint.scale;
    scene.fill_bordered(card, card_fill(theme), theme.edge, z, ui::Radii::all(10 * z));
    double icon = 46 * z;
    ui::Rect square =
        ui::Rect::from_xywh(card.x0 + (card.height() - icon) / 2, card.center().y - icon / 2, icon, icon);
    scene.fill_rounded(square, 8 * z, theme.accent.with_alpha(0.16f));
    ui::Size glyph = ui::TextRenderer::measure("📄", pt(paint, 16));
    ui::TextRenderer::draw_text(scene, "📄",
                                {square.center().x - glyph.width / 2, square.center().y - glyph.height / 2},
                                pt(paint, 16), theme.on_surface);
    double x = square.x1 + 12 * z;
    double name_h = ui::TextRenderer::measure("Ag", pt(paint, 13.5f)).height;
    double meta_h = ui::TextRenderer::measure("Ag", pt(paint, 11)).height;
    double y = card.center().y - (name_h + 2 * z + meta_h) / 2;
    // The text room is the card width minus 70 * z, and both lines are cut to it.
    double room = card.width() - 70 * z;
    draw_text_cut(scene, file.name, {x, y}, pt(paint, 13.5f), ui::FontWeight::Regular, room,
                  theme.on_surface);
    // While the bytes are arriving, the size and extension line is replaced by a loading line.
    std::string meta = arriving ? std::string("Loading shared file…")
                                : extension_upper(file.name) + " · " + ui::format::bytes(file.size);
    draw_text_cut(scene, meta, {x, y + name_h + 2 * z}, pt(paint, 11), ui::FontWeight::Regular, room,
                  theme.on_surface_muted);
}

} // namespace

// Image dimensions are raised to at least 1 so fit never divides by zero. A video with a zero
// dimension falls back to 16:9. Files get a 58 * scale strip that is 360 * scale wide or the
// available width, whichever is smaller.
ui::Size attachment_card_size(const Attachment& attachment, double available, double scale) {
    if (const auto* image = std::get_if<Attachment::Image>(&attachment.value))
        return fit(std::max<double>(image->w, 1), std::max<double>(image->h, 1), available, scale);
    if (const auto* video = std::get_if<Attachment::Video>(&attachment.value)) {
        if (video->w == 0 || video->h == 0)
            return fit(16, 9, available, scale);
        return fit(video->w, video->h, available, scale);
    }
    return {std::min(available, 360 * scale), 58 * scale};
}

// The block adds 12 * scale of margins for files and 24 * scale for others. attachment_card_margin
// puts a third of that above the card (4 or 8) and the rest below.
double attachment_block_height(const Attachment& attachment, double available, double scale) {
    return attachment_card_size(attachment, available, scale).height +
           (is_file(attachment) ? 12 : 24) * scale;
}

double attachment_card_margin(const Attachment& attachment, double scale) {
    return (is_file(attachment) ? 4 : 8) * scale;
}

std::string image_address(std::string_view blob) {
    if (blob.rfind(kDemoScheme, 0) == 0)
        return std::string(blob);
    return std::string(kBlobScheme) + std::string(blob);
}

bool image_source_allowed(ChatApp& app, std::string_view blob) {
    // Only two named demo addresses are known. Any other demo address is refused and gets the lock
    // card, as does any blob key that is not 64 characters long.
    bool known = blob == "kavu-demo://call-grid" || blob == "kavu-demo://shared-shot" ||
                 (blob.size() == 64 && blobstore::is_key(blob));
    return known && app.permissions().check(ui::Permission::ReadImages);
}

void draw_attachment_card(ChatApp& app, FramePaint& paint, const Attachment& attachment, ui::Point origin,
                          double available) {
    ui::Size size = attachment_card_size(attachment, available, paint.scale);
    ui::Rect card = ui::Rect::from_origin_size(origin, size);
    // Images go through three cases: a refused source gets the lock card, a Ready image is
    // cover-painted and outlined, and anything else gets the placeholder with its fetch state.
    if (const auto* image = std::get_if<Attachment::Image>(&attachment.value)) {
        if (!image_source_allowed(app, image->blob)) {
            draw_lock_card(paint, card, image->name);
            return;
        }
        ui::ImageLookup lookup = app.images().get(image_address(image->blob));
        if (lookup.state == ui::ImageState::Ready && lookup.image) {
            ui::image_store::paint_image_cover(paint.scene, lookup.image, card, 12 * paint.scale);
            paint.scene.stroke_rect(card, paint.theme.edge, 1, ui::Radii::all(12 * paint.scale));
        } else {
            draw_image_placeholder(paint, card, *image, lookup.state, app.fetching_blob(image->blob));
        }
    } else if (const auto* video = std::get_if<Attachment::Video>(&attachment.value)) {
        // Videos and files never consult the image store. Their cards only switch their detail
        // line while the bytes arrive.
        draw_video_card(paint, card, *video, blob_arriving(app, video->blob));
    } else if (const auto* file = std::get_if<Attachment::File>(&attachment.value)) {
        draw_file_card(paint, card, *file, blob_arriving(app, file->blob));
    }
}

} // namespace chat::app
