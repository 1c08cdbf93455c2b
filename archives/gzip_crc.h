// CRC-32 of gzip (reflected, polynomial 0xEDB88320), eight bytes per step.
#pragma once

#include <cstddef>
#include <cstdint>

// crc starts as all ones; the gzip trailer holds its complement.
uint32_t gzip_crc32(uint32_t crc, const unsigned char *data, size_t length);
