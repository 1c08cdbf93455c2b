// The escape-sequence key reader, the terminal-size query and the
// standard-input mode setter.
#include "common/terminal.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// ---- terminal size ---------------------------------------------------------

static unsigned size_or_default(unsigned value, const char *variable, unsigned fallback, int *defaulted, int bit)
{
    if (value == 0) {
        const char *text = getenv(variable);
        value = text ? (unsigned)atoi(text) : 0;
    }
    if (value < 2 || value > 29999) {
        *defaulted |= bit;
        return fallback;
    }
    return value;
}

int get_terminal_size(int fd, unsigned *width, unsigned *height)
{
    struct winsize size;
    memset(&size, 0, sizeof size);
    ioctl(fd, TIOCGWINSZ, &size);
    int defaulted = 0;
    unsigned columns = size_or_default(size.ws_col, "COLUMNS", 80, &defaulted, TERMINAL_WIDTH_DEFAULTED);
    unsigned rows = size_or_default(size.ws_row, "LINES", 24, &defaulted, TERMINAL_HEIGHT_DEFAULTED);
    if (width)
        *width = columns;
    if (height)
        *height = rows;
    return defaulted;
}

unsigned get_terminal_width(int fd)
{
    unsigned width;
    get_terminal_size(fd, &width, nullptr);
    return width;
}

// ---- read_key ----------------------------------------------------------------

// Each entry: the bytes after ESC, the last with bit 7 set, then the code as a
// byte (its negation). Order matters only for readability: no entry is a
// prefix of another.
static const unsigned char escape_table[] = {
    'O', 'A' | 0x80, 2,   'O', 'B' | 0x80, 3,   'O', 'C' | 0x80, 4,   'O', 'D' | 0x80, 5,
    'O', 'H' | 0x80, 6,   'O', 'F' | 0x80, 7,
    '[', 'A' | 0x80, 2,   '[', 'B' | 0x80, 3,   '[', 'C' | 0x80, 4,   '[', 'D' | 0x80, 5,
    '[', 'H' | 0x80, 6,   '[', 'F' | 0x80, 7,
    '[', '1', '~' | 0x80, 6,    '[', '2', '~' | 0x80, 8,    '[', '3', '~' | 0x80, 9,
    '[', '4', '~' | 0x80, 7,    '[', '5', '~' | 0x80, 10,   '[', '6', '~' | 0x80, 11,
    '[', '7', '~' | 0x80, 6,    '[', '8', '~' | 0x80, 7,
    '[', '1', ';', '5', 'C' | 0x80, 68,   '[', '1', ';', '5', 'D' | 0x80, 69,
    '[', '1', ';', '3', 'C' | 0x80, 36,   '[', '1', ';', '3', 'D' | 0x80, 37,
    0,
};

enum { ESCAPE_WAIT_MS = 50, ESCAPE_MAX_BYTES = 15 };

// One byte: from the pending buffer first, else from fd after waiting at
// most wait_ms (-1 forever, below -1 not at all). -1 with errno EAGAIN on a
// timeout, -1 at end of file or on an error.
static int next_byte(int fd, char *pending, int wait_ms)
{
    unsigned char count = (unsigned char)pending[0];
    if (count) {
        if (count > KEY_PENDING_SIZE - 1)
            count = KEY_PENDING_SIZE - 1;
        unsigned char byte = (unsigned char)pending[1];
        memmove(pending + 1, pending + 2, count - 1);
        pending[0] = (char)(count - 1);
        return byte;
    }
    if (wait_ms >= -1) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll_retrying(&p, 1, wait_ms);
        if (ready == 0)
            errno = EAGAIN;
        if (ready <= 0)
            return -1;
    }
    unsigned char byte;
    if (safe_read(fd, &byte, 1) != 1)
        return -1;
    return byte;
}

static void keep_pending(char *pending, const unsigned char *bytes, unsigned n)
{
    unsigned char count = (unsigned char)pending[0];
    if (count + n > KEY_PENDING_SIZE - 1)
        return;
    memcpy(pending + 1 + count, bytes, n);
    pending[0] = (char)(count + n);
}

// Code of a complete table entry equal to sequence, 0 when sequence is only
// a prefix of some entry, 1 when it starts none.
static int match_escape(const unsigned char *sequence, unsigned length)
{
    bool prefix = false;
    for (const unsigned char *entry = escape_table; *entry;) {
        unsigned i = 0;
        bool same = true;
        const unsigned char *p = entry;
        for (;; p++, i++) {
            unsigned char byte = *p & 0x7f;
            bool last = *p & 0x80;
            if (i < length && byte != sequence[i])
                same = false;
            if (last)
                break;
        }
        unsigned entry_length = i + 1;
        if (same) {
            if (entry_length == length)
                return -(int)p[1];
            if (entry_length > length)
                prefix = true;
        }
        entry = p + 2;
    }
    return prefix ? 0 : 1;
}

// ESC [ row ; column R with both numbers in 1..32767.
static int cursor_report(const unsigned char *sequence, unsigned length)
{
    if (length < 5 || sequence[0] != '[' || sequence[length - 1] != 'R')
        return 0;
    unsigned numbers[2] = {0, 0}, which = 0, digits = 0;
    for (unsigned i = 1; i < length - 1; i++) {
        unsigned char c = sequence[i];
        if (c == ';' && which == 0 && digits) {
            which = 1;
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 6) {
            numbers[which] = numbers[which] * 10 + (c - '0');
            digits++;
        } else {
            return 0;
        }
    }
    if (which != 1 || !digits)
        return 0;
    if (numbers[0] == 0 || numbers[0] >= 32768 || numbers[1] == 0 || numbers[1] >= 32768)
        return 0;
    return (int)(0x80000000u | (numbers[0] << 15) | numbers[1]);
}

int read_key(int fd, char *pending, int timeout_ms)
{
    for (;; timeout_ms = timeout_ms < -1 ? 0 : timeout_ms) {
        // After a dropped sequence a caller that polled for us gets EAGAIN
        // rather than a read that blocks.
        int first = next_byte(fd, pending, timeout_ms);
        if (first != 27)
            return first;

        unsigned char sequence[ESCAPE_MAX_BYTES];
        unsigned length = 0;
        bool matching = true;
        for (;;) {
            int byte = next_byte(fd, pending, ESCAPE_WAIT_MS);
            if (byte < 0) {
                if (length <= 1) {
                    keep_pending(pending, sequence, length);
                    return 27;
                }
                break;  // an unknown sequence: drop it
            }
            if (byte == 27) {
                // A new ESC never belongs to the sequence before it: that
                // one was a lone ESC, and this one starts the next key.
                unsigned char escape = 27;
                keep_pending(pending, &escape, 1);
                return 27;
            }
            sequence[length++] = (unsigned char)byte;
            if (matching) {
                int code = match_escape(sequence, length);
                if (code < 0)
                    return code;
                if (code == 0)
                    continue;
                matching = false;
            }
            int report = cursor_report(sequence, length);
            if (report)
                return report;
            // A control sequence ends at its final byte; anything typed after
            // it is a new key, not part of this one.
            if (length >= 2 && sequence[0] == '[' && byte >= 0x40 && byte <= 0x7e)
                break;
            if (length >= ESCAPE_MAX_BYTES)
                break;
        }
    }
}

// ---- modes ----------------------------------------------------------------

int set_stdin_termios(const struct termios *settings)
{
    return tcsetattr(0, TCSANOW, settings);
}
