// bzip2 stream decoding from a descriptor or from memory.
#pragma once

struct bzip2_decoder;

enum {
    BZIP2_OK = 0,
    BZIP2_END = -1,            // end of stream, not an error
    BZIP2_NOT_BZIP2 = -2,
    BZIP2_UNEXPECTED_EOF = -3,
    BZIP2_SHORT_WRITE = -4,
    BZIP2_DATA_ERROR = -5,
    BZIP2_RANDOMISED = -7,
};

// The "BZ" signature is already consumed. With fd -1 the bytes are the whole
// input and are used in place; otherwise they are input already read from fd.
// Dies "out of memory" when the block array cannot be had.
int bzip2_start(bzip2_decoder **result, int fd, const unsigned char *bytes, int count);
// 0: buffer filled; positive: the stream ended leaving that many bytes
// unfilled; negative: a status above. After the end every call returns -1.
int bzip2_read(bzip2_decoder *decoder, char *buffer, int length);
// True when every block CRC and the combined CRC matched (valid after the end).
bool bzip2_crc_ok(const bzip2_decoder *decoder);
// The input bytes taken in but not decoded (what follows the end of a
// stream); the pointer stays valid until the next call or the release.
int bzip2_unread(const bzip2_decoder *decoder, const unsigned char **bytes);
void bzip2_release(bzip2_decoder *decoder);
