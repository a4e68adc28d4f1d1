/*
 * Implements PlatformWindow and CardWindow on SDL2. SdlWindow owns the main window, its cursors
 * and the video subsystem, and turns each batch of SDL events into WindowEvents tagged with the
 * window they belong to. SdlCardWindow is a small window handed out through open_card_window. Both
 * paint through SdlCanvas, which writes into the window's surface when the driver has one and
 * otherwise into a streaming texture. Card input is reported in desktop points and main-window
 * input in drawable pixels, while keyboard, text, IME and file-drop input always goes to the main
 * window.
 */
#include "window/platform_window.h"

#include "core/handles.h"

#include <ui/launch.h>
#include <ui/wake.h>

#include <SDL.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace kavu::ui {

namespace {

// Navigation, Enter and function keys map to the application's key codes, printable code points
// pass through unchanged, and anything else becomes kUnknown.
Keycode translate_key(SDL_Keycode key) {
    switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return keys::kEnter;
    case SDLK_LEFT:
        return keys::kLeft;
    case SDLK_RIGHT:
        return keys::kRight;
    case SDLK_UP:
        return keys::kUp;
    case SDLK_DOWN:
        return keys::kDown;
    case SDLK_HOME:
        return keys::kHome;
    case SDLK_END:
        return keys::kEnd;
    case SDLK_PAGEUP:
        return keys::kPageUp;
    case SDLK_PAGEDOWN:
        return keys::kPageDown;
    case SDLK_INSERT:
        return keys::kInsert;
    default:
        break;
    }
    // SDL numbers F1..F12 consecutively, so F5 becomes kF1 + 4.
    if (key >= SDLK_F1 && key <= SDLK_F12)
        return keys::kF1 + (key - SDLK_F1);
    // Printable keys and the control characters above are code points in SDL too.
    if (key > 0 && key < 0x110000 && !(key & SDLK_SCANCODE_MASK))
        return key;
    // Keys that carry SDLK_SCANCODE_MASK, such as modifier keys, end here.
    return keys::kUnknown;
}

// KMOD_SHIFT and the others cover both the left and right keys, so either one sets the same flag.
uint32_t translate_mods(uint16_t mod) {
    uint32_t m = mods::kNone;
    if (mod & KMOD_SHIFT)
        m |= mods::kShift;
    if (mod & KMOD_CTRL)
        m |= mods::kCtrl;
    if (mod & KMOD_ALT)
        m |= mods::kAlt;
    if (mod & KMOD_GUI)
        m |= mods::kSuper;
    return m;
}

// Buttons other than these five give nothing, and the event translator then drops the press or
// release.
std::optional<PointerButton> translate_button(uint8_t button) {
    switch (button) {
    case SDL_BUTTON_LEFT:
        return PointerButton::Primary;
    case SDL_BUTTON_RIGHT:
        return PointerButton::Secondary;
    case SDL_BUTTON_MIDDLE:
        return PointerButton::Middle;
    case SDL_BUTTON_X1:
        return PointerButton::Back;
    case SDL_BUTTON_X2:
        return PointerButton::Forward;
    default:
        return std::nullopt;
    }
}

// Byte offset of the code point at index `chars` of a UTF-8 text.
int utf8_byte_offset(const std::string& text, int chars) {
    // Counts lead bytes, those not of the form 10xxxxxx. In "héllo", code point 2 starts at byte 3
    // because é takes two bytes. An index past the end gives the text's byte length.
    int seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == chars)
                return static_cast<int>(i);
            ++seen;
        }
    }
    return static_cast<int>(text.size());
}

// Scaled by the device scale for the main window, whose positions are pixels, and used as is for
// cards, whose positions are points.
constexpr double kWheelStep = 48; // pixels per notch

// Where a window's frames go. Every pixel is painted on the CPU (cairo), so
// frames are written straight into the window's own surface (shared memory
// on X11, plain memory on the offscreen driver) and no GPU driver is loaded.
// Where the video driver has no surface of its own (Wayland), a renderer
// presents a streaming texture instead.
class SdlCanvas {
public:
    bool open(SDL_Window* window, uint32_t renderer_flags) {
        m_window = window;
        // Without this SDL would back the surface with an OpenGL texture.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        // The window's own surface is preferred; a renderer with renderer_flags is made only when
        // SDL can give no surface.
        if (SDL_GetWindowSurface(window)) {
            m_use_surface = true;
            return true;
        }
        // When open() is called again after a failure, reset replaces the null renderer and
        // m_use_surface stays false.
        m_renderer.reset(SDL_CreateRenderer(window, -1, renderer_flags));
        return m_renderer != nullptr;
    }

    // Surface mode asks the window for its drawable size and texture mode asks the renderer for
    // its output size. Both give 0×0 if SDL fails.
    Size pixel_size() const {
        int w = 0, h = 0;
        if (m_use_surface)
            SDL_GetWindowSizeInPixels(m_window, &w, &h);
        else
            SDL_GetRendererOutputSize(m_renderer.get(), &w, &h);
        return {static_cast<double>(w), static_cast<double>(h)};
    }

    void present(const PlatformWindow::PaintFn& paint) {
        if (m_use_surface)
            present_surface(paint);
        else
            present_texture(paint);
    }

    // After a render device reset the texture must be made again.
    void drop_texture() { m_texture.reset(); }

    // The texture belongs to the renderer and goes first.
    void close() {
        m_texture.reset();
        m_renderer.reset();
        m_staging.reset();
    }

private:
    void present_surface(const PlatformWindow::PaintFn& paint) {
        // Made anew by SDL after a resize.
        SDL_Surface* surface = SDL_GetWindowSurface(m_window);
        // A minimised or zero-sized window gets no frame.
        if (!surface || surface->w <= 0 || surface->h <= 0)
            return;
        // Cairo paints native-endian ARGB, which is SDL's ARGB8888; an opaque
        // frame fits XRGB8888 (RGB888) as it is. Other formats are converted
        // from a staging surface.
        uint32_t format = surface->format->format;
        if (format == SDL_PIXELFORMAT_ARGB8888 || format == SDL_PIXELFORMAT_RGB888) {
            // If the lock fails, the frame is skipped and the window is not updated.
            if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0)
                return;
            paint(static_cast<uint8_t*>(surface->pixels), surface->w, surface->h, surface->pitch);
            if (SDL_MUSTLOCK(surface))
                SDL_UnlockSurface(surface);
        } else {
            // The staging surface is kept between frames and made again only when the window
            // surface's size changes. Blend mode none makes the blit copy alpha instead of
            // blending it.
            if (!m_staging || m_staging->w != surface->w || m_staging->h != surface->h) {
                m_staging.reset(
                    SDL_CreateRGBSurfaceWithFormat(0, surface->w, surface->h, 32, SDL_PIXELFORMAT_ARGB8888));
                if (!m_staging)
                    return;
                SDL_SetSurfaceBlendMode(m_staging.get(), SDL_BLENDMODE_NONE);
            }
            paint(static_cast<uint8_t*>(m_staging->pixels), m_staging->w, m_staging->h, m_staging->pitch);
            // The blit converts ARGB8888 into the window surface's format.
            SDL_BlitSurface(m_staging.get(), nullptr, surface, nullptr);
        }
        SDL_UpdateWindowSurface(m_window);
    }

    void present_texture(const PlatformWindow::PaintFn& paint) {
        Size px = pixel_size();
        // Clamped to 1 so that a 0×0 output still asks SDL for a valid texture size.
        int w = std::max(1, static_cast<int>(px.width));
        int h = std::max(1, static_cast<int>(px.height));
        if (!m_texture || w != m_texture_w || h != m_texture_h) {
            m_texture.reset(SDL_CreateTexture(m_renderer.get(), SDL_PIXELFORMAT_ARGB8888,
                                              SDL_TEXTUREACCESS_STREAMING, w, h));
            // The size is recorded even when creation fails; the null texture makes the next frame
            // try again.
            m_texture_w = w;
            m_texture_h = h;
            if (!m_texture)
                return;
            // Without blending, the texture's pixels replace the cleared target instead of mixing
            // with it.
            SDL_SetTextureBlendMode(m_texture.get(), SDL_BLENDMODE_NONE);
        }
        void* pixels = nullptr;
        int pitch = 0;
        if (SDL_LockTexture(m_texture.get(), nullptr, &pixels, &pitch) != 0)
            return;
        paint(static_cast<uint8_t*>(pixels), w, h, pitch);
        SDL_UnlockTexture(m_texture.get());
        SDL_RenderClear(m_renderer.get());
        SDL_RenderCopy(m_renderer.get(), m_texture.get(), nullptr, nullptr);
        SDL_RenderPresent(m_renderer.get());
    }

    SDL_Window* m_window = nullptr;
    bool m_use_surface = false;
    Handle<SDL_Renderer, SDL_DestroyRenderer> m_renderer;
    Handle<SDL_Texture, SDL_DestroyTexture> m_texture;
    Handle<SDL_Surface, SDL_FreeSurface> m_staging;
    int m_texture_w = 0;
    int m_texture_h = 0;
};

// Rounds outward to whole points by flooring x0 and y0 and ceiling x1 and y1. For example,
// 10.4..20.2 gives x 10 and width 11. A width or height below 1 becomes 1.
SDL_Rect whole_points(Rect bounds) {
    int x = static_cast<int>(std::floor(bounds.x0));
    int y = static_cast<int>(std::floor(bounds.y0));
    return {x, y, std::max(1, static_cast<int>(std::ceil(bounds.x1)) - x),
            std::max(1, static_cast<int>(std::ceil(bounds.y1)) - y)};
}

class SdlCardWindow final : public CardWindow {
public:
    // The canvas's renderer, texture and staging surface are released before the window they draw
    // to.
    ~SdlCardWindow() override {
        m_canvas.close();
        m_card.reset();
    }

    kavu::Result<void> open(const std::string& title, Rect bounds) {
        SDL_Rect r = whole_points(bounds);
        // A card must not take the keyboard from the main window when it appears.
        SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "1");
        m_card.reset(SDL_CreateWindow(title.c_str(), r.x, r.y, r.w, r.h,
                                      SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALWAYS_ON_TOP |
                                          SDL_WINDOW_SKIP_TASKBAR | SDL_WINDOW_UTILITY |
                                          SDL_WINDOW_ALLOW_HIGHDPI));
        if (!m_card)
            return kavu::make_error(std::string("cannot open a card window: ") + SDL_GetError());
        // m_bounds keeps the rounded rectangle so set_bounds can skip an unchanged position or
        // size.
        m_bounds = r;
        // The window's surface, else a software renderer: a small card needs
        // no GPU context of its own, and presenting it never waits for the
        // display's refresh.
        if (!m_canvas.open(m_card.get(), SDL_RENDERER_SOFTWARE))
            return kavu::make_error(std::string("cannot draw to a card window: ") + SDL_GetError());
        return {};
    }

    // SDL window ids start at 1, which keeps 0 free for the main window in WindowEvent.
    uint32_t id() const override { return SDL_GetWindowID(m_card.get()); }

    void set_bounds(Rect bounds) override {
        SDL_Rect r = whole_points(bounds);
        if (r.x != m_bounds.x || r.y != m_bounds.y)
            SDL_SetWindowPosition(m_card.get(), r.x, r.y);
        if (r.w != m_bounds.w || r.h != m_bounds.h)
            SDL_SetWindowSize(m_card.get(), r.w, r.h);
        m_bounds = r;
    }

    // This is the ratio of drawable pixels to window points. It is 1 when SDL reports a zero
    // width.
    double device_scale() override {
        int ww = 0, wh = 0;
        SDL_GetWindowSize(m_card.get(), &ww, &wh);
        return ww > 0 ? m_canvas.pixel_size().width / ww : 1.0;
    }

    void present(const PaintFn& paint) override { m_canvas.present(paint); }

private:
    Handle<SDL_Window, SDL_DestroyWindow> m_card;
    SdlCanvas m_canvas;
    SDL_Rect m_bounds{};
};

class SdlWindow final : public PlatformWindow {
public:
    // The canvas and cursors go before the window, and the video subsystem goes last, only if
    // open() got that far.
    ~SdlWindow() override {
        m_canvas.close();
        for (auto* cursor : m_cursors) {
            if (cursor)
                SDL_FreeCursor(cursor);
        }
        m_window.reset();
        if (m_video_ready)
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    kavu::Result<void> open(const WindowConfig& config) {
        SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
        SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
        SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
        // Only a desktop display will do: without this SDL falls back to
        // drivers (KMS, offscreen) that open an invisible window nobody
        // can close.
        if (!config.video_driver.empty())
            SDL_SetHint(SDL_HINT_VIDEODRIVER, config.video_driver.c_str());
        else
            SDL_SetHint(SDL_HINT_VIDEODRIVER, std::getenv("WAYLAND_DISPLAY") && !std::getenv("DISPLAY")
                                                  ? "wayland,x11"
                                                  : "x11,wayland");
        // Errors from here up to the driver check start with "no display", as callers of
        // open_sdl_window expect.
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            return kavu::make_error(std::string("no display: cannot connect to it (") + SDL_GetError() + ")");
        m_video_ready = true;
        std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
        // Only X11 gives a global pointer position that card_point can use while a card moves.
        m_global_pointer = driver == "x11";
        // A driver named in the config, such as the offscreen one in tests, is accepted whatever
        // it is.
        if (config.video_driver.empty() && driver != "x11" && driver != "wayland")
            return kavu::make_error("no display: cannot connect to it (only the " + std::string(driver) +
                                    " video driver is available)");
        m_window.reset(SDL_CreateWindow(config.title.c_str(), SDL_WINDOWPOS_UNDEFINED,
                                        SDL_WINDOWPOS_UNDEFINED, static_cast<int>(config.size.width),
                                        static_cast<int>(config.size.height),
                                        SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI));
        if (!m_window)
            return kavu::make_error(std::string("cannot open the window: ") + SDL_GetError());
        SDL_SetWindowMinimumSize(m_window.get(), 360, 320);
        m_window_id = SDL_GetWindowID(m_window.get());
        // A vsync renderer is tried first and a software one second. Neither is made when the
        // window has a surface of its own.
        if (!m_canvas.open(m_window.get(), SDL_RENDERER_PRESENTVSYNC) &&
            !m_canvas.open(m_window.get(), SDL_RENDERER_SOFTWARE))
            return kavu::make_error(std::string("cannot draw to the window: ") + SDL_GetError());
        // Without this SDL sends no SDL_TEXTINPUT or SDL_TEXTEDITING events.
        SDL_StartTextInput();
        return {};
    }

    Size pixel_size() override { return m_canvas.pixel_size(); }

    double device_scale() override {
        int ww = 0, wh = 0;
        SDL_GetWindowSize(m_window.get(), &ww, &wh);
        Size px = pixel_size();
        return ww > 0 ? px.width / ww : 1.0;
    }

    // Card windows' events are dropped; only those tagged 0 are returned.
    std::vector<Event> wait_events(std::optional<std::chrono::milliseconds> timeout) override {
        std::vector<Event> events;
        for (auto& item : wait_window_events(timeout)) {
            if (item.window == 0)
                events.push_back(std::move(item.event));
        }
        return events;
    }

    std::vector<WindowEvent> wait_window_events(std::optional<std::chrono::milliseconds> timeout) override {
        std::vector<WindowEvent> events;
        SDL_Event e;
        bool got = false;
        // No timeout blocks until an event arrives. Zero or a negative value polls once. A
        // positive value waits at most that many milliseconds.
        if (!timeout)
            got = SDL_WaitEvent(&e) == 1;
        else if (timeout->count() <= 0)
            got = SDL_PollEvent(&e) == 1;
        else
            got = SDL_WaitEventTimeout(&e, static_cast<int>(timeout->count())) == 1;
        // The scale is read once, so every main-window position in this batch uses the same
        // factor.
        double scale = device_scale();
        // After the first event, all events already queued are taken without waiting, so one call
        // returns a whole batch.
        while (got) {
            translate(e, scale, events);
            got = SDL_PollEvent(&e) == 1;
        }
        return events;
    }

    bool close_requested() override { return m_close_requested; }
    void cancel_close() override { m_close_requested = false; }

    void present(const PaintFn& paint) override { m_canvas.present(paint); }

    void set_title(const std::string& title) override { SDL_SetWindowTitle(m_window.get(), title.c_str()); }

    Point desktop_origin() override {
        int x = 0, y = 0;
        SDL_GetWindowPosition(m_window.get(), &x, &y);
        // SDL's window position, in screen coordinates, is used as the desktop origin in points.
        return {static_cast<double>(x), static_cast<double>(y)};
    }

    std::unique_ptr<CardWindow> open_card_window(const std::string& title, Rect bounds) override {
        auto card = std::make_unique<SdlCardWindow>();
        auto opened = card->open(title, bounds);
        if (!opened) {
            spdlog::warn("{}", opened.error_text());
            return nullptr;
        }
        return card;
    }

    // Reading clears the flag, so each request is reported once. The flag starts true, so the
    // first check asks for a frame.
    bool take_redraw_request() override { return std::exchange(m_redraw_requested, false); }

    // ---- WindowServices ----
    Clipboard& clipboard() override { return m_clipboard; }

    void set_text_input_area(std::optional<Rect> caret) override {
        // Nothing is sent when there is no caret or it has not moved.
        if (!caret || caret == m_text_area)
            return;
        m_text_area = caret;
        // The caret is in drawable pixels and SDL wants window points, so each value is divided by
        // the scale; x0 = 400 at scale 2 gives 200.
        double scale = device_scale();
        SDL_Rect r{static_cast<int>(caret->x0 / scale), static_cast<int>(caret->y0 / scale),
                   std::max(1, static_cast<int>(caret->width() / scale)),
                   std::max(1, static_cast<int>(caret->height() / scale))};
        SDL_SetTextInputRect(&r);
    }

    void raise_window() override {
        SDL_ShowWindow(m_window.get());
        SDL_RaiseWindow(m_window.get());
    }
    void set_cursor(CursorShape shape) override {
        auto index = static_cast<size_t>(shape);
        // The index follows CursorShape's order, which must match kSystem's five entries. Shapes
        // past the fifth are ignored.
        if (index >= m_cursors.size())
            return;
        // System cursors are made on first use and kept until the window is destroyed.
        if (!m_cursors[index]) {
            static constexpr std::array<SDL_SystemCursor, 5> kSystem = {
                SDL_SYSTEM_CURSOR_ARROW, SDL_SYSTEM_CURSOR_HAND, SDL_SYSTEM_CURSOR_IBEAM,
                SDL_SYSTEM_CURSOR_SIZEALL, SDL_SYSTEM_CURSOR_SIZEWE};
            m_cursors[index] = SDL_CreateSystemCursor(kSystem[index]);
        }
        // SDL_SetCursor runs only when the shape changes. If creation failed, the current cursor
        // stays and creation is tried again on the next call.
        if (m_cursors[index] && shape != m_cursor_shape) {
            SDL_SetCursor(m_cursors[index]);
            m_cursor_shape = shape;
        }
    }

    void request_redraw() override { m_redraw_requested = true; }

private:
    class SdlClipboard final : public Clipboard {
    public:
        std::string text() override {
            // SDL hands back its own allocated copy, which is freed after copying; a null result
            // gives an empty string.
            char* raw = SDL_GetClipboardText();
            std::string text = raw ? raw : "";
            SDL_free(raw);
            return text;
        }
        void set_text(const std::string& text) override { SDL_SetClipboardText(text.c_str()); }
    };

    // The window an event belongs to: 0 for the main window (and events of
    // no window), a card window's id, or nothing for a window already gone.
    std::optional<uint32_t> owner(uint32_t window_id) const {
        if (window_id == 0 || window_id == m_window_id)
            return 0u;
        // Ids SDL no longer knows belong to windows already destroyed, and the translator drops
        // their events.
        if (!SDL_GetWindowFromID(window_id))
            return std::nullopt;
        return window_id;
    }

    // A card window's pointer position in desktop points. The card moves
    // while it is dragged, so on X11 the pointer is asked of the server
    // instead of trusting a position relative to where the window was when
    // the event was made.
    Point card_point(uint32_t window_id, int x, int y, bool motion) const {
        if (motion && m_global_pointer) {
            int gx = 0, gy = 0;
            SDL_GetGlobalMouseState(&gx, &gy);
            return {static_cast<double>(gx), static_cast<double>(gy)};
        }
        // Otherwise the position is the event's window-relative x and y plus the card's current
        // position. If the window is gone, it is just x and y.
        int wx = 0, wy = 0;
        if (SDL_Window* window = SDL_GetWindowFromID(window_id))
            SDL_GetWindowPosition(window, &wx, &wy);
        return {static_cast<double>(wx + x), static_cast<double>(wy + y)};
    }

    void translate(const SDL_Event& e, double scale, std::vector<WindowEvent>& out) {
        auto mods_now = [] { return translate_mods(static_cast<uint16_t>(SDL_GetModState())); };
        auto push = [&](uint32_t window, Event event) {
            out.push_back(WindowEvent{.window = window, .event = std::move(event)});
        };
        // Main window positions are drawable pixels; a card's are desktop points.
        auto point = [&](uint32_t window, int x, int y, bool motion = false) {
            // A main-window position of (100, 50) at scale 2 becomes (200, 100) pixels.
            return window == 0 ? Point{x * scale, y * scale} : card_point(window, x, y, motion);
        };
        switch (e.type) {
        case SDL_QUIT:
            m_close_requested = true;
            break;
        case SDL_USEREVENT:
            // wake_window_loop(): the application has news from a worker.
            m_redraw_requested = true;
            break;
        case SDL_WINDOWEVENT: {
            // Window events of a destroyed window are ignored.
            auto window = owner(e.window.windowID);
            if (!window)
                break;
            switch (e.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
                // Only closing the main window asks the application to quit.
                if (*window == 0)
                    m_close_requested = true;
                else
                    out.push_back(WindowEvent{.window = *window, .close_requested = true});
                break;
            case SDL_WINDOWEVENT_LEAVE:
                push(*window, PointerLeave{});
                break;
            case SDL_WINDOWEVENT_FOCUS_GAINED:
            case SDL_WINDOWEVENT_FOCUS_LOST:
                // Keyboard focus is the main window's; a card only borrows it.
                if (*window == 0)
                    push(0, FocusChange{e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED});
                break;
            default:
                // Exposure, moves, resizes and the like need a fresh frame.
                m_redraw_requested = true;
                break;
            }
            break;
        }
        case SDL_MOUSEMOTION:
            if (auto window = owner(e.motion.windowID)) {
                Point p = point(*window, e.motion.x, e.motion.y, true);
                (*window == 0 ? m_pointer : m_card_pointer) = p;
                push(*window, PointerMove{p, mods_now()});
            }
            break;
        case SDL_MOUSEBUTTONDOWN:
            // Presses of buttons translate_button does not know are dropped.
            if (auto window = owner(e.button.windowID); window && translate_button(e.button.button))
                push(*window, PointerPress{point(*window, e.button.x, e.button.y),
                                           *translate_button(e.button.button), e.button.clicks, mods_now()});
            break;
        case SDL_MOUSEBUTTONUP:
            if (auto window = owner(e.button.windowID); window && translate_button(e.button.button))
                push(*window, PointerRelease{point(*window, e.button.x, e.button.y),
                                             *translate_button(e.button.button), mods_now()});
            break;
        case SDL_MOUSEWHEEL:
            if (auto window = owner(e.wheel.windowID)) {
                // A card's wheel amounts are points, like its positions.
                double step = kWheelStep * (*window == 0 ? scale : 1.0);
                // Flipped scrolling reverses both axes. dy is the negation of SDL's y amount.
                double flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
                push(*window, Wheel{*window == 0 ? m_pointer : m_card_pointer, e.wheel.preciseX * step * flip,
                                    -e.wheel.preciseY * step * flip, false, mods_now()});
            }
            break;
        // Keys and text go to the main window's content whichever window
        // has the keyboard.
        case SDL_KEYDOWN:
            // An auto-repeated key is marked so the content can tell it from a fresh press.
            push(0, KeyPress{translate_key(e.key.keysym.sym), translate_mods(e.key.keysym.mod),
                             e.key.repeat != 0});
            break;
        case SDL_KEYUP:
            push(0, KeyRelease{translate_key(e.key.keysym.sym), translate_mods(e.key.keysym.mod)});
            break;
        case SDL_TEXTINPUT:
            push(0, TextEntered{e.text.text});
            break;
        case SDL_DROPFILE:
            // SDL hands over a path it allocated; the window's content gets it.
            if (e.drop.file) {
                push(0, FileDropped{e.drop.file});
                SDL_free(e.drop.file);
            }
            break;
        case SDL_TEXTEDITING: {
            std::string preedit = e.edit.text;
            // SDL gives the start and length in code points, and ImeComposition takes bytes. Start
            // 2 with length 1 over "héllo" gives cursor 3 and length 1.
            int cursor = utf8_byte_offset(preedit, e.edit.start);
            int end = utf8_byte_offset(preedit, e.edit.start + e.edit.length);
            push(0, ImeComposition{preedit, cursor, end - cursor});
            break;
        }
        case SDL_RENDER_TARGETS_RESET:
        case SDL_RENDER_DEVICE_RESET:
            // A texture lost with the render device is made again on the next present.
            m_canvas.drop_texture();
            m_redraw_requested = true;
            break;
        default:
            break;
        }
    }

    Handle<SDL_Window, SDL_DestroyWindow> m_window;
    uint32_t m_window_id = 0;
    SdlCanvas m_canvas;
    std::array<SDL_Cursor*, 5> m_cursors{};
    CursorShape m_cursor_shape = CursorShape::Arrow;
    SdlClipboard m_clipboard;
    std::optional<Rect> m_text_area;
    Point m_pointer{-1, -1};
    Point m_card_pointer;
    bool m_global_pointer = false;
    bool m_close_requested = false;
    bool m_redraw_requested = true;
    bool m_video_ready = false;
};

} // namespace

kavu::Result<std::unique_ptr<PlatformWindow>> open_sdl_window(const WindowConfig& config) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // When no driver is named and neither DISPLAY nor WAYLAND_DISPLAY is set to a non-empty value,
    // this fails before SDL is touched.
    if (config.video_driver.empty() && (!x11 || !*x11) && (!wayland || !*wayland))
        return kavu::make_error(std::string(launch::kNoDisplayMessage));
    auto window = std::make_unique<SdlWindow>();
    auto opened = window->open(config);
    if (!opened)
        return opened.error();
    return std::unique_ptr<PlatformWindow>(std::move(window));
}

void wake_window_loop() {
    // Before SDL's event subsystem is up there is no queue to post to, so the call does nothing.
    if (SDL_WasInit(SDL_INIT_EVENTS) == 0)
        return;
    SDL_Event e{};
    e.type = SDL_USEREVENT;
    // SDL_PushEvent may be called from another thread, which lets a worker end the loop's wait;
    // the translator turns the event into a redraw request.
    SDL_PushEvent(&e);
}

} // namespace kavu::ui
