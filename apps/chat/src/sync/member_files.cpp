/*
 * Keeps a sync member's files in the "sync" folder under the data directory: its node key, its
 * saved state, the address of the running member and the lock that marks it. Every file written
 * goes through write_private_file, so a reader finds either the old content or the new, never a
 * partial file. claim() takes an exclusive, non-blocking flock that lasts as long as the returned
 * descriptor stays open. running_addr() tries the same lock to decide whether member.json
 * describes a live member. ensure_dir() runs before the key, state and lock are written.
 */
#include "sync/member_files.h"

#include "sync/ticket.h"

#include <crdt/file.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chat::sync {

namespace fs = std::filesystem;

namespace {

// Builds the error from the message and the text for the current errno value.
kavu::Error sys_error(const std::string& what) {
    return kavu::make_error(what + ": " + std::strerror(errno));
}

// The whole file is read before its size is checked; anything over 1 MiB (1048576 bytes) is
// refused, and an empty file yields an empty string.
kavu::Result<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return kavu::make_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    std::string text = out.str();
    if (text.size() > (1u << 20))
        return kavu::make_error(path.string() + " is too large");
    return text;
}

} // namespace

kavu::Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
    // The pid suffix keeps two processes writing the same path from sharing a temporary file, and
    // keeping it in the same folder lets the final rename stay on one filesystem.
    std::string tmp = path.string() + ".tmp-" + std::to_string(getpid());
    // Mode 0600 applies when the file is created; O_TRUNC empties a leftover temporary file from
    // an earlier crash with the same pid.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return sys_error("cannot write " + tmp);
    size_t done = 0;
    // write may take only part of the buffer, so the loop continues from the offset reached. A
    // write interrupted by a signal is retried, and a return of 0 counts as a failure so the loop
    // cannot spin.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return sys_error("cannot write " + tmp);
        }
        done += static_cast<size_t>(n);
    }
    // fsync comes before the rename so the name never points at content that is not yet on disk;
    // rename then swaps the file in one step.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return sys_error("cannot write " + tmp);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return sys_error("cannot write " + path.string());
    }
    return {};
}

MemberFiles::MemberFiles(fs::path data_dir) : m_data(std::move(data_dir)), m_dir(m_data / "sync") {}

fs::path MemberFiles::document_path() const {
    return m_data / ("workspace." + std::string(crdt::kFileExtension));
}

kavu::Result<void> MemberFiles::ensure_dir() const {
    std::error_code ec;
    fs::create_directories(m_dir, ec);
    if (ec)
        return kavu::make_error("cannot create " + m_dir.string() + ": " + ec.message());
    ::chmod(m_dir.c_str(), 0700);
    return {};
}

kavu::Result<p2p::SecretKey> MemberFiles::load_or_create_key() const {
    if (auto made = ensure_dir(); !made)
        return made.error();
    fs::path path = m_dir / "node.key";
    std::error_code ec;
    // A key that exists but does not parse is an error and is never replaced, so the node's
    // identity never changes on its own.
    if (fs::exists(path, ec)) {
        auto pem = read_small_file(path);
        if (!pem)
            return pem.error();
        auto key = p2p::SecretKey::from_pem(*pem);
        if (!key)
            return kavu::make_error(path.string() + ": " + key.error_text());
        return key;
    }
    // A new key is written to disk before it is returned, so a crash cannot hand out an identity
    // that the next run would not find.
    auto key = p2p::SecretKey::generate();
    if (!key)
        return key;
    auto pem = key->to_pem();
    if (!pem)
        return pem.error();
    if (auto written = write_private_file(path, *pem); !written)
        return written.error();
    return key;
}

kavu::Result<MemberState> MemberFiles::load_state() const {
    fs::path path = m_dir / "state.json";
    std::error_code ec;
    if (!fs::exists(path, ec))
        return MemberState{};
    auto text = read_small_file(path);
    if (!text)
        return text.error();
    // Parsing without exceptions returns a discarded value on bad JSON, which is not an object, so
    // damaged text is reported here.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object())
        return kavu::make_error(path.string() + " is damaged");
    MemberState s;
    // A missing key or a non-array leaves the list empty; entries that are not strings or fail
    // their check are dropped one by one, not the whole file.
    auto strings = [&](const char* key, std::vector<std::string>& out, auto valid) {
        if (j.contains(key) && j[key].is_array())
            for (const auto& v : j[key])
                if (v.is_string() && valid(v.get<std::string>()))
                    out.push_back(v.get<std::string>());
    };
    strings("secrets", s.secrets, [](const std::string& v) { return is_secret(v); });
    strings("peers", s.peers, [](const std::string& v) { return p2p::EndpointAddr::from_json(v).ok(); });
    strings("admitted", s.admitted,
            [](const std::string& v) { return p2p::NodeId::from_text(v).has_value(); });
    // A port that is negative, fractional or 65536 and above is ignored, leaving 0 (any port); for
    // example 70000 gives 0.
    if (j.contains("port") && j["port"].is_number_unsigned() && j["port"].get<uint64_t>() < 65536)
        s.port = static_cast<uint16_t>(j["port"].get<uint64_t>());
    return s;
}

kavu::Result<void> MemberFiles::save_state(const MemberState& s) const {
    if (auto made = ensure_dir(); !made)
        return made;
    nlohmann::json j = {
        {"secrets", s.secrets}, {"port", s.port}, {"peers", s.peers}, {"admitted", s.admitted}};
    return write_private_file(m_dir / "state.json", j.dump(1));
}

kavu::Result<int> MemberFiles::claim() const {
    if (auto made = ensure_dir(); !made)
        return made.error();
    fs::path path = m_dir / "member.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return sys_error("cannot open " + path.string());
    // LOCK_NB makes a lock held by another process fail at once rather than block; closing the
    // returned descriptor releases the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return kavu::make_error("another member is running on " + m_data.string());
    }
    return fd;
}

kavu::Result<void> MemberFiles::write_running(const std::string& addr_json) const {
    // Relies on the sync folder existing, which claim() has already ensured when SyncNode::start
    // gets this far.
    nlohmann::json j = {{"addr", nlohmann::json::parse(addr_json)}, {"pid", static_cast<int64_t>(getpid())}};
    return write_private_file(m_dir / "member.json", j.dump());
}

kavu::Result<p2p::EndpointAddr> MemberFiles::running_addr() const {
    // The lock says whether a member runs: a running member holds it.
    fs::path lock_path = m_dir / "member.lock";
    // Without O_CREAT, a missing lock file means no member has ever run here. When flock succeeds,
    // nobody held the lock, and the close releases it again.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    bool running = false;
    if (fd >= 0) {
        running = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
    }
    if (!running)
        return kavu::make_error("no member is running on " + m_data.string() +
                                " (start kavu-chat or kavu-chat-ctl serve on it first)");
    auto text = read_small_file(m_dir / "member.json");
    if (!text)
        return text.error();
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("addr"))
        return kavu::make_error((m_dir / "member.json").string() + " is damaged");
    return p2p::EndpointAddr::from_json(j["addr"].dump());
}

} // namespace chat::sync
