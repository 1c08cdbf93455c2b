// Shared records of the tar applet: the header block layout, and what the
// archive writer needs from the reader's side.
#pragma once

#include <cstddef>

struct string_list;

constexpr size_t tar_block = 512;

struct tar_header_block {
    char name[100], mode[8], uid[8], gid[8], size[12], mtime[12], checksum[8], typeflag, link_name[100],
        magic[6], version[2], user_name[32], group_name[32], device_major[8], device_minor[8], prefix[155],
        padding[12];
};
static_assert(sizeof(tar_header_block) == tar_block);

constexpr size_t tar_io_size = 65536;

// Skips leading "/", "../" and everything up to the last "/../"; says so once.
const char *tar_skip_unsafe_prefix(const char *name);
// The checksum a header block must carry.
unsigned long tar_header_sum(const tar_header_block *hb);
// Writes the archive of the include list to fd (through compressor when
// one is named); the exit status.
int tar_write_archive(int fd, int verbosity, unsigned walk_flags, const string_list *include,
                      const string_list *exclude, const char *compressor);
