// CRC-32 tables in both bit orders and the reflected update.
#pragma once

#include <cstddef>
#include <cstdint>

// 256 entries: big_endian 0x04C11DB7 msb-first (bzip2), else 0xEDB88320
// lsb-first (gzip). Allocates when table is null.
uint32_t *crc32_table(uint32_t *table, bool big_endian);
uint32_t crc32_update_reflected(uint32_t crc, const void *data, size_t length, const uint32_t *table);
