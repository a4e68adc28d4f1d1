#pragma once

// What a sync member keeps in its data directory, under "sync/" (mode 0700):
//   node.key     its node identity (PEM, mode 0600), kept across runs
//   state.json   the document secrets it accepts, the port it last used, the
//                peers it knows and the node ids it admitted (mode 0600)
//   member.json  the address of the member running now, for `invite`
//   member.lock  held by the running member: one member per data directory

#include <base/result.h>
#include <p2p/endpoint.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace chat::sync {

struct MemberState {
    std::vector<std::string> secrets;  // the first is presented to peers
    uint16_t port = 0;                 // bound last time; 0 for any
    std::vector<std::string> peers;    // EndpointAddr JSON of every known member
    std::vector<std::string> admitted; // node ids admitted by a secret

    bool operator==(const MemberState&) const = default;
};

class MemberFiles {
public:
    explicit MemberFiles(std::filesystem::path data_dir);

    const std::filesystem::path& dir() const { return m_dir; }
    std::filesystem::path document_path() const;

    // The node key, made (and stored 0600) on first use.
    kavu::Result<p2p::SecretKey> load_or_create_key() const;
    // The stored state; a missing file is an empty state.
    kavu::Result<MemberState> load_state() const;
    kavu::Result<void> save_state(const MemberState& state) const;

    // Takes the member lock without waiting; an error when another member
    // runs on this data directory. The lock lasts as long as the descriptor.
    kavu::Result<int> claim() const;
    kavu::Result<void> write_running(const std::string& addr_json) const;
    // The address of the member running on this directory.
    kavu::Result<p2p::EndpointAddr> running_addr() const;

private:
    kavu::Result<void> ensure_dir() const;
    std::filesystem::path m_data;
    std::filesystem::path m_dir;
};

// Writes a file crash-safely with mode 0600: a temporary file, fsync, rename.
kavu::Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace chat::sync
