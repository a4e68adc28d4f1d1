// The cards that show a message's attachment: images (with their
// permission and loading states), videos and files.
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

constexpr std::string_view kDemoScheme = "kavu-demo://";
constexpr std::string_view kBlobScheme = "kavu-blob://";
constexpr double kMaxImageWidth = 380;
constexpr double kMaxImageHeight = 210;

bool is_file(const Attachment& a) {
    return std::holds_alternative<Attachment::File>(a.value);
}

// Fits w:h into the image box and the available width.
ui::Size fit(double w, double h, double available) {
    double width = kMaxImageWidth;
    double height = width * h / w;
    if (height > kMaxImageHeight) {
        height = kMaxImageHeight;
        width = height * w / h;
    }
    double room = std::max(available, 40.0);
    if (width > room) {
        height *= room / width;
        width = room;
    }
    return {width, height};
}

std::string extension_upper(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 >= name.size())
        return "FILE";
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ext;
}

ui::Size draw_text_cut(ui::Scene& scene, std::string_view text, ui::Point at, float size,
                       ui::FontWeight weight, double width, ui::Color color) {
    std::string cut = ui::TextRenderer::cut_to_fit(text, size, weight, width);
    return ui::TextRenderer::draw_text_weighted(scene, cut, at, size, weight, color);
}

ui::Color card_fill(const ui::Theme& theme) {
    return ui::Colors::lift(theme.surface, 0.35f);
}

void draw_lock_card(FramePaint& paint, ui::Rect card, std::string_view name) {
    const ui::Theme& theme = paint.theme;
    paint.scene.fill_bordered(card, card_fill(theme), theme.edge, 1, ui::Radii::all(12));
    double cx = card.center().x;
    double lock_h = ui::TextRenderer::measure("🔒", 18).height;
    double label_h = ui::TextRenderer::measure("Ag", 12).height;
    double name_h = ui::TextRenderer::measure("Ag", 11).height;
    double y = card.center().y - (lock_h + 4 + label_h + 2 + name_h) / 2;
    ui::Size lock = ui::TextRenderer::measure("🔒", 18);
    ui::TextRenderer::draw_text(paint.scene, "🔒", {cx - lock.width / 2, y}, 18, theme.on_surface);
    y += lock_h + 4;
    ui::Size label = ui::TextRenderer::measure("Access not granted", 12);
    ui::TextRenderer::draw_text(paint.scene, "Access not granted", {cx - label.width / 2, y}, 12,
                                theme.on_surface);
    y += label_h + 2;
    std::string cut = ui::TextRenderer::cut_to_fit(name, 11, ui::FontWeight::Regular, card.width() - 24);
    double w = ui::TextRenderer::measure(cut, 11).width;
    ui::TextRenderer::draw_text(paint.scene, cut, {cx - w / 2, y}, 11, theme.on_surface_muted);
}

std::string loading_line(std::string_view blob, ui::ImageState state) {
    if (blob.rfind(kDemoScheme, 0) == 0)
        return "Loading image…";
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

void draw_image_placeholder(FramePaint& paint, ui::Rect card, const Attachment::Image& image,
                            ui::ImageState state) {
    const ui::Theme& theme = paint.theme;
    ui::Scene& scene = paint.scene;
    scene.fill_bordered(card, card_fill(theme), theme.edge, 1, ui::Radii::all(12));
    double cx = card.center().x;
    std::string line = loading_line(image.blob, state);
    ui::Size icon = ui::TextRenderer::measure("🖼", 18);
    ui::Size status = ui::TextRenderer::measure(line, 11);
    double y = card.center().y - (icon.height + 4 + status.height) / 2 - 12;
    ui::TextRenderer::draw_text(scene, "🖼", {cx - icon.width / 2, y}, 18, theme.on_surface);
    ui::TextRenderer::draw_text(scene, line, {cx - status.width / 2, y + icon.height + 4}, 11,
                                theme.on_surface_muted);
    // Caption: name and pixel size at the card's foot.
    double inner = card.width() - 24;
    double size_h = ui::TextRenderer::measure("Ag", 11).height;
    double name_h = ui::TextRenderer::measure("Ag", 12).height;
    double foot = card.y1 - 10;
    if (foot - size_h - name_h - 2 > y + icon.height + status.height + 8) {
        draw_text_cut(scene, "🖼  " + image.name, {card.x0 + 12, foot - size_h - 2 - name_h}, 12,
                      ui::FontWeight::Regular, inner, theme.on_surface);
        std::string dims = std::to_string(image.w) + "×" + std::to_string(image.h);
        draw_text_cut(scene, dims, {card.x0 + 12, foot - size_h}, 11, ui::FontWeight::Regular, inner,
                      theme.on_surface_muted);
    }
}

void draw_video_card(FramePaint& paint, ui::Rect card, const Attachment::Video& video) {
    const ui::Theme& theme = paint.theme;
    ui::Scene& scene = paint.scene;
    ui::Color dark = ui::Color::rgb(0x0c0d12);
    scene.fill_bordered(card, dark, theme.edge, 1, ui::Radii::all(12));
    double k = std::min(paint.scale, 1.3);
    ui::Point centre = card.center();
    centre.y -= 10;
    double radius = k * 25;
    scene.fill_circle(centre, radius, ui::Colors::lift(theme.surface, 0.72f));
    ui::Size play = ui::TextRenderer::measure("▶", 20);
    ui::TextRenderer::draw_text(scene, "▶", {centre.x - play.width / 2 + 2, centre.y - play.height / 2}, 20,
                                theme.on_surface);
    double inner = card.width() - 24;
    double size_h = ui::TextRenderer::measure("Ag", 11).height;
    double name_h = ui::TextRenderer::measure("Ag", 12).height;
    double foot = card.y1 - 10;
    ui::Color text = ui::Color::rgb(0xe8e9ef);
    draw_text_cut(scene, "🎬  " + video.name, {card.x0 + 12, foot - size_h - 2 - name_h}, 12,
                  ui::FontWeight::Regular, inner, text);
    draw_text_cut(scene, "video · " + ui::format::bytes(video.size), {card.x0 + 12, foot - size_h}, 11,
                  ui::FontWeight::Regular, inner, ui::Color::rgb(0x9ea3b5));
}

void draw_file_card(FramePaint& paint, ui::Rect card, const Attachment::File& file) {
    const ui::Theme& theme = paint.theme;
    ui::Scene& scene = paint.scene;
    double s = std::min(paint.scale, 1.2);
    scene.fill_bordered(card, card_fill(theme), theme.edge, 1, ui::Radii::all(10));
    double icon = 46 * s;
    ui::Rect square =
        ui::Rect::from_xywh(card.x0 + (card.height() - icon) / 2, card.center().y - icon / 2, icon, icon);
    scene.fill_rounded(square, 8, theme.accent.with_alpha(0.16f));
    ui::Size glyph = ui::TextRenderer::measure("📄", 16);
    ui::TextRenderer::draw_text(scene, "📄",
                                {square.center().x - glyph.width / 2, square.center().y - glyph.height / 2},
                                16, theme.on_surface);
    double x = square.x1 + 12;
    double name_h = ui::TextRenderer::measure("Ag", 13.5f).height;
    double meta_h = ui::TextRenderer::measure("Ag", 11).height;
    double y = card.center().y - (name_h + 2 + meta_h) / 2;
    draw_text_cut(scene, file.name, {x, y}, 13.5f, ui::FontWeight::Regular, card.width() - 70,
                  theme.on_surface);
    std::string meta = extension_upper(file.name) + " · " + ui::format::bytes(file.size);
    draw_text_cut(scene, meta, {x, y + name_h + 2}, 11, ui::FontWeight::Regular, card.width() - 70,
                  theme.on_surface_muted);
}

} // namespace

ui::Size attachment_card_size(const Attachment& attachment, double available, double scale) {
    if (const auto* image = std::get_if<Attachment::Image>(&attachment.value))
        return fit(std::max<double>(image->w, 1), std::max<double>(image->h, 1), available);
    if (const auto* video = std::get_if<Attachment::Video>(&attachment.value)) {
        if (video->w == 0 || video->h == 0)
            return fit(16, 9, available);
        return fit(video->w, video->h, available);
    }
    return {std::min(available, 360.0), 58 * scale};
}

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
    bool known = blob == "kavu-demo://call-grid" || blob == "kavu-demo://shared-shot" ||
                 (blob.size() == 64 && blobstore::is_key(blob));
    return known && app.permissions().check(ui::Permission::ReadImages);
}

void draw_attachment_card(ChatApp& app, FramePaint& paint, const Attachment& attachment, ui::Point origin,
                          double available) {
    ui::Size size = attachment_card_size(attachment, available, paint.scale);
    ui::Rect card = ui::Rect::from_origin_size(origin, size);
    if (const auto* image = std::get_if<Attachment::Image>(&attachment.value)) {
        if (!image_source_allowed(app, image->blob)) {
            draw_lock_card(paint, card, image->name);
            return;
        }
        ui::ImageLookup lookup = app.images().get(image_address(image->blob));
        if (lookup.state == ui::ImageState::Ready && lookup.image) {
            ui::image_store::paint_image_cover(paint.scene, lookup.image, card, 12);
            paint.scene.stroke_rect(card, paint.theme.edge, 1, ui::Radii::all(12));
        } else {
            draw_image_placeholder(paint, card, *image, lookup.state);
        }
    } else if (const auto* video = std::get_if<Attachment::Video>(&attachment.value)) {
        draw_video_card(paint, card, *video);
    } else if (const auto* file = std::get_if<Attachment::File>(&attachment.value)) {
        draw_file_card(paint, card, *file);
    }
}

} // namespace chat::app
