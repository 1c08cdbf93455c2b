// vi motions, operators and insert mode.
#include "text_tools/vi_internal.h"
#include "multicall/core.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <strings.h>

// ---- motions --------------------------------------------------------------------

static int char_class(char c, bool big)
{
    // Class 0 is blank space, 1 a word character and 2 punctuation; the word motions stop where
    // the class changes. With big set, everything that isn't blank is one class, so "a.b" is a
    // single word.
    if (c == ' ' || c == '\t' || c == '\n')
        return 0;
    if (big)
        return 1;
    // Bytes from 128 up count as word characters, so a UTF-8 letter is not split off from its
    // word.
    return (isalnum((unsigned char)c) || c == '_' || (unsigned char)c >= 128) ? 1 : 2;
}

static void word_forward(bool big)
{
    size_t p = vi->dot, last = vi->end - 1;
    int cls = char_class(vi->text[p], big);
    // Leaves the run under the cursor, then any blanks. In "ab, c" the first call goes from 0 to
    // the comma at 2 and the next to the c at 4. Stopping at last keeps p on an existing byte.
    if (cls)
        while (p < last && char_class(vi->text[p], big) == cls)
            p++;
    while (p < last && char_class(vi->text[p], big) == 0)
        p++;
    vi->dot = p;
}

static void word_back(bool big)
{
    size_t p = vi->dot;
    // Stepping back first makes a call from the start of a word reach the word before it: in "ab
    // cd" it goes from 3 over the blank to 1, then to 0.
    if (p > 0)
        p--;
    while (p > 0 && char_class(vi->text[p], big) == 0)
        p--;
    int cls = char_class(vi->text[p], big);
    // The test of cls stops the loop when only blanks were found back to the start of the text.
    while (p > 0 && char_class(vi->text[p - 1], big) == cls && cls)
        p--;
    vi->dot = p;
}

static void word_end(bool big)
{
    size_t p = vi->dot, last = vi->end - 1;
    // Moves on at least one byte, so a repeat from the end of a word reaches the end of the next:
    // in "ab cd" from 1 to 4.
    if (p < last)
        p++;
    while (p < last && char_class(vi->text[p], big) == 0)
        p++;
    int cls = char_class(vi->text[p], big);
    // Looks at the byte ahead, so p stops on the word's last character and not behind it.
    while (p + 1 < last && cls && char_class(vi->text[p + 1], big) == cls)
        p++;
    vi->dot = p;
}

// f, t and their repeats; backward finds for ",".
static bool find_char(int key, int c, bool backward)
{
    size_t p = vi->dot, begin = vi_line_begin(p), finish = vi_line_finish(p);
    bool till = key == 't';
    if (!backward) {
        // For t the byte next to the cursor is skipped, or a repeat would find the same target and
        // stay put. In "abc,d,e" a search for the comma from 0 stops at 2, and the repeat from
        // there stops at 4.
        size_t q = p + 1 + (till ? 1 : 0);
        for (; q < finish; q++)
            if ((unsigned char)vi->text[q] == c)
                break;
        // The search stays within the line, and a miss leaves dot where it was.
        if (q >= finish)
            return false;
        vi->dot = till ? q - 1 : q;
    } else {
        // Makes sure there is room to the left, because the unsigned subtraction below would
        // otherwise wrap around.
        if (p <= begin + (till ? 1 : 0))
            return false;
        size_t q = p - 1 - (till ? 1 : 0);
        for (;; q--) {
            if ((unsigned char)vi->text[q] == c)
                break;
            // Tested after the comparison, so the first character of the line is examined too
            // before giving up.
            if (q == begin)
                return false;
        }
        vi->dot = till ? q + 1 : q;
    }
    return true;
}

static const char brackets[] = "()[]{}";

static bool match_bracket(size_t from, size_t *result)
{
    const char *b = strchr(brackets, vi->text[from]);
    // strchr also finds the terminating NUL of the table, so a NUL byte in the text has to be
    // ruled out separately.
    if (!b || !vi->text[from])
        return false;
    int index = b - brackets;
    // Pairs sit at an even index and the odd one after it, so clearing or setting the lowest bit
    // gives both halves: "]" at 3 yields 2 and 3.
    char open = brackets[index & ~1], close = brackets[index | 1];
    int depth = 0;
    if (index & 1) {
        // Starts on the bracket itself, which brings depth to 1. For "(a(b))" scanned forward from
        // 0 the depth goes 1, 2, 1, 0 and the match is at 5; this loop does the same towards the
        // start. Brackets of another kind are not counted.
        for (size_t p = from + 1; p-- > 0;) {
            if (vi->text[p] == close)
                depth++;
            else if (vi->text[p] == open && --depth == 0) {
                *result = p;
                return true;
            }
        }
    } else {
        for (size_t p = from; p < vi->end; p++) {
            if (vi->text[p] == open)
                depth++;
            else if (vi->text[p] == close && --depth == 0) {
                *result = p;
                return true;
            }
        }
    }
    return false;
}

bool vi_text_matches(size_t p, const char *pattern, size_t n)
{
    // Keeps the comparison inside the text. A length of 0 would match anywhere, so callers have to
    // rule out an empty pattern first.
    if (p + n > vi->end)
        return false;
    return (vi->options & option_ignorecase) ? strncasecmp(vi->text + p, pattern, n) == 0
                                            : strncmp(vi->text + p, pattern, n) == 0;
}

// Plain-string search that wraps around the text once.
static bool search(const char *pattern, bool backward)
{
    size_t n = strlen(pattern);
    if (n == 0 || n > vi->end)
        return false;
    // The last offset at which the pattern still fits.
    size_t last = vi->end - n;
    if (!backward) {
        // Begins one past the cursor, so a repeat doesn't find the match it stands on. The wrapped
        // pass ends at the cursor itself, which lets the sole occurrence be found again.
        for (size_t p = vi->dot + 1; p <= last; p++)
            if (vi_text_matches(p, pattern, n)) {
                vi->dot = p;
                return true;
            }
        for (size_t p = 0; p <= vi->dot && p <= last; p++)
            if (vi_text_matches(p, pattern, n)) {
                vi->dot = p;
                vi_show_message(false, "search hit BOTTOM, continuing at TOP");
                return true;
            }
    } else {
        // The decrement inside the test visits dot - 1 down to 0 without letting the unsigned
        // offset wrap. Offsets beyond last are passed over because the pattern can't fit there.
        for (size_t p = vi->dot; p-- > 0;)
            if (p <= last && vi_text_matches(p, pattern, n)) {
                vi->dot = p;
                return true;
            }
        for (size_t p = last + 1; p-- > vi->dot;)
            if (vi_text_matches(p, pattern, n)) {
                vi->dot = p;
                vi_show_message(false, "search hit TOP, continuing at BOTTOM");
                return true;
            }
    }
    vi_show_message(true, "Pattern not found");
    return false;
}

void vi_repeat_search(bool opposite, int count)
{
    if (!vi->last_search || !vi->last_search[1]) {
        vi_show_message(true, "No previous search");
        return;
    }
    // The two flags combine as an exclusive or: reversing a ? search goes forward, reversing a /
    // search goes backward.
    bool backward = (vi->last_search[0] == '?') != opposite;
    for (int i = 0; i < count; i++)
        if (!search(vi->last_search + 1, backward))
            break;
}

void vi_move_lines(int n)
{
    // The column is taken before moving and applied just to the final line, so shorter lines
    // passed on the way don't pull the cursor left.
    unsigned col = vi_column_of(vi->dot);
    size_t p = vi->dot;
    // A count that is too large stops at the last line, since vi_next_line returns the start of
    // the line it is on when none follows.
    for (; n > 0; n--)
        p = vi_next_line(p);
    for (; n < 0; n++)
        p = vi_prev_line(p);
    vi->dot = vi_position_at_column(vi_line_begin(p), col);
}

size_t vi_screen_line(unsigned n)
{
    size_t p = vi->screen_top;
    for (unsigned i = 0; i < n; i++)
        p = vi_next_line(p);
    return p;
}

// Moves dot for a motion key; false when the key is no motion.
bool vi_do_motion(int c, int count)
{
    // count stays 0 when none was typed; G needs that difference, the other motions work with n.
    int n = count ? count : 1;
    size_t p = vi->dot;
    switch (c) {
    case 'h': case 8: case 127: case key_left:
        for (; n > 0 && vi->dot > vi_line_begin(vi->dot); n--)
            vi->dot--;
        return true;
    case 'l': case ' ': case key_right:
        // Stops on the last character and not on the newline. An operator can't reach that
        // character this way, so vi_operator_command handles l by itself.
        for (; n > 0 && vi->text[vi->dot] != '\n' && vi->text[vi->dot + 1] != '\n'; n--)
            vi->dot++;
        return true;
    case 'j': case 10: case key_down:
        vi_move_lines(n);
        return true;
    case 'k': case key_up:
        vi_move_lines(-n);
        return true;
    case '+': case 13:
        for (; n > 0; n--)
            p = vi_next_line(p);
        vi->dot = vi_first_nonblank(p);
        return true;
    case '-':
        for (; n > 0; n--)
            p = vi_prev_line(p);
        vi->dot = vi_first_nonblank(p);
        return true;
    case '0': case key_home:
        vi->dot = vi_line_begin(p);
        return true;
    case '^':
        vi->dot = vi_first_nonblank(p);
        return true;
    case '$': case key_end:
        // A count goes down n - 1 lines first, so 3$ ends two lines below. The step back leaves
        // the newline, except on an empty line, where there is nothing else to stand on.
        for (; n > 1; n--)
            p = vi_next_line(p);
        vi->dot = vi_line_finish(p);
        if (vi->dot > vi_line_begin(p))
            vi->dot--;
        return true;
    case '|':
        // Columns are typed from 1 but counted from 0.
        vi->dot = vi_position_at_column(vi_line_begin(p), n - 1);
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
        int target = vi_get_key();
        // Escape or a failed read cancels the find. It still returns true because f or t was a
        // motion key and its argument has been consumed.
        if (target < 0 || target == 27)
            return true;
        // Stored before the search, so ; can repeat a find that failed here.
        vi->last_find_key = c;
        vi->last_find_char = target;
        for (; n > 0; n--)
            if (!find_char(c, target, false))
                break;
        return true;
    }
    case ';': case ',':
        if (vi->last_find_key)
            for (; n > 0; n--)
                if (!find_char(vi->last_find_key, vi->last_find_char, c == ','))
                    break;
        return true;
    case '%': {
        size_t q = p, finish = vi_line_finish(p), result;
        // Looks from the cursor to the end of the line for the first bracket, so the cursor need
        // not stand on one. The match itself may lie on another line.
        while (q < finish && (!vi->text[q] || !strchr(brackets, vi->text[q])))
            q++;
        if (q < finish && match_bracket(q, &result))
            vi->dot = result;
        else
            vi_indicate_error();
        return true;
    }
    case '{': case '}':
        for (; n > 0; n--) {
            size_t q = vi->dot;
            bool found = false;
            if (c == '}') {
                // Two newlines in a row mark an empty line, and the cursor lands on the second: in
                // "ab\n\ncd\n" a } from 0 goes to 3. Without such a pair dot stays.
                for (q++; q + 1 < vi->end; q++)
                    if (vi->text[q] == '\n' && vi->text[q + 1] == '\n') {
                        found = true;
                        break;
                    }
                if (found)
                    vi->dot = q + 1;
            } else {
                while (q > 1) {
                    q--;
                    if (vi->text[q] == '\n' && vi->text[q - 1] == '\n' && q < vi->dot) {
                        found = true;
                        break;
                    }
                }
                if (found)
                    vi->dot = q;
            }
            if (!found)
                break;
        }
        return true;
    case 'G':
        vi->dot = vi_first_nonblank(count ? vi_find_line(count) : vi_line_begin(vi->end - 1));
        return true;
    case 'H':
        vi->dot = vi_first_nonblank(vi_screen_line(n - 1));
        return true;
    case 'M':
        vi->dot = vi_first_nonblank(vi_screen_line((vi->rows - 1) / 2));
        return true;
    case 'L': {
        // On 24 rows this goes down up to 22 lines from the top one, to the 23rd row. It ends
        // early where the text does, as vi_next_line then returns the same offset.
        unsigned below = vi->rows - 2;
        size_t last = vi->screen_top;
        for (unsigned i = 0; i < below && vi_next_line(last) != last; i++)
            last = vi_next_line(last);
        // A count picks a line counted from the bottom, but never one above the top of the screen.
        for (int i = 1; i < n && last > vi->screen_top; i++)
            last = vi_prev_line(last);
        vi->dot = vi_first_nonblank(last);
        return true;
    }
    }
    return false;
}

// ---- operators ------------------------------------------------------------------

void vi_yank_into(int r, size_t from, size_t to)
{
    free(vi->reg[r]);
    vi->reg[r] = must_strndup(vi->text + from, to - from);
}

// Yanks [from, to) into the current register and deletes it.
void vi_cut(size_t from, size_t to)
{
    // The copy has to come first, because the deletion removes the bytes it is made from.
    vi_yank_into(vi->current_reg, from, to);
    vi_delete_bytes(from, to);
}

// Reports what the register received; call it before the text changes.
void vi_report_range(const char *what, size_t from, size_t to, int r)
{
    vi_show_message(false, "%s %d lines (%d chars) using [%c]", what, vi_count_lines(from, to),
                 (int)(to - from), vi_register_letter(r));
}

static void shift_lines(size_t from, size_t to, bool right)
{
    size_t p = from;
    while (p < to) {
        if (right) {
            if (vi->text[p] != '\n') {
                vi_insert_bytes(p, "\t", 1);
                // The end moves with each inserted tab. For "a\nb\nc\n" with to at 6, two tabs
                // push the c to 6, and a fixed end would leave it unshifted. Empty lines get no
                // tab.
                to++;
            }
        } else {
            size_t q = p;
            if (vi->text[q] == '\t')
                q++;
            else
                while (q < p + vi->tabstop && vi->text[q] == ' ')
                    q++;
            vi_delete_bytes(p, q);
            to -= q - p;
        }
        size_t e = vi_line_finish(p);
        if (e + 1 >= vi->end)
            break;
        p = e + 1;
    }
}

// d, c, y, <, > over the motion that follows.
void vi_operator_command(int op, int count)
{
    int c = vi_get_key();
    int motion_count = 0;
    // A 0 is a digit only after another digit; on its own it is the motion to the start of the
    // line.
    while ((c >= '1' && c <= '9') || (c == '0' && motion_count)) {
        motion_count = motion_count * 10 + (c - '0');
        c = vi_get_key();
    }
    if (motion_count)
        count = count ? count * motion_count : motion_count;
    if (c == 27)
        return;
    size_t start = vi->dot, from, to;
    bool lines;
    // A doubled operator works on count lines from the cursor's line. The c > 0 test keeps
    // negative key codes, and a 0 that would match the string's terminator, away from strchr.
    if (c == op || (c > 0 && strchr("cdy><", c))) {
        from = vi_line_begin(start);
        to = start;
        for (int i = 1; i < count; i++)
            to = vi_next_line(to);
        to = vi_line_finish(to) + 1;
        lines = true;
    } else if ((c > 0 && strchr("^0bBeEft%$ lh", c)) || c == 8 || c == 127) {
        if (c == 'l' || c == ' ') {
            from = start;
            to = start + (count ? count : 1);
            size_t finish = vi_line_finish(start);
            // Stops before the newline, so the last character of a line can be deleted but the
            // line isn't joined to the next.
            if (to > finish)
                to = finish;
        } else {
            vi_do_motion(c, count);
            size_t stop = vi->dot;
            // The motion is run just to learn where it ends; dot is put back so the range can be
            // built from both positions.
            vi->dot = start;
            from = stop < start ? stop : start;
            to = stop < start ? start : stop;
            // These motions land on a character that belongs to the range, so a forward one takes
            // it in: df, on "ab,c" removes "ab,". The others leave it out.
            if (strchr("eEft%$", c) && stop >= start && vi->text[to] != '\n')
                to++;
            // A find that failed didn't move, and the operator then changes nothing, not even the
            // register.
            if (stop == start && strchr("ft", c))
                return;
        }
        lines = false;
    } else if (c == 'w' || c == 'W') {
        vi_do_motion(c, count);
        from = start;
        to = vi->dot;
        vi->dot = start;
        size_t finish = vi_line_finish(start);
        // Keeps the word range on the cursor's line: dw on its last word ends at the newline
        // instead of swallowing it and the next line's indentation.
        if (to > finish || to <= start)
            to = finish;
        if (to == vi->end - 1 && vi->text[to] != '\n')
            to++;
        if (op == 'c')
            while (to > from + 1 && vi_is_blank(vi->text[to - 1]))
                to--;
        lines = false;
    } else if ((c > 0 && strchr("kjHL+-{}", c)) || c == 10 || c == 13) {
        vi_do_motion(c, count);
        size_t stop = vi->dot;
        vi->dot = start;
        // Motions between lines widen the range to full lines at both ends, so dj takes the
        // current line and the one below.
        from = vi_line_begin(stop < start ? stop : start);
        to = vi_line_finish(stop < start ? start : stop) + 1;
        lines = true;
    } else {
        vi_indicate_error();
        return;
    }
    if (to > vi->end)
        to = vi->end;
    // Shifting returns before the yank, so < and > leave the register alone.
    if (op == '<' || op == '>') {
        shift_lines(vi_line_begin(from), to, op == '>');
        vi->dot = vi_first_nonblank(from);
        return;
    }
    int r = vi->current_reg;
    vi_yank_into(r, from, to);
    if (op == 'y') {
        vi_report_range("Yank", from, to, r);
        vi->dot = from;
        return;
    }
    if (op == 'c' && lines) {
        // Changing whole lines keeps one empty line to type into.
        vi_delete_bytes(from, to - 1);
        vi->dot = from;
        vi_enter_insert();
        return;
    }
    if (op == 'd')
        vi_report_range("Delete", from, to, r);
    vi_delete_bytes(from, to);
    vi->dot = from;
    if (op == 'd') {
        // Deleting the final lines can leave dot at the end of the text, where there is no byte;
        // it moves to the last one.
        if (lines)
            vi->dot = vi_first_nonblank(vi->dot < vi->end ? vi->dot : vi->end - 1);
        return;
    }
    vi_enter_insert();
}

void vi_put_register(bool before, int count)
{
    int r = vi->current_reg;
    const char *s = vi->reg[r];
    if (!s || !*s) {
        vi_show_message(true, "Nothing in register %c", vi_register_letter(r));
        return;
    }
    size_t n = strlen(s);
    // A newline anywhere in the register makes it a put of whole lines, placed above or below the
    // cursor's line. Other contents go in beside the cursor.
    bool lines = memchr(s, '\n', n) != nullptr;
    size_t at;
    if (lines)
        at = before ? vi_line_begin(vi->dot) : vi_line_finish(vi->dot) + 1;
    else
        at = before || vi->text[vi->dot] == '\n' ? vi->dot : vi->dot + 1;
    if (count < 1)
        count = 1;
    if (lines && at == vi->end && vi->text[vi->end - 1] != '\n')
        at = vi->end;
    // All copies go in as one block: one move of the text behind them, and a
    // count too large for memory is refused before anything changes.
    unsigned long long total = (unsigned long long)n * count;
    char *block = total < SIZE_MAX / 2 ? (char *)try_alloc(total) : nullptr;
    if (!block) {
        vi_show_message(true, "out of memory");
        return;
    }
    for (int i = 0; i < count; i++)
        memcpy(block + (size_t)i * n, s, n);
    bool put = vi_insert_bytes(at, block, total);
    free(block);
    if (put)
        vi->dot = lines ? vi_first_nonblank(at) : at + total - 1;
}

// ---- insert mode ----------------------------------------------------------------

void vi_insert_newline(void)
{
    // Taken before the break goes in. It lies in front of the insertion, so it still points at the
    // old line afterwards.
    size_t prev_begin = vi_line_begin(vi->dot);
    vi_insert_bytes(vi->dot, "\n", 1);
    vi->dot++;
    if (vi->options & option_autoindent) {
        size_t q = prev_begin;
        // Stops at the new newline, so a break inside the indentation copies just the blanks left
        // of it.
        while (vi_is_blank(vi->text[q]) && q < vi->dot - 1)
            q++;
        if (q > prev_begin) {
            // The indentation is copied first because the insertion changes the very buffer it
            // would be read from and may move it.
            char *indent = must_strndup(vi->text + prev_begin, q - prev_begin);
            vi_insert_bytes(vi->dot, indent, q - prev_begin);
            vi->dot += q - prev_begin;
            free(indent);
        }
    }
}

static void show_match(size_t closing)
{
    size_t match;
    if (!match_bracket(closing, &match)) {
        vi_indicate_error();
        return;
    }
    size_t here = vi->dot;
    // Moves the cursor to the partner for the redraw, waits up to 400 ms or until a key arrives,
    // then puts it back. Input already pending skips the wait, so fast typing isn't held up.
    vi->dot = match;
    vi_refresh(false);
    fflush(stdout);
    struct pollfd p = {0, POLLIN, 0};
    if (!vi_input_pending())
        poll(&p, 1, 400);
    vi->dot = here;
}

void vi_insert_key(int c)
{
    if (c == 27) {
        vi->mode = mode_command;
        // Insert mode can stand behind the last character; leaving it steps back one, but not over
        // the start of the line.
        if (vi->dot > vi_line_begin(vi->dot))
            vi->dot--;
        return;
    }
    // Ctrl-V takes the next key literally. Being the first branch, it bypasses the handling of
    // escape, erase and carriage return below, so a quoted return is stored as such while a typed
    // one breaks the line. Special keys have negative codes and are dropped.
    if (c == 22) {
        vi_out("^\b");
        fflush(stdout);
        c = vi_get_key();
        if (c < 0)
            return;
    } else if (c == 8 || c == 127 || (vi->have_tty && c == vi->saved_tty.c_cc[VERASE])) {
        // Checks for the start of the text and not of the line, so erasing at the start of a line
        // joins it to the one above.
        if (vi->dot > 0) {
            vi_delete_bytes(vi->dot - 1, vi->dot);
            vi->dot--;
        }
        return;
    } else if (c == key_insert) {
        vi->mode = vi->mode == mode_insert ? mode_replace : mode_insert;
        return;
    } else if (c < 0) {
        if (c == key_delete) {
            if (vi->text[vi->dot] != '\n')
                vi_delete_bytes(vi->dot, vi->dot + 1);
        } else if (c != key_page_up && c != key_page_down) {
            // Arrow keys, Home and End move through the same code as in command mode, without
            // leaving insert mode.
            vi_do_motion(c, 1);
        }
        return;
    } else if (c == '\r') {
        c = '\n';
    }
    if (c == '\n') {
        vi_insert_newline();
        return;
    }
    if (vi->mode == mode_replace) {
        // At the end of the line there is nothing to overwrite. Switching to insert mode keeps the
        // newline, so further typing lengthens the line.
        if (vi->text[vi->dot] == '\n')
            vi->mode = mode_insert;
        else
            vi_delete_bytes(vi->dot, vi->dot + 1);
    }
    char ch = (char)c;
    vi_insert_bytes(vi->dot, &ch, 1);
    vi->dot++;
    if ((vi->options & option_showmatch) && (c == ')' || c == ']' || c == '}'))
        show_match(vi->dot - 1);
}
