// Any bytes: the decoder refuses or returns a packet that encodes back to
// exactly those bytes.
#include "media/media_codec.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto packet = chat::decode_media_packet({data, size});
    if (!packet)
        return 0;
    auto again = chat::encode_media_packet(*packet);
    if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data))
        std::abort();
    return 0;
}
