// Interactive line input with history and completion, plus the key reader and
// terminal-size query that the full-screen applets share.
#pragma once

#include <cstdint>

enum {
    LINE_EDITOR_HISTORY = 0x1,      // keep and browse a history of accepted lines
    LINE_EDITOR_COMPLETION = 0x2,   // Tab completes file and command names
    LINE_EDITOR_OWN_PATH = 0x10,    // search path_value instead of the environment's PATH
    LINE_EDITOR_HISTORY_MAX = 256,
    LINE_EDITOR_LINE_MAX = 512,     // line_editor_read caps the buffer size here
};

// One per user of the editor, kept for the life of the process.
struct line_editor_options {
    unsigned flags;
    const char *path_value;         // the caller's PATH, stored before each read
    int count;                      // history entries 0..count-1, oldest first
    int current;                    // entry shown while browsing
    int capacity;                   // LINE_EDITOR_HISTORY_MAX
    // The slot after the last entry holds the line being typed while browsing.
    char *entries[LINE_EDITOR_HISTORY_MAX + 1];
};

// Zero-filled record with the given flags; dies when memory runs out.
line_editor_options *line_editor_new(unsigned flags);

// Reads one line from descriptor 0 into buffer (size at most 512 is used),
// showing prompt after expanding its backslash escapes. Returns the length
// including the final newline; 0 when the user pressed the interrupt key (the
// buffer is then empty); -1 at end of input or on a read error, and also on a
// timeout (errno EAGAIN). timeout_ms -1 waits forever. options may be null.
// The terminal mode and the SIGWINCH handler are restored before returning.
int line_editor_read(line_editor_options *options, const char *prompt, char *buffer, int size,
                     int timeout_ms);

// Prints every history entry as "%4d %s\n" with its index from 0.
void line_editor_print_history(const line_editor_options *options);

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
