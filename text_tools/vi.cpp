// vi: a full-screen modal editor that holds the whole file in one buffer and
// redraws only the parts of the screen that changed.
#include "multicall/core.h"
#include "common/numbers.h"
#include "common/terminal.h"

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Key codes of read_key for the keys we act on.
constexpr int key_up = KEY_UP, key_down = KEY_DOWN, key_right = KEY_RIGHT, key_left = KEY_LEFT,
              key_home = KEY_HOME, key_end = KEY_END, key_insert = KEY_INSERT,
              key_delete = KEY_DELETE, key_page_up = KEY_PAGE_UP, key_page_down = KEY_PAGE_DOWN;

constexpr int register_default = 26, register_line = 27;
constexpr unsigned option_autoindent = 1, option_showmatch = 2, option_ignorecase = 4,
                   option_flash = 8;
enum { mode_command, mode_insert, mode_replace };
constexpr size_t grow_step = 10240;
constexpr int repeat_max = 127;

// One undoable change: bytes inserted at or deleted from pos.
struct undo_step {
    size_t pos, length;
    char *bytes;
    unsigned group;
    bool inserted;
};

struct vi_state {
    // The text always ends with a newline; positions are offsets into it, so
    // a reallocation moves nothing.
    char *text;
    size_t end, capacity;
    size_t dot, screen_top, saved_line;
    unsigned left_column;
    unsigned modified;
    uint8_t readonly;        // bit 1 from -R, bit 0 when the file is not writable
    char *reg[28];
    int current_reg;
    size_t mark[26];
    bool mark_set[26];
    unsigned options, tabstop;
    int mode, count;
    int last_find_key, last_find_char;
    char *last_search;       // direction character, then the pattern
    int repeat[repeat_max + 1];
    int repeat_length;
    bool recording;
    int replay[repeat_max + 1];
    int replay_length, replay_pos;
    unsigned rows, columns;
    char *shadow;
    char status[512];
    bool status_pending, status_is_error;
    unsigned status_sum;
    char *file_name;
    int file_count, file_index, next_index;
    char **files;
    struct termios saved_tty;
    bool have_tty;
    char *initial[2];
    bool editing;
    char keys[20];           // read_key's pending bytes
    undo_step *undo;
    size_t undo_count, undo_capacity;
    unsigned undo_group;
    bool undoing;
    sigjmp_buf restart;
};

vi_state *V;
volatile sig_atomic_t got_winch, got_int, got_tstp;

// ---- terminal ---------------------------------------------------------------

void out(const char *s) { fputs(s, stdout); }
void out_n(const char *s, size_t n) { fwrite(s, 1, n, stdout); }

void raw_mode(void)
{
    if (!V->have_tty)
        return;
    struct termios t = V->saved_tty;
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &t);
}

void cooked_mode(void)
{
    fflush(stdout);
    if (V->have_tty)
        tcsetattr(0, TCSANOW, &V->saved_tty);
}

void go_bottom_and_clear(void)
{
    printf("\033[%u;1H\033[K", V->rows);
}

// A hang-up or kill must not leave the user's terminal raw and switched.
void fatal_signal(int sig)
{
    if (V->have_tty)
        tcsetattr(0, TCSANOW, &V->saved_tty);
    static const char leave[] = "\033[?1049l";
    (void)!write(1, leave, sizeof leave - 1);
    kill_self_with_signal(sig);
}

void note_signal(int sig)
{
    if (sig == SIGWINCH)
        got_winch = 1;
    else if (sig == SIGINT)
        got_int = 1;
    else
        got_tstp = 1;
}

void catch_signal(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void measure_screen(void)
{
    unsigned width = 80, height = 24;
    if (get_terminal_size(0, &width, &height) != 0 && V->have_tty) {
        // No size from the terminal or the environment: ask the terminal
        // where the cursor lands when sent far down and right.
        out("\033[999;999H\033[6n");
        fflush(stdout);
        int k = read_key(0, V->keys, 100);
        if (k != -1 && key_is_cursor_report(k)) {
            height = cursor_report_row(k);
            width = cursor_report_column(k);
        }
    }
    if (width > 1024)
        width = 1024;
    if (height > 1024)
        height = 1024;
    if (width < 2)
        width = 80;
    if (height < 2)
        height = 24;
    V->rows = height;
    V->columns = width;
    free(V->shadow);
    V->shadow = (char *)must_alloc((size_t)height * width + 8);
    memset(V->shadow, ' ', (size_t)height * width + 8);
}

// ---- text primitives ----------------------------------------------------------

size_t line_begin(size_t p)
{
    while (p > 0 && V->text[p - 1] != '\n')
        p--;
    return p;
}

size_t line_finish(size_t p)
{
    const char *q = (const char *)memchr(V->text + p, '\n', V->end - p);
    return q ? (size_t)(q - V->text) : V->end - 1;
}

size_t next_line(size_t p)
{
    size_t e = line_finish(p);
    return e + 1 < V->end ? e + 1 : line_begin(p);
}

size_t prev_line(size_t p)
{
    p = line_begin(p);
    return p > 0 ? line_begin(p - 1) : 0;
}

int count_lines(size_t from, size_t to)
{
    int n = 0;
    const char *s = V->text + from, *e = V->text + to;
    while (s < e && (s = (const char *)memchr(s, '\n', e - s)) != nullptr) {
        n++;
        s++;
    }
    return n;
}

int line_number(size_t p) { return count_lines(0, line_begin(p)) + 1; }
int total_lines(void) { return count_lines(0, V->end); }

size_t find_line(int n)
{
    size_t p = 0;
    while (--n > 0) {
        size_t e = line_finish(p);
        if (e + 1 >= V->end)
            break;
        p = e + 1;
    }
    return p;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

size_t first_nonblank(size_t p)
{
    p = line_begin(p);
    while (is_blank(V->text[p]))
        p++;
    return p;
}

// The cursor never rests on a newline unless the line is empty.
void clamp_dot(void)
{
    if (V->dot >= V->end)
        V->dot = V->end - 1;
    if (V->text[V->dot] == '\n' && V->dot > line_begin(V->dot) && V->mode == mode_command)
        V->dot--;
}

void record_undo(size_t pos, const char *bytes, size_t n, bool inserted)
{
    if (V->undoing || n == 0)
        return;
    if (V->undo_count) {
        undo_step *last = &V->undo[V->undo_count - 1];
        if (inserted && last->inserted && last->group == V->undo_group && last->pos + last->length == pos) {
            last->bytes = (char *)must_realloc(last->bytes, last->length + n);
            memcpy(last->bytes + last->length, bytes, n);
            last->length += n;
            return;
        }
    }
    if (V->undo_count == V->undo_capacity) {
        V->undo_capacity = V->undo_capacity * 2 + 16;
        V->undo = (undo_step *)must_realloc(V->undo, V->undo_capacity * sizeof(undo_step));
    }
    undo_step *u = &V->undo[V->undo_count++];
    u->pos = pos;
    u->length = n;
    u->bytes = (char *)must_memdup(bytes, n);
    u->group = V->undo_group;
    u->inserted = inserted;
}

void show_message(bool error, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Grows the buffer for n more bytes. Running out of memory must not end the
// editor and lose the text, so a failure only refuses the change.
bool make_room(size_t n)
{
    if (V->end + n <= V->capacity)
        return true;
    size_t capacity = V->end + n + grow_step;
    char *grown = capacity > V->end ? (char *)realloc(V->text, capacity) : nullptr;
    if (!grown) {
        show_message(true, "out of memory");
        return false;
    }
    V->text = grown;
    V->capacity = capacity;
    return true;
}

// False, with the text unchanged, when memory runs out.
bool insert_bytes(size_t pos, const char *bytes, size_t n)
{
    if (n == 0 || !make_room(n))
        return n == 0;
    memmove(V->text + pos + n, V->text + pos, V->end - pos);
    memcpy(V->text + pos, bytes, n);
    V->end += n;
    for (int i = 0; i < 26; i++)
        if (V->mark_set[i] && V->mark[i] > pos)
            V->mark[i] += n;
    record_undo(pos, bytes, n, true);
    V->modified++;
    return true;
}

void fix_screen_top(void)
{
    V->screen_top = line_begin(V->screen_top < V->end ? V->screen_top : V->end - 1);
}

// Deletes [from, to); the text keeps its final newline.
void delete_bytes(size_t from, size_t to)
{
    if (to > V->end)
        to = V->end;
    if (from >= to)
        return;
    record_undo(from, V->text + from, to - from, false);
    memmove(V->text + from, V->text + to, V->end - to);
    size_t n = to - from;
    V->end -= n;
    for (int i = 0; i < 26; i++) {
        if (!V->mark_set[i] || V->mark[i] < from)
            continue;
        V->mark[i] = V->mark[i] >= to ? V->mark[i] - n : from;
    }
    V->modified++;
    // Undo replays exact inverses, so its steps may pass through a text
    // without the final newline; the last step restores it.
    if (V->undoing)
        return;
    if (V->end == 0 || V->text[V->end - 1] != '\n')
        insert_bytes(V->end, "\n", 1);
    fix_screen_top();
}

// ---- messages -----------------------------------------------------------------

void show_message(bool error, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(V->status, sizeof V->status, format, args);
    va_end(args);
    V->status_pending = true;
    V->status_is_error = error;
}

void refresh(bool full);

void indicate_error(void)
{
    if (!(V->options & option_flash)) {
        out("\007");
        return;
    }
    out("\033[?5h");
    refresh(true);
    fflush(stdout);
    poll(nullptr, 0, 100);
    out("\033[?5l");
    refresh(true);
}

char register_letter(int r)
{
    return r == register_default ? 'D' : r == register_line ? 'U' : (char)('a' + r);
}

// ---- keys -----------------------------------------------------------------------

[[noreturn]] void lost_input(void)
{
    go_bottom_and_clear();
    out("\033[?1049l");
    cooked_mode();
    die("can't read user input");
}

void refresh_after_resize(void);

// A fatal error (memory) must not leave the terminal raw.
void restore_on_die(void)
{
    out("\033[?1049l");
    cooked_mode();
}

// Waits for a key from the terminal, acting on the signals that arrive
// meanwhile: the handlers only note them.
int terminal_key(void)
{
    fflush(stdout);
    for (;;) {
        if (V->keys[0] == 0) {
            struct pollfd p = {0, POLLIN, 0};
            int r = poll(&p, 1, -1);
            if (r < 0 && errno == EINTR) {
                if (got_winch) {
                    got_winch = 0;
                    refresh_after_resize();
                }
                if (got_int) {
                    got_int = 0;
                    siglongjmp(V->restart, 1);
                }
                if (got_tstp) {
                    got_tstp = 0;
                    go_bottom_and_clear();
                    out("\033[?1049l");
                    cooked_mode();
                    signal(SIGTSTP, SIG_DFL);
                    raise(SIGTSTP);
                    catch_signal(SIGTSTP, note_signal);
                    raw_mode();
                    out("\033[?1049h");
                    refresh(true);
                    fflush(stdout);
                }
                continue;
            }
            if (r < 0)
                lost_input();
        }
        int k = read_key(0, V->keys, -1);
        if (k == -1)
            lost_input();
        if (key_is_cursor_report(k))
            continue;
        return (int)k;
    }
}

int get_key(void)
{
    int c;
    if (V->replay_pos < V->replay_length) {
        c = V->replay[V->replay_pos++];
    } else {
        V->replay_length = V->replay_pos = 0;
        c = terminal_key();
    }
    if (V->recording) {
        if (V->repeat_length >= repeat_max) {
            show_message(true, "last_modifying_cmd overrun");
            V->recording = false;
            V->repeat_length = 0;
        } else {
            V->repeat[V->repeat_length++] = c;
        }
    }
    return c;
}

bool input_pending(void)
{
    if (V->replay_pos < V->replay_length || V->keys[0])
        return true;
    struct pollfd p = {0, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

// Reads an answer on the bottom row; false when the user backs out.
bool read_bottom_line(const char *prompt, char *buffer, size_t size)
{
    size_t n = 0;
    go_bottom_and_clear();
    out(prompt);
    for (;;) {
        int c = get_key();
        if (c == '\n' || c == '\r')
            break;
        if (c == 27)
            return false;
        if (c == 8 || c == 127 || (V->have_tty && c == V->saved_tty.c_cc[VERASE])) {
            if (n == 0)
                return false;
            n--;
            out("\b \b");
            continue;
        }
        if (c < 32 || c > 255 || n + 1 >= size || strlen(prompt) + n + 2 >= V->columns)
            continue;
        buffer[n++] = (char)c;
        putchar(c);
    }
    buffer[n] = 0;
    return true;
}

void hit_return(void)
{
    out("\033[7m[Hit return to continue]\033[0m");
    for (;;) {
        int c = get_key();
        if (c == '\n' || c == '\r')
            break;
    }
    refresh(true);
}

// ---- screen -----------------------------------------------------------------------

// Screen column where the byte at p starts, counted from its line start.
unsigned column_of(size_t p)
{
    unsigned col = 0;
    for (size_t q = line_begin(p); q < p; q++) {
        unsigned char c = V->text[q];
        if (c == '\t')
            col += V->tabstop - col % V->tabstop;
        else if (c < 32 || c == 127)
            col += 2;
        else
            col++;
    }
    return col;
}

// The byte of line start p that covers screen column col (or the newline).
size_t position_at_column(size_t p, unsigned want)
{
    unsigned col = 0;
    for (; V->text[p] != '\n'; p++) {
        unsigned char c = V->text[p];
        unsigned w = c == '\t' ? V->tabstop - col % V->tabstop : (c < 32 || c == 127) ? 2 : 1;
        if (col + w > want)
            break;
        col += w;
    }
    return p;
}

// Fills one screen row from the line starting at p; returns the next line.
size_t compose_row(size_t p, char *row)
{
    unsigned width = V->columns, left = V->left_column, col = 0;
    memset(row, ' ', width);
    char cell[8];
    while (V->text[p] != '\n') {
        unsigned char c = V->text[p++];
        unsigned n;
        if (c == '\t') {
            n = V->tabstop - col % V->tabstop;
            memset(cell, ' ', n);
        } else if (c < 32 || c == 127) {
            cell[0] = '^';
            cell[1] = c == 127 ? '?' : (char)(c + '@');
            n = 2;
        } else {
            cell[0] = c >= 128 ? '.' : (char)c;
            n = 1;
        }
        for (unsigned i = 0; i < n; i++, col++)
            if (col >= left && col < left + width)
                row[col - left] = cell[i];
        if (col >= left + width) {
            p = line_finish(p);
            break;
        }
    }
    return p + 1;
}

void sync_cursor(void)
{
    fix_screen_top();
    unsigned text_rows = V->rows - 1, half = text_rows / 2;
    size_t here = line_begin(V->dot);
    if (here < V->screen_top) {
        int distance = count_lines(here, V->screen_top);
        V->screen_top = here;
        if ((unsigned)distance > half)
            for (unsigned i = 0; i < half; i++)
                V->screen_top = prev_line(V->screen_top);
    } else {
        size_t last = V->screen_top;
        for (unsigned i = 1; i < text_rows; i++)
            last = next_line(last);
        if (here > last) {
            unsigned distance = count_lines(last, here);
            if (distance > half) {
                V->screen_top = here;
                for (unsigned i = 0; i < half; i++)
                    V->screen_top = prev_line(V->screen_top);
            } else {
                for (unsigned i = 0; i < distance; i++)
                    V->screen_top = next_line(V->screen_top);
            }
        }
    }
    unsigned col = column_of(V->dot);
    if (col < V->left_column)
        V->left_column = col - col % V->tabstop;
    else if (col >= V->left_column + V->columns) {
        unsigned want = col - V->columns + 1;
        V->left_column = want + (V->tabstop - want % V->tabstop) % V->tabstop;
    }
}

void refresh(bool full)
{
    sync_cursor();
    unsigned width = V->columns;
    if (full) {
        out("\033[1;1H\033[J");
        memset(V->shadow, ' ', (size_t)V->rows * width);
    }
    char *row = (char *)must_alloc(width);
    size_t p = V->screen_top;
    bool past_end = false;
    for (unsigned r = 0; r + 1 < V->rows; r++) {
        if (past_end || p >= V->end) {
            past_end = true;
            memset(row, ' ', width);
            row[0] = '~';
        } else {
            p = compose_row(p, row);
        }
        char *old = V->shadow + (size_t)r * width;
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
    unsigned col = column_of(V->dot);
    if (V->mode == mode_command && V->text[V->dot] == '\t')
        col += V->tabstop - col % V->tabstop - 1;
    printf("\033[%u;%uH", count_lines(V->screen_top, V->dot) + 1, col - V->left_column + 1);
}

void status_line(void)
{
    char line[256];
    if (V->status_pending) {
        V->status_pending = false;
        go_bottom_and_clear();
        if (V->status_is_error)
            printf("\033[7m%s\033[0m", V->status);
        else
            out(V->status);
        V->status_sum = 0;
        if (strlen(V->status) >= V->columns) {
            out("\r\n");
            hit_return();
            return;
        }
        refresh(false);
        return;
    }
    int cur = line_number(V->dot), total = total_lines();
    int n = snprintf(line, sizeof line, "%c %s%s%s %d/%d %d%%", "-IR-"[V->mode],
                     V->file_name ? V->file_name : "No file", V->readonly ? " [Readonly]" : "",
                     V->modified ? " [Modified]" : "", cur, total, total ? cur * 100 / total : 0);
    unsigned limit = V->columns - 1 < 199 ? V->columns - 1 : 199;
    if ((unsigned)n > limit)
        line[limit] = 0;
    unsigned sum = 1;
    for (const char *s = line; *s; s++)
        sum += (unsigned char)*s;
    if (sum == V->status_sum)
        return;
    V->status_sum = sum;
    go_bottom_and_clear();
    out(line);
    refresh(false);
}

void refresh_after_resize(void)
{
    measure_screen();
    refresh(true);
    V->status_sum = 0;
    status_line();
    fflush(stdout);
}

// ---- files ------------------------------------------------------------------------

void reset_text(void)
{
    free(V->text);
    V->capacity = grow_step;
    V->text = (char *)must_alloc(V->capacity);
    V->text[0] = '\n';
    V->end = 1;
}

// Inserts the file at pos; returns the bytes read or -1 after reporting.
long read_file_into(const char *name, size_t pos)
{
    // Without O_NONBLOCK a FIFO would hang the editor until a writer came.
    int fd = open(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        show_message(true, "'%s' %s", name, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        show_message(true, "'%s' is not a regular file", name);
        return -1;
    }
    size_t size = st.st_size;
    char *buffer = make_room(size) ? (char *)try_alloc(size + 1) : nullptr;
    if (!buffer) {
        close(fd);
        show_message(true, "can't read '%s'", name);
        return -1;
    }
    ssize_t got = full_read(fd, buffer, size);
    close(fd);
    if (got < 0 || (size_t)got != size) {
        free(buffer);
        show_message(true, "can't read '%s'", name);
        return -1;
    }
    insert_bytes(pos, buffer, size);
    free(buffer);
    return (long)size;
}

bool not_writable(const char *name)
{
    struct stat st;
    if (stat(name, &st) < 0)
        return false;
    return access(name, W_OK) < 0 || !(st.st_mode & 0222);
}

void clear_undo(void)
{
    for (size_t i = 0; i < V->undo_count; i++)
        free(V->undo[i].bytes);
    V->undo_count = 0;
}

void show_file_status(const char *name, bool is_new)
{
    show_message(false, "'%s'%s%s %dL, %dC", name, is_new ? " [New file]" : "",
                 V->readonly ? " [Readonly]" : "", total_lines(), (int)V->end);
}

void load_file(const char *name)
{
    reset_text();
    V->undoing = true;
    bool is_new = false, unreadable = false;
    if (name) {
        struct stat st;
        is_new = stat(name, &st) < 0 && errno == ENOENT;
        long got = read_file_into(name, 0);
        if (got > 0)
            delete_bytes(V->end - 1, V->end);   // the newline of the empty text
        if (V->text[V->end - 1] != '\n')
            insert_bytes(V->end, "\n", 1);
        // An existing file we could not read shows as an empty text; writing
        // that back would destroy the file, so it takes a forced write.
        unreadable = got < 0 && !is_new;
    }
    V->undoing = false;
    clear_undo();
    V->readonly = (V->readonly & 2) | ((name && not_writable(name)) || unreadable ? 1 : 0);
    V->modified = 0;
    memset(V->mark_set, 0, sizeof V->mark_set);
    V->dot = V->screen_top = V->saved_line = 0;
    V->left_column = 0;
    if (name && !V->status_pending)
        show_file_status(name, is_new);
}

// Writes [from, to) over the file in place; -1 with errno on any failure.
long write_range(const char *name, size_t from, size_t to)
{
    int fd = open(name, O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return -1;
    size_t want = to - from;
    ssize_t n = full_write(fd, V->text + from, want);
    int saved = errno;
    if (n < 0 || (size_t)n != want) {
        close(fd);
        errno = n < 0 ? saved : ENOSPC;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, n) < 0) {
        saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (close(fd) < 0)
        return -1;
    return n;
}

// ---- motions --------------------------------------------------------------------

int char_class(char c, bool big)
{
    if (c == ' ' || c == '\t' || c == '\n')
        return 0;
    if (big)
        return 1;
    return (isalnum((unsigned char)c) || c == '_' || (unsigned char)c >= 128) ? 1 : 2;
}

void word_forward(bool big)
{
    size_t p = V->dot, last = V->end - 1;
    int cls = char_class(V->text[p], big);
    if (cls)
        while (p < last && char_class(V->text[p], big) == cls)
            p++;
    while (p < last && char_class(V->text[p], big) == 0)
        p++;
    V->dot = p;
}

void word_back(bool big)
{
    size_t p = V->dot;
    if (p > 0)
        p--;
    while (p > 0 && char_class(V->text[p], big) == 0)
        p--;
    int cls = char_class(V->text[p], big);
    while (p > 0 && char_class(V->text[p - 1], big) == cls && cls)
        p--;
    V->dot = p;
}

void word_end(bool big)
{
    size_t p = V->dot, last = V->end - 1;
    if (p < last)
        p++;
    while (p < last && char_class(V->text[p], big) == 0)
        p++;
    int cls = char_class(V->text[p], big);
    while (p + 1 < last && cls && char_class(V->text[p + 1], big) == cls)
        p++;
    V->dot = p;
}

// f, t and their repeats; backward finds for ",".
bool find_char(int key, int c, bool backward)
{
    size_t p = V->dot, begin = line_begin(p), finish = line_finish(p);
    bool till = key == 't';
    if (!backward) {
        size_t q = p + 1 + (till ? 1 : 0);
        for (; q < finish; q++)
            if ((unsigned char)V->text[q] == c)
                break;
        if (q >= finish)
            return false;
        V->dot = till ? q - 1 : q;
    } else {
        if (p <= begin + (till ? 1 : 0))
            return false;
        size_t q = p - 1 - (till ? 1 : 0);
        for (;; q--) {
            if ((unsigned char)V->text[q] == c)
                break;
            if (q == begin)
                return false;
        }
        V->dot = till ? q + 1 : q;
    }
    return true;
}

const char brackets[] = "()[]{}";

bool match_bracket(size_t from, size_t *result)
{
    const char *b = strchr(brackets, V->text[from]);
    if (!b || !V->text[from])
        return false;
    int index = b - brackets;
    char open = brackets[index & ~1], close = brackets[index | 1];
    int depth = 0;
    if (index & 1) {
        for (size_t p = from + 1; p-- > 0;) {
            if (V->text[p] == close)
                depth++;
            else if (V->text[p] == open && --depth == 0) {
                *result = p;
                return true;
            }
        }
    } else {
        for (size_t p = from; p < V->end; p++) {
            if (V->text[p] == open)
                depth++;
            else if (V->text[p] == close && --depth == 0) {
                *result = p;
                return true;
            }
        }
    }
    return false;
}

bool text_matches(size_t p, const char *pattern, size_t n)
{
    if (p + n > V->end)
        return false;
    return (V->options & option_ignorecase) ? strncasecmp(V->text + p, pattern, n) == 0
                                            : strncmp(V->text + p, pattern, n) == 0;
}

// Plain-string search that wraps around the text once.
bool search(const char *pattern, bool backward)
{
    size_t n = strlen(pattern);
    if (n == 0 || n > V->end)
        return false;
    size_t last = V->end - n;
    if (!backward) {
        for (size_t p = V->dot + 1; p <= last; p++)
            if (text_matches(p, pattern, n)) {
                V->dot = p;
                return true;
            }
        for (size_t p = 0; p <= V->dot && p <= last; p++)
            if (text_matches(p, pattern, n)) {
                V->dot = p;
                show_message(false, "search hit BOTTOM, continuing at TOP");
                return true;
            }
    } else {
        for (size_t p = V->dot; p-- > 0;)
            if (p <= last && text_matches(p, pattern, n)) {
                V->dot = p;
                return true;
            }
        for (size_t p = last + 1; p-- > V->dot;)
            if (text_matches(p, pattern, n)) {
                V->dot = p;
                show_message(false, "search hit TOP, continuing at BOTTOM");
                return true;
            }
    }
    show_message(true, "Pattern not found");
    return false;
}

void repeat_search(bool opposite, int count)
{
    if (!V->last_search || !V->last_search[1]) {
        show_message(true, "No previous search");
        return;
    }
    bool backward = (V->last_search[0] == '?') != opposite;
    for (int i = 0; i < count; i++)
        if (!search(V->last_search + 1, backward))
            break;
}

void move_lines(int n)
{
    unsigned col = column_of(V->dot);
    size_t p = V->dot;
    for (; n > 0; n--)
        p = next_line(p);
    for (; n < 0; n++)
        p = prev_line(p);
    V->dot = position_at_column(line_begin(p), col);
}

size_t screen_line(unsigned n)
{
    size_t p = V->screen_top;
    for (unsigned i = 0; i < n; i++)
        p = next_line(p);
    return p;
}

// Moves dot for a motion key; false when the key is no motion.
bool do_motion(int c, int count)
{
    int n = count ? count : 1;
    size_t p = V->dot;
    switch (c) {
    case 'h': case 8: case 127: case key_left:
        for (; n > 0 && V->dot > line_begin(V->dot); n--)
            V->dot--;
        return true;
    case 'l': case ' ': case key_right:
        for (; n > 0 && V->text[V->dot] != '\n' && V->text[V->dot + 1] != '\n'; n--)
            V->dot++;
        return true;
    case 'j': case 10: case key_down:
        move_lines(n);
        return true;
    case 'k': case key_up:
        move_lines(-n);
        return true;
    case '+': case 13:
        for (; n > 0; n--)
            p = next_line(p);
        V->dot = first_nonblank(p);
        return true;
    case '-':
        for (; n > 0; n--)
            p = prev_line(p);
        V->dot = first_nonblank(p);
        return true;
    case '0': case key_home:
        V->dot = line_begin(p);
        return true;
    case '^':
        V->dot = first_nonblank(p);
        return true;
    case '$': case key_end:
        for (; n > 1; n--)
            p = next_line(p);
        V->dot = line_finish(p);
        if (V->dot > line_begin(p))
            V->dot--;
        return true;
    case '|':
        V->dot = position_at_column(line_begin(p), n - 1);
        return true;
    case 'w': case 'W':
        for (; n > 0; n--)
            word_forward(c == 'W');
        return true;
    case 'b': case 'B':
        for (; n > 0; n--)
            word_back(c == 'B');
        return true;
    case 'e': case 'E':
        for (; n > 0; n--)
            word_end(c == 'E');
        return true;
    case 'f': case 't': {
        int target = get_key();
        if (target < 0 || target == 27)
            return true;
        V->last_find_key = c;
        V->last_find_char = target;
        for (; n > 0; n--)
            if (!find_char(c, target, false))
                break;
        return true;
    }
    case ';': case ',':
        if (V->last_find_key)
            for (; n > 0; n--)
                if (!find_char(V->last_find_key, V->last_find_char, c == ','))
                    break;
        return true;
    case '%': {
        size_t q = p, finish = line_finish(p), result;
        while (q < finish && (!V->text[q] || !strchr(brackets, V->text[q])))
            q++;
        if (q < finish && match_bracket(q, &result))
            V->dot = result;
        else
            indicate_error();
        return true;
    }
    case '{': case '}':
        for (; n > 0; n--) {
            size_t q = V->dot;
            bool found = false;
            if (c == '}') {
                for (q++; q + 1 < V->end; q++)
                    if (V->text[q] == '\n' && V->text[q + 1] == '\n') {
                        found = true;
                        break;
                    }
                if (found)
                    V->dot = q + 1;
            } else {
                while (q > 1) {
                    q--;
                    if (V->text[q] == '\n' && V->text[q - 1] == '\n' && q < V->dot) {
                        found = true;
                        break;
                    }
                }
                if (found)
                    V->dot = q;
            }
            if (!found)
                break;
        }
        return true;
    case 'G':
        V->dot = first_nonblank(count ? find_line(count) : line_begin(V->end - 1));
        return true;
    case 'H':
        V->dot = first_nonblank(screen_line(n - 1));
        return true;
    case 'M':
        V->dot = first_nonblank(screen_line((V->rows - 1) / 2));
        return true;
    case 'L': {
        unsigned below = V->rows - 2;
        size_t last = V->screen_top;
        for (unsigned i = 0; i < below && next_line(last) != last; i++)
            last = next_line(last);
        for (int i = 1; i < n && last > V->screen_top; i++)
            last = prev_line(last);
        V->dot = first_nonblank(last);
        return true;
    }
    }
    return false;
}

// ---- operators ------------------------------------------------------------------

void yank_into(int r, size_t from, size_t to)
{
    free(V->reg[r]);
    V->reg[r] = must_strndup(V->text + from, to - from);
}

// Reports what the register received; call it before the text changes.
void report_range(const char *what, size_t from, size_t to, int r)
{
    show_message(false, "%s %d lines (%d chars) using [%c]", what, count_lines(from, to),
                 (int)(to - from), register_letter(r));
}

void enter_insert(void) { V->mode = mode_insert; }

void shift_lines(size_t from, size_t to, bool right)
{
    size_t p = from;
    while (p < to) {
        if (right) {
            if (V->text[p] != '\n') {
                insert_bytes(p, "\t", 1);
                to++;
            }
        } else {
            size_t q = p;
            if (V->text[q] == '\t')
                q++;
            else
                while (q < p + V->tabstop && V->text[q] == ' ')
                    q++;
            delete_bytes(p, q);
            to -= q - p;
        }
        size_t e = line_finish(p);
        if (e + 1 >= V->end)
            break;
        p = e + 1;
    }
}

// d, c, y, <, > over the motion that follows.
void operator_command(int op, int count)
{
    int c = get_key();
    int motion_count = 0;
    while ((c >= '1' && c <= '9') || (c == '0' && motion_count)) {
        motion_count = motion_count * 10 + (c - '0');
        c = get_key();
    }
    if (motion_count)
        count = count ? count * motion_count : motion_count;
    if (c == 27)
        return;
    size_t start = V->dot, from, to;
    bool lines;
    if (c == op || (c > 0 && strchr("cdy><", c))) {
        from = line_begin(start);
        to = start;
        for (int i = 1; i < count; i++)
            to = next_line(to);
        to = line_finish(to) + 1;
        lines = true;
    } else if ((c > 0 && strchr("^0bBeEft%$ lh", c)) || c == 8 || c == 127) {
        if (c == 'l' || c == ' ') {
            from = start;
            to = start + (count ? count : 1);
            size_t finish = line_finish(start);
            if (to > finish)
                to = finish;
        } else {
            do_motion(c, count);
            size_t stop = V->dot;
            V->dot = start;
            from = stop < start ? stop : start;
            to = stop < start ? start : stop;
            if (strchr("eEft%$", c) && stop >= start && V->text[to] != '\n')
                to++;
            if (stop == start && strchr("ft", c))
                return;
        }
        lines = false;
    } else if (c == 'w' || c == 'W') {
        do_motion(c, count);
        from = start;
        to = V->dot;
        V->dot = start;
        size_t finish = line_finish(start);
        if (to > finish || to <= start)
            to = finish;
        if (to == V->end - 1 && V->text[to] != '\n')
            to++;
        if (op == 'c')
            while (to > from + 1 && is_blank(V->text[to - 1]))
                to--;
        lines = false;
    } else if ((c > 0 && strchr("kjHL+-{}", c)) || c == 10 || c == 13) {
        do_motion(c, count);
        size_t stop = V->dot;
        V->dot = start;
        from = line_begin(stop < start ? stop : start);
        to = line_finish(stop < start ? start : stop) + 1;
        lines = true;
    } else {
        indicate_error();
        return;
    }
    if (to > V->end)
        to = V->end;
    if (op == '<' || op == '>') {
        shift_lines(line_begin(from), to, op == '>');
        V->dot = first_nonblank(from);
        return;
    }
    int r = V->current_reg;
    yank_into(r, from, to);
    if (op == 'y') {
        report_range("Yank", from, to, r);
        V->dot = from;
        return;
    }
    if (op == 'c' && lines) {
        // Changing whole lines keeps one empty line to type into.
        delete_bytes(from, to - 1);
        V->dot = from;
        enter_insert();
        return;
    }
    if (op == 'd')
        report_range("Delete", from, to, r);
    delete_bytes(from, to);
    V->dot = from;
    if (op == 'd') {
        if (lines)
            V->dot = first_nonblank(V->dot < V->end ? V->dot : V->end - 1);
        return;
    }
    enter_insert();
}

void put_register(bool before, int count)
{
    int r = V->current_reg;
    const char *s = V->reg[r];
    if (!s || !*s) {
        show_message(true, "Nothing in register %c", register_letter(r));
        return;
    }
    size_t n = strlen(s);
    bool lines = memchr(s, '\n', n) != nullptr;
    size_t at;
    if (lines)
        at = before ? line_begin(V->dot) : line_finish(V->dot) + 1;
    else
        at = before || V->text[V->dot] == '\n' ? V->dot : V->dot + 1;
    if (count < 1)
        count = 1;
    if (lines && at == V->end && V->text[V->end - 1] != '\n')
        at = V->end;
    // All copies go in as one block: one move of the text behind them, and a
    // count too large for memory is refused before anything changes.
    unsigned long long total = (unsigned long long)n * count;
    char *block = total < SIZE_MAX / 2 ? (char *)try_alloc(total) : nullptr;
    if (!block) {
        show_message(true, "out of memory");
        return;
    }
    for (int i = 0; i < count; i++)
        memcpy(block + (size_t)i * n, s, n);
    bool put = insert_bytes(at, block, total);
    free(block);
    if (put)
        V->dot = lines ? first_nonblank(at) : at + total - 1;
}

// ---- insert mode ----------------------------------------------------------------

void insert_newline(void)
{
    size_t prev_begin = line_begin(V->dot);
    insert_bytes(V->dot, "\n", 1);
    V->dot++;
    if (V->options & option_autoindent) {
        size_t q = prev_begin;
        while (is_blank(V->text[q]) && q < V->dot - 1)
            q++;
        if (q > prev_begin) {
            char *indent = must_strndup(V->text + prev_begin, q - prev_begin);
            insert_bytes(V->dot, indent, q - prev_begin);
            V->dot += q - prev_begin;
            free(indent);
        }
    }
}

void show_match(size_t closing)
{
    size_t match;
    if (!match_bracket(closing, &match)) {
        indicate_error();
        return;
    }
    size_t here = V->dot;
    V->dot = match;
    refresh(false);
    fflush(stdout);
    struct pollfd p = {0, POLLIN, 0};
    if (!input_pending())
        poll(&p, 1, 400);
    V->dot = here;
}

void insert_key(int c)
{
    if (c == 27) {
        V->mode = mode_command;
        if (V->dot > line_begin(V->dot))
            V->dot--;
        return;
    }
    if (c == 22) {
        out("^\b");
        fflush(stdout);
        c = get_key();
        if (c < 0)
            return;
    } else if (c == 8 || c == 127 || (V->have_tty && c == V->saved_tty.c_cc[VERASE])) {
        if (V->dot > 0) {
            delete_bytes(V->dot - 1, V->dot);
            V->dot--;
        }
        return;
    } else if (c == key_insert) {
        V->mode = V->mode == mode_insert ? mode_replace : mode_insert;
        return;
    } else if (c < 0) {
        if (c == key_delete) {
            if (V->text[V->dot] != '\n')
                delete_bytes(V->dot, V->dot + 1);
        } else if (c != key_page_up && c != key_page_down) {
            do_motion(c, 1);
        }
        return;
    } else if (c == '\r') {
        c = '\n';
    }
    if (c == '\n') {
        insert_newline();
        return;
    }
    if (V->mode == mode_replace) {
        if (V->text[V->dot] == '\n')
            V->mode = mode_insert;
        else
            delete_bytes(V->dot, V->dot + 1);
    }
    char ch = (char)c;
    insert_bytes(V->dot, &ch, 1);
    V->dot++;
    if ((V->options & option_showmatch) && (c == ')' || c == ']' || c == '}'))
        show_match(V->dot - 1);
}

// ---- colon commands -------------------------------------------------------------

void run_colon(const char *line);

const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// One address as a line number, or 0 when there is none; -1 on a bad mark.
const char *one_address(const char *p, int *line)
{
    *line = 0;
    if (*p == '.') {
        *line = line_number(V->dot);
        p++;
    } else if (*p == '$') {
        *line = total_lines();
        p++;
    } else if (*p == '\'') {
        int c = tolower((unsigned char)p[1]);
        if (c >= 'a' && c <= 'z' && V->mark_set[c - 'a'])
            *line = line_number(V->mark[c - 'a']);
        else
            *line = -1;
        p += p[1] ? 2 : 1;
    } else if (*p == '/') {
        const char *start = ++p;
        while (*p && *p != '/')
            p++;
        char *pattern = must_strndup(start, p - start);
        if (*p == '/')
            p++;
        size_t n = strlen(pattern);
        size_t q = next_line(V->dot);
        *line = -1;
        if (q != line_begin(V->dot))
            for (; q + n <= V->end; q++)
                if (n && text_matches(q, pattern, n)) {
                    *line = line_number(q);
                    break;
                }
        free(pattern);
    } else if (isdigit((unsigned char)*p)) {
        long n = 0;
        while (isdigit((unsigned char)*p))
            n = n < 100000000 ? n * 10 + (*p++ - '0') : (p++, n);
        *line = (int)n;
    }
    return p;
}

void show_options(void)
{
    unsigned o = V->options;
    show_message(false, "%sautoindent %sflash %signorecase %sshowmatch tabstop=%u",
                 o & option_autoindent ? "" : "no", o & option_flash ? "" : "no",
                 o & option_ignorecase ? "" : "no", o & option_showmatch ? "" : "no", V->tabstop);
}

void set_options(const char *args)
{
    static const struct { char name[11], short_name[3]; uint8_t bit; } names[] = {
        {"autoindent", "ai", option_autoindent}, {"flash", "fl", option_flash},
        {"ignorecase", "ic", option_ignorecase}, {"showmatch", "sm", option_showmatch},
    };
    if (!*args || strcmp(args, "all") == 0) {
        show_options();
        return;
    }
    while (*args) {
        const char *word = args;
        while (*args && *args != ' ' && *args != '\t')
            args++;
        size_t n = args - word;
        args = skip_blanks(args);
        if (n > 8 && strncmp(word, "tabstop=", 8) == 0) {
            char number[12];
            size_t len = n - 8 < sizeof number - 1 ? n - 8 : sizeof number - 1;
            memcpy(number, word + 8, len);
            number[len] = 0;
            unsigned t = text_to_uint(number, nullptr, 10);
            if (errno == 0 && t >= 1 && t <= 32)
                V->tabstop = t;
            continue;
        }
        bool off = n > 2 && word[0] == 'n' && word[1] == 'o';
        if (off) {
            word += 2;
            n -= 2;
        }
        for (const auto &o : names)
            if ((strlen(o.name) == n && strncmp(o.name, word, n) == 0) ||
                (n == 2 && strncmp(o.short_name, word, 2) == 0)) {
                if (off)
                    V->options &= ~o.bit;
                else
                    V->options |= o.bit;
            }
    }
}

// s/find/repl/[g] over the lines first..last.
void substitute(const char *expr, int first, int last)
{
    char delim = expr[0];
    const char *find = expr + 1;
    const char *mid = strchr(find, delim);
    const char *finish = mid ? strchr(mid + 1, delim) : nullptr;
    if (!delim || !mid || !finish) {
        show_message(true, ":s expression missing delimiters");
        return;
    }
    char *pattern = must_strndup(find, mid - find);
    char *replacement = must_strndup(mid + 1, finish - mid - 1);
    bool global = strchr(finish + 1, 'g') != nullptr;
    if (!*pattern && V->last_search) {
        free(pattern);
        pattern = must_strdup(V->last_search + 1);
    }
    size_t n = strlen(pattern), rn = strlen(replacement);
    bool any = false;
    size_t p = find_line(first);
    for (int line = first; line <= last && n; line++) {
        size_t q = p;
        while (V->text[q] != '\n') {
            if (!text_matches(q, pattern, n) || memchr(V->text + q, '\n', n)) {
                q++;
                continue;
            }
            delete_bytes(q, q + n);
            insert_bytes(q, replacement, rn);
            V->dot = q;
            any = true;
            q += rn;
            if (!global)
                break;
        }
        size_t e = line_finish(p);
        if (e + 1 >= V->end)
            break;
        p = e + 1;
    }
    if (!any)
        show_message(true, "Pattern not found");
    else
        V->dot = first_nonblank(V->dot);
    free(pattern);
    free(replacement);
}

void list_lines(size_t from, size_t to)
{
    out("\r\n");
    for (size_t p = from; p < to; p++) {
        unsigned char c = V->text[p];
        if (c == '\n')
            out("$\r\n");
        else if (c >= 128)
            out("\033[7m.\033[0m");
        else if (c < 32 || c == 127)
            printf("^%c", c == 127 ? '?' : c + '@');
        else
            putchar(c);
    }
    hit_return();
}

const char features_text[] =
    "\tSearches with / and ?, repeated with n and N\r\n"
    "\tThe last change repeated with .\r\n"
    "\tMarks with m and ', named registers with \"\r\n"
    "\tRead-only editing with -R\r\n"
    "\tColon commands, options with :set\r\n"
    "\tInterrupt with ^C, suspend with ^Z\r\n"
    "\tRedraw on window size changes\r\n";

// Writes the lines first..last (or the whole text); true on success.
bool write_command(const char *arg, bool forced, int first, int last, bool whole)
{
    const char *name = *arg ? arg : V->file_name;
    if (!name) {
        show_message(true, "No current filename");
        return false;
    }
    bool current = !V->file_name || strcmp(name, V->file_name) == 0;
    if (current && V->readonly && !forced) {
        show_message(true, "'%s' is read only", name);
        return false;
    }
    size_t from = whole ? 0 : find_line(first);
    size_t to = whole ? V->end : line_finish(find_line(last)) + 1;
    long n = write_range(name, from, to);
    if (n < 0) {
        show_message(true, "Write error: %s", strerror(errno));
        return false;
    }
    if (!V->file_name)
        V->file_name = must_strdup(name);
    show_message(false, "'%s' %dL, %dC", name, count_lines(from, to), (int)n);
    if (whole && current)
        V->modified = 0;
    return true;
}

bool refuse_if_modified(const char *word, bool forced)
{
    if (V->modified && !forced) {
        show_message(true, "No write since last change (:%s! overrides)", word);
        return true;
    }
    return false;
}

enum colon_verb {
    verb_delete, verb_edit, verb_file, verb_features, verb_list, verb_quit, verb_next, verb_prev,
    verb_read, verb_rewind, verb_set, verb_version, verb_write, verb_wq, verb_wn, verb_x,
    verb_yank, verb_none
};
// Checked in this order, so the shortest abbreviations go to the first rows.
const char colon_words[][9] = {
    "delete", "edit", "file", "features", "list", "quit", "next", "prev", "read",
    "rewind", "set", "version", "write", "wq", "wn", "x", "yank",
};
static_assert(sizeof colon_words / sizeof colon_words[0] == verb_none);

colon_verb find_verb(const char *word)
{
    size_t n = strlen(word);
    for (int i = 0; i < verb_none; i++)
        if (n && n <= strlen(colon_words[i]) && strncmp(colon_words[i], word, n) == 0)
            return (colon_verb)i;
    return verb_none;
}

void stop_file(int next)
{
    V->editing = false;
    V->next_index = next;
}

void run_shell_command(const char *command)
{
    go_bottom_and_clear();
    out("\n");
    cooked_mode();
    int status = system(command);
    if (status != 0)
        printf("\nshell returned %i\n\n", WIFEXITED(status) ? WEXITSTATUS(status) : status);
    raw_mode();
    hit_return();
}

void run_colon(const char *line)
{
    const char *p = skip_blanks(line);
    if (*p == ':')
        p = skip_blanks(p + 1);
    int first = 0, last = 0;
    bool have_address = false;
    if (*p == '%') {
        first = 1;
        last = total_lines();
        have_address = true;
        p++;
    } else {
        p = one_address(p, &first);
        if (first)
            have_address = true;
        p = skip_blanks(p);
        if (*p == ',') {
            p = one_address(skip_blanks(p + 1), &last);
            have_address = true;
        }
        if (!last)
            last = first;
        if (have_address && !first)
            first = last;
    }
    if (first < 0 || last < 0) {
        show_message(true, "Bad address");
        return;
    }
    int lines = total_lines();
    if (first > lines)
        first = lines;
    if (last > lines)
        last = lines;
    if (have_address && last < first) {
        int t = first;
        first = last;
        last = t;
    }
    p = skip_blanks(p);
    if (!*p) {
        if (have_address)
            V->dot = first_nonblank(find_line(last));
        return;
    }
    if (!have_address)
        first = last = line_number(V->dot);
    if (*p == '!') {
        run_shell_command(p + 1);
        return;
    }
    if (*p == '=') {
        show_message(false, "%d", have_address ? last : line_number(V->dot));
        return;
    }
    if (*p == 's' && p[1] && !isalnum((unsigned char)p[1]) && p[1] != ' ' && p[1] != '!') {
        substitute(p + 1, first, last);
        return;
    }
    char word[32];
    size_t n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '\t' && n < sizeof word - 1) {
        word[n] = p[n];
        n++;
    }
    word[n] = 0;
    const char *arg = skip_blanks(p + n);
    bool forced = n > 1 && word[n - 1] == '!';
    if (forced)
        word[--n] = 0;
    colon_verb verb = find_verb(word);
    bool whole = !have_address;
    switch (verb) {
    case verb_delete: {
        size_t from = find_line(first), to = line_finish(find_line(last)) + 1;
        yank_into(V->current_reg, from, to);
        delete_bytes(from, to);
        V->dot = first_nonblank(from < V->end ? from : V->end - 1);
        return;
    }
    case verb_edit: {
        if (refuse_if_modified(word, forced))
            return;
        if (!*arg && !V->file_name) {
            show_message(true, "No current filename");
            return;
        }
        if (*arg) {
            free(V->file_name);
            V->file_name = must_strdup(arg);
        }
        load_file(V->file_name);
        return;
    }
    case verb_file:
        if (have_address) {
            show_message(true, "No address allowed on this command");
            return;
        }
        if (*arg) {
            free(V->file_name);
            V->file_name = must_strdup(arg);
        }
        if (V->file_name)
            show_file_status(V->file_name, false);
        else
            show_message(false, "No file %dL, %dC", total_lines(), (int)V->end);
        return;
    case verb_features:
        go_bottom_and_clear();
        out("\r\n");
        out(features_text);
        hit_return();
        return;
    case verb_list:
        list_lines(find_line(first), line_finish(find_line(last)) + 1);
        return;
    case verb_quit:
    case verb_next:
    case verb_prev:
        if (refuse_if_modified(word, forced))
            return;
        if (verb == verb_quit) {
            int left = V->file_count - V->file_index - 1;
            if (left > 0 && !forced) {
                show_message(true, "%d more file(s) to edit", left);
                return;
            }
            stop_file(V->file_count > 0 ? V->file_count : 1);
        } else if (verb == verb_next) {
            if (V->file_index + 1 >= V->file_count) {
                show_message(true, "No more files to edit");
                return;
            }
            stop_file(V->file_index + 1);
        } else {
            if (V->file_index <= 0) {
                show_message(true, "No previous files to edit");
                return;
            }
            stop_file(V->file_index - 1);
        }
        return;
    case verb_read: {
        if (!*arg) {
            show_message(true, "No filename given");
            return;
        }
        size_t at = line_finish(find_line(last)) + 1;
        if (at > V->end)
            at = V->end;
        size_t before = V->end;
        long got = read_file_into(arg, at);
        if (got < 0)
            return;
        if (got > 0 && V->text[at + got - 1] != '\n')
            insert_bytes(at + got, "\n", 1);
        show_message(false, "'%s'%s %dL, %dC", arg, not_writable(arg) ? " [Readonly]" : "",
                     count_lines(at, at + (V->end - before)), (int)got);
        V->dot = first_nonblank(at < V->end ? at : V->end - 1);
        return;
    }
    case verb_rewind:
        if (refuse_if_modified(word, forced))
            return;
        stop_file(0);
        return;
    case verb_set:
        set_options(arg);
        return;
    case verb_version:
        show_message(false, "1.25.1 ");
        return;
    case verb_write:
    case verb_wq:
    case verb_wn:
    case verb_x:
        if (verb == verb_x && !V->modified && !*arg) {
            stop_file(V->file_index + 1);
            return;
        }
        if (!write_command(arg, forced, first, last, whole))
            return;
        if (verb == verb_wn) {
            if (V->file_index + 1 >= V->file_count)
                show_message(true, "No more files to edit");
            else
                stop_file(V->file_index + 1);
        } else if (verb == verb_wq || verb == verb_x) {
            if (!V->modified)
                stop_file(V->file_index + 1);
        }
        return;
    case verb_yank: {
        size_t from = find_line(first), to = line_finish(find_line(last)) + 1;
        yank_into(V->current_reg, from, to);
        show_message(false, "Yank %d lines (%d chars) into [%c]", count_lines(from, to),
                     (int)(to - from), register_letter(V->current_reg));
        return;
    }
    case verb_none:
        break;
    }
    show_message(true, "'%s' is not implemented", word);
}

void colon_command(void)
{
    char line[256];
    if (!read_bottom_line(":", line, sizeof line)) {
        V->status_sum = 0;
        return;
    }
    V->status_sum = 0;
    run_colon(line);
}

// ---- command mode ---------------------------------------------------------------

void undo_last(void)
{
    if (V->undo_count == 0) {
        show_message(true, "Already at oldest change");
        return;
    }
    unsigned group = V->undo[V->undo_count - 1].group;
    V->undoing = true;
    size_t where = V->dot;
    while (V->undo_count && V->undo[V->undo_count - 1].group == group) {
        undo_step *u = &V->undo[--V->undo_count];
        if (u->inserted)
            delete_bytes(u->pos, u->pos + u->length);
        else
            insert_bytes(u->pos, u->bytes, u->length);
        where = u->pos;
        free(u->bytes);
    }
    V->undoing = false;
    if (V->end == 0 || V->text[V->end - 1] != '\n')
        insert_bytes(V->end, "\n", 1);
    fix_screen_top();
    V->dot = where < V->end ? where : V->end - 1;
}

void search_command(int c, int count)
{
    char prompt[2] = {(char)c, 0};
    char pattern[256];
    if (!read_bottom_line(prompt, pattern, sizeof pattern)) {
        V->status_sum = 0;
        return;
    }
    V->status_sum = 0;
    if (*pattern) {
        free(V->last_search);
        V->last_search = must_asprintf("%c%s", c, pattern);
    } else if (V->last_search) {
        V->last_search[0] = (char)c;
    }
    repeat_search(false, count ? count : 1);
}

void scroll_screen(int lines)
{
    for (; lines > 0; lines--) {
        size_t n = next_line(V->screen_top);
        if (n == V->screen_top)
            break;
        V->screen_top = n;
        if (line_begin(V->dot) < V->screen_top)
            V->dot = first_nonblank(V->screen_top);
    }
    for (; lines < 0; lines++) {
        if (V->screen_top == 0)
            break;
        V->screen_top = prev_line(V->screen_top);
        size_t bottom = screen_line(V->rows - 2);
        if (line_begin(V->dot) > bottom)
            V->dot = first_nonblank(bottom);
    }
}

void page(int lines)
{
    move_lines(lines);
    scroll_screen(lines);
    V->dot = first_nonblank(V->dot);
}

void write_and_leave(void)
{
    if (V->modified) {
        const char *name = V->file_name;
        if (V->readonly) {
            show_message(true, "'%s' is read only", name ? name : "No file");
            return;
        }
        if (!name) {
            show_message(true, "No current filename");
            return;
        }
        if (write_range(name, 0, V->end) < 0) {
            show_message(true, "Write error: %s", strerror(errno));
            return;
        }
        V->modified = 0;
    }
    stop_file(V->file_index + 1);
}

void toggle_case(int n)
{
    for (; n > 0 && V->text[V->dot] != '\n'; n--) {
        char c = V->text[V->dot];
        if (isalpha((unsigned char)c) && (unsigned char)c < 128) {
            char t = (char)(c ^ 0x20);
            delete_bytes(V->dot, V->dot + 1);
            insert_bytes(V->dot, &t, 1);
        }
        if (V->text[V->dot + 1] == '\n')
            break;
        V->dot++;
    }
}

void join_lines(int n)
{
    for (; n > 0; n--) {
        size_t e = line_finish(V->dot);
        if (e + 1 >= V->end)
            break;
        delete_bytes(e, e + 1);
        insert_bytes(e, " ", 1);
        size_t q = e + 1;
        while (is_blank(V->text[q]))
            q++;
        delete_bytes(e + 1, q);
        V->dot = e;
    }
}

void not_implemented(int c)
{
    char shown[16];
    if (c < 0)
        snprintf(shown, sizeof shown, "\\%d", -c);
    else if (c < 32 || c == 127)
        snprintf(shown, sizeof shown, "^%c", c == 127 ? '?' : c + '@');
    else
        snprintf(shown, sizeof shown, "%c", c);
    show_message(true, "'%s' is not implemented", shown);
}

void command_key(int c)
{
    if ((c >= '1' && c <= '9') || (c == '0' && V->count)) {
        if (V->count < 100000000)
            V->count = V->count * 10 + (c - '0');
        return;
    }
    int count = V->count;
    int n = count ? count : 1;
    V->count = 0;
    if (c == '"') {
        int r = tolower(get_key());
        if (r >= 'a' && r <= 'z')
            V->current_reg = r - 'a';
        else
            indicate_error();
        return;
    }
    if (do_motion(c, count))
        goto done;
    switch (c) {
    case 'g': {
        int k = get_key();
        if (k == 'g')
            V->dot = first_nonblank(find_line(count ? count : 1));
        else {
            char shown[3] = {'g', (char)k, 0};
            show_message(true, "'%s' is not implemented", shown);
        }
        break;
    }
    case 6: case key_page_down:
        page(n * (int)(V->rows - 2));
        break;
    case 2: case key_page_up:
        page(-n * (int)(V->rows - 2));
        break;
    case 4:
        page((int)(V->rows - 1) / 2);
        break;
    case 21:
        page(-(int)(V->rows - 1) / 2);
        break;
    case 5:
        scroll_screen(n);
        break;
    case 25:
        scroll_screen(-n);
        break;
    case 'z': {
        int k = get_key();
        unsigned back = k == '.' ? (V->rows - 1) / 2 : k == '-' ? V->rows - 2 : 0;
        V->screen_top = line_begin(V->dot);
        for (unsigned i = 0; i < back; i++)
            V->screen_top = prev_line(V->screen_top);
        break;
    }
    case 12: case 18:
        refresh(true);
        V->status_sum = 0;
        break;
    case 7:
        V->status_sum = 0;
        break;
    case 'm': {
        int k = tolower(get_key());
        if (k >= 'a' && k <= 'z') {
            V->mark[k - 'a'] = V->dot;
            V->mark_set[k - 'a'] = true;
        } else
            indicate_error();
        break;
    }
    case '\'': {
        int k = tolower(get_key());
        if (k >= 'a' && k <= 'z' && V->mark_set[k - 'a'])
            V->dot = first_nonblank(V->mark[k - 'a'] < V->end ? V->mark[k - 'a'] : V->end - 1);
        else
            indicate_error();
        break;
    }
    case '/': case '?':
        search_command(c, count);
        break;
    case 'n': case 'N':
        repeat_search(c == 'N', n);
        break;
    case 'i': case key_insert:
        enter_insert();
        break;
    case 'a':
        if (V->text[V->dot] != '\n')
            V->dot++;
        enter_insert();
        break;
    case 'I':
        V->dot = first_nonblank(V->dot);
        enter_insert();
        break;
    case 'A':
        V->dot = line_finish(V->dot);
        enter_insert();
        break;
    case 'o':
        V->dot = line_finish(V->dot);
        enter_insert();
        insert_newline();
        break;
    case 'O': {
        size_t b = line_begin(V->dot);
        insert_bytes(b, "\n", 1);
        V->dot = b;
        if (V->options & option_autoindent) {
            size_t q = b + 1;
            while (is_blank(V->text[q]))
                q++;
            if (q > b + 1) {
                char *indent = must_strndup(V->text + b + 1, q - b - 1);
                insert_bytes(b, indent, q - b - 1);
                V->dot = b + (q - b - 1);
                free(indent);
            }
        }
        enter_insert();
        break;
    }
    case 'R':
        V->mode = mode_replace;
        break;
    case 'x': case 's': case key_delete: {
        size_t finish = line_finish(V->dot), to = V->dot + (c == key_delete ? 1 : n);
        if (to > finish)
            to = finish;
        if (to > V->dot) {
            yank_into(V->current_reg, V->dot, to);
            delete_bytes(V->dot, to);
        }
        if (c == 's')
            enter_insert();
        break;
    }
    case 'X': {
        size_t begin = line_begin(V->dot), from = V->dot >= begin + n ? V->dot - n : begin;
        if (from < V->dot) {
            yank_into(V->current_reg, from, V->dot);
            delete_bytes(from, V->dot);
            V->dot = from;
        }
        break;
    }
    case 'r': {
        int k = get_key();
        if (k < 0 || k == 27)
            break;
        if (k == '\r' || k == '\n') {
            indicate_error();
            break;
        }
        size_t finish = line_finish(V->dot);
        if (V->dot + n > finish) {
            indicate_error();
            break;
        }
        char ch = (char)k;
        for (int i = 0; i < n; i++) {
            delete_bytes(V->dot + i, V->dot + i + 1);
            insert_bytes(V->dot + i, &ch, 1);
        }
        V->dot += n - 1;
        break;
    }
    case '~':
        toggle_case(n);
        break;
    case 'J':
        join_lines(n);
        break;
    case 'D': case 'C': {
        size_t finish = line_finish(V->dot);
        for (int i = 1; i < n; i++) {
            size_t nx = next_line(finish);
            if (nx <= finish)
                break;
            finish = line_finish(nx);
        }
        if (finish > V->dot) {
            yank_into(V->current_reg, V->dot, finish);
            delete_bytes(V->dot, finish);
        }
        if (c == 'C')
            enter_insert();
        break;
    }
    case 'd': case 'c': case 'y': case '<': case '>':
        operator_command(c, count);
        break;
    case 'Y': {
        size_t from = line_begin(V->dot), to = V->dot;
        for (int i = 1; i < n; i++)
            to = next_line(to);
        to = line_finish(to) + 1;
        yank_into(V->current_reg, from, to);
        report_range("Yank", from, to, V->current_reg);
        break;
    }
    case 'p': case 'P':
        put_register(c == 'P', n);
        break;
    case 'U':
        if (V->reg[register_line]) {
            // Replace the line's bytes but keep its newline, so that the
            // text never runs empty in between.
            size_t b = line_begin(V->dot), e = line_finish(V->dot);
            char *saved = must_strdup(V->reg[register_line]);
            size_t n = strlen(saved);
            if (n && saved[n - 1] == '\n')
                n--;
            delete_bytes(b, e);
            insert_bytes(b, saved, n);
            free(saved);
            V->dot = b;
        }
        break;
    case 'u':
        undo_last();
        break;
    case '.':
        if (V->repeat_length > 0 && V->replay_length == 0) {
            memcpy(V->replay, V->repeat, V->repeat_length * sizeof(int));
            V->replay_length = V->repeat_length;
            V->replay_pos = 0;
        }
        break;
    case ':':
        colon_command();
        break;
    case 'Z':
        if (get_key() == 'Z')
            write_and_leave();
        else
            indicate_error();
        break;
    case 27:
        indicate_error();
        break;
    default:
        not_implemented(c);
    }
done:
    V->current_reg = register_default;
}

void vi_command(int c)
{
    if (V->mode == mode_command)
        command_key(c);
    else
        insert_key(c);
    if (V->mode == mode_command)
        clamp_dot();
}

// Runs an initial command string, one colon command per line.
void run_initial(char *commands)
{
    while (commands && *commands) {
        char *nl = strchr(commands, '\n');
        if (nl)
            *nl = 0;
        if (*commands)
            run_colon(commands);
        commands = nl ? nl + 1 : nullptr;
    }
}

void edit_file(const char *name)
{
    V->editing = true;
    V->next_index = V->file_index + 1;
    raw_mode();
    measure_screen();
    free(V->file_name);
    V->file_name = name ? must_strdup(name) : nullptr;
    V->status_pending = false;
    load_file(name);
    V->current_reg = register_default;
    catch_signal(SIGINT, note_signal);
    catch_signal(SIGWINCH, note_signal);
    catch_signal(SIGTSTP, note_signal);
    if (sigsetjmp(V->restart, 1)) {
        V->dot = V->screen_top = 0;
        V->recording = false;
    }
    V->mode = mode_command;
    V->count = 0;
    V->tabstop = 8;
    V->replay_length = V->replay_pos = 0;
    for (char *&initial : V->initial) {
        char *commands = initial;
        initial = nullptr;
        run_initial(commands);
        free(commands);
    }
    refresh(true);
    V->status_sum = 0;
    status_line();
    while (V->editing) {
        int c = get_key();
        if (line_begin(V->dot) != V->saved_line || !V->reg[register_line]) {
            V->saved_line = line_begin(V->dot);
            yank_into(register_line, V->saved_line, line_finish(V->dot) + 1);
        }
        bool replaying = V->replay_pos < V->replay_length || V->replay_pos > 0;
        if (V->mode == mode_command) {
            V->undo_group++;
            if (!replaying && !V->recording && c > 0 && strchr("cCdDJoOpPrRxX<>~", c)) {
                V->recording = true;
                V->repeat_length = 0;
                if (V->count) {
                    char digits[12];
                    int len = snprintf(digits, sizeof digits, "%d", V->count);
                    for (int i = 0; i < len; i++)
                        V->repeat[V->repeat_length++] = digits[i];
                }
                V->repeat[V->repeat_length++] = c;
            }
        }
        vi_command(c);
        if (V->mode == mode_command && V->count == 0)
            V->recording = false;
        if (V->editing && !input_pending()) {
            refresh(false);
            status_line();
        }
    }
    go_bottom_and_clear();
    cooked_mode();
}

} // namespace

int vi_main(int argc, char **argv)
{
    V = (vi_state *)must_alloc_zeroed(sizeof *V);
    V->options = option_showmatch | option_ignorecase;
    V->tabstop = 8;
    V->rows = 24;
    V->columns = 80;
    const char *exinit = getenv("EXINIT");
    if (exinit)
        V->initial[0] = must_strndup(exinit, 128);
    int opt;
    while ((opt = getopt(argc, argv, "hCRHc:")) != -1) {
        switch (opt) {
        case 'R':
            V->readonly |= 2;
            break;
        case 'c':
            free(V->initial[1]);
            V->initial[1] = must_strndup(optarg, 128);
            break;
        case 'C':
            break;
        case 'H':
            for (const char *s = features_text; *s; s++)
                if (*s != '\r')
                    putchar(*s);
            show_usage();
        default:
            show_usage();
        }
    }
    V->files = argv + optind;
    V->file_count = argc - optind;
    V->have_tty = tcgetattr(0, &V->saved_tty) == 0;
    die_hook = restore_on_die;
    catch_signal(SIGHUP, fatal_signal);
    catch_signal(SIGTERM, fatal_signal);
    signal(SIGQUIT, SIG_IGN);
    static char output_buffer[4096];
    setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    out("\033[?1049h");
    V->file_index = 0;
    do {
        edit_file(V->file_count ? V->files[V->file_index] : nullptr);
        V->file_index = V->next_index;
    } while (V->file_index >= 0 && V->file_index < V->file_count);
    out("\033[?1049l");
    fflush(stdout);
    return 0;
}
