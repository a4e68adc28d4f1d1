#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

typedef struct _GDBusConnection GDBusConnection;

namespace kavu::ui::capture {

// The desktop's screen-cast session behind an answered request. The stream
// lives as long as the session: dropping it (or close()) asks the portal to
// end the session, which ends the stream.
class ScreenCastSession {
public:
    // Takes a reference on `bus` and ownership of `pipewire_fd` (-1 for none).
    ScreenCastSession(GDBusConnection* bus, std::string handle, int pipewire_fd);
    ~ScreenCastSession();
    ScreenCastSession(const ScreenCastSession&) = delete;
    ScreenCastSession& operator=(const ScreenCastSession&) = delete;

    // The PipeWire remote the portal opened for this session, through which
    // the stream's node is reachable; -1 when the portal gave none. Stays
    // owned by the session (readers take a duplicate).
    int pipewire_fd() const { return m_fd; }
    void set_pipewire_fd(int fd) { m_fd = fd; }
    const std::string& handle() const { return m_handle; }
    // Ends the session without waiting for the portal; idempotent.
    void close();

private:
    GDBusConnection* m_bus = nullptr;
    std::string m_handle;
    int m_fd = -1;
};

// The one answer of a screen-capture request: the PipeWire node to capture,
// or why there is none. The request's thread sends once; the UI thread
// polls without waiting.
class ScreenCaptureChannel {
public:
    using Answer = std::variant<uint32_t, std::string>;
    enum class Poll { Waiting, Answered, Closed };

    // The sender's side: the first answer counts; close() without an answer
    // leaves the channel closed.
    void send(Answer answer, std::shared_ptr<ScreenCastSession> session = nullptr) {
        std::lock_guard lock(m_mutex);
        if (!m_answer && !m_closed) {
            m_answer = std::move(answer);
            m_session = std::move(session);
        }
        m_closed = true;
    }
    // The session of a node answer, once, after poll() gave the answer;
    // a session nobody takes ends with the channel.
    std::shared_ptr<ScreenCastSession> take_session() {
        std::lock_guard lock(m_mutex);
        return std::move(m_session);
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    // Waiting, Answered (with `answer` set, once) or Closed.
    Poll poll(Answer& answer) {
        std::lock_guard lock(m_mutex);
        if (m_answer) {
            answer = std::move(*m_answer);
            m_answer.reset();
            m_taken = true;
            return Poll::Answered;
        }
        if (m_closed && !m_taken)
            return Poll::Closed;
        return m_taken ? Poll::Closed : Poll::Waiting;
    }

private:
    std::mutex m_mutex;
    std::optional<Answer> m_answer;
    std::shared_ptr<ScreenCastSession> m_session;
    bool m_closed = false;
    bool m_taken = false;
};

// Where screen-capture requests keep the desktop's restore token. With a
// file set, a request lets the person have the portal remember the source
// they pick ("until revoked"), stores the token the portal answers with
// (mode 0600, replaced whole), and hands it back with the next request, so
// that a remembered source is shared again without asking. Without one (the
// default) every request asks. Process-wide; set it before requesting.
void remember_choices_in(std::filesystem::path token_file);

// Asks the desktop's ScreenCast portal for a screen to share, on a thread
// of its own: `monitors` and `windows` say which sources the person may
// pick, `cursor` whether the pointer is drawn into the stream. The channel
// answers with the chosen stream's PipeWire node, an error text (no
// desktop portal, a refusal), or closes without an answer.
std::shared_ptr<ScreenCaptureChannel> request_screen_capture(bool monitors, bool windows, bool cursor);

} // namespace kavu::ui::capture
