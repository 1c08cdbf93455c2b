// CRC-32 tables in both bit orders and the reflected update.
#include "common/crc32.h"
#include "multicall/core.h"

// An entry is what eight shift steps make of its index; with big_endian the index starts in the
// top byte and bits leave at bit 31, otherwise at bit 0.
uint32_t *crc32_table(uint32_t *table, bool big_endian)
{
    // The caller owns a table allocated here.
    if (!table)
        table = (uint32_t *)must_alloc(256 * sizeof *table);
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = big_endian ? i << 24 : i;
        for (int k = 0; k < 8; k++) {
            if (big_endian)
                c = c & 0x80000000u ? (c << 1) ^ 0x04C11DB7u : c << 1;
            else
                c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

// No inversion happens here: the caller picks the start value, and the result can be passed in
// again to continue with the next block.
uint32_t crc32_update_reflected(uint32_t crc, const void *data, size_t length, const uint32_t *table)
{
    const unsigned char *bytes = (const unsigned char *)data;
    while (length--)
        crc = (crc >> 8) ^ table[(crc ^ *bytes++) & 255];
    return crc;
}
