// Fuzz target: arbitrary bytes (without the "BZ" signature) through the
// bzip2 decoder in memory mode; it must end with a status, never crash.
#include "archives/bzip2_decoder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    bzip2_decoder *decoder = nullptr;
    int status = bzip2_start(&decoder, -1, data, (int)size);
    if (status == 0) {
        static char out[4096];
        // Bounded: a hostile stream may announce many blocks of runs.
        for (int round = 0; round < 4096; round++) {
            int left = bzip2_read(decoder, out, sizeof out);
            if (left != 0)
                break;
        }
        const unsigned char *rest;
        bzip2_unread(decoder, &rest);
        (void)bzip2_crc_ok(decoder);
    }
    bzip2_release(decoder);
    return 0;
}
