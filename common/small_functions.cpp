// Small shared functions: descriptors, signals, clocks, strings and paths,
// PATH search, reading, CRC-32, sockets, pid files, loop devices and the RTC.
#include "common/small_functions.h"
#include "common/copy_remove.h"
#include "common/numbers.h"
#include "common/process_scan.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/rtc.h>
#include <mntent.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

// ---- descriptors, terminal, signals -----------------------------------------

int set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    // The second call is made only when the bit has to change. The result is the flag word from
    // before the change, or -1 if it could not be read.
    if (flags >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return flags;
}

// Like its counterpart above, returns the flags as they were before the call, so a caller can tell
// whether the descriptor was non-blocking earlier.
int clear_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return flags;
}

void set_close_on_exec(int fd)
{
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

int set_stdin_termios(const struct termios *settings)
{
    // TCSANOW applies the settings at once, without waiting for pending output or discarding
    // unread input.
    return tcsetattr(0, TCSANOW, settings);
}

// Volatile because a signal handler changes it behind the back of ordinary code, which must reload
// it at each look.
volatile uint8_t last_signal;

// Has the signature of a handler and does nothing but one byte store, which is fit for signal
// context. A later signal overwrites an earlier one; nothing is counted.
void record_signal(int signal_number)
{
    last_signal = (uint8_t)signal_number;
}

int set_signal_action(int signal_number, const struct sigaction *action)
{
    return sigaction(signal_number, action, nullptr);
}

int set_signal_mask_all(int how)
{
    sigset_t all;
    sigfillset(&all);
    return sigprocmask(how, &all, nullptr);
}

// Bit n selects signal n, so 0x8004 installs the handler for signals 2 and 15. Bit 0 has no effect
// because signal() rejects number 0.
void set_signals(uint32_t signal_bits, void (*handler)(int))
{
    for (int n = 0; n < 32; n++)
        if (signal_bits & (1u << n))
            signal(n, handler);
}

void unblock_signal(int signal_number)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

void set_signal_restarting(int signal_number, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets an interrupted read or similar slow call resume instead of failing with
    // EINTR, so loops around such calls are not woken by this signal.
    action.sa_flags = SA_RESTART;
    action.sa_handler = handler;
    sigaction(signal_number, &action, nullptr);
}

// ---- clocks -------------------------------------------------------------------

uint64_t now_us(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // The cast comes before the multiplication because the product would not fit a 32-bit time_t.
    // This is wall-clock time, so differences between two readings jump when the clock is set.
    return (uint64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

uint64_t now_ms(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (uint64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

time_t now_seconds(void)
{
    return time(nullptr);
}

long clock_ticks_per_second(void)
{
    return sysconf(_SC_CLK_TCK);
}

// ---- strings and paths ----------------------------------------------------------

bool copy_interface_name(char *destination, const char *source)
{
    // Always terminated: the kernel reads the field as a C string.
    size_t length = strnlen(source, IFNAMSIZ);
    // With IFNAMSIZ at 16, a name of 15 characters fits; one of 16 or more is cut to 15 and
    // reported as false, though the destination is still filled.
    bool fits = length < IFNAMSIZ;
    if (!fits)
        length = IFNAMSIZ - 1;
    memcpy(destination, source, length);
    // Clears the whole rest of the field, not just one byte, so no old contents travel to the
    // kernel with the name.
    memset(destination + length, 0, IFNAMSIZ - length);
    return fits;
}

// A size of zero writes nothing at all; otherwise the result is terminated even when cut. strncpy
// also zero-fills the unused part of the buffer.
void copy_string_bounded(char *destination, const char *source, size_t size)
{
    if (!size)
        return;
    strncpy(destination, source, size - 1);
    destination[size - 1] = '\0';
}

// Meant for shifting a string within its own buffer, hence memmove; the extra byte carries the
// terminator along.
void copy_string_overlapping(char *destination, const char *source)
{
    if (destination != source)
        memmove(destination, source, strlen(source) + 1);
}

// Touches ASCII letters only and ignores the locale, so bytes above 127 stay as they are.
char *lower_case_in_place(char *text)
{
    for (char *p = text; *p; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p += 'a' - 'A';
    return text;
}

static bool is_name_start(char c)
{
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns text itself when no name starts there, so an empty span means "no name". For "PATH2=x"
// the result points at the equals sign; a leading digit is refused.
const char *end_of_name(const char *text)
{
    if (!is_name_start(*text))
        return text;
    while (is_name_start(*text) || (*text >= '0' && *text <= '9'))
        text++;
    return text;
}

const char *skip_dev_prefix(const char *path)
{
    return strncmp(path, "/dev/", 5) == 0 ? path + 5 : path;
}

unsigned count_substrings(const char *text, const char *pattern)
{
    size_t length = strlen(pattern);
    // strstr finds an empty pattern everywhere and the step below would be zero, so the loop would
    // never end.
    if (!length)
        return 0;
    unsigned count = 0;
    // Stepping by the whole pattern counts matches that do not overlap: "aaaa" holds "aa" twice,
    // not three times. replace_substrings advances in the same way, so this count suits it.
    for (const char *p = text; (p = strstr(p, pattern)); p += length)
        count++;
    return count;
}

char *replace_substrings(const char *text, unsigned count, const char *pattern, const char *replacement)
{
    size_t pattern_length = strlen(pattern);
    size_t replacement_length = strlen(replacement);
    // The removed patterns are not subtracted, so the buffer may be larger than needed. Replacing
    // 2 dots in "a.b.c" by "--" reserves 5 + 1 + 4 = 10 bytes and uses 8.
    size_t size = strlen(text) + 1 + (size_t)count * replacement_length;
    char *result = (char *)must_alloc(size);
    char *out = result;
    // Never more than count replacements: count sized the buffer.
    for (unsigned done = 0; pattern_length && done < count; done++) {
        const char *hit = strstr(text, pattern);
        if (!hit)
            break;
        memcpy(out, text, hit - text);
        out += hit - text;
        memcpy(out, replacement, replacement_length);
        out += replacement_length;
        text = hit + pattern_length;
    }
    // Copies what follows the last replacement, or the whole text when nothing matched, together
    // with the terminator.
    strcpy(out, text);
    return result;
}

static int compare_strings(const void *a, const void *b)
{
    // qsort passes pointers to the array elements, which are themselves pointers, hence the extra
    // dereference. The order is by byte value, not by locale.
    return strcmp(*(char *const *)a, *(char *const *)b);
}

void sort_strings(char **array, unsigned count)
{
    qsort(array, count, sizeof *array, compare_strings);
}

// The list ends at its first zero, which stays in place: 1, 2, 3, 0 becomes 3, 2, 1, 0. A zero can
// therefore not be an element.
void reverse_int_list(int *list)
{
    int *end = list;
    while (*end)
        end++;
    // end starts on the terminating zero, so it is stepped back before each comparison and swap.
    while (list < --end) {
        int t = *list;
        *list++ = *end;
        *end = t;
    }
}

// Decodes in place, which works because the output is never longer than the input. Strict mode
// keeps '+' as it is and has two special results: null for a malformed escape, and text + 1 for an
// escape that yields NUL or a slash. Callers using strict mode must check for both before using
// the string.
char *percent_decode(char *text, bool strict)
{
    char *out = text;
    for (const char *in = text; *in;) {
        if (*in == '+' && !strict) {
            *out++ = ' ';
            in++;
            continue;
        }
        if (*in == '%') {
            int high = hex_digit_value(in[1]);
            // The second digit is looked at only if the first was valid, so a '%' at the very end
            // does not lead past the terminator.
            int low = high >= 0 ? hex_digit_value(in[2]) : -1;
            if (low >= 0) {
                char c = (char)(high << 4 | low);
                if (strict && (c == '\0' || c == '/')) {
                    *out = '\0';
                    return text + 1;
                }
                *out++ = c;
                in += 3;
                continue;
            }
            // Outside strict mode a bad escape is no error: the '%' is copied like any other
            // character, and "5%zz" stays unchanged.
            if (strict)
                return nullptr;
        }
        *out++ = *in++;
    }
    *out = '\0';
    return text;
}

// Accepts one or two hex digits per byte, so "0:1a:2:3:4:5" gives 00 1a 02 03 04 05. The bytes are
// collected locally first, so a failed parse leaves hardware untouched.
bool parse_mac_address(const char *text, struct sockaddr *hardware)
{
    unsigned char bytes[6];
    for (int i = 0; i < 6; i++) {
        int high = hex_digit_value(*text);
        if (high < 0)
            return false;
        text++;
        int low = hex_digit_value(*text);
        if (low >= 0) {
            high = high << 4 | low;
            text++;
        }
        bytes[i] = (unsigned char)high;
        // The pointer moves only after the first five bytes, since the comparison with 5 is made
        // first; the sixth byte must be followed by the end of the text.
        if (i < 5 && *text++ != ':')
            return false;
    }
    if (*text)
        return false;
    hardware->sa_family = ARPHRD_ETHER;
    memcpy(hardware->sa_data, bytes, 6);
    return true;
}

// Works purely on the text, without looking up symbolic links. The path must begin with a slash,
// because the first character is kept and never rewritten. "/a/./b/../c" becomes "/a/c", and
// repeated or trailing slashes disappear.
char *normalize_path(char *path)
{
    // The writer never overtakes the reader, so one buffer serves both.
    char *root_end = path + 1;
    char *out = root_end;
    const char *in = path;
    for (;;) {
        while (*in == '/')
            in++;
        if (!*in)
            break;
        const char *start = in;
        while (*in && *in != '/')
            in++;
        size_t length = in - start;
        if (length == 1 && start[0] == '.')
            continue;
        // Drops the last component written, then the slash before it. At the root there is nothing
        // to drop, so "/../x" becomes "/x".
        if (length == 2 && start[0] == '.' && start[1] == '.') {
            while (out > root_end && out[-1] != '/')
                out--;
            if (out > root_end)
                out--;
            continue;
        }
        if (out > root_end)
            *out++ = '/';
        // Source and target lie in the same buffer and may overlap once something has been
        // removed.
        memmove(out, start, length);
        out += length;
    }
    *out = '\0';
    return path;
}

// The result is a new string for the caller to free, or null when the current directory cannot be
// determined. The path need not exist, since only its text is processed.
char *absolute_path(const char *path)
{
    char *whole;
    if (path[0] == '/') {
        whole = must_strdup(path);
    } else {
        char *directory = getcwd_or_warn();
        if (!directory)
            return nullptr;
        whole = concat_path(directory, path);
        free(directory);
    }
    return normalize_path(whole);
}

bool is_directory_path(const char *path, bool follow)
{
    struct stat st;
    // Without follow, a symbolic link to a directory is judged as a link and gives false. A path
    // that cannot be examined also gives false.
    return (follow ? stat(path, &st) : lstat(path, &st)) == 0 && S_ISDIR(st.st_mode);
}

// names is a run of NUL-terminated strings closed by an empty one, parallel to values. The result
// is the bits that no entry covered, so the caller can print them in another form.
unsigned print_flag_names(const unsigned *values, const char *names, unsigned bits, const char *separator)
{
    bool first = true;
    for (; *names; names += strlen(names) + 1, values++) {
        if (*values & bits) {
            printf("%s%s", first ? "" : separator, names);
            first = false;
            // Bits already named are removed, so a later entry for the same bits stays silent.
            // With values 3, 1, 4 and bits 13, entries one and three are printed and 8 is
            // returned.
            bits &= ~*values;
        }
    }
    return bits;
}

void print_visible_char(int c, FILE *stream)
{
    // A negative value comes from a signed char with its top bit set; the low seven bits then go
    // through the same tests. So -1 becomes 127 and prints as "M-^?".
    if (c < 0) {
        fputs("M-", stream);
        c &= 0x7f;
    }
    if (c < 32) {
        putc('^', stream);
        // Adding 64 turns a control code into its letter: 10 prints as "^J".
        putc(c + 64, stream);
    } else if (c == 127) {
        fputs("^?", stream);
    } else if (c == 155) {
        fputs("^{", stream);
    } else {
        putc(c, stream);
    }
}

int keyword_index(const char *list, const char *word)
{
    for (int i = 0; *list; i++, list += strlen(list) + 1)
        if (strcmp(list, word) == 0)
            return i;
    return -1;
}

// Accepts an abbreviation if it fits exactly one keyword. In a list of "add", "address" and "del",
// "d" gives 2, "ad" gives -1 as ambiguous, and "add" gives 0 because a full match wins.
int keyword_prefix_index(const char *list, const char *word)
{
    size_t length = strlen(word);
    if (!length)
        return -1;
    int found = -1;
    for (int i = 0; *list; i++, list += strlen(list) + 1) {
        if (strcmp(list, word) == 0)
            return i;
        // -2 marks a second match and stays for the rest of the loop, which keeps running because
        // an exact match may still follow.
        if (strncmp(list, word, length) == 0)
            found = found == -1 ? i : -2;
    }
    return found < 0 ? -1 : found;
}

// ---- PATH search --------------------------------------------------------------------

bool is_executable_file(const char *path)
{
    struct stat st;
    // access alone would also accept a directory that may be searched, so the file type is checked
    // as well.
    return access(path, X_OK) == 0 && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Walks a colon-separated list, cutting it up in place, so the caller must pass a writable copy.
// The cursor moves past each element tried, so calling again finds the next match, and it is null
// once the list is used up. The caller frees the returned path.
char *find_executable(const char *name, char **cursor)
{
    while (*cursor) {
        char *element = *cursor;
        char *colon = strchr(element, ':');
        if (colon) {
            *colon = '\0';
            *cursor = colon + 1;
        } else {
            *cursor = nullptr;
        }
        // An empty element, as in "/bin::/sbin", stands for the current directory.
        char *path = concat_path(*element ? element : ".", name);
        if (is_executable_file(path))
            return path;
        free(path);
    }
    return nullptr;
}

// ---- reading ------------------------------------------------------------------------

static char *read_line(FILE *stream, bool keep_newline)
{
    char *line = nullptr;
    size_t size = 0, length = 0;
    int c;
    while ((c = getc_unlocked(stream)) != EOF) {
        // Keeps one byte in reserve for the terminator, so the store after the loop needs no
        // further growth.
        if (length + 1 >= size) {
            size += 256;
            line = (char *)must_realloc(line, size);
        }
        line[length++] = (char)c;
        // A NUL ends a line as well as a newline, so NUL-separated input can be read piece by
        // piece.
        if (c == '\n' || c == '\0')
            break;
    }
    // Null means end of input with nothing read. An empty line still gives a string, and a last
    // line without a newline is returned as it is.
    if (!length)
        return nullptr;
    line[length] = '\0';
    if (!keep_newline && line[length - 1] == '\n')
        line[length - 1] = '\0';
    return line;
}

char *read_line_stripped(FILE *stream)
{
    return read_line(stream, false);
}

char *read_line_keep(FILE *stream)
{
    return read_line(stream, true);
}

static size_t round_up_1024(size_t n)
{
    // Rounds up to a multiple of 1024: 1 becomes 1024, 1024 stays, and 1025 becomes 2048.
    return (n + 1023) & ~(size_t)1023;
}

char *read_fd_whole(int fd, size_t *limit)
{
    // limit works both ways: on entry it is the most bytes to read, with null or zero meaning the
    // large default, and on return it holds the bytes read. That count matters because the data
    // may contain NULs.
    size_t most = limit && *limit ? *limit : 0x7ffff000;
    size_t want = 1024;
    struct stat st;
    // The reported size is only a first guess; files in /proc report zero yet have content. A file
    // of 3000 bytes asks for 3072 + 1024 = 4096, so one read can take it all and the next sees the
    // end.
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        want = round_up_1024((size_t)st.st_size) + 1024;
    char *buffer = nullptr;
    size_t total = 0;
    while (total < most) {
        if (want > most - total)
            want = most - total;
        buffer = (char *)must_realloc(buffer, total + want + 1);
        ssize_t got = safe_read(fd, buffer + total, want);
        if (got < 0) {
            free(buffer);
            return nullptr;
        }
        if (got == 0)
            break;
        total += got;
        // Later requests grow with the amount read, an eighth of it between 1024 and 65536 bytes.
        // After 100000 bytes the next request is 12500 rounded up to 13312.
        want = round_up_1024(total / 8);
        if (want < 1024)
            want = 1024;
        if (want > 65536)
            want = 65536;
    }
    if (!buffer)
        buffer = (char *)must_alloc(1);
    buffer[total] = '\0';
    if (limit)
        *limit = total;
    return buffer;
}

char *read_until_delimiter(FILE *stream, const char *delimiter, bool drop_delimiter, size_t *limit)
{
    // Unlike in read_fd_whole, a limit of zero really means zero: nothing is read and the result
    // is null.
    size_t most = limit ? *limit : 0x7ffff000;
    size_t delimiter_length = strlen(delimiter);
    char *text = nullptr;
    size_t size = 0, length = 0;
    bool got_any = false;
    while (length < most) {
        int c = getc_unlocked(stream);
        if (c == EOF)
            break;
        got_any = true;
        if (length + 1 >= size) {
            size += 200;
            text = (char *)must_realloc(text, size);
        }
        text[length++] = (char)c;
        // The tail is compared after every byte, so a delimiter of several characters is found
        // wherever it falls. An empty delimiter never matches, and reading goes on to the limit or
        // the end.
        if (delimiter_length && length >= delimiter_length &&
            memcmp(text + length - delimiter_length, delimiter, delimiter_length) == 0) {
            // Dropping only shortens the length: "ab" followed by CR LF goes from 4 to 2. A
            // delimiter standing alone gives an empty string, not null.
            if (drop_delimiter)
                length -= delimiter_length;
            break;
        }
    }
    if (!got_any)
        return nullptr;
    text[length] = '\0';
    if (limit)
        *limit = length;
    return text;
}

char *read_until(FILE *stream, const char *delimiter)
{
    size_t limit = 0x7ffff000;
    return read_until_delimiter(stream, delimiter, false, &limit);
}

// ---- CRC-32 -------------------------------------------------------------------------

uint32_t *crc32_table(uint32_t *table, bool big_endian)
{
    // A caller's table must have room for 256 entries; with null a new one is allocated and
    // returned.
    if (!table)
        table = (uint32_t *)must_alloc(256 * sizeof *table);
    for (uint32_t i = 0; i < 256; i++) {
        // Both forms use the same polynomial with its bits in opposite order, so the byte starts
        // at the end where bits are shifted out. In the big-endian form entry 1 is 0x04C11DB7; in
        // the reflected form entry 128 is 0xEDB88320.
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

// Needs the table built with big_endian false. No inversion is done before or after, so the caller
// supplies the start value and any final step, and may feed the data in several pieces by passing
// each result on.
uint32_t crc32_update_reflected(uint32_t crc, const void *data, size_t length, const uint32_t *table)
{
    const unsigned char *bytes = (const unsigned char *)data;
    while (length--)
        crc = (crc >> 8) ^ table[(crc ^ *bytes++) & 255];
    return crc;
}

// ---- sockets ---------------------------------------------------------------------------

ssize_t receive_with_destination(int fd, void *buffer, size_t size, int flags, struct sockaddr *source,
                                 struct sockaddr *destination, socklen_t length)
{
    struct iovec part = {buffer, size};
    // Room for the larger of the two packet-info messages on any ABI.
    union {
        // Never read; it gives the byte array the alignment that the CMSG macros expect.
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(struct in6_pktinfo))];
    } control;
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_name = source;
    message.msg_namelen = length;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    ssize_t got = recvmsg(fd, &message, flags);
    if (got < 0)
        return got;
    // The destination stays all zero if the kernel attaches no packet information, which it does
    // only after the matching socket option was switched on. The port also stays zero, as these
    // messages carry only an address.
    memset(destination, 0, length);
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        // The length test keeps an address from being written into a caller's structure that is
        // too small for it.
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && length >= sizeof(sockaddr_in)) {
            struct in_pktinfo info;
            // Copied out rather than read through a cast pointer, since the payload need not be
            // aligned for the structure.
            memcpy(&info, CMSG_DATA(c), sizeof info);
            auto *to = (struct sockaddr_in *)destination;
            to->sin_family = AF_INET;
            to->sin_addr = info.ipi_addr;
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && length >= sizeof(sockaddr_in6)) {
            struct in6_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof info);
            auto *to = (struct sockaddr_in6 *)destination;
            to->sin6_family = AF_INET6;
            to->sin6_addr = info.ipi6_addr;
        }
    }
    return got;
}

// ---- processes -----------------------------------------------------------------------

static const char *base_name_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The kernel keeps 15 characters of a command name; a script run by an
// interpreter shows its own name there, so longer names are checked
// against the script argument, the first argument and the executable too.
static bool process_has_name(const process_record *p, const char *name)
{
    size_t command_length = strlen(p->command);
    // The comparison includes the terminator of a short name, so "ssh" does not match "sshd". Only
    // a command of full length leaves open whether the name was cut.
    if (strncmp(p->command, name, 15) == 0) {
        if (command_length < 15)
            return true;
        if (p->command_line) {
            const char *end = p->command_line + p->command_line_length;
            // The NULs between arguments are kept, so the second argument starts just after the
            // first terminator. The check against end covers a command line with a single
            // argument.
            const char *second = p->command_line + strlen(p->command_line) + 1;
            if (second < end && strcmp(base_name_of(second), name) == 0)
                return true;
        }
    }
    if (p->command_line && strcmp(base_name_of(p->command_line), name) == 0)
        return true;
    return p->executable && strcmp(base_name_of(p->executable), name) == 0;
}

int *find_pids_by_name(const char *name)
{
    int *pids = (int *)must_alloc(sizeof *pids);
    unsigned count = 0;
    process_record *p = nullptr;
    // The loop must run until null, because that last call is what frees the record. Only the
    // number is kept from each process, as the record is reused.
    while ((p = scan_processes(p, PROCESS_PID | PROCESS_COMMAND | PROCESS_FULL_COMMAND_LINE |
                                      PROCESS_EXECUTABLE))) {
        if (!process_has_name(p, name))
            continue;
        // Room for the new entry and the closing zero. With no match at all, the list is just that
        // zero, never null.
        pids = (int *)must_realloc(pids, (count + 2) * sizeof *pids);
        pids[count++] = (int)p->pid;
    }
    pids[count] = 0;
    return pids;
}

unsigned count_processors(void)
{
    FILE *stat_file = must_fopen_for_read("/proc/stat");
    unsigned count = 0;
    bool in_cpu_lines = false;
    char line[256];
    while (fgets(line, sizeof line, stat_file)) {
        // The cpu lines stand together, so the first other line after them ends the search and the
        // rest of the file is not read.
        if (strncmp(line, "cpu", 3) != 0) {
            if (in_cpu_lines)
                break;
            continue;
        }
        in_cpu_lines = true;
        // The summary line starts with "cpu" and a space; only lines with a number stand for a
        // processor.
        if (line[3] < '0' || line[3] > '9')
            continue;
        // The result is the highest number plus one, so cpu0 and cpu2 without cpu1 give 3. This
        // suits arrays indexed by processor number.
        unsigned n = (unsigned)strtoul(line + 3, nullptr, 10);
        if (n + 1 > count)
            count = n + 1;
        // A long line: drop the rest so it is not read as a line of its own.
        while (!strchr(line, '\n') && fgets(line, sizeof line, stat_file))
            ;
    }
    fclose(stat_file);
    return count;
}

static unsigned long long read_field(const char **cursor, int base)
{
    char *end;
    unsigned long long value = strtoull(*cursor, &end, base);
    // Skips whatever is left of the field after the digits, then one separator. Reading "1a-2b 7"
    // in base 16 gives 0x1a and leaves the cursor on the 7. At the end of the text the cursor
    // stays on the NUL, and further calls return 0.
    while ((unsigned char)*end > ' ')
        end++;
    if (*end)
        end++;
    *cursor = end;
    return value;
}

unsigned long long read_hex_field(const char **cursor)
{
    return read_field(cursor, 16);
}

unsigned long long read_decimal_field(const char **cursor)
{
    return read_field(cursor, 10);
}

// Counts single spaces, so two in a row enclose an empty field. Skipping 2 in "a b c" gives "c";
// null means the text had fewer spaces than asked for.
const char *skip_fields(const char *text, int n)
{
    while (n-- > 0) {
        text = strchr(text, ' ');
        if (!text)
            return nullptr;
        text++;
    }
    return text;
}

// ---- pid files -----------------------------------------------------------------------

static bool pid_file_written;

void write_pid_file(const char *path)
{
    if (!path)
        return;
    // No O_TRUNC before we know what we opened: a planted link or device
    // must not be emptied or written.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0) {
        char text[16];
        int length = snprintf(text, sizeof text, "%d\n", (int)getpid());
        // The flag is set only after the complete number was written, because remove_pid_file
        // relies on it.
        if (full_write(fd, text, length) == length)
            pid_file_written = true;
    }
    close(fd);
}

// Does nothing unless write_pid_file succeeded before, so a failed start does not delete a pid
// file left by another process. Clearing the flag makes a second call harmless.
void remove_pid_file(const char *path)
{
    if (path && pid_file_written) {
        unlink(path);
        pid_file_written = false;
    }
}

// ---- mounting ---------------------------------------------------------------------------

int loop_attach(char **device, const char *file, unsigned long long offset, bool read_only)
{
    // Results of this function: 0 for attached writable, 1 for attached read-only, a negated errno
    // when the file does not open, and -1 when no device could be used.
    int file_fd = open(file, read_only ? O_RDONLY : O_RDWR);
    if (file_fd < 0 && !read_only) {
        file_fd = open(file, O_RDONLY);
        read_only = true;
    }
    if (file_fd < 0)
        return -errno;
    for (unsigned n = 0; n < 1048576; n++) {
        char name[32];
        const char *path = *device;
        // A device named by the caller is the only one tried. Otherwise the nodes are tried from
        // /dev/loop0 upward, and the first missing one ends the search.
        if (!path) {
            snprintf(name, sizeof name, "/dev/loop%u", n);
            path = name;
        }
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISBLK(st.st_mode))
            break;
        bool device_read_only = read_only;
        int fd = open(path, read_only ? O_RDONLY : O_RDWR);
        // A writable open can be refused with EROFS; the device is then used read-only, and the
        // result tells the caller so.
        if (fd < 0 && errno == EROFS) {
            fd = open(path, O_RDONLY);
            device_read_only = true;
        }
        if (fd >= 0) {
            struct loop_info64 info;
            // Free means "no status": ENXIO. Another mount may take it between
            // the query and LOOP_SET_FD; then SET_FD fails and we move on.
            if (ioctl(fd, LOOP_GET_STATUS64, &info) < 0 && errno == ENXIO &&
                ioctl(fd, LOOP_SET_FD, file_fd) == 0) {
                memset(&info, 0, sizeof info);
                copy_string_bounded((char *)info.lo_file_name, file, LO_NAME_SIZE);
                info.lo_offset = offset;
                // Until this succeeds the device shows the file from its start, without the
                // offset. If it fails, the device is released again before moving on.
                if (ioctl(fd, LOOP_SET_STATUS64, &info) == 0) {
                    // The loop device holds its own reference to the file, so neither descriptor
                    // is needed to keep it attached.
                    close(fd);
                    close(file_fd);
                    if (!*device)
                        *device = must_strdup(path);
                    return device_read_only ? 1 : 0;
                }
                ioctl(fd, LOOP_CLR_FD, 0);
            }
            close(fd);
        }
        if (*device)
            break;
    }
    close(file_fd);
    return -1;
}

// Returns 0 when detached, 1 when the device does not open, and -1 when the kernel refuses the
// request.
int loop_detach(const char *device)
{
    int fd = open(device, O_RDONLY);
    if (fd < 0)
        return 1;
    int result = ioctl(fd, LOOP_CLR_FD, 0);
    close(fd);
    return result;
}

bool mount_option_list_matches(const struct mntent *entry, const char *list)
{
    if (!list)
        return true;
    // A leading "no" negates the whole list, not just its first type: "nonfs,cifs" rejects both
    // nfs and cifs and accepts ext4.
    bool negated = strncmp(list, "no", 2) == 0;
    if (negated)
        list += 2;
    size_t type_length = strlen(entry->mnt_type);
    for (const char *p = list;;) {
        const char *comma = strchrnul(p, ',');
        // Comparing the lengths first keeps "ext" from matching "ext4".
        if ((size_t)(comma - p) == type_length && strncmp(p, entry->mnt_type, type_length) == 0)
            return !negated;
        if (!*comma)
            break;
        p = comma + 1;
    }
    return negated;
}

// ---- real-time clock ---------------------------------------------------------------------

// -1 when the node does not open for any reason but a busy device; a device
// still busy after a second ends the applet.
static int open_rtc_retrying(const char *name, int flags)
{
    for (int attempt = 0; attempt < 50; attempt++) {
        int fd = open(name, flags);
        if (fd >= 0 || errno != EBUSY)
            return fd;
        // Fifty attempts 20 ms apart make up the one second of waiting.
        usleep(20000);
    }
    return must_open(name, flags);
}

int rtc_open(const char **device, int flags)
{
    // A device given by the caller is the only candidate. Its failed open is repeated through
    // must_open, which deals with the error.
    if (*device) {
        int fd = open_rtc_retrying(*device, flags);
        return fd >= 0 ? fd : must_open(*device, flags);
    }
    static const char *const names[] = {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"};
    for (const char *name : names) {
        int fd = open_rtc_retrying(name, flags);
        if (fd >= 0) {
            *device = name;
            // The caller now also knows which node was used. The name is a string constant, so it
            // outlives this call and must not be freed.
            return fd;
        }
    }
    return must_open(names[2], flags);
}

void rtc_read_time(struct tm *time, int fd)
{
    struct rtc_time clock;
    memset(&clock, 0, sizeof clock);
    must_ioctl(fd, RTC_RD_TIME, &clock, "RTC_RD_TIME");
    memset(time, 0, sizeof *time);
    time->tm_sec = clock.tm_sec;
    time->tm_min = clock.tm_min;
    time->tm_hour = clock.tm_hour;
    time->tm_mday = clock.tm_mday;
    time->tm_mon = clock.tm_mon;
    time->tm_year = clock.tm_year;
    time->tm_wday = clock.tm_wday;
    time->tm_yday = clock.tm_yday;
    // The clock chip knows nothing of summer time; -1 makes mktime work it out from the zone
    // rules.
    time->tm_isdst = -1;
}

time_t rtc_time_to_seconds(struct tm *time, bool is_utc)
{
    // mktime reads the fields as local time, which is right for a clock kept in local time.
    if (!is_utc)
        return mktime(time);
    const char *old = getenv("TZ");
    // Copied because changing TZ may invalidate the string that getenv returned.
    char *saved = old ? must_strdup(old) : nullptr;
    // mktime has no zone argument, so the zone of the whole process is switched for one call and
    // then put back. Other threads must not use local time meanwhile.
    must_setenv("TZ", "UTC0");
    tzset();
    time_t seconds = mktime(time);
    // An unset TZ and an empty one mean different things, so a variable that was missing is
    // removed again rather than set to "".
    if (saved)
        must_setenv("TZ", saved);
    else
        unsetenv("TZ");
    tzset();
    free(saved);
    return seconds;
}

// A missing file counts as local time. Any line starting with "UTC" is enough, whatever its
// position.
bool adjtime_says_utc(void)
{
    FILE *f = fopen("/etc/adjtime", "r");
    if (!f)
        return false;
    bool utc = false;
    char line[128];
    while (!utc && fgets(line, sizeof line, f))
        utc = strncmp(line, "UTC", 3) == 0;
    fclose(f);
    return utc;
}
