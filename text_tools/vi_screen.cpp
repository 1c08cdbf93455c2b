// vi screen and keys: the terminal, messages, reading keys and answers,
// and redrawing only the rows that changed.
#include "text_tools/vi_internal.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

// Puts the edited text on a terminal in raw mode and supplies the editor's keys. A key comes from
// the replay queue first and from the terminal only when that is drained, and is also appended to
// the repeat buffer while recording. Signal handlers only set the flags below, and the wait for a
// key acts on them when its poll is interrupted. Drawing compares each composed row with a shadow
// copy of what the terminal shows, so the screen must be measured, which allocates the shadow,
// before the first refresh. Messages are stored first and printed later by the status line code.
static volatile sig_atomic_t got_winch, got_int, got_tstp;

// ---- terminal ---------------------------------------------------------------

void vi_out(const char *s) { fputs(s, stdout); }
static void out_n(const char *s, size_t n) { fwrite(s, 1, n, stdout); }

void vi_raw_mode(void)
{
    if (!vi->have_tty)
        return;
    // Starting from the saved settings rather than the current ones makes repeated calls harmless.
    // ISIG is not touched, so if it was on, the interrupt and suspend keys still raise signals.
    struct termios t = vi->saved_tty;
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &t);
}

void vi_cooked_mode(void)
{
    // Buffered escape sequences have to reach the terminal before its settings change.
    fflush(stdout);
    if (vi->have_tty)
        tcsetattr(0, TCSANOW, &vi->saved_tty);
}

void vi_go_bottom_and_clear(void)
{
    printf("\033[%u;1H\033[K", vi->rows);
}

// A hang-up or kill must not leave the user's terminal raw and switched.
void vi_fatal_signal(int sig)
{
    if (vi->have_tty)
        tcsetattr(0, TCSANOW, &vi->saved_tty);
    // Uses write, since stdio is not safe inside a signal handler; output still buffered in stdout
    // is not flushed here.
    static const char leave[] = "\033[?1049l";
    (void)!write(1, leave, sizeof leave - 1);
    kill_self_with_signal(sig);
}

void vi_note_signal(int sig)
{
    if (sig == SIGWINCH)
        got_winch = 1;
    else if (sig == SIGINT)
        got_int = 1;
    else
        got_tstp = 1;
}

void vi_catch_signal(int sig, void (*handler)(int))
{
    struct sigaction sa;
    // The zeroed sa_flags leave out SA_RESTART, so an interrupted wait fails with EINTR, which
    // terminal_key depends on.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void vi_measure_screen(void)
{
    unsigned width = 80, height = 24;
    if (get_terminal_size(0, &width, &height) != 0 && vi->have_tty) {
        // No size from the terminal or the environment: ask the terminal
        // where the cursor lands when sent far down and right.
        vi_out("\033[999;999H\033[6n");
        fflush(stdout);
        int k = read_key(0, vi->keys, 100);
        if (k != -1 && key_is_cursor_report(k)) {
            height = cursor_report_row(k);
            width = cursor_report_column(k);
        }
    }
    // The caps hold the shadow to about 1 MiB (1024 * 1024 + 8 bytes). A size of 0 or 1 falls back
    // to 80 or 24, so there is at least one text row above the status row.
    if (width > 1024)
        width = 1024;
    if (height > 1024)
        height = 1024;
    if (width < 2)
        width = 80;
    if (height < 2)
        height = 24;
    vi->rows = height;
    vi->columns = width;
    // The new shadow is blank whatever the terminal shows, so a full refresh has to follow before
    // row comparison means anything.
    free(vi->shadow);
    vi->shadow = (char *)must_alloc((size_t)height * width + 8);
    memset(vi->shadow, ' ', (size_t)height * width + 8);
}

// ---- messages -----------------------------------------------------------------

void vi_show_message(bool error, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // A long message is cut to fit, and a second one replaces a first that vi_status_line has not
    // yet printed.
    vsnprintf(vi->status, sizeof vi->status, format, args);
    va_end(args);
    vi->status_pending = true;
    vi->status_is_error = error;
}

void vi_indicate_error(void)
{
    if (!(vi->options & option_flash)) {
        vi_out("\007");
        return;
    }
    // Reverses the screen for about 100 ms; poll without descriptors serves as the sleep, hence
    // the flush before it.
    vi_out("\033[?5h");
    vi_refresh(true);
    fflush(stdout);
    poll(nullptr, 0, 100);
    vi_out("\033[?5l");
    vi_refresh(true);
}

char vi_register_letter(int r)
{
    return r == register_default ? 'D' : r == register_line ? 'U' : (char)('a' + r);
}

// ---- keys -----------------------------------------------------------------------

[[noreturn]] static void lost_input(void)
{
    // These sequences are only buffered until vi_cooked_mode flushes them, so they take effect
    // before the message from die.
    vi_go_bottom_and_clear();
    vi_out("\033[?1049l");
    vi_cooked_mode();
    die("can't read user input");
}

static void refresh_after_resize(void);

// A fatal error (memory) must not leave the terminal raw.
void vi_restore_on_die(void)
{
    vi_out("\033[?1049l");
    vi_cooked_mode();
}

// Waits for a key from the terminal, acting on the signals that arrive
// meanwhile: the handlers only note them.
static int terminal_key(void)
{
    fflush(stdout);
    for (;;) {
        // A nonzero first byte counts as input already held in vi->keys. Poll sees only the
        // descriptor and could wait forever beside it.
        if (vi->keys[0] == 0) {
            struct pollfd p = {0, POLLIN, 0};
            int r = poll(&p, 1, -1);
            if (r < 0 && errno == EINTR) {
                if (got_winch) {
                    got_winch = 0;
                    refresh_after_resize();
                }
                if (got_int) {
                    // Cleared before the jump because control does not come back here. The jump
                    // drops every frame up to vi->restart without cleanup, so callers of
                    // vi_get_key must not rely on destructors or a later free.
                    got_int = 0;
                    siglongjmp(vi->restart, 1);
                }
                if (got_tstp) {
                    got_tstp = 0;
                    vi_go_bottom_and_clear();
                    vi_out("\033[?1049l");
                    vi_cooked_mode();
                    // With the default action restored, raise really stops the process and returns
                    // only once it is continued. Then the handler, raw mode and alternate screen
                    // are set up again, and a full redraw replaces whatever was shown meanwhile.
                    signal(SIGTSTP, SIG_DFL);
                    raise(SIGTSTP);
                    vi_catch_signal(SIGTSTP, vi_note_signal);
                    vi_raw_mode();
                    vi_out("\033[?1049h");
                    vi_refresh(true);
                    fflush(stdout);
                }
                continue;
            }
            if (r < 0)
                lost_input();
        }
        int k = read_key(0, vi->keys, -1);
        if (k == -1)
            lost_input();
        // A late reply to the size query in vi_measure_screen is not a key the user typed.
        if (key_is_cursor_report(k))
            continue;
        return (int)k;
    }
}

int vi_get_key(void)
{
    int c;
    if (vi->replay_pos < vi->replay_length) {
        c = vi->replay[vi->replay_pos++];
    } else {
        vi->replay_length = vi->replay_pos = 0;
        c = terminal_key();
    }
    if (vi->recording) {
        // On overflow the whole recording is dropped, so a truncated command is never repeated;
        // the key itself is still returned.
        if (vi->repeat_length >= repeat_max) {
            vi_show_message(true, "last_modifying_cmd overrun");
            vi->recording = false;
            vi->repeat_length = 0;
        } else {
            vi->repeat[vi->repeat_length++] = c;
        }
    }
    return c;
}

bool vi_input_pending(void)
{
    if (vi->replay_pos < vi->replay_length || vi->keys[0])
        return true;
    struct pollfd p = {0, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Reads an answer on the bottom row; false when the user backs out.
bool vi_read_bottom_line(const char *prompt, char *buffer, size_t size)
{
    // The buffer is terminated only on success, so its contents are not usable after a false
    // return.
    size_t n = 0;
    vi_go_bottom_and_clear();
    vi_out(prompt);
    for (;;) {
        int c = vi_get_key();
        if (c == '\n' || c == '\r')
            break;
        if (c == 27)
            return false;
        if (c == 8 || c == 127 || (vi->have_tty && c == vi->saved_tty.c_cc[VERASE])) {
            // Erasing on an empty answer backs out, just as Escape does.
            if (n == 0)
                return false;
            n--;
            vi_out("\b \b");
            continue;
        }
        // Keeps a byte for the terminator and stops the echo short of the right edge: with 80
        // columns and a one-character prompt, at most 77 characters are taken. Codes above 255 do
        // not fit in a byte and are ignored.
        if (c < 32 || c > 255 || n + 1 >= size || strlen(prompt) + n + 2 >= vi->columns)
            continue;
        buffer[n++] = (char)c;
        putchar(c);
    }
    buffer[n] = 0;
    return true;
}

void vi_hit_return(void)
{
    vi_out("\033[7m[Hit return to continue]\033[0m");
    for (;;) {
        int c = vi_get_key();
        if (c == '\n' || c == '\r')
            break;
    }
    vi_refresh(true);
}

// ---- screen -----------------------------------------------------------------------

// Screen column where the byte at p starts, counted from its line start.
unsigned vi_column_of(size_t p)
{
    // The widths here must match vi_position_at_column and compose_row, or the cursor drifts from
    // the drawn text. With a tabstop of 8, a tab at column 3 adds 5 and ends at column 8.
    unsigned col = 0;
    for (size_t q = vi_line_begin(p); q < p; q++) {
        unsigned char c = vi->text[q];
        if (c == '\t')
            col += vi->tabstop - col % vi->tabstop;
        else if (c < 32 || c == 127)
            col += 2;
        else
            col++;
    }
    return col;
}

// The byte of line start p that covers screen column col (or the newline).
size_t vi_position_at_column(size_t p, unsigned want)
{
    unsigned col = 0;
    for (; vi->text[p] != '\n'; p++) {
        unsigned char c = vi->text[p];
        unsigned w = c == '\t' ? vi->tabstop - col % vi->tabstop : (c < 32 || c == 127) ? 2 : 1;
        // Stops at the character whose cells include the wanted column. In "a", tab, "b" with a
        // tabstop of 8, the tab covers columns 1 to 7, so column 5 gives the tab.
        if (col + w > want)
            break;
        col += w;
    }
    return p;
}

// Fills one screen row from the line starting at p; returns the next line.
static size_t compose_row(size_t p, char *row)
{
    unsigned width = vi->columns, left = vi->left_column, col = 0;
    memset(row, ' ', width);
    char cell[8];
    while (vi->text[p] != '\n') {
        unsigned char c = vi->text[p++];
        unsigned n;
        if (c == '\t') {
            n = vi->tabstop - col % vi->tabstop;
            memset(cell, ' ', n);
        } else if (c < 32 || c == 127) {
            cell[0] = '^';
            // Code 1 becomes ^A, and 127 becomes ^?.
            cell[1] = c == 127 ? '?' : (char)(c + '@');
            n = 2;
        } else {
            cell[0] = c >= 128 ? '.' : (char)c;
            n = 1;
        }
        // Clipping works cell by cell, so a tab or ^X pair cut by the left or right edge still
        // shows its visible part.
        for (unsigned i = 0; i < n; i++, col++)
            if (col >= left && col < left + width)
                row[col - left] = cell[i];
        if (col >= left + width) {
            p = vi_line_finish(p);
            break;
        }
    }
    return p + 1;
}

static void sync_cursor(void)
{
    vi_fix_screen_top();
    unsigned text_rows = vi->rows - 1, half = text_rows / 2;
    size_t here = vi_line_begin(vi->dot);
    if (here < vi->screen_top) {
        int distance = vi_count_lines(here, vi->screen_top);
        vi->screen_top = here;
        if ((unsigned)distance > half)
            for (unsigned i = 0; i < half; i++)
                vi->screen_top = vi_prev_line(vi->screen_top);
    } else {
        size_t last = vi->screen_top;
        for (unsigned i = 1; i < text_rows; i++)
            last = vi_next_line(last);
        if (here > last) {
            unsigned distance = vi_count_lines(last, here);
            if (distance > half) {
                vi->screen_top = here;
                for (unsigned i = 0; i < half; i++)
                    vi->screen_top = vi_prev_line(vi->screen_top);
            } else {
                for (unsigned i = 0; i < distance; i++)
                    vi->screen_top = vi_next_line(vi->screen_top);
            }
        }
    }
    unsigned col = vi_column_of(vi->dot);
    if (col < vi->left_column)
        vi->left_column = col - col % vi->tabstop;
    else if (col >= vi->left_column + vi->columns) {
        // Rounds the left edge up to a tabstop multiple. With 80 columns, a tabstop of 8 and the
        // cursor at column 85, want is 6 and the left edge becomes 8, which puts the cursor at
        // screen column 77.
        unsigned want = col - vi->columns + 1;
        vi->left_column = want + (vi->tabstop - want % vi->tabstop) % vi->tabstop;
    }
}

void vi_refresh(bool full)
{
    sync_cursor();
    unsigned width = vi->columns;
    if (full) {
        vi_out("\033[1;1H\033[J");
        memset(vi->shadow, ' ', (size_t)vi->rows * width);
    }
    char *row = (char *)must_alloc(width);
    size_t p = vi->screen_top;
    bool past_end = false;
    for (unsigned r = 0; r + 1 < vi->rows; r++) {
        if (past_end || p >= vi->end) {
            past_end = true;
            memset(row, ' ', width);
            row[0] = '~';
        } else {
            p = compose_row(p, row);
        }
        char *old = vi->shadow + (size_t)r * width;
        // Narrows the output to the span that differs: "abcd" changing to "abxd" gives first 2 and
        // last 3, so one byte is sent.
        unsigned first = 0, last = width;
        while (first < width && old[first] == row[first])
            first++;
        if (first == width)
            continue;
        while (last > first && old[last - 1] == row[last - 1])
            last--;
        printf("\033[%u;%uH", r + 1, first + 1);
        out_n(row + first, last - first);
        memcpy(old + first, row + first, last - first);
    }
    free(row);
    // In command mode the cursor rests on a tab's last cell: a tab at column 3 with a tabstop of 8
    // puts it at column 7.
    unsigned col = vi_column_of(vi->dot);
    if (vi->mode == mode_command && vi->text[vi->dot] == '\t')
        col += vi->tabstop - col % vi->tabstop - 1;
    printf("\033[%u;%uH", vi_count_lines(vi->screen_top, vi->dot) + 1, col - vi->left_column + 1);
}

void vi_status_line(void)
{
    char line[256];
    if (vi->status_pending) {
        vi->status_pending = false;
        vi_go_bottom_and_clear();
        if (vi->status_is_error)
            printf("\033[7m%s\033[0m", vi->status);
        else
            vi_out(vi->status);
        // The computed sum starts at 1, so 0 never matches and the plain status line is redrawn
        // after the message.
        vi->status_sum = 0;
        if (strlen(vi->status) >= vi->columns) {
            vi_out("\r\n");
            vi_hit_return();
            return;
        }
        vi_refresh(false);
        return;
    }
    int cur = vi_line_number(vi->dot), total = vi_total_lines();
    int n = snprintf(line, sizeof line, "%c %s%s%s %d/%d %d%%", "-IR-"[vi->mode],
                     vi->file_name ? vi->file_name : "No file", vi->readonly ? " [Readonly]" : "",
                     vi->modified ? " [Modified]" : "", cur, total, total ? cur * 100 / total : 0);
    // Leaves the last column free. snprintf returns the untruncated length, which may exceed the
    // array, but a cut at 199 or less stays inside it.
    unsigned limit = vi->columns - 1 < 199 ? vi->columns - 1 : 199;
    if ((unsigned)n > limit)
        line[limit] = 0;
    unsigned sum = 1;
    for (const char *s = line; *s; s++)
        sum += (unsigned char)*s;
    if (sum == vi->status_sum)
        return;
    vi->status_sum = sum;
    vi_go_bottom_and_clear();
    vi_out(line);
    vi_refresh(false);
}

static void refresh_after_resize(void)
{
    // Measuring must come first, as it sets the size and blanks the shadow. The full refresh then
    // clears the bottom row too, so the sum is reset to force the status line out again.
    vi_measure_screen();
    vi_refresh(true);
    vi->status_sum = 0;
    vi_status_line();
    fflush(stdout);
}
