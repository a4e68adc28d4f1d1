// The built-in demonstration pictures, drawn pixel by pixel so that every
// run (and every test) gets the same bytes. Shapes are anti-aliased by
// their signed distance at each pixel's centre: coverage = clamp(0.5 - d).
#include "app/frame/message_list.h"

#include <ui/image_store.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

using Rgb = std::array<double, 3>;

// Splits a 0xRRGGBB value into three channels from 0 to 255; for example, hex(0x123456) gives {18,
// 52, 86}.
Rgb hex(uint32_t v) {
    return {double((v >> 16) & 0xff), double((v >> 8) & 0xff), double(v & 0xff)};
}

// Adds n to each channel and caps it at 255, so lighten({250, 10, 0}, 18) gives {255, 28, 18}.
Rgb lighten(Rgb c, double n) {
    for (double& v : c)
        v = std::min(v + n, 255.0);
    return c;
}

// x and y are the top-left corner, w and h are the size, and r is the corner radius.
struct RoundedBox {
    double x, y, w, h, r;

    // Negative inside, positive outside, in pixels.
    double distance(double px, double py) const {
        // q is the point's offset from the core rectangle, which is the box shrunk by r on each
        // side. For a box {0, 0, 20, 10, 2} and the point (10, 5), qx = -8 and qy = -3, so outside
        // is 0, inside is -3, and the result is -5.
        double qx = std::abs(px - (x + w / 2)) - (w / 2 - r);
        double qy = std::abs(py - (y + h / 2)) - (h / 2 - r);
        double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
        double inside = std::min(std::max(qx, qy), 0.0);
        return outside + inside - r;
    }
};

// A pixel centre on the edge gets 0.5. A centre 0.2 inside (d = -0.2) gets 0.7. Anything half a
// pixel or more inside is fully covered.
double coverage(double distance) {
    return std::clamp(0.5 - distance, 0.0, 1.0);
}

class Canvas {
public:
    // Pixels are stored row-major and start black. The count is computed in size_t so the product
    // cannot overflow int.
    Canvas(int width, int height) : m_width(width), m_height(height), m_pixels(size_t(width) * height) {}

    // Row r of h: each channel linear from `top` (row 0) to `bottom` (row h-1).
    void vertical_gradient(Rgb top, Rgb bottom) {
        for (int row = 0; row < m_height; ++row) {
            // t runs from 0 on the first row to 1 on the last. A one-row canvas takes `top`.
            double t = m_height > 1 ? double(row) / (m_height - 1) : 0;
            Rgb c;
            for (int i = 0; i < 3; ++i)
                c[i] = top[i] + (bottom[i] - top[i]) * t;
            std::fill_n(m_pixels.begin() + size_t(row) * m_width, m_width, c);
        }
    }

    // Blends `color` over every pixel of the box [x0, x1) x [y0, y1) with the
    // weight `weight(px, py)` gives for the pixel's centre.
    template <typename Weight>
    void blend_over(double x0, double y0, double x1, double y1, Rgb color, Weight weight) {
        // The box is widened by one pixel on every side and clipped to the canvas. This catches
        // edge pixels whose centres lie just outside the shape's bounds.
        int ix0 = std::max(0, int(std::floor(x0)) - 1);
        int iy0 = std::max(0, int(std::floor(y0)) - 1);
        int ix1 = std::min(m_width, int(std::ceil(x1)) + 1);
        int iy1 = std::min(m_height, int(std::ceil(y1)) + 1);
        for (int py = iy0; py < iy1; ++py)
            for (int px = ix0; px < ix1; ++px) {
                double a = weight(px + 0.5, py + 0.5);
                // Pixels with zero weight are left untouched.
                if (a <= 0)
                    continue;
                Rgb& p = m_pixels[size_t(py) * m_width + px];
                for (int i = 0; i < 3; ++i)
                    p[i] += (color[i] - p[i]) * a;
            }
    }

    void fill(const RoundedBox& box, Rgb color) {
        blend_over(box.x, box.y, box.x + box.w, box.y + box.h, color,
                   [&](double px, double py) { return coverage(box.distance(px, py)); });
    }

    void fill_circle(double cx, double cy, double r, Rgb color) {
        blend_over(cx - r, cy - r, cx + r, cy + r, color,
                   [&](double px, double py) { return coverage(std::hypot(px - cx, py - cy) - r); });
    }

    // Each channel is clamped to 0–255 and rounded. Pixels are packed as 0xAARRGGBB words and
    // copied in host byte order, 4 bytes each, with no row padding.
    std::vector<uint8_t> png() const {
        ui::Image image;
        image.width = m_width;
        image.height = m_height;
        image.stride = m_width * 4;
        image.pixels.resize(size_t(image.stride) * m_height);
        for (size_t i = 0; i < m_pixels.size(); ++i) {
            auto channel = [&](int c) {
                return uint32_t(std::lround(std::clamp(m_pixels[i][c], 0.0, 255.0)));
            };
            // Opaque, so premultiplied and straight colour are the same.
            uint32_t word = 0xff000000u | channel(0) << 16 | channel(1) << 8 | channel(2);
            std::memcpy(image.pixels.data() + i * 4, &word, 4);
        }
        return ui::encode_png(image);
    }

private:
    int m_width;
    int m_height;
    std::vector<Rgb> m_pixels;
};

std::vector<uint8_t> call_grid() {
    Canvas canvas(640, 360);
    canvas.vertical_gradient(hex(0x1a1c26), hex(0x11121a));
    struct Tile {
        double x, y;
        uint32_t base, second;
    };
    // Each tile is 286 by 146. With these origins the 640 by 360 canvas keeps a margin of 26 and a
    // gap of 16: 26 + 286 = 312, then 328 + 286 = 614.
    const Tile tiles[] = {{26, 26, 0x3a4a78, 0x789eff},
                          {328, 26, 0x463c60, 0xb096f4},
                          {26, 188, 0x365454, 0x78d6c8},
                          {328, 188, 0x5c4842, 0xf0b296}};
    for (const Tile& t : tiles) {
        canvas.fill({t.x, t.y, 286, 146, 12}, hex(t.base));
        // The top half uses the same radius, so its lower corners are rounded too.
        canvas.fill({t.x, t.y, 286, 73, 12}, lighten(hex(t.base), 18));
        canvas.fill_circle(t.x + 143, t.y + 67.16, 35.04, hex(t.second));
        // The smaller, lighter circle leaves a 6-pixel band of the outer colour.
        canvas.fill_circle(t.x + 143, t.y + 67.16, 29.04, lighten(hex(t.second), 26));
        canvas.fill({t.x + 12, t.y + 116, 125.84, 18, 6}, hex(0x0c0d12));
    }
    // The speaking ring of the first tile: its outline less the outline
    // inset by 3.
    const Tile& first = tiles[0];
    RoundedBox outer{first.x, first.y, 286, 146, 12};
    RoundedBox inner{first.x + 3, first.y + 3, 280, 140, 9};
    canvas.blend_over(
        first.x, first.y, first.x + 286, first.y + 146, hex(0x58d68c), [&](double px, double py) {
            if (px < first.x || px > first.x + 286 || py < first.y || py > first.y + 146)
                return 0.0;
            // Outer coverage minus inner coverage leaves a 3-pixel band along the tile's edge. The
            // max stops the anti-aliased inner edge from going negative. The bounds test above
            // cuts off the extra pixel that blend_over scans around the box.
            return std::max(coverage(outer.distance(px, py)) - coverage(inner.distance(px, py)), 0.0);
        });
    return canvas.png();
}

std::vector<uint8_t> shared_shot() {
    Canvas canvas(620, 400);
    canvas.vertical_gradient(hex(0x20222c), hex(0x16171f));
    canvas.fill({28, 28, 564, 344, 16}, hex(0xf4f5f8));
    canvas.fill({28, 28, 564, 46, 16}, hex(0x5e7ae8));
    // The dots sit at y 51, the middle of the 46-high header band that starts at 28.
    for (double cx : {50.0, 70.0, 90.0})
        canvas.fill_circle(cx, 51, 6, hex(0xffffff));
    for (int i = 0; i < 6; ++i) {
        double y = 102 + 38.0 * i;
        // Rows fall at y = 102, 140, … 292. Rows 0 and 3 are long, and only they get the shorter
        // overlay on the next line.
        canvas.fill({52, y, i % 3 == 0 ? 462.48 : 349.68, 16, 5}, hex(0xd4d8e0));
        if (i == 0 || i == 3)
            canvas.fill({52, y, 90, 16, 5}, hex(0x7e96f0));
    }
    return canvas.png();
}

} // namespace

// Only an exact match of the address is recognised; any other address yields nullopt. Each call
// renders and encodes the picture anew.
std::optional<std::vector<uint8_t>> demo_image_bytes(const std::string& address) {
    if (address == "kavu-demo://call-grid")
        return call_grid();
    if (address == "kavu-demo://shared-shot")
        return shared_shot();
    return std::nullopt;
}

} // namespace chat::app
