// Decompression plumbing: output of a run, the decompressor child, whole-file
// reads, the bzip2 stream driver, and the file handling of gunzip, zcat,
// bunzip2, bzcat and gzip.
#include "archives/unpack.h"
#include "archives/bzip2_decoder.h"
#include "common/options.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs decoders over descriptors or into memory, with an unpack_state carrying the source, the
// destination and the results. unpack_write is the sink: it writes to a descriptor, or grows a
// buffer when output_limit is set. A decoder can also run in a child behind a pipe; this variable
// holds its pid, for one child at a time, until unpack_wait_child collects it. For the applets,
// unpack_files takes the operands in turn, and unpack_one moves each input to descriptor 0 and any
// output file to descriptor 1 before decoding.
static pid_t decompressor_child;

long unpack_write(unpack_state *state, const void *bytes, size_t count)
{
    if (!state->output_limit) {
        if (full_write(state->destination_fd, bytes, count) != (ssize_t)count) {
            report_perror("write");
            return -1;
        }
        return (long)count;
    }
    // output_size never exceeds the limit, so the subtraction can't wrap. With a limit of 10 and 8
    // bytes stored, 3 more are refused. The pointer is cleared after the free because
    // read_maybe_compressed frees it again on failure.
    if (count > state->output_limit - state->output_size) {
        free(state->output_buffer);
        state->output_buffer = nullptr;
        report_error("buffer %u too small", (unsigned)state->output_limit);
        return -1;
    }
    // The extra byte holds a NUL that output_size doesn't count, so text can be used as a string.
    state->output_buffer = (char *)must_realloc(state->output_buffer, state->output_size + count + 1);
    memcpy(state->output_buffer + state->output_size, bytes, count);
    state->output_size += count;
    state->output_buffer[state->output_size] = '\0';
    return (long)count;
}

// The child reads the original fd, while in the parent the pipe's read end takes over the same
// number, so callers go on reading fd and get decoded data. magic_consumed tells the decoder how
// many leading bytes the caller has already read.
void fork_decompressor(int fd, int magic_consumed, unpack_fn decompressor)
{
    int pipe_fds[2];
    must_pipe(pipe_fds);
    pid_t pid = must_fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        unpack_state state{};
        state.magic_consumed = magic_consumed;
        state.source_fd = fd;
        state.destination_fd = pipe_fds[1];
        _exit(decompressor(&state) < 0 ? 1 : 0);
    }
    // While the parent held this write end, it would never see the end of the decoded data.
    close(pipe_fds[1]);
    must_move_fd(pipe_fds[0], fd);
    decompressor_child = pid;
}

// Returns 1 if the child failed, else 0, also when there is none. Read the pipe to its end first:
// a child blocked on a full pipe would never exit.
int unpack_wait_child(void)
{
    if (!decompressor_child)
        return 0;
    int status = wait_for_exit_status(decompressor_child);
    decompressor_child = 0;
    return status != 0;
}

int open_maybe_compressed(const char *path, bool require_compression)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    unsigned char magic[2];
    ssize_t got = full_read(fd, magic, 2);
    if (got == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
        fork_decompressor(fd, 2, gunzip_stream);
        return fd;
    }
    if (require_compression)
        die("no gzip magic");
    // Gives back the one or two bytes read for the test, so a plain file has to be seekable here.
    if (got > 0)
        must_lseek(fd, -got, SEEK_CUR);
    return fd;
}

char *read_maybe_compressed(const char *path, size_t *size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    unpack_state state{};
    // On entry *size is the limit, and 0 asks for the default. The limit must not stay 0, because
    // unpack_write would then write to a descriptor instead of the buffer.
    state.output_limit = *size ? *size : 0x7ffff000;
    unsigned char magic[2];
    ssize_t got = full_read(fd, magic, 2);
    if (got == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
        state.magic_consumed = 2;
        state.source_fd = fd;
        if (gunzip_stream(&state) < 0)
            goto failed;
    } else {
        // The bytes read for the magic test belong to the content: of a plain file "abc", "ab" is
        // stored here and "c" by the loop.
        if (got < 0 || (got > 0 && unpack_write(&state, magic, got) < 0))
            goto failed;
        char buffer[4096];
        ssize_t n;
        while ((n = safe_read(fd, buffer, sizeof buffer)) > 0)
            if (unpack_write(&state, buffer, n) < 0)
                goto failed;
        if (n < 0)
            goto failed;
    }
    close(fd);
    // An empty file yields a one-byte buffer, which keeps null as the sign of failure.
    if (!state.output_buffer)
        state.output_buffer = (char *)must_alloc_zeroed(1);
    *size = state.output_size;
    return state.output_buffer;
failed:
    close(fd);
    free(state.output_buffer);
    report_error("read error from '%s'", path);
    return nullptr;
}

long bzip2_unpack_stream(unpack_state *state)
{
    if (!state->magic_consumed) {
        char magic[2];
        if (full_read(state->source_fd, magic, 2) != 2 || memcmp(magic, "BZ", 2)) {
            report_error("invalid magic");
            return -1;
        }
    }
    char *buffer = (char *)must_alloc(4096);
    unsigned char *carry = (unsigned char *)must_alloc(4096 + 2);
    int carried = 0;
    long result = 0;
    for (;;) {
        bzip2_decoder *decoder;
        int status = bzip2_start(&decoder, state->source_fd, carry, carried);
        while (status == 0) {
            int left = bzip2_read(decoder, buffer, 4096);
            if (left < 0 && left != BZIP2_END) {
                status = left;
                break;
            }
            // bzip2_read returns the space left unfilled: 1000 means 3096 bytes were produced and
            // the stream has ended, while 0 means a full buffer and another round.
            int produced = left < 0 ? 0 : 4096 - left;
            if (produced && unpack_write(state, buffer, produced) < 0) {
                result = BZIP2_SHORT_WRITE;
                break;
            }
            if (left != 0)
                break;
        }
        if (status) {
            report_error("bunzip error %d", status);
            result = status;
        } else if (!result && !bzip2_crc_ok(decoder)) {
            report_error("CRC error");
            result = BZIP2_DATA_ERROR;
        }
        if (result) {
            bzip2_release(decoder);
            break;
        }
        const unsigned char *rest;
        carried = bzip2_unread(decoder, &rest);
        // Copied before the decoder is released, as rest may point into its memory. These are
        // bytes it read beyond the end of its own stream.
        memmove(carry, rest, carried);
        bzip2_release(decoder);
        if (carried < 2) {
            ssize_t got = full_read(state->source_fd, carry + carried, 2 - carried);
            if (got < 0 || carried + got < 2)
                break;
            carried = 2;
        }
        // Another stream may follow; other trailing bytes are ignored.
        if (memcmp(carry, "BZ", 2))
            break;
        // The next decoder starts after the magic, as the first one did: from a carried "BZh91",
        // "h91" is passed on.
        carried -= 2;
        memmove(carry, carry + 2, carried);
    }
    free(carry);
    free(buffer);
    return result;
}

// ---- unpack_files -----------------------------------------------------------

// A temporary name beside the output, so that a failed run replaces nothing.
static int create_beside(const char *output, mode_t mode, char **temporary)
{
    *temporary = must_asprintf("%s.XXXXXX", output);
    int fd = mkstemp(*temporary);
    if (fd < 0) {
        report_perror("can't create '%s'", *temporary);
        free(*temporary);
        *temporary = nullptr;
        return -1;
    }
    // mkstemp creates the file readable and writable by its owner only, so the wanted permissions
    // are set here.
    fchmod(fd, mode & 07777);
    return fd;
}

// Descriptor 0 is replaced by each file operand: a "-" among them reads
// this copy of the standard input the applet was started with.
static int saved_stdin = -1;

// Puts the gzip decoder in front of descriptor 0; false after reporting,
// so that the operands after a bad one are still decoded.
static bool start_gzip_child(void)
{
    unsigned char magic[2];
    if (full_read(0, magic, 2) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
        report_error("no gzip magic");
        return false;
    }
    fork_decompressor(0, 2, gunzip_stream);
    return true;
}

// Everything for one operand; true when it succeeded.
static bool unpack_one(const char *operand, unsigned flags, unpack_fn hook, unpack_name_fn make_name,
                       const char *suffix)
{
    bool from_stdin = !operand || !strcmp(operand, "-");
    struct stat st;
    if (from_stdin && saved_stdin >= 0)
        must_dup2(saved_stdin, 0);
    // Before anything reads the magic, which would wait on the terminal.
    if (from_stdin && !(flags & (UNPACK_FORCE | UNPACK_COMPRESS)) && isatty(0))
        die("compressed data not read from terminal, use -f to force it");
    if (from_stdin) {
        if ((flags & UNPACK_CHILD) && !start_gzip_child())
            return false;
    } else if (flags & UNPACK_CHILD) {
        // st is not filled on this path, and creating a named output needs its mode. UNPACK_CHILD
        // therefore has to come with UNPACK_TO_STDOUT or UNPACK_TEST.
        int fd = open(operand, O_RDONLY);
        if (fd < 0) {
            report_perror("%s", operand);
            return false;
        }
        must_move_fd(fd, 0);
        if (!start_gzip_child())
            return false;
    } else {
        if (stat(operand, &st) < 0) {
            report_perror("can't stat '%s'", operand);
            return false;
        }
        int fd = open_or_warn(operand, O_RDONLY);
        if (fd < 0)
            return false;
        must_move_fd(fd, 0);
    }

    char *output = nullptr, *temporary = nullptr;
    if (flags & UNPACK_TEST) {
        int fd = must_open("/dev/null", O_WRONLY);
        must_move_fd(fd, 1);
    } else if (!from_stdin && !(flags & UNPACK_TO_STDOUT)) {
        output = make_name(operand, suffix);
        if (!output) {
            report_error("%s: unknown suffix - ignored", operand);
            return false;
        }
        int fd;
        if (flags & UNPACK_FORCE) {
            fd = create_beside(output, st.st_mode, &temporary);
        } else {
            // Without UNPACK_FORCE an existing output is refused by O_EXCL. With it, the data goes
            // to a temporary file that replaces the old one by rename.
            fd = open_or_warn_mode(output, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
        }
        if (fd < 0) {
            free(output);
            return false;
        }
        must_move_fd(fd, 1);
    }

    if (!(flags & UNPACK_FORCE) && (flags & UNPACK_COMPRESS) && isatty(1))
        die("compressed data not written to a terminal, use -f to force it");

    bool ok;
    unpack_state state{};
    if (flags & UNPACK_CHILD) {
        ok = copy_fd_all(0, 1) >= 0;
        if (unpack_wait_child())
            ok = false;
    } else {
        state.source_fd = 0;
        state.destination_fd = 1;
        ok = hook(&state) >= 0;
    }
    // The order matters: close can still report a write error, rename then puts the finished file
    // in place, the time is set after the last write, and the operand is removed at the end.
    if (output) {
        // The input goes only once the output is completely on disk.
        if (close(1) < 0) {
            report_perror("can't write '%s'", output);
            ok = false;
        }
        const char *written = temporary ? temporary : output;
        if (ok && temporary && rename(temporary, output) < 0) {
            report_perror("can't rename '%s'", temporary);
            ok = false;
        }
        if (!ok) {
            // Without a temporary this is the output itself, which O_EXCL guarantees was created
            // by this run, so no earlier file is lost.
            unlink(written);
        } else {
            if (state.mtime) {
                struct timeval times[2] = {{state.mtime, 0}, {state.mtime, 0}};
                utimes(output, times);
            }
            if (unlink(operand) < 0)
                die_perror("can't remove file '%s'", operand);
        }
        free(temporary);
        free(output);
    } else if (flags & UNPACK_TEST) {
        close(1);
    }
    return ok;
}

int unpack_files(char **operands, unsigned flags, unpack_fn hook, unpack_name_fn make_name, const char *suffix)
{
    int status = EXIT_SUCCESS;
    char *none[] = {nullptr, nullptr};
    char **p = *operands ? operands : none;
    // With two or more operands, an earlier one may have replaced descriptor 0 before a "-" is
    // reached. The copy is numbered 3 or higher, clear of the standard descriptors.
    if (p[0] && p[1])
        saved_stdin = fcntl(0, F_DUPFD_CLOEXEC, 3);
    do {
        if (!unpack_one(*p, flags, hook, make_name, suffix))
            status = EXIT_FAILURE;
    } while (*p && *++p);
    if ((flags & UNPACK_TO_STDOUT) && close(1) < 0)
        die_perror("write error");
    return status;
}

// ---- the applets ------------------------------------------------------------

// NAME.SUFFIX loses ".SUFFIX"; gunzip also turns NAME.tgz into NAME.tar.
static char *cut_suffix(const char *input, const char *suffix)
{
    const char *dot = strrchr(input, '.');
    // A slash after the last dot means the dot belongs to a directory, as in "a.d/file". Otherwise
    // "x.tar.gz" gives "x.tar", and "x.tgz" gives "x.tar" too.
    if (!dot || strchr(dot, '/'))
        return nullptr;
    if (!strcmp(dot + 1, suffix))
        return must_strndup(input, dot - input);
    if (!strcmp(suffix, "gz") && !strcmp(dot + 1, "tgz"))
        return must_asprintf("%.*s.tar", (int)(dot - input), input);
    return nullptr;
}

// zcat and bzcat have "c" as their second or third letter.
static bool named_cat(const char *name)
{
    return name[0] && (name[1] == 'c' || (name[1] && name[2] == 'c'));
}

int gunzip_main(int argc, char **argv)
{
    unsigned flags = parse_options(argv, "cfvqdtn");
    // With UNPACK_CHILD the decoder runs in a child and its output is copied to descriptor 1; the
    // hook passed below is then not called.
    if (named_cat(current_applet))
        flags |= UNPACK_TO_STDOUT | UNPACK_CHILD;
    return unpack_files(argv + optind, flags, gunzip_stream, cut_suffix, "gz");
}

int bunzip2_main(int argc, char **argv)
{
    unsigned flags = parse_options(argv, "cfvqdt");
    if (named_cat(current_applet))
        flags |= UNPACK_TO_STDOUT;
    return unpack_files(argv + optind, flags, bzip2_unpack_stream, cut_suffix, "bz2");
}
