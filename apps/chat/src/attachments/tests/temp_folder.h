#pragma once

#include <blobstore/fs_blob_store.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace chat::attachments::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A fresh folder under the test's temporary directory, removed afterwards,
// with a blob store of its own installed as the process-wide one.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::path(::testing::TempDir()) / "kavu-attach-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_dir = pattern;
        fs::create_directories(files());
        m_store = std::make_shared<blobstore::FsBlobStore>(m_dir / "blobs", blobstore::BlobLimits{});
        blobstore::set_store(m_store);
    }
    ~TempFolder() {
        blobstore::set_store(nullptr);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const fs::path& dir() const { return m_dir; }
    fs::path files() const { return m_dir / "files"; }
    const std::shared_ptr<blobstore::FsBlobStore>& store() const { return m_store; }

    // Writes `bytes` to files()/relative, creating folders on the way.
    fs::path write(const fs::path& relative, const Bytes& bytes) const {
        fs::path path = files() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    fs::path write(const fs::path& relative, std::string_view text) const {
        return write(relative, Bytes(text.begin(), text.end()));
    }

private:
    fs::path m_dir;
    std::shared_ptr<blobstore::FsBlobStore> m_store;
};

// `n` bytes of a repeating pattern that differs from position to position.
inline Bytes pattern_bytes(size_t n, uint8_t seed = 1) {
    Bytes bytes(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

// The start of a PNG file declaring `width` by `height` pixels: enough for
// the store's description, not for decoding.
inline Bytes png_header(uint32_t width, uint32_t height) {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(static_cast<uint8_t>(v >> shift));
    for (uint8_t v : {8, 6, 0, 0, 0, 0, 0, 0, 0})
        b.push_back(v);
    return b;
}

} // namespace chat::attachments::testing
