// head and tail: the first or last lines or bytes of files, and following
// files as they grow.
#include "multicall/core.h"
#include "common/numbers.h"
#include "common/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

// Prints the beginning or the end of files, and for tail keeps printing what is added to them.
// head_main reads through stdio and picks a routine by unit and by whether the count means "all
// but the last". tail_main opens every file first, prints each end through tail_one, and may then
// hand the same descriptors to tail_follow, which reads on from their offsets. tail_one seeks
// where it can and falls back to buffering the stream. Both mains compare the number of files with
// a header mode, and this constant is a limit no file count exceeds.
enum { HEADERS_NEVER = 0x7fffffff };

// Prints the "==> NAME <==" line before a file when headers are on.
static void print_header(const char *name, bool first)
{
    printf(first ? "==> %s <==\n" : "\n==> %s <==\n", name);
}

// An old-style count ("-3", "+2") becomes "-n COUNT" in a new vector; head
// drops the dash, which in its -n argument would mean "all but".
static char **insert_count_option(char **argv, bool drop_dash)
{
    int argc = 0;
    while (argv[argc])
        argc++;
    // The room is for the argc old entries, the added "-n" and the null. {head, -3, f} becomes
    // {head, -n, 3, f}.
    char **v = (char **)must_alloc((argc + 2) * sizeof *v);
    v[0] = argv[0];
    v[1] = (char *)"-n";
    memcpy(v + 2, argv + 1, argc * sizeof *v);   // includes the final null
    if (drop_dash)
        v[2]++;
    return v;
}

// ---- head -------------------------------------------------------------------

static char head_buffer[65536];

// The first `count` lines or bytes.
static void head_first(FILE *in, unsigned long long count, bool lines)
{
    while (count) {
        size_t n = fread(head_buffer, 1, sizeof head_buffer, in);
        if (n == 0)
            return;
        size_t take = n;
        if (lines) {
            const char *p = head_buffer, *end = head_buffer + n;
            // count is tested before each search, so p stays just past the last wanted newline.
            // For "a\nb\nc\n" and 2 lines, p ends at offset 4 and four bytes are printed. If the
            // chunk runs out first, p is null, count is still above zero and the whole chunk goes
            // out.
            while (count && (p = (const char *)memchr(p, '\n', end - p))) {
                p++;
                count--;
            }
            if (!count)
                take = p - head_buffer;
        } else {
            if (take > count)
                take = count;
            count -= take;
        }
        fwrite(head_buffer, 1, take, stdout);
        if (take < n) {
            // Leave the rest for whoever reads the input next.
            if (fseeko(in, (off_t)take - (off_t)n, SEEK_CUR) != 0)
                clearerr(in);
            return;
        }
    }
}

// Everything but the last `count` bytes, through a ring of `count` bytes.
static void head_all_but_bytes(FILE *in, unsigned long long count)
{
    // count must not be zero, since the ring index is taken modulo count; head_main handles zero
    // on its own. Nothing is printed until the ring holds count bytes. From then on each new byte
    // pushes out the oldest one, and what is left in the ring at the end is the part to withhold.
    char *ring = nullptr;
    size_t size = 0, fill = 0, oldest = 0;
    for (;;) {
        size_t n = fread(head_buffer, 1, sizeof head_buffer, in);
        if (n == 0)
            break;
        const char *p = head_buffer;
        while (n) {
            if (fill < count) {
                if (fill == size) {
                    // The ring doubles as data arrives and is capped at count, so a huge count
                    // with a short input needs little memory.
                    size_t grown = size ? size * 2 : 65536;
                    if (grown > count)
                        grown = count;
                    ring = (char *)must_realloc(ring, grown);
                    size = grown;
                }
                size_t take = size - fill < n ? size - fill : n;
                memcpy(ring + fill, p, take);
                fill += take;
                p += take;
                n -= take;
                continue;
            }
            // Stopping at the end of the ring keeps each copy in one piece. With count 4 and
            // "abcdefg", the ring fills with "abcd", then "abc" is printed and replaced by "efg",
            // and oldest becomes 3, the place of "d".
            size_t take = count - oldest < n ? count - oldest : n;
            fwrite(ring + oldest, 1, take, stdout);
            memcpy(ring + oldest, p, take);
            oldest = (oldest + take) % count;
            p += take;
            n -= take;
        }
    }
    free(ring);
}

// One line with its getline buffer. The capacity stays with the text so that getline can reuse or
// grow it, and the length is kept because a line may contain zero bytes.
struct head_line {
    char *text;
    size_t capacity;
    ssize_t length;
};

// Everything but the last `count` lines, through a ring of lines.
static void head_all_but_lines(FILE *in, unsigned long long count)
{
    // As with the byte ring, count must be above zero because the index wraps modulo count.
    head_line *ring = nullptr;
    size_t size = 0, fill = 0, oldest = 0;
    head_line spare = {};
    for (;;) {
        spare.length = getline(&spare.text, &spare.capacity, in);
        if (spare.length < 0)
            break;
        if (fill < count) {
            if (fill == size) {
                size_t grown = size ? size * 2 : 64;
                if (grown > count)
                    grown = count;
                ring = (head_line *)must_realloc(ring, grown * sizeof *ring);
                size = grown;
            }
            ring[fill++] = spare;
            // The ring now owns that buffer, so spare is emptied and getline allocates a fresh
            // one.
            spare = {};
            continue;
        }
        head_line out = ring[oldest];
        fwrite(out.text, 1, out.length, stdout);
        ring[oldest] = spare;
        // The printed line's buffer becomes the spare for the next read, so a full ring needs no
        // new buffer for each line.
        spare = out;
        oldest = (oldest + 1) % count;
    }
    // The lines still held are the last ones of the input. They are freed without being printed.
    for (size_t i = 0; i < fill; i++)
        free(ring[i].text);
    free(ring);
    free(spare.text);
}

int head_main(int argc, char **argv)
{
    if (argv[1] && argv[1][0] == '-' && argv[1][1] >= '0' && argv[1][1] <= '9') {
        argv = insert_count_option(argv, true);
        // The new vector is one entry longer, and getopt and the file count below both rely on
        // argc.
        argc++;
    }
    unsigned long long count = 10;
    bool lines = true, all_but = false;
    // Headers appear when the number of files is greater than this: 1 shows them for two or more
    // files, 0 for any.
    int header_mode = 1;
    const char *count_text = nullptr;
    optind = 0;   // a full rescan reset, whatever an earlier scan left behind
    for (int c; (c = getopt(argc, argv, "n:c:qv")) != -1;) {
        switch (c) {
        case 'n':
        case 'c':
            // The unit and the count text are set together, so the last of several -n and -c
            // options decides both.
            lines = c == 'n';
            count_text = optarg;
            break;
        case 'q':
            header_mode = HEADERS_NEVER;
            break;
        case 'v':
            header_mode = 0;
            break;
        default:
            show_usage();
        }
    }
    if (count_text) {
        all_but = *count_text == '-';
        // all_but adds 1 to the pointer when there is a leading dash, so "-5" is parsed as 5.
        count = must_parse_uint_range(count_text + all_but, 10, 0, UINT32_MAX, power_of_two_suffixes);
    }
    if (all_but && count > 536870910)
        report_error("count is too big: %lu", (unsigned long)count);
    char *dash[] = {(char *)standard_input_name, nullptr};
    char **files = argv[optind] ? argv + optind : dash;
    int file_count = argv[optind] ? argc - optind : 1;
    int status = 0;
    bool first = true;
    for (; *files; files++) {
        FILE *in = fopen_or_warn_stdin(*files);
        if (!in) {
            status = 1;
            continue;
        }
        if (file_count > header_mode) {
            print_header(strcmp(*files, "-") == 0 ? standard_input_name : *files, first);
            first = false;
        }
        if (!all_but)
            head_first(in, count, lines);
        else if (count == 0)
            head_first(in, ~0ull, false);
        else if (lines)
            head_all_but_lines(in, count);
        else
            head_all_but_bytes(in, count);
        die_if_stdout_error();
        if (close_stream_status(in)) {
            report_perror("%s", *files);
            status = 1;
        }
    }
    flush_stdout_and_exit(status);
}

// ---- tail -------------------------------------------------------------------

enum { TAIL_F = 1, TAIL_C = 2, TAIL_N = 4, TAIL_Q = 8, TAIL_S = 16, TAIL_V = 32, TAIL_BIG_F = 64 };

// One file to print and perhaps follow. The descriptor stays open between the two stages, since
// its offset marks how far the output has come.
struct tail_file {
    const char *name;
    int fd;           // -1 while not open (only with -F)
};

// Set by any failed open or read and returned as the exit status, so one bad file does not stop
// the others.
static bool tail_failed;

static void tail_write(const void *data, size_t size)
{
    // This goes straight to descriptor 1 and bypasses stdio, so headers printed with printf must
    // be flushed first or they would come out after the data.
    must_write(1, data, size);
}

// Reads a whole chunk; -1 after reporting a read error.
static ssize_t tail_read(int fd, char *buffer, size_t size)
{
    ssize_t n = full_read(fd, buffer, size);
    if (n < 0) {
        report_perror("read error");
        tail_failed = true;
    }
    return n;
}

// Everything from byte or line `start` (counting from 1) on.
static void tail_from_start(int fd, unsigned long long start, bool lines)
{
    char buffer[65536];
    // "+3" skips two units; 0 and 1 both print everything.
    unsigned long long skip = start ? start - 1 : 0;
    ssize_t n;
    while ((n = tail_read(fd, buffer, sizeof buffer)) > 0) {
        const char *p = buffer, *end = buffer + n;
        if (lines) {
            while (skip && p < end) {
                const char *nl = (const char *)memchr(p, '\n', end - p);
                if (!nl) {
                    p = end;
                    break;
                }
                p = nl + 1;
                skip--;
            }
            // Still owing lines means this chunk had too few newlines, and none of it is printed.
            if (skip)
                continue;
        } else if (skip) {
            size_t take = skip < (unsigned long long)(end - p) ? skip : end - p;
            p += take;
            skip -= take;
        }
        tail_write(p, end - p);
    }
}

// The offset where the last `count` lines of [0, size) begin, found by
// reading backwards in blocks so that a large file is never read whole.
// Returns -1 when the file cannot be read that way.
static off_t tail_lines_start(int fd, off_t size, unsigned long long count)
{
    // count must be at least 1, because it is decremented before the test for zero. For
    // "a\nb\nc\n" and 2 lines, the last newline is set aside, those at offsets 3 and 1 are
    // counted, and the result is 2, the start of "b".
    char buffer[65536];
    off_t end = size;
    bool at_end = true;
    while (end > 0) {
        off_t begin = end > (off_t)sizeof buffer ? end - (off_t)sizeof buffer : 0;
        if (lseek(fd, begin, SEEK_SET) < 0)
            return -1;
        ssize_t n = full_read(fd, buffer, end - begin);
        // A short read means the file shrank or does not deliver the size it claims, so offsets
        // worked out from that size are useless.
        if (n != end - begin)
            return -1;
        const char *p = buffer + n;
        if (at_end) {
            // The final newline ends the last line; an unfinished last line
            // counts as a line all the same.
            if (p[-1] == '\n')
                p--;
            at_end = false;
        }
        while (p > buffer) {
            const char *nl = (const char *)memrchr(buffer, '\n', p - buffer);
            if (!nl)
                break;
            if (--count == 0)
                return begin + (nl - buffer) + 1;
            // The search goes on strictly before the newline just counted.
            p = nl;
        }
        end = begin;
    }
    // Fewer lines than asked for, so the output begins at the start of the file.
    return 0;
}

// Keeps the last `count` lines or bytes of a stream that cannot seek.
static void tail_stream_end(int fd, unsigned long long count, bool lines)
{
    size_t capacity = 65536 * 2;
    char *buffer = (char *)must_alloc(capacity);
    // The wanted tail is always buffer[start, used). Dropping old data only moves start forward,
    // and the space is reclaimed later.
    size_t start = 0, used = 0;
    unsigned long long newlines = 0;   // in [start, used)
    for (;;) {
        if (capacity - used < 65536) {
            // When more than half of the data or the buffer is dropped, moving the rest down makes
            // room; otherwise the buffer doubles. The loop then checks again, so a read always has
            // at least 65536 bytes free.
            if (start > used / 2 || start > capacity / 2) {
                memmove(buffer, buffer + start, used - start);
                used -= start;
                start = 0;
            } else {
                capacity *= 2;
                buffer = (char *)must_realloc(buffer, capacity);
            }
            continue;
        }
        ssize_t n = tail_read(fd, buffer + used, capacity - used > 1048576 ? 1048576 : capacity - used);
        if (n <= 0)
            break;
        if (lines) {
            for (const char *p = buffer + used, *e = p + n; (p = (const char *)memchr(p, '\n', e - p)); p++)
                newlines++;
        }
        used += n;
        if (lines) {
            // An unfinished last line counts as a line. For "a\nb" newlines is 1 and have is 2.
            unsigned long long have = newlines + (buffer[used - 1] != '\n');
            while (have > count) {
                // The search cannot fail: count is at least 1, so have is at least 2 here, and at
                // most one of those lines lacks a newline.
                char *nl = (char *)memchr(buffer + start, '\n', used - start);
                start = nl - buffer + 1;
                newlines--;
                have--;
            }
        } else if (used - start > count) {
            start = used - count;
        }
    }
    tail_write(buffer + start, used - start);
    free(buffer);
}

static void tail_one(int fd, unsigned long long count, bool lines, bool from_start)
{
    if (from_start) {
        tail_from_start(fd, count, lines);
        return;
    }
    if (count == 0)
        return;
    // The result picks the method: a positive size allows seeking, and a negative one means a pipe
    // or the like. Zero may be an empty file or one that reports no size though it has data, as
    // many under /proc do, so it is read as a stream.
    off_t size = lseek(fd, 0, SEEK_END);
    if (size > 0) {
        if (!lines) {
            // A count larger than the file prints all of it instead of giving a negative offset.
            off_t begin = (unsigned long long)size > count ? size - (off_t)count : 0;
            must_lseek(fd, begin, SEEK_SET);
            if (copy_fd_size(fd, 1, size - begin) < 0)
                tail_failed = true;
            return;
        }
        off_t begin = tail_lines_start(fd, size, count);
        if (begin >= 0) {
            must_lseek(fd, begin, SEEK_SET);
            if (copy_fd_size(fd, 1, size - begin) < 0)
                tail_failed = true;
            return;
        }
        // The backward search has moved the offset, so it goes back to the start before the file
        // is read as a stream.
        lseek(fd, 0, SEEK_SET);
    } else if (size == 0) {
        lseek(fd, 0, SEEK_SET);
    }
    tail_stream_end(fd, count, lines);
}

// Reads the count argument: a leading "+" counts from the start.
static unsigned long long tail_count(const char *text, bool *from_start)
{
    *from_start = *text == '+';
    // A dash is dropped, since counting from the end is the default: "-5" and "5" mean the same.
    if (*text == '+' || *text == '-')
        text++;
    return must_parse_uint_range(text, 10, 0, UINT32_MAX, power_of_two_suffixes);
}

[[noreturn]] static void tail_follow(tail_file *files, int count, bool retry, unsigned interval,
                                     bool headers)
{
    char buffer[1024];
    // The last file was the latest one printed, so new data from it needs no header until another
    // file has written.
    int last_output = count > 0 ? count - 1 : -1;
    for (;;) {
        sleep(interval);
        for (int i = 0; i < count; i++) {
            tail_file *f = files + i;
            if (retry) {
                struct stat named, opened;
                // The same device and inode mean that the name still leads to the open file. A log
                // that was renamed and created anew fails this test and is opened again.
                bool same = f->fd >= 0 && fstat(f->fd, &opened) == 0 && stat(f->name, &named) == 0
                            && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
                if (!same) {
                    bool was_open = f->fd >= 0;
                    if (was_open)
                        close(f->fd);
                    // A new descriptor starts at offset 0, so the new file is printed from its
                    // beginning. If the open fails, fd is -1 and the next round tries again.
                    f->fd = open(f->name, O_RDONLY);
                    if (f->fd >= 0)
                        report_error("%s has %s; following end of new file", f->name,
                                     was_open ? "been replaced" : "appeared");
                    else if (was_open)
                        report_perror("%s has become inaccessible", f->name);
                }
            }
            if (f->fd < 0)
                continue;
            struct stat st;
            // An offset beyond the end means the file was cut short, say to 100 bytes after 500
            // were read, so reading restarts at its beginning.
            if (fstat(f->fd, &st) == 0 && st.st_size > 0 && lseek(f->fd, 0, SEEK_CUR) > st.st_size)
                lseek(f->fd, 0, SEEK_SET);
            for (;;) {
                ssize_t n = safe_read(f->fd, buffer, sizeof buffer);
                if (n < 0) {
                    report_perror("read error");
                    tail_failed = true;
                }
                // End of file only means no more data for now; the next round reads on from the
                // same offset.
                if (n <= 0)
                    break;
                if (last_output != i) {
                    if (headers)
                        printf("\n==> %s <==\n", f->name);
                    fflush(stdout);
                    last_output = i;
                }
                tail_write(buffer, n);
            }
        }
    }
}

int tail_main(int argc, char **argv)
{
    if (argv[1] && (argv[1][0] == '-' || argv[1][0] == '+') && argv[1][1] >= '0' && argv[1][1] <= '9')
        argv = insert_count_option(argv, false);
    const char *bytes_text = nullptr, *lines_text = nullptr;
    int interval = 1;
    option_rules = "s+:Ff";
    uint32_t opts = parse_options(argv, "fc:n:qs:vF", &bytes_text, &lines_text, &interval);
    bool from_start = false, lines = true;
    unsigned long long count = 10;
    // The later of -c and -n decides; the scanner keeps only the last argument
    // of each, so look at which one came last in the vector.
    if (bytes_text && lines_text) {
        for (char **a = argv + 1; *a; a++) {
            size_t length = strlen(*a);
            // An option argument points into its own word, as in "-c5", or at the separate word
            // after it, so the range check finds which word holds it. Each later hit overwrites
            // the earlier one: "-c5 -n3" ends with lines true.
            if (bytes_text >= *a && bytes_text <= *a + length)
                lines = false;
            else if (lines_text >= *a && lines_text <= *a + length)
                lines = true;
        }
    } else {
        lines = !bytes_text;
    }
    const char *text = lines ? lines_text : bytes_text;
    if (text)
        count = tail_count(text, &from_start);
    int header_mode = opts & TAIL_V ? 0 : opts & TAIL_Q ? HEADERS_NEVER : 1;
    bool follow = opts & TAIL_F, retry = opts & TAIL_BIG_F;

    char *dash[] = {(char *)standard_input_name, nullptr};
    char **names = argv[optind] ? argv + optind : dash;
    int name_count = 0;
    while (names[name_count])
        name_count++;
    if (!argv[optind]) {
        struct stat st;
        // Once the writers of a pipe have closed it and its data is read, following it would wait
        // for nothing.
        if (fstat(0, &st) == 0 && S_ISFIFO(st.st_mode))
            follow = false;
    }
    tail_file *files = (tail_file *)must_alloc(name_count * sizeof *files);
    int count_open = 0;
    for (int i = 0; i < name_count; i++) {
        int fd = open_or_warn_stdin(names[i]);
        if (fd < 0) {
            tail_failed = true;
            // With retry the file stays in the list with fd -1, so tail_follow can pick it up when
            // it appears.
            if (!retry)
                continue;
        }
        const char *name = names[i];
        if (strcmp(name, "-") == 0)
            name = standard_input_name;
        files[count_open++] = {name, fd};
    }
    if (!count_open)
        die("no files");
    // This uses the number of names given, not of files opened, so a missing file does not turn
    // headers off.
    bool headers = name_count > header_mode;
    bool first = true;
    for (int i = 0; i < count_open; i++) {
        if (files[i].fd < 0)
            continue;
        if (headers) {
            print_header(files[i].name, first);
            first = false;
            // The header must leave the stdio buffer before tail_one writes directly to descriptor
            // 1.
            if (fflush(stdout) != 0)
                die_perror(nullptr);
        }
        tail_one(files[i].fd, count, lines, from_start);
    }
    if (!follow)
        return tail_failed;
    tail_follow(files, count_open, retry, interval, headers);
}
