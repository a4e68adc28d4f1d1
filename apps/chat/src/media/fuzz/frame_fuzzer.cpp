// Any stream, cut at points the input chooses: the frame reader yields the
// same frames as when fed at once, and never more than a frame's bytes.
#include "media/media_codec.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    size_t step = data[0] % 17 + 1;
    std::span<const uint8_t> stream(data + 1, size - 1);

    auto run = [&](size_t piece, std::vector<std::vector<uint8_t>>& frames) {
        chat::MediaFrameReader reader;
        std::optional<std::string> error;
        for (size_t at = 0; at < stream.size() && !error; at += piece) {
            error = reader.feed(stream.subspan(at, std::min(piece, stream.size() - at)),
                                [&](std::span<const uint8_t> f) {
                                    if (f.size() > chat::kMaxMediaFrameBytes)
                                        std::abort();
                                    frames.emplace_back(f.begin(), f.end());
                                    (void)chat::decode_media_packet(f);
                                });
            if (reader.buffered() > chat::kMaxMediaFrameBytes)
                std::abort();
        }
        return error;
    };
    std::vector<std::vector<uint8_t>> whole, pieces;
    auto e1 = run(stream.size() ? stream.size() : 1, whole);
    auto e2 = run(step, pieces);
    if (whole != pieces || e1 != e2)
        std::abort();
    return 0;
}
