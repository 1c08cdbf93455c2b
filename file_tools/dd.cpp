// dd: copy blocks from input to output with skip, seek, count and conversions.
#include "common/numbers.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Copies standard input to standard output in blocks, after moving any named files onto
// descriptors 0 and 1. dd_main reads the key=value operands, positions both ends, then loops over
// reads of ibs bytes, converting each block and passing it to write_block directly or through a
// buffer that regroups the data into obs bytes. The counts are global because the loop,
// write_block and the SIGUSR1 handler all use them. These flags are the bits parse_words returns
// for conv=, so their order must match the word list given there.
enum : unsigned { CONV_NOTRUNC = 1, CONV_SYNC = 2, CONV_NOERROR = 4, CONV_FSYNC = 8, CONV_SWAB = 16 };

struct dd_counts {
    unsigned long long in_full, in_partial, out_full, out_partial;
};

dd_counts counts;

void print_counts(void)
{
    char line[160];
    int n = snprintf(line, sizeof line, "%llu+%llu records in\n%llu+%llu records out\n", counts.in_full,
                     counts.in_partial, counts.out_full, counts.out_partial);
    full_write(2, line, n);
}

// Printing from the handler itself is safe here: it only formats into a
// local buffer and writes it.
void on_usr1(int)
{
    // The signal may land between a failed call in the copy loop and the use of its errno, which
    // the write here could overwrite.
    int saved = errno;
    print_counts();
    errno = saved;
}

// The words form a list of zero-terminated strings closed by an empty one, and word number i
// yields bit 1 << i. With the conv list, "sync,swab" gives 2 | 16 = 18. An unknown word ends the
// program.
unsigned parse_words(const char *text, const char *words, const char *key)
{
    unsigned set = 0;
    // strtok writes into its input, so it works on a copy and the operand stays intact for
    // messages.
    char *copy = must_strdup(text);
    for (char *word = strtok(copy, ","); word; word = strtok(nullptr, ",")) {
        unsigned bit = 1, found = 0;
        for (const char *w = words; *w; w += strlen(w) + 1, bit <<= 1)
            if (strcmp(w, word) == 0)
                found = bit;
        if (!found)
            die("invalid argument '%s' to '%s'", word, key);
        set |= found;
    }
    free(copy);
    return set;
}

const char *output_name = "standard output";

void write_block(const char *data, size_t n, size_t obs, unsigned conv)
{
    // The final flush may come with nothing buffered, and an empty block must not count as a
    // partial record.
    if (!n)
        return;
    if (full_write(1, data, n) != (ssize_t)n) {
        report_perror("writing '%s'", output_name);
        print_counts();
        exit(1);
    }
    if (n == obs)
        counts.out_full++;
    else
        counts.out_partial++;
    if ((conv & CONV_FSYNC) && fsync(1) < 0)
        die_perror("%s", output_name);
}

struct dd_settings {
    size_t ibs = 512, obs = 512;
    unsigned long long count = 0, skip = 0, seek = 0;
    bool have_count = false, skip_bytes = false;
    unsigned conv = 0;
    const char *input_path = nullptr, *output_path = nullptr;
};

size_t block_size(const char *value)
{
    return must_parse_uint_range(value, 10, 1, 2147483647, block_size_suffixes);
}

unsigned long long block_count(const char *value) { return must_parse_ull(value, block_size_suffixes); }

void set_bs(dd_settings &s, const char *v) { s.ibs = s.obs = block_size(v); }
void set_conv(dd_settings &s, const char *v)
{
    s.conv = parse_words(v, "notrunc\0sync\0noerror\0fsync\0swab\0", "conv");
}
void set_count(dd_settings &s, const char *v)
{
    s.count = block_count(v);
    s.have_count = true;
}
void set_ibs(dd_settings &s, const char *v) { s.ibs = block_size(v); }
void set_if(dd_settings &s, const char *v) { s.input_path = v; }
void set_iflag(dd_settings &s, const char *v) { s.skip_bytes = parse_words(v, "skip_bytes\0", "iflag") != 0; }
void set_obs(dd_settings &s, const char *v) { s.obs = block_size(v); }
void set_of(dd_settings &s, const char *v) { s.output_path = v; }
void set_seek(dd_settings &s, const char *v) { s.seek = block_count(v); }
void set_skip(dd_settings &s, const char *v) { s.skip = block_count(v); }

struct dd_keyword {
    char name[6];
    void (*set)(dd_settings &, const char *value);
};
constexpr dd_keyword dd_keywords[] = {
    {"bs", set_bs},   {"conv", set_conv}, {"count", set_count}, {"ibs", set_ibs},   {"if", set_if},
    {"iflag", set_iflag}, {"obs", set_obs}, {"of", set_of}, {"seek", set_seek}, {"skip", set_skip},
};

// Each operand is KEYWORD=VALUE; a later one overrides an earlier one.
void parse_operands(char **arg, dd_settings &s)
{
    for (; *arg; arg++) {
        char *equals = strchr(*arg, '=');
        if (!equals)
            show_usage();
        *equals = 0;
        const dd_keyword *found = nullptr;
        for (const dd_keyword &k : dd_keywords)
            if (strcmp(k.name, *arg) == 0)
                found = &k;
        *equals = '=';
        if (!found)
            show_usage();
        found->set(s, equals + 1);
    }
}

} // namespace

int dd_main(int argc, char **argv)
{
    dd_settings s;
    parse_operands(argv + 1, s);
    size_t ibs = s.ibs, obs = s.obs;
    unsigned long long count = s.count, skip = s.skip, seek = s.seek;
    bool have_count = s.have_count, skip_bytes = s.skip_bytes;
    unsigned conv = s.conv;
    const char *input_path = s.input_path, *output_path = s.output_path;
    char *in_buffer = (char *)must_alloc(ibs);
    char *out_buffer = ibs != obs ? (char *)must_alloc(obs) : nullptr;
    size_t out_used = 0;

    struct sigaction action{};
    action.sa_handler = on_usr1;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);

    const char *input_name = "standard input";
    if (input_path) {
        must_move_fd(must_open(input_path, O_RDONLY), 0);
        input_name = input_path;
    }
    if (output_path) {
        int flags = O_WRONLY | O_CREAT;
        if (!seek && !(conv & CONV_NOTRUNC))
            flags |= O_TRUNC;
        must_move_fd(must_open_mode(output_path, flags, 0666), 1);
        output_name = output_path;
        if (seek && !(conv & CONV_NOTRUNC) && ftruncate(1, (off_t)(seek * obs)) < 0) {
            struct stat st;
            if (fstat(1, &st) < 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
                die_perror("%s", output_path);
        }
    }
    if (skip) {
        unsigned long long unit = skip_bytes ? 1 : ibs;
        if (lseek(0, (off_t)(skip * unit), SEEK_CUR) < 0) {
            unsigned long long left = skip * unit;
            while (left) {
                ssize_t n = safe_read(0, in_buffer, left < ibs ? left : ibs);
                if (n < 0)
                    die_perror("%s", input_name);
                if (n == 0)
                    break;
                left -= n;
            }
        }
    }
    if (seek && lseek(1, (off_t)(seek * obs), SEEK_CUR) < 0)
        die_perror("%s", output_name);

    size_t previous_length = 0;
    for (;;) {
        if (have_count && counts.in_full + counts.in_partial >= count)
            break;
        ssize_t n = safe_read(0, in_buffer, ibs);
        if (n == 0)
            break;
        if (n < 0) {
            if (!(conv & CONV_NOERROR))
                die_perror("%s", input_name);
            report_perror("%s", input_name);
            must_lseek(0, (off_t)ibs, SEEK_CUR);
            n = 0;
        }
        if (conv & CONV_SWAB) {
            if (previous_length & 1)
                die("can't swab %lu byte buffer", (unsigned long)previous_length);
            for (ssize_t i = 0; i + 1 < n; i += 2) {
                char t = in_buffer[i];
                in_buffer[i] = in_buffer[i + 1];
                in_buffer[i + 1] = t;
            }
            previous_length = n;
        }
        if ((size_t)n == ibs) {
            counts.in_full++;
        } else {
            counts.in_partial++;
            if (conv & CONV_SYNC) {
                memset(in_buffer + n, 0, ibs - n);
                n = ibs;
            }
        }
        if (!out_buffer) {
            write_block(in_buffer, n, obs, conv);
            continue;
        }
        for (ssize_t done = 0; done < n;) {
            size_t take = obs - out_used;
            if ((size_t)(n - done) < take)
                take = n - done;
            memcpy(out_buffer + out_used, in_buffer + done, take);
            out_used += take;
            done += take;
            if (out_used == obs) {
                write_block(out_buffer, obs, obs, conv);
                out_used = 0;
            }
        }
    }
    if (out_buffer)
        write_block(out_buffer, out_used, obs, conv);
    if (close(0) < 0)
        die_perror("%s", input_name);
    if (close(1) < 0)
        die_perror("%s", output_name);
    print_counts();
    return 0;
}
