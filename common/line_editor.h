// Interactive line input with history and completion.
#pragma once

#include <cstdint>

enum {
    LINE_EDITOR_HISTORY = 0x1,      // keep and browse a history of accepted lines
    LINE_EDITOR_COMPLETION = 0x2,   // Tab completes file and command names
    LINE_EDITOR_OWN_PATH = 0x10,    // search path_value instead of the environment's PATH
    // Set by the caller for one read: the line continues the command of the
    // line before it, so history keeps both as one entry, joined by a newline.
    LINE_EDITOR_CONTINUATION = 0x20,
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
    bool newest_is_last_line;       // the last accepted line made the newest entry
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
