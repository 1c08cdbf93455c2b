// The key reader and the terminal-size query that the line editor and the
// full-screen applets (vi, less, top) share, and the standard-input mode setter.
#pragma once

struct termios;

// ---- keys ----------------------------------------------------------------

// Key codes beyond the plain bytes 0..255.
enum {
    KEY_UP = -2,
    KEY_DOWN = -3,
    KEY_RIGHT = -4,
    KEY_LEFT = -5,
    KEY_HOME = -6,
    KEY_END = -7,
    KEY_INSERT = -8,
    KEY_DELETE = -9,
    KEY_PAGE_UP = -10,
    KEY_PAGE_DOWN = -11,
    KEY_ALT_RIGHT = -36,
    KEY_ALT_LEFT = -37,
    KEY_CTRL_RIGHT = -68,
    KEY_CTRL_LEFT = -69,
};

// A cursor position report (ESC [ row ; column R) comes back as one code:
// bit 31 set, bit 30 clear, the row in bits 15-29 and the column in bits 0-14.
// Every other negative code has bit 30 set, so the two never meet.
inline bool key_is_cursor_report(int key)
{
    return key < 0 && !(key & 0x40000000);
}
inline unsigned cursor_report_row(int key)
{
    return ((unsigned)key >> 15) & 0x7fff;
}
inline unsigned cursor_report_column(int key)
{
    return (unsigned)key & 0x7fff;
}

// Bytes of an escape sequence that read_key read ahead but did not use; byte 0
// counts them. Zero it before the first call and keep it between calls.
enum { KEY_PENDING_SIZE = 20 };

// Reads one key from fd: a byte 0..255 or a code above. timeout_ms -1 waits
// forever, below -1 reads without waiting first (the caller has polled).
// Returns -1 at end of file, on a read error, or on a timeout (errno EAGAIN).
int read_key(int fd, char *pending, int timeout_ms);

// ---- terminal size --------------------------------------------------------

// Fills width and height (either may be null) from the terminal, then from
// COLUMNS and LINES, else 80 by 24. Returns 0 when both came from the
// terminal or the environment, else TERMINAL_WIDTH_DEFAULTED and/or
// TERMINAL_HEIGHT_DEFAULTED for the ones that fell back.
enum { TERMINAL_WIDTH_DEFAULTED = 1, TERMINAL_HEIGHT_DEFAULTED = 2 };
int get_terminal_size(int fd, unsigned *width, unsigned *height);
unsigned get_terminal_width(int fd);

// ---- modes ----------------------------------------------------------------

int set_stdin_termios(const struct termios *settings);
