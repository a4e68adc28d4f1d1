// Chunks of any content into a screen stream receiver and an H.264
// decoder.
#include "callstream/callstream.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kavu::callstream::VideoStreamReceiver receiver;
    static kavu::callstream::H264Decoder decoder;
    std::span<const uint8_t> bytes(data, size);
    receiver.push(bytes);
    decoder.decode(bytes);
    return 0;
}
