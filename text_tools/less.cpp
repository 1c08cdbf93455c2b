// less: a pager that reads its input only as far as the screen needs and
// keeps every line it read, so that the user can page back.
#include "multicall/core.h"
#include "common/descriptors.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/signals.h"
#include "common/terminal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// Shows files or standard input on a terminal one screen at a time, steered by single keys.
// less_main hands over to cat_main when there is no usable terminal; otherwise it fills the shared
// state L and enters command_loop, which runs a command for each key from get_key. Movement
// commands set L->top first, since read_lines uses it to decide how many rows to fetch through
// next_byte, and then print_screen draws. Input is read from descriptor 0, where open_file puts a
// named file, while keys use their own descriptor. Rows and window size can also change inside
// get_key while it waits.
int cat_main(int argc, char **argv);

namespace {

// The values match the letter positions in less_main's option string: E is bit 0, N bit 3 and ~
// bit 4. Moving a letter there means changing the value here.
enum {
    flag_quit_at_end = 0x1,
    flag_line_numbers = 0x8,
    flag_empty_filler = 0x10,
};
// Seven digits, so a line number fits the "%7u " prefix of print_screen. It also bounds typed
// counts, which keeps sums such as top + n well inside an int.
constexpr int max_lines = 9999999;
constexpr int number_digits = 14;

// A stored line here is one screen row: a long input line takes several, which share an entry
// value in numbers. The rows 0..last own their text, allocated by read_lines.
struct less_state {
    int top;                 // stored line shown in the first row
    int keyboard;
    int input_column;        // cursor column while a prompt answer is typed, or -1
    int last;                // index of the last stored line, -1 before any
    int line_count;          // newline-terminated lines read so far
    unsigned screen_rows;    // height - 2: rows 0..screen_rows hold text
    unsigned width;
    int input_state;         // 1 more may come, 0 ended, negative after an error
    // Bytes read_pos up to, but not including, read_end are still unread. They must be used up
    // before an ended input counts as finished.
    size_t read_pos, read_end;
    char read_buffer[1024];
    char **lines;
    unsigned *numbers;       // input line number (0-based) of each stored line
    int lines_capacity;
    const char *filler;
    int file_count, current_file;
    const char *file_name;
    char **files;
    // False while the last stored row may still grow, because the input paused or ended before a
    // newline. read_lines then extends that row instead of starting a new one.
    bool line_finished;
    struct termios saved, paging;
    char keys[KEY_PENDING_SIZE];
    uint32_t flags;
    const char *pending_message;   // shown by the next status line
};

less_state *L;
// The handler just sets this; get_key does the measuring and redrawing when the signal interrupts
// its poll.
volatile sig_atomic_t got_winch;

// Columns left for text. The line number prefix takes 8, seven digits and a space, so an 80-column
// terminal leaves 72.
unsigned line_width(void)
{
    return (L->flags & flag_line_numbers) ? L->width - 8 : L->width;
}

// ---- leaving ----------------------------------------------------------------

void restore_terminal(void)
{
    tcsetattr(L->keyboard, TCSANOW, &L->saved);
    printf("\033[%u;0H\033[K", L->screen_rows + 2);
    fflush(stdout);
}

// restore_terminal also flushes stdout, so what was drawn appears before the exit.
[[noreturn]] void leave(void)
{
    restore_terminal();
    exit(0);
}

void leave_on_signal(int sig)
{
    // Only async-safe calls here: the terminal must come back whatever was
    // interrupted.
    tcsetattr(L->keyboard, TCSANOW, &L->saved);
    char text[32];
    int n = snprintf(text, sizeof text, "\033[%u;0H\033[K", L->screen_rows + 2);
    (void)!write(1, text, n);
    kill_self_with_signal(sig);
}

void note_winch(int) { got_winch = 1; }

// ---- reading input --------------------------------------------------------------

// Next input byte, or -1 with the input state updated (EAGAIN leaves it 1).
int next_byte(int *changes_allowed)
{
    if (L->read_pos < L->read_end)
        return (unsigned char)L->read_buffer[L->read_pos++];
    if (L->input_state <= 0)
        return -1;
    // Non-blocking mode lasts only for this refill. The flag belongs to the open file description,
    // which other processes may share, so the old flags are put back before returning.
    int old_flags = set_nonblocking(0);
    time_t second = time(nullptr);
    int changes = 0;
    ssize_t n;
    for (;;) {
        n = read(0, L->read_buffer, sizeof L->read_buffer);
        if (n >= 0 || errno != EAGAIN)
            break;
        // Give slow producers a moment, but do not hang on a quiet pipe.
        time_t now = time(nullptr);
        // Waiting is counted in changes of the clock's second. With 2 allowed, the third change
        // gives up, so the wait lasts between two and three seconds; with 1 allowed, between one
        // and two.
        if (now != second) {
            second = now;
            if (++changes > *changes_allowed)
                break;
        }
        poll(nullptr, 0, 10);
    }
    fcntl(0, F_SETFL, old_flags);
    if (n > 0) {
        *changes_allowed = 1;
        // The first byte is returned at once, so read_pos is at least 1 after any byte is
        // delivered. read_lines relies on this when it steps back by one.
        L->read_pos = 1;
        L->read_end = n;
        return (unsigned char)L->read_buffer[0];
    }
    if (n == 0)
        L->input_state = 0;
    else if (errno != EAGAIN)
        L->input_state = -1;
    return -1;
}

// Takes over text, which must be heap memory, and does not free what the slot held; read_lines
// does that first. Capacity goes from 0 to 256, then 768. One growth is enough because index is
// never more than one past the last row.
void store_line(int index, char *text, unsigned number)
{
    if (index >= L->lines_capacity) {
        L->lines_capacity = L->lines_capacity * 2 + 256;
        L->lines = (char **)must_realloc(L->lines, L->lines_capacity * sizeof(char *));
        L->numbers = (unsigned *)must_realloc(L->numbers, L->lines_capacity * sizeof(unsigned));
    }
    L->lines[index] = text;
    L->numbers[index] = number;
}

void show_message(const char *text);

// Reads lines until the screen is covered or the input pauses or ends.
void read_lines(void)
{
    // The first wait may be longer than later ones: next_byte lowers this to 1 once data has
    // arrived.
    int changes_allowed = 2;
    unsigned limit = line_width();
    // Each stored byte advances the column by at least one, so a row holds no more than limit
    // bytes, plus the terminator.
    char *line = (char *)must_alloc(limit + 1);
    for (;;) {
        if (L->last >= max_lines - 1) {
            L->input_state = 0;   // as if the input had ended: nothing left to wait for
            break;
        }
        size_t length = 0;
        unsigned column = 0;
        int index = L->last + 1;
        unsigned number = L->line_count;
        // Resumes the unfinished row under its old index and number. Its column is worked out
        // again from the text, because tabs make it differ from the length.
        if (!L->line_finished && L->last >= 0) {
            index = L->last;
            number = L->numbers[index];
            const char *old = L->lines[index];
            length = strlen(old);
            // The window may have become narrower since this row was stored; the cut keeps the
            // copy inside the new buffer.
            if (length > limit)
                length = limit;
            memcpy(line, old, length);
            for (size_t i = 0; i < length; i++)
                column = line[i] == '\t' ? (column | 7) + 1 : column + 1;
        }
        bool ended = false, wrapped = false, got_any = false;
        for (;;) {
            int c = next_byte(&changes_allowed);
            if (c < 0)
                break;
            got_any = true;
            if (c == '\n') {
                ended = true;
                break;
            }
            // A backspace removes the character before it, so overstruck text such as "a\ba" is
            // stored as a single "a". After a tab it is stored as an ordinary byte, since the
            // column before the tab is not known.
            if (c == '\b' && length > 0 && line[length - 1] != '\t') {
                length--;
                column--;
                continue;
            }
            // A tab goes to the next multiple of 8: from column 3, (3 | 7) + 1 gives 8, and from
            // column 8 it gives 16.
            unsigned next = c == '\t' ? (column | 7) + 1 : column + 1;
            if (next > limit) {
                // Stepping back one byte is possible because next_byte has just delivered it from
                // this buffer. Widths under 20 are refused, so a row has at least 12 columns and a
                // tab moved to a fresh row fits. Otherwise this would wrap without ever advancing.
                L->read_pos--;   // the byte starts the next row
                wrapped = true;
                break;
            }
            column = next;
            // Rows are C strings, so a zero byte would cut them short. A newline can stand in for
            // it because real newlines are never stored; print_text shows it as '@'.
            line[length++] = c == 0 ? '\n' : (char)c;
        }
        // Nothing arrived for a new row, so none is added. Input that ends in a newline therefore
        // gets no empty row after it.
        if (!got_any && index > L->last)
            break;
        line[length] = 0;
        if (index <= L->last)
            free(L->lines[index]);
        store_line(index, must_strndup(line, length), number);
        L->last = index;
        // A wrapped row is complete too; only its line number stays.
        L->line_finished = ended || wrapped;
        // Wrapped rows do not count, so the next row gets the same number. A 200-column line on 80
        // columns becomes three rows with one number.
        if (ended)
            L->line_count++;
        if (L->input_state <= 0 && L->read_pos >= L->read_end)
            break;
        // Goes on until one row below the screen is stored. With screen_rows 22 and top 0, rows 0
        // to 22 are visible and reading stops at row 23. That extra row is how last_on_screen can
        // tell that more follows.
        if (L->top + (int)L->screen_rows < L->last)
            break;
        if (!got_any)
            break;
    }
    free(line);
    if (L->input_state < 0) {
        // Printing the screen rewrites the status line, so the message
        // waits for it.
        L->pending_message = "read error";
        // From here on an error is treated like the end of the input, so the rows already stored
        // can still be paged through.
        L->input_state = 0;
    }
}

// ---- the screen ------------------------------------------------------------------

bool is_control(unsigned char c)
{
    return (c >= 1 && c <= 31 && c != '\t') || c == 127 || c == 155 || c == '\n';
}

// Writes plain text in whole runs and puts control characters in reverse video, each as one
// character: byte 1 becomes 'A', byte 27 '['. One column per byte is what read_lines assumed when
// it wrapped the row.
void print_text(const char *s)
{
    while (*s) {
        const char *run = s;
        while (*s && !is_control(*s))
            s++;
        fwrite(run, 1, s - run, stdout);
        if (!*s)
            break;
        fputs("\033[7m", stdout);
        for (; *s && is_control(*s); s++) {
            unsigned char c = *s;
            putchar(c == '\n' ? '@' : c == 127 ? '?' : c == 155 ? '{' : 64 + c);
        }
        fputs("\033[0m", stdout);
    }
}

bool last_on_screen(void) { return L->top + (int)L->screen_rows >= L->last; }

void status_line(void)
{
    // A prompt is using this row. get_key may redraw the screen while an answer is typed, and the
    // typed text must survive that.
    if (L->input_column >= 0)
        return;
    if (L->pending_message) {
        show_message(L->pending_message);
        L->pending_message = nullptr;
        return;
    }
    printf("\033[%u;0H\033[K", L->screen_rows + 2);
    const char *text = nullptr;
    // The file name is shown at the top even when the whole text fits on the screen, so "(END)"
    // appears only after scrolling.
    if (L->top == 0)
        text = L->file_name;
    else if (last_on_screen())
        text = "(END)";
    if (!text) {
        putchar(':');
        return;
    }
    if (L->file_count > 1)
        printf("\033[7m%s (file %i of %i)\033[0m", text, L->current_file, L->file_count);
    else
        printf("\033[7m%s\033[0m", text);
}

void print_screen(void)
{
    printf("\033[%u;%uH", 0, 0);
    for (unsigned row = 0; row <= L->screen_rows; row++) {
        int index = L->top + (int)row;
        // Each row is cleared just before it is drawn, so leftovers of a longer old row vanish
        // without blanking the whole screen first.
        fputs("\033[K", stdout);
        if (index <= L->last) {
            if (L->flags & flag_line_numbers)
                printf("%7u ", L->numbers[index] + 1);
            print_text(L->lines[index]);
        } else {
            if (L->flags & flag_line_numbers)
                fputs("        ", stdout);
            fputs(L->filler, stdout);
        }
        putchar('\n');
    }
    // Checked after drawing, so the last screen stays visible on exit. An input that has merely
    // paused still has state 1 and does not end the program.
    if ((L->flags & flag_quit_at_end) && L->input_state == 0 && last_on_screen())
        leave();
    status_line();
}

void show_message(const char *text)
{
    // Cut to one column less than the width, so that a long message cannot run past the row.
    printf("\033[%u;0H\033[K\033[7m%.*s\033[0m", L->screen_rows + 2, (int)L->width - 1, text);
}

// Keeps top in range after a jump. With last 99 and screen_rows 22, top may be at most 78, which
// leaves one filler row under the text. Input shorter than the screen gives a negative limit,
// hence the second test.
void limit_top(void)
{
    if (L->top > L->last + 1 - (int)L->screen_rows)
        L->top = L->last + 1 - (int)L->screen_rows;
    if (L->top < 0)
        L->top = 0;
}

void move_down(int n)
{
    // top moves before reading, because read_lines measures its need from it. It may point past
    // the stored rows until limit_top pulls it back.
    L->top += n;
    read_lines();
    limit_top();
    print_screen();
}

void move_up(int n)
{
    L->top -= n;
    if (L->top < 0)
        L->top = 0;
    read_lines();
    print_screen();
}

void goto_index(int n)
{
    L->top = n > 0 ? n : 0;
    read_lines();
    limit_top();
    print_screen();
}

// n counts from 0, like the numbers array, whose values never decrease from row to row. Either
// direction ends on the first row of a wrapped line.
void goto_line_number(unsigned n)
{
    // Without any stored row, numbers[top] below would not exist.
    if (L->last < 0) {
        print_screen();
        return;
    }
    if (L->numbers[L->top] < n) {
        while (L->numbers[L->top] < n) {
            if (L->top >= L->last) {
                int before = L->last;
                int saved_top = L->top;
                // read_lines stops once the rows cover the screen at top, so top is moved to the
                // last row for the call to make it fetch a further screenful. If that brings no
                // new row, the search ends where it is.
                L->top = L->last;
                read_lines();
                L->top = saved_top;
                if (L->last == before)
                    break;
            }
            L->top++;
        }
    } else {
        while (L->top > 0 && L->numbers[L->top] != n)
            L->top--;
        // The loop above stops at the last row of line n when coming from below; this one climbs
        // to its first.
        while (L->top > 0 && L->numbers[L->top - 1] == n)
            L->top--;
    }
    read_lines();
    limit_top();
    print_screen();
}

void goto_end(void)
{
    // With top beyond any possible row the screen never counts as covered, so read_lines goes on
    // until the input pauses or ends. The loop repeats it as long as new rows keep coming.
    L->top = max_lines;
    while (L->input_state > 0 && L->last < max_lines - 1) {
        int before = L->last;
        read_lines();
        if (L->last == before && L->read_pos >= L->read_end && L->input_state > 0)
            break;
    }
    // The huge index is cut down by limit_top to the last full position.
    goto_index(max_lines);
}

// ---- files ----------------------------------------------------------------------

void open_file(void)
{
    // Only the texts are freed; both arrays and their capacity are kept for the next file. This
    // must happen before last is reset, since last says how many there are.
    for (int i = 0; i <= L->last; i++)
        free(L->lines[i]);
    L->last = -1;
    L->top = 0;
    L->line_count = 0;
    if (L->file_count) {
        L->file_name = L->files[L->current_file - 1];
        // next_byte reads descriptor 0, so the file takes its place there. current_file counts
        // from 1.
        must_move_fd(must_open(L->file_name, O_RDONLY), 0);
    } else {
        L->file_name = standard_input_name;
    }
    L->input_state = 1;
    L->read_pos = L->read_end = 0;
    L->line_finished = true;
    read_lines();
    print_screen();
}

// ---- keys -------------------------------------------------------------------------

bool screen_needs_lines(void) { return L->top + (int)L->screen_rows >= L->last; }

void measure(void)
{
    unsigned width = 80, height = 24;
    get_terminal_size(L->keyboard, &width, &height);
    L->width = width;
    // One row is for the status line and one is lost to counting from 0: a height of 24 gives 22,
    // that is text rows 0 to 22 and the status line on terminal row 24.
    L->screen_rows = height - 2;
}

// Returns one key, with the paging settings in force only while it waits. Around any reading or
// drawing, and before returning, the saved settings are put back.
int get_key(void)
{
    tcsetattr(L->keyboard, TCSANOW, &L->paging);
    int key;
    for (;;) {
        if (L->input_column >= 0)
            printf("\033[%u;%uH", L->screen_rows + 2, L->input_column + 1);
        // stdout is fully buffered, so this is what makes the drawn screen appear before the wait.
        fflush(stdout);
        // poll sees only unread bytes, so it is skipped while keys still holds some from an
        // earlier read.
        if (!L->keys[0]) {
            struct pollfd p[2] = {{L->keyboard, POLLIN, 0}, {0, POLLIN, 0}};
            // The input is watched only when its rows are needed. Otherwise unread data would end
            // each poll at once and the loop would spin.
            unsigned count = screen_needs_lines() && L->input_state > 0 ? 2 : 1;
            int r = poll(p, count, -1);
            if (r < 0 && errno == EINTR) {
                if (got_winch) {
                    got_winch = 0;
                    unsigned old_width = L->width, old_rows = L->screen_rows;
                    measure();
                    // A refused size is dropped whole, since width and rows belong together.
                    // Keeping at least 20 columns is what lets read_lines place any tab.
                    if (L->width < 20 || L->screen_rows < 1) {
                        L->width = old_width;
                        L->screen_rows = old_rows;
                    }
                    tcsetattr(L->keyboard, TCSANOW, &L->saved);
                    read_lines();
                    limit_top();
                    print_screen();
                    tcsetattr(L->keyboard, TCSANOW, &L->paging);
                }
                continue;
            }
        }
        key = read_key(L->keyboard, L->keys, -2);
        // No key was there, so it was the input that ended the wait: fetch rows, redraw and wait
        // again.
        if (key == -1 && errno == EAGAIN) {
            tcsetattr(L->keyboard, TCSANOW, &L->saved);
            read_lines();
            print_screen();
            tcsetattr(L->keyboard, TCSANOW, &L->paging);
            continue;
        }
        if (key == -1)
            leave();
        if (key_is_cursor_report(key))
            continue;
        break;
    }
    tcsetattr(L->keyboard, TCSANOW, &L->saved);
    return key;
}

// Reads a prompt answer on the status line; the text is empty when none.
void read_answer(const char *prompt, char *answer, size_t size)
{
    printf("\033[%u;0H\033[K%s", L->screen_rows + 2, prompt);
    // The width is at least 20 and the longest prompt has 10 characters, so this cannot go below
    // zero. The answer stays on one row and leaves space for the terminator.
    size_t n = 0, room = L->width - strlen(prompt) - 1;
    if (room >= size)
        room = size - 1;
    // Set before the first get_key, which places the cursor by it, and back to -1 at the end;
    // until then status_line draws nothing.
    L->input_column = (int)strlen(prompt);
    for (;;) {
        int c = get_key();
        if (c == '\r' || c == '\n')
            break;
        if ((c == '\b' || c == 127) && n > 0) {
            n--;
            L->input_column--;
            fputs("\b \b", stdout);
        } else if (c >= 32 && c < 127 && n < room) {
            answer[n++] = (char)c;
            L->input_column++;
            putchar(c);
        }
    }
    answer[n] = 0;
    L->input_column = -1;
}

void examine_file(void)
{
    char name[256];
    read_answer("Examine: ", name, sizeof name);
    if (!*name) {
        status_line();
        return;
    }
    // Tested before anything changes, so an unreadable name leaves the current file and list in
    // place.
    if (access(name, R_OK) != 0) {
        show_message("Cannot read this file");
        return;
    }
    L->files = (char **)must_alloc(2 * sizeof(char *));
    L->files[0] = must_strdup(name);
    L->files[1] = nullptr;
    // The new file replaces the whole list, so the earlier operands can no longer be reached with
    // :n or :p.
    L->file_count = 1;
    L->current_file = 1;
    open_file();
}

void remove_current_file(void)
{
    if (L->file_count < 2)
        return;
    int gone = L->current_file - 1;
    for (int i = gone; i + 1 < L->file_count; i++)
        L->files[i] = L->files[i + 1];
    L->file_count--;
    // Shows the file before the removed one. When the first is removed, current_file stays 1 and
    // now means the former second file.
    if (gone > 0)
        L->current_file = gone;
    open_file();
}

void file_command(void)
{
    printf("\033[%u;0H\033[K :", L->screen_rows + 2);
    int c = get_key();
    switch (c) {
    case 'n':
        if (L->current_file >= L->file_count) {
            show_message("No next file");
            return;
        }
        L->current_file++;
        open_file();
        break;
    case 'p':
        if (L->current_file <= 1) {
            show_message("No previous file");
            return;
        }
        L->current_file--;
        open_file();
        break;
    case 'x':
        // With no named files the input is standard input, which cannot be opened again.
        if (L->file_count) {
            L->current_file = 1;
            open_file();
        }
        break;
    case 'd':
        remove_current_file();
        break;
    case 'e':
        examine_file();
        break;
    case 'q':
        leave();
    default:
        status_line();
    }
}

void save_log(void)
{
    char name[256];
    read_answer("Log file: ", name, sizeof name);
    if (!*name) {
        show_message("");
        return;
    }
    FILE *f = fopen_for_write(name);
    if (!f) {
        show_message("Error opening log file");
        return;
    }
    // Writes the rows stored so far and reads no further input.
    for (int i = 0; i <= L->last; i++) {
        fputs(L->lines[i], f);
        fputc('\n', f);
    }
    fclose(f);
    show_message("Done");
}

void number_prefix(int first)
{
    // Room for the first digit, 14 more and the terminator.
    char digits[number_digits + 2];
    int n = 0;
    digits[n++] = (char)first;
    printf("\033[%u;0H\033[K:%c", L->screen_rows + 2, first);
    int c;
    for (;;) {
        c = get_key();
        if (c >= '0' && c <= '9' && n < number_digits + 1) {
            digits[n++] = (char)c;
            putchar(c);
            continue;
        }
        break;
    }
    digits[n] = 0;
    unsigned value = text_to_uint(digits, nullptr, 10);
    // The upper bound lets the value go into an int and be added to top without overflow.
    if (errno || value == 0 || value > (unsigned)max_lines) {
        print_screen();
        return;
    }
    int count = (int)value;
    switch (c) {
    case ' ': case '\r': case '\n': case KEY_DOWN: case 'd': case 'e': case 'z':
        move_down(count);
        break;
    case 'b': case KEY_UP: case 'u': case 'w': case 'y':
        move_up(count);
        break;
    case '<': case '>': case 'G': case 'g':
        // Users count lines from 1, the numbers array from 0: "5g" looks for 4.
        goto_line_number(value - 1);
        break;
    case '%': case 'p':
        // The percentage is taken of the lines read so far: 50 with 200 lines gives 100. The
        // product is formed in 64 bits because 50000 times 100000 would already exceed 32.
        goto_line_number((unsigned)((unsigned long long)value * L->line_count / 100));
        break;
    default:
        status_line();
    }
}

[[noreturn]] void command_loop(void)
{
    // The number of text rows: 23 on a 24-row terminal, so half a screen is 11.
    int screen = (int)L->screen_rows + 1;
    for (;;) {
        screen = (int)L->screen_rows + 1;
        int c = get_key();
        switch (c) {
        case '\r': case '\n': case KEY_DOWN: case 'e': case 'j':
            move_down(1);
            break;
        case KEY_UP: case 'y': case 'k':
            move_up(1);
            break;
        case ' ': case KEY_PAGE_DOWN: case 'f': case 'z':
            move_down(screen);
            break;
        case KEY_PAGE_UP: case 'b': case 'w':
            move_up(screen);
            break;
        case 'd':
            move_down(screen / 2);
            break;
        case 'u':
            move_up(screen / 2);
            break;
        case KEY_HOME: case '<': case 'g': case 'p': case '%':
            goto_index(0);
            break;
        case KEY_END: case '>': case 'G':
            goto_end();
            break;
        case 'r': case 'R':
            print_screen();
            break;
        case 'q': case 'Q':
            leave();
        case 'E':
            examine_file();
            break;
        case 's':
            save_log();
            break;
        case ':':
            file_command();
            break;
        default:
            if (c >= '0' && c <= '9')
                number_prefix(c);
        }
    }
}

int copy_like_cat(char **operands)
{
    int n = 0;
    while (operands[n])
        n++;
    char **argv = (char **)must_alloc((n + 2) * sizeof(char *));
    argv[0] = (char *)"cat";
    // Runs up to and including n to copy the closing null pointer as well.
    for (int i = 0; i <= n; i++)
        argv[i + 1] = operands[i];
    // Option parsing for less has already moved optind; the new argument vector has to be scanned
    // from its start.
    optind = 0;
    return cat_main(n + 1, argv);
}

} // namespace

int less_main(int argc, char **argv)
{
    uint32_t flags = parse_options(argv, "EMmN~Is");
    char **operands = argv + optind;
    // Output that is not a terminal is simply copied, which keeps less usable in a pipeline.
    if (!isatty(1))
        return copy_like_cat(operands);
    if (!*operands && isatty(0)) {
        report_error("missing filename");
        show_usage();
    }
    // Keys cannot come from descriptor 0, which may be the text itself, so the terminal behind the
    // output is opened separately.
    const char *tty = ttyname(1);
    int keyboard = tty ? open(tty, O_RDONLY) : -1;
    if (keyboard < 0)
        keyboard = open("/dev/tty", O_RDONLY);
    if (keyboard < 0)
        return copy_like_cat(operands);
    L = (less_state *)must_alloc_zeroed(sizeof *L);
    L->flags = flags;
    L->keyboard = keyboard;
    L->input_column = -1;
    L->last = -1;
    L->line_finished = true;
    L->filler = (flags & flag_empty_filler) ? "" : "~";
    L->files = operands;
    while (operands[L->file_count])
        L->file_count++;
    L->current_file = 1;
    if (tcgetattr(keyboard, &L->saved) < 0)
        return copy_like_cat(operands);
    measure();
    if (L->width < 20 || L->screen_rows + 2 <= 2)
        return copy_like_cat(operands);
    set_nonblocking(keyboard);
    // Set only once L->saved holds real settings, because restore_terminal writes them back. The
    // signal handlers below depend on the same.
    die_hook = restore_terminal;
    L->paging = L->saved;
    L->paging.c_lflag &= ~(ICANON | ECHO);
    // With ICRNL off, Enter arrives as '\r', which is why the key tests accept it beside '\n'.
    // With IXON off, Ctrl-S and Ctrl-Q arrive as plain bytes.
    L->paging.c_iflag &= ~(ICRNL | IXON);
    L->paging.c_cc[VMIN] = 1;
    L->paging.c_cc[VTIME] = 0;
    set_signals((1u << SIGHUP) | (1u << SIGINT) | (1u << SIGQUIT) | (1u << SIGABRT) |
                    (1u << SIGPIPE) | (1u << SIGALRM) | (1u << SIGTERM) | (1u << SIGUSR1) |
                    (1u << SIGUSR2) | (1u << SIGVTALRM) | (1u << SIGXCPU) | (1u << SIGXFSZ),
                leave_on_signal);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = note_winch;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, nullptr);
    // Static because stdout still uses the buffer when exit flushes it.
    static char output_buffer[8192];
    setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    open_file();
    command_loop();
}
