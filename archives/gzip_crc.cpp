// CRC-32 for the gzip container, sliced eight ways over the shared table:
// the decoder and the compressor both run every byte through it.
#include "archives/gzip_crc.h"
#include "common/crc32.h"

#include <cstring>

static uint32_t crc_tables[8][256];

static void build_tables()
{
    crc32_table(crc_tables[0], false);
    // Table t maps a byte t places further on.
    for (int t = 1; t < 8; t++)
        for (int i = 0; i < 256; i++)
            crc_tables[t][i] = (crc_tables[t - 1][i] >> 8) ^ crc_tables[0][crc_tables[t - 1][i] & 0xff];
}

uint32_t gzip_crc32(uint32_t crc, const unsigned char *data, size_t length)
{
    if (!crc_tables[0][1])
        build_tables();
    while (length >= 8) {
        uint32_t low, high;
        memcpy(&low, data, 4);
        memcpy(&high, data + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        low = __builtin_bswap32(low);
        high = __builtin_bswap32(high);
#endif
        low ^= crc;
        crc = crc_tables[7][low & 0xff] ^ crc_tables[6][(low >> 8) & 0xff] ^ crc_tables[5][(low >> 16) & 0xff] ^
              crc_tables[4][low >> 24] ^ crc_tables[3][high & 0xff] ^ crc_tables[2][(high >> 8) & 0xff] ^
              crc_tables[1][(high >> 16) & 0xff] ^ crc_tables[0][high >> 24];
        data += 8;
        length -= 8;
    }
    while (length--)
        crc = crc_tables[0][(crc ^ *data++) & 0xff] ^ (crc >> 8);
    return crc;
}
