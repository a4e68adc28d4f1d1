#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace kavu::ui::capture {

// The one answer of a screen-capture request: the PipeWire node to capture,
// or why there is none. The request's thread sends once; the UI thread
// polls without waiting.
class ScreenCaptureChannel {
public:
    using Answer = std::variant<uint32_t, std::string>;
    enum class Poll { Waiting, Answered, Closed };

    // The sender's side: the first answer counts; close() without an answer
    // leaves the channel closed.
    void send(Answer answer) {
        std::lock_guard lock(m_mutex);
        if (!m_answer && !m_closed)
            m_answer = std::move(answer);
        m_closed = true;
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
    bool m_closed = false;
    bool m_taken = false;
};

// Asks the desktop's ScreenCast portal for a screen to share, on a thread
// of its own: `monitors` and `windows` say which sources the person may
// pick, `cursor` whether the pointer is drawn into the stream. The channel
// answers with the chosen stream's PipeWire node, an error text (no
// desktop portal, a refusal), or closes without an answer.
std::shared_ptr<ScreenCaptureChannel> request_screen_capture(bool monitors, bool windows, bool cursor);

} // namespace kavu::ui::capture
