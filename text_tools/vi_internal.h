// Shared records of the vi applet: the editor state that every part of it
// works on, and the calls between its parts.
#pragma once

#include "common/terminal.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <termios.h>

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
struct vi_undo_step {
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
    vi_undo_step *undo;
    size_t undo_count, undo_capacity;
    unsigned undo_group;
    bool undoing;
    sigjmp_buf restart;
};

// Hidden: it binds within the executable, so MIPS code reaches it directly
// rather than through the GOT.
extern vi_state *vi __attribute__((visibility("hidden")));

// ---- screen and keys (vi_screen.cpp) ----
void vi_out(const char *s);
void vi_raw_mode(void);
void vi_cooked_mode(void);
void vi_go_bottom_and_clear(void);
void vi_fatal_signal(int sig);
void vi_note_signal(int sig);
void vi_catch_signal(int sig, void (*handler)(int));
void vi_measure_screen(void);
void vi_show_message(bool error, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vi_indicate_error(void);
char vi_register_letter(int r);
void vi_restore_on_die(void);
int vi_get_key(void);
bool vi_input_pending(void);
bool vi_read_bottom_line(const char *prompt, char *buffer, size_t size);
void vi_hit_return(void);
unsigned vi_column_of(size_t p);
size_t vi_position_at_column(size_t p, unsigned want);
void vi_refresh(bool full);
void vi_status_line(void);

// ---- text and files (vi_text.cpp) ----
// The line primitives run inside the loops of every part; inline, the
// compiler can fold them in as it did when vi was one unit.
inline size_t vi_line_begin(size_t p)
{
    while (p > 0 && vi->text[p - 1] != '\n')
        p--;
    return p;
}
inline size_t vi_line_finish(size_t p)
{
    const char *q = (const char *)memchr(vi->text + p, '\n', vi->end - p);
    return q ? (size_t)(q - vi->text) : vi->end - 1;
}
inline size_t vi_next_line(size_t p)
{
    size_t e = vi_line_finish(p);
    return e + 1 < vi->end ? e + 1 : vi_line_begin(p);
}
inline size_t vi_prev_line(size_t p)
{
    p = vi_line_begin(p);
    return p > 0 ? vi_line_begin(p - 1) : 0;
}
int vi_count_lines(size_t from, size_t to);
int vi_line_number(size_t p);
int vi_total_lines(void);
size_t vi_find_line(int n);
inline bool vi_is_blank(char c) { return c == ' ' || c == '\t'; }
size_t vi_first_nonblank(size_t p);
bool vi_insert_bytes(size_t pos, const char *bytes, size_t n);
void vi_fix_screen_top(void);
void vi_delete_bytes(size_t from, size_t to);
long vi_read_file_into(const char *name, size_t pos);
bool vi_not_writable(const char *name);
void vi_show_file_status(const char *name, bool is_new);
void vi_load_file(const char *name, bool announce);
long vi_write_range(const char *name, size_t from, size_t to);

// ---- motions, operators and insert mode (vi_motions.cpp) ----
bool vi_text_matches(size_t p, const char *pattern, size_t n);
void vi_repeat_search(bool opposite, int count);
void vi_move_lines(int n);
size_t vi_screen_line(unsigned n);
bool vi_do_motion(int c, int count);
void vi_yank_into(int r, size_t from, size_t to);
void vi_cut(size_t from, size_t to);
void vi_report_range(const char *what, size_t from, size_t to, int r);
inline void vi_enter_insert(void) { vi->mode = mode_insert; }
void vi_operator_command(int op, int count);
void vi_put_register(bool before, int count);
void vi_insert_newline(void);
void vi_insert_key(int c);

// ---- colon commands (vi_colon.cpp) ----
extern const char vi_features_text[];
void vi_stop_file(int next);
void vi_run_colon(const char *line);
void vi_colon_command(void);
