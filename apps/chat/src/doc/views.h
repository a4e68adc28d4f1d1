#pragma once

#include "actions/agent_work.h"
#include "actions/records.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Plain records read from the workspace document. The interface draws only
// from these; each is a copy, independent of the document afterwards.
namespace chat {

enum class PresenceStatus : uint8_t { Online, Idle, Dnd, Offline };

// "online", "idle", "dnd", "offline".
std::string_view presence_word(PresenceStatus status);
// The stored word; anything else (missing included) is Online.
PresenceStatus parse_presence(std::string_view word);

struct WorkspaceEntry {
    std::string id;
    std::string name;
    std::string glyph;
    int64_t color_idx = 0;
    uint32_t order = 0;

    bool operator==(const WorkspaceEntry&) const = default;
};

struct CategoryEntry {
    std::string id;
    std::string workspace;
    std::string name;
    uint32_t order = 0;
    bool collapsed = false;

    bool operator==(const CategoryEntry&) const = default;
};

struct ChannelEntry {
    std::string id;
    std::string workspace;
    std::string category; // empty: the channel belongs to no category
    std::string name;
    std::string topic;
    uint32_t order = 0;
    uint32_t unread = 0; // filled by the view refresh, not by the reader
    bool voice = false;
    bool archived = false;

    bool operator==(const ChannelEntry&) const = default;
};

struct PersonEntry {
    std::string id;
    std::string name;
    std::string initials;
    int64_t color_idx = 0;
    PresenceStatus status = PresenceStatus::Online;
    bool agent = false;

    bool operator==(const PersonEntry&) const = default;
};

struct CallParticipant {
    std::string user;
    std::optional<std::string> ticket; // absent when missing or empty
    bool talking = false;
    bool muted = false;
    bool deafened = false;
    bool audio_only = false;
    bool sharing = false;

    bool operator==(const CallParticipant&) const = default;
};

// One earlier version of a message and the time it was replaced.
struct HistoryEntry {
    std::string text;
    int64_t ts = 0;

    bool operator==(const HistoryEntry&) const = default;
};

struct ReactionGroup {
    std::string emoji;
    std::vector<std::string> users; // no duplicates

    bool operator==(const ReactionGroup&) const = default;
};

// An optional value kept on the heap: a message's rarer parts take a
// pointer each in the message instead of their whole size (a channel of
// thousands of messages holds mostly empty ones). Copies are deep, and
// comparisons are by value, as std::optional's.
template <typename T> class HeapOptional {
public:
    HeapOptional() = default;
    HeapOptional(std::nullopt_t) {}
    HeapOptional(const T& value) : m_value(std::make_unique<T>(value)) {}
    HeapOptional(T&& value) : m_value(std::make_unique<T>(std::move(value))) {}
    HeapOptional(std::optional<T> value) {
        if (value)
            m_value = std::make_unique<T>(std::move(*value));
    }
    HeapOptional(const HeapOptional& other) : m_value(other ? std::make_unique<T>(*other) : nullptr) {}
    HeapOptional(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(const HeapOptional& other) {
        if (this != &other)
            m_value = other ? std::make_unique<T>(*other) : nullptr;
        return *this;
    }
    HeapOptional& operator=(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(std::nullopt_t) {
        m_value.reset();
        return *this;
    }

    bool has_value() const { return m_value != nullptr; }
    explicit operator bool() const { return has_value(); }
    const T& operator*() const { return *m_value; }
    T& operator*() { return *m_value; }
    const T* operator->() const { return m_value.get(); }
    T* operator->() { return m_value.get(); }
    const T& value() const {
        if (!m_value)
            throw std::bad_optional_access();
        return *m_value;
    }
    template <typename... Args> T& emplace(Args&&... args) {
        m_value = std::make_unique<T>(std::forward<Args>(args)...);
        return *m_value;
    }
    void reset() { m_value.reset(); }

    bool operator==(const HeapOptional& other) const {
        return has_value() == other.has_value() && (!has_value() || *m_value == *other.m_value);
    }
    bool operator==(std::nullopt_t) const { return !has_value(); }
    bool operator==(const T& value) const { return has_value() && *m_value == value; }

private:
    std::unique_ptr<T> m_value;
};

struct MessageView {
    std::string id;
    std::string channel;
    std::string author;
    int64_t ts = 0;
    std::string text;
    bool edited = false;
    std::vector<HistoryEntry> history;
    std::optional<std::string> parent; // absent for a top-level message
    std::vector<ReactionGroup> reactions;
    std::vector<Mention> mentions;
    HeapOptional<ResourceRef> reference;
    HeapOptional<Attachment> attachment;
    HeapOptional<AgentWork> work;
    bool pinned = false;

    bool operator==(const MessageView&) const = default;
};

} // namespace chat
