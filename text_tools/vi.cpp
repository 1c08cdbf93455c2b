// vi: a full-screen modal editor that holds the whole file in one buffer and
// redraws only the parts of the screen that changed. This part is command
// mode, the editing loop and the applet entry.
#include "text_tools/vi_internal.h"
#include "multicall/core.h"

#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Reads keys and turns them into edits of one text buffer, file by file. vi_main allocates the
// state all functions here share through this pointer, then hands the files in turn to edit_file.
// That loop reads a key, keeps a copy of the line the cursor has moved to, opens an undo group for
// a command-mode key, dispatches through vi_command, and redraws once no input is waiting.
// Positions are byte offsets into the text, with vi->end one past the last byte.
vi_state *vi;

// ---- command mode ---------------------------------------------------------------

// The cursor never rests on a newline unless the line is empty.
static void clamp_dot(void)
{
    // Needs at least one byte in the text, because the last valid offset is end - 1.
    if (vi->dot >= vi->end)
        vi->dot = vi->end - 1;
    // In "ab\n" the cursor at offset 2 moves back to 1. Other modes are exempt, since appending
    // needs the cursor on the newline.
    if (vi->text[vi->dot] == '\n' && vi->dot > vi_line_begin(vi->dot) && vi->mode == mode_command)
        vi->dot--;
}

// Reverses steps from the top of the stack for as long as they carry the same group number, so one
// call undoes everything a single command did.
static void undo_last(void)
{
    if (vi->undo_count == 0) {
        vi_show_message(true, "Already at oldest change");
        return;
    }
    unsigned group = vi->undo[vi->undo_count - 1].group;
    vi->undoing = true;
    size_t where = vi->dot;
    while (vi->undo_count && vi->undo[vi->undo_count - 1].group == group) {
        // The step is popped before it is reversed, newest first, because each stored position
        // fits only the text as it stood right after that step.
        vi_undo_step *u = &vi->undo[--vi->undo_count];
        if (u->inserted)
            vi_delete_bytes(u->pos, u->pos + u->length);
        else
            vi_insert_bytes(u->pos, u->bytes, u->length);
        where = u->pos;
        free(u->bytes);
    }
    vi->undoing = false;
    // Undo may take away the final newline or the whole text. Putting a newline back keeps the
    // text non-empty and every line terminated, which the cursor arithmetic here depends on.
    if (vi->end == 0 || vi->text[vi->end - 1] != '\n')
        vi_insert_bytes(vi->end, "\n", 1);
    vi_fix_screen_top();
    vi->dot = where < vi->end ? where : vi->end - 1;
}

// last_search holds the direction character followed by the pattern. Typing foo after / stores
// "/foo"; an empty ? prompt then changes it to "?foo" and searches backwards for the same pattern.
static void search_command(int c, int count)
{
    char prompt[2] = {(char)c, 0};
    char pattern[256];
    if (!vi_read_bottom_line(prompt, pattern, sizeof pattern)) {
        vi->status_sum = 0;
        return;
    }
    vi->status_sum = 0;
    if (*pattern) {
        free(vi->last_search);
        vi->last_search = must_asprintf("%c%s", c, pattern);
    } else if (vi->last_search) {
        vi->last_search[0] = (char)c;
    }
    vi_repeat_search(false, count ? count : 1);
}

// Moves the window by whole lines, down for positive values and up for negative ones. The cursor
// is dragged along only when its line would leave the window.
static void scroll_screen(int lines)
{
    for (; lines > 0; lines--) {
        size_t n = vi_next_line(vi->screen_top);
        // An unchanged offset means there is no further line.
        if (n == vi->screen_top)
            break;
        vi->screen_top = n;
        if (vi_line_begin(vi->dot) < vi->screen_top)
            vi->dot = vi_first_nonblank(vi->screen_top);
    }
    // After an early break above, lines is still positive, so this loop does not run as well.
    for (; lines < 0; lines++) {
        if (vi->screen_top == 0)
            break;
        vi->screen_top = vi_prev_line(vi->screen_top);
        // The bottom row is not used for text, so with 24 rows the last text row has index 22.
        size_t bottom = vi_screen_line(vi->rows - 2);
        if (vi_line_begin(vi->dot) > bottom)
            vi->dot = vi_first_nonblank(bottom);
    }
}

// Moving the cursor first and the window by the same amount keeps the cursor near its screen row;
// scroll_screen corrects it only at the edges.
static void page(int lines)
{
    vi_move_lines(lines);
    scroll_screen(lines);
    vi->dot = vi_first_nonblank(vi->dot);
}

static void write_and_leave(void)
{
    // Each failure returns before vi_stop_file, so the editor stays on the file with its changes,
    // and modified is cleared only after the write succeeded.
    if (vi->modified) {
        const char *name = vi->file_name;
        if (vi->readonly) {
            vi_show_message(true, "'%s' is read only", name ? name : "No file");
            return;
        }
        if (!name) {
            vi_show_message(true, "No current filename");
            return;
        }
        if (vi_write_range(name, 0, vi->end) < 0) {
            vi_show_message(true, "Write error: %s", strerror(errno));
            return;
        }
        vi->modified = 0;
    }
    vi_stop_file(vi->file_index + 1);
}

static void toggle_case(int n)
{
    for (; n > 0 && vi->text[vi->dot] != '\n'; n--) {
        char c = vi->text[vi->dot];
        // Flipping bit 0x20 swaps case only for ASCII letters, for example 'a' 0x61 and 'A' 0x41,
        // hence the limit of 128.
        if (isalpha((unsigned char)c) && (unsigned char)c < 128) {
            char t = (char)(c ^ 0x20);
            vi_delete_bytes(vi->dot, vi->dot + 1);
            vi_insert_bytes(vi->dot, &t, 1);
        }
        // Stops on the last character, so a count larger than the rest of the line never carries
        // on into the next one.
        if (vi->text[vi->dot + 1] == '\n')
            break;
        vi->dot++;
    }
}

// Each round swaps the newline for one space and drops the next line's indentation. "ab\n  cd\n"
// becomes "ab cd\n" with the cursor on the space at offset 2.
static void join_lines(int n)
{
    for (; n > 0; n--) {
        size_t e = vi_line_finish(vi->dot);
        if (e + 1 >= vi->end)
            break;
        vi_delete_bytes(e, e + 1);
        vi_insert_bytes(e, " ", 1);
        size_t q = e + 1;
        while (vi_is_blank(vi->text[q]))
            q++;
        vi_delete_bytes(e + 1, q);
        vi->dot = e;
    }
}

// Negative codes print as a backslash and number, and control characters in caret form: 1 gives ^A
// because 1 + '@' is 'A'.
static void not_implemented(int c)
{
    char shown[16];
    if (c < 0)
        snprintf(shown, sizeof shown, "\\%d", -c);
    else if (c < 32 || c == 127)
        snprintf(shown, sizeof shown, "^%c", c == 127 ? '?' : c + '@');
    else
        snprintf(shown, sizeof shown, "%c", c);
    vi_show_message(true, "'%s' is not implemented", shown);
}

static void command_key(int c)
{
    // A 0 extends a count already begun; otherwise it goes on as a command of its own.
    if ((c >= '1' && c <= '9') || (c == '0' && vi->count)) {
        // The largest count reachable is 999999999, which still fits an int; further digits are
        // dropped.
        if (vi->count < 100000000)
            vi->count = vi->count * 10 + (c - '0');
        return;
    }
    // count stays 0 when none was typed, which some commands must tell apart from 1. The field is
    // cleared before the command runs, which also lets edit_file see that the command is complete.
    int count = vi->count;
    int n = count ? count : 1;
    vi->count = 0;
    // Returns without reaching done, so the chosen register survives for the next command, even
    // with count digits in between.
    if (c == '"') {
        int r = tolower(vi_get_key());
        if (r >= 'a' && r <= 'z')
            vi->current_reg = r - 'a';
        else
            vi_indicate_error();
        return;
    }
    if (vi_do_motion(c, count))
        goto done;
    switch (c) {
    case 'g': {
        int k = vi_get_key();
        if (k == 'g')
            vi->dot = vi_first_nonblank(vi_find_line(count ? count : 1));
        else {
            char shown[3] = {'g', (char)k, 0};
            vi_show_message(true, "'%s' is not implemented", shown);
        }
        break;
    }
    // With 24 rows this moves 22 of the 23 text lines, leaving one line of overlap.
    case 6: case key_page_down:
        page(n * (int)(vi->rows - 2));
        break;
    case 2: case key_page_up:
        page(-n * (int)(vi->rows - 2));
        break;
    case 4:
        page((int)(vi->rows - 1) / 2);
        break;
    case 21:
        page(-(int)(vi->rows - 1) / 2);
        break;
    case 5:
        scroll_screen(n);
        break;
    case 25:
        scroll_screen(-n);
        break;
    case 'z': {
        int k = vi_get_key();
        // With 24 rows, '.' backs up 11 lines to centre the cursor line and '-' backs up 22 to put
        // it at the bottom; other keys leave it at the top.
        unsigned back = k == '.' ? (vi->rows - 1) / 2 : k == '-' ? vi->rows - 2 : 0;
        vi->screen_top = vi_line_begin(vi->dot);
        for (unsigned i = 0; i < back; i++)
            vi->screen_top = vi_prev_line(vi->screen_top);
        break;
    }
    case 12: case 18:
        vi_refresh(true);
        vi->status_sum = 0;
        break;
    case 7:
        vi->status_sum = 0;
        break;
    case 'm': {
        int k = tolower(vi_get_key());
        if (k >= 'a' && k <= 'z') {
            vi->mark[k - 'a'] = vi->dot;
            vi->mark_set[k - 'a'] = true;
        } else
            vi_indicate_error();
        break;
    }
    case '\'': {
        int k = tolower(vi_get_key());
        // A mark is a plain offset and may lie beyond the end once text was deleted, so it is
        // limited to the last byte.
        if (k >= 'a' && k <= 'z' && vi->mark_set[k - 'a'])
            vi->dot = vi_first_nonblank(vi->mark[k - 'a'] < vi->end ? vi->mark[k - 'a'] : vi->end - 1);
        else
            vi_indicate_error();
        break;
    }
    case '/': case '?':
        search_command(c, count);
        break;
    case 'n': case 'N':
        vi_repeat_search(c == 'N', n);
        break;
    case 'i': case key_insert:
        vi_enter_insert();
        break;
    case 'a':
        if (vi->text[vi->dot] != '\n')
            vi->dot++;
        vi_enter_insert();
        break;
    case 'I':
        vi->dot = vi_first_nonblank(vi->dot);
        vi_enter_insert();
        break;
    case 'A':
        vi->dot = vi_line_finish(vi->dot);
        vi_enter_insert();
        break;
    case 'o':
        vi->dot = vi_line_finish(vi->dot);
        vi_enter_insert();
        vi_insert_newline();
        break;
    // The new newline pushes the old line to b + 1, where its indentation is read. With autoindent
    // "  x\n" becomes "  \n  x\n" and the cursor lands at offset 2.
    case 'O': {
        size_t b = vi_line_begin(vi->dot);
        vi_insert_bytes(b, "\n", 1);
        vi->dot = b;
        if (vi->options & option_autoindent) {
            size_t q = b + 1;
            while (vi_is_blank(vi->text[q]))
                q++;
            if (q > b + 1) {
                // Copied first because the insertion shifts the buffer these bytes come from.
                char *indent = must_strndup(vi->text + b + 1, q - b - 1);
                vi_insert_bytes(b, indent, q - b - 1);
                vi->dot = b + (q - b - 1);
                free(indent);
            }
        }
        vi_enter_insert();
        break;
    }
    case 'R':
        vi->mode = mode_replace;
        break;
    // The range stops at the newline, so these keys never join lines. On an empty line 's' cuts
    // nothing but still enters insert mode.
    case 'x': case 's': case key_delete: {
        size_t finish = vi_line_finish(vi->dot), to = vi->dot + (c == key_delete ? 1 : n);
        if (to > finish)
            to = finish;
        if (to > vi->dot) {
            vi_cut(vi->dot, to);
        }
        if (c == 's')
            vi_enter_insert();
        break;
    }
    case 'X': {
        // Comparing with begin + n first avoids an unsigned wrap when the count exceeds the
        // cursor's column.
        size_t begin = vi_line_begin(vi->dot), from = vi->dot >= begin + n ? vi->dot - n : begin;
        if (from < vi->dot) {
            vi_cut(from, vi->dot);
            vi->dot = from;
        }
        break;
    }
    case 'r': {
        int k = vi_get_key();
        if (k < 0 || k == 27)
            break;
        if (k == '\r' || k == '\n') {
            vi_indicate_error();
            break;
        }
        // All or nothing: if fewer than n characters remain on the line, none is replaced.
        size_t finish = vi_line_finish(vi->dot);
        if (vi->dot + n > finish) {
            vi_indicate_error();
            break;
        }
        char ch = (char)k;
        for (int i = 0; i < n; i++) {
            vi_delete_bytes(vi->dot + i, vi->dot + i + 1);
            vi_insert_bytes(vi->dot + i, &ch, 1);
        }
        vi->dot += n - 1;
        break;
    }
    case '~':
        toggle_case(n);
        break;
    case 'J':
        join_lines(n);
        break;
    // A count extends the cut through the end of n - 1 further lines and keeps the last newline.
    // 2D at offset 1 of "ab\ncd\n" leaves "a\n".
    case 'D': case 'C': {
        size_t finish = vi_line_finish(vi->dot);
        for (int i = 1; i < n; i++) {
            size_t nx = vi_next_line(finish);
            if (nx <= finish)
                break;
            finish = vi_line_finish(nx);
        }
        if (finish > vi->dot) {
            vi_cut(vi->dot, finish);
        }
        if (c == 'C')
            vi_enter_insert();
        break;
    }
    case 'd': case 'c': case 'y': case '<': case '>':
        vi_operator_command(c, count);
        break;
    case 'Y': {
        size_t from = vi_line_begin(vi->dot), to = vi->dot;
        for (int i = 1; i < n; i++)
            to = vi_next_line(to);
        to = vi_line_finish(to) + 1;
        vi_yank_into(vi->current_reg, from, to);
        vi_report_range("Yank", from, to, vi->current_reg);
        break;
    }
    case 'p': case 'P':
        vi_put_register(c == 'P', n);
        break;
    case 'U':
        if (vi->reg[register_line]) {
            // Replace the line's bytes but keep its newline, so that the
            // text never runs empty in between.
            size_t b = vi_line_begin(vi->dot), e = vi_line_finish(vi->dot);
            // register_line holds the line as edit_file copied it when the cursor arrived there.
            // Its newline is not counted, as the one in the text stays.
            char *saved = must_strdup(vi->reg[register_line]);
            size_t n = strlen(saved);
            if (n && saved[n - 1] == '\n')
                n--;
            vi_delete_bytes(b, e);
            vi_insert_bytes(b, saved, n);
            free(saved);
            vi->dot = b;
        }
        break;
    case 'u':
        undo_last();
        break;
    case '.':
        // Only queues the recorded keys; they are carried out by later passes of the editing loop.
        // A replay already in progress is not restarted.
        if (vi->repeat_length > 0 && vi->replay_length == 0) {
            memcpy(vi->replay, vi->repeat, vi->repeat_length * sizeof(int));
            vi->replay_length = vi->repeat_length;
            vi->replay_pos = 0;
        }
        break;
    case ':':
        vi_colon_command();
        break;
    case 'Z':
        if (vi_get_key() == 'Z')
            write_and_leave();
        else
            vi_indicate_error();
        break;
    case 27:
        vi_indicate_error();
        break;
    default:
        not_implemented(c);
    }
done:
    // A register choice lasts for one command. Count digits and the '"' prefix return earlier and
    // so keep it.
    vi->current_reg = register_default;
}

static void vi_command(int c)
{
    if (vi->mode == mode_command)
        command_key(c);
    else
        vi_insert_key(c);
    // The mode is tested again because the key may have just ended insert mode, leaving the cursor
    // on a newline.
    if (vi->mode == mode_command)
        clamp_dot();
}

// Runs an initial command string, one colon command per line.
static void run_initial(char *commands)
{
    // Splits the string in place, so the caller must pass a writable buffer; blank lines are
    // skipped.
    while (commands && *commands) {
        char *nl = strchr(commands, '\n');
        if (nl)
            *nl = 0;
        if (*commands)
            vi_run_colon(commands);
        commands = nl ? nl + 1 : nullptr;
    }
}

static void edit_file(const char *name)
{
    vi->editing = true;
    vi->next_index = vi->file_index + 1;
    vi_raw_mode();
    vi_measure_screen();
    free(vi->file_name);
    vi->file_name = name ? must_strdup(name) : nullptr;
    vi->status_pending = false;
    vi_load_file(name, false);
    vi->current_reg = register_default;
    vi_catch_signal(SIGINT, vi_note_signal);
    vi_catch_signal(SIGWINCH, vi_note_signal);
    vi_catch_signal(SIGTSTP, vi_note_signal);
    // Returns nonzero when a siglongjmp lands here, also restoring the signal mask. The cursor
    // then goes to the top and the setup below runs again with the text still loaded.
    if (sigsetjmp(vi->restart, 1)) {
        vi->dot = vi->screen_top = 0;
        vi->recording = false;
    }
    vi->mode = mode_command;
    vi->count = 0;
    vi->tabstop = 8;
    vi->replay_length = vi->replay_pos = 0;
    for (char *&initial : vi->initial) {
        char *commands = initial;
        // Clearing the slot before running it means a restart or the next file does not run the
        // same commands twice.
        initial = nullptr;
        run_initial(commands);
        free(commands);
    }
    vi_refresh(true);
    vi->status_sum = 0;
    vi_status_line();
    while (vi->editing) {
        int c = vi_get_key();
        // Taken before the key is acted on, so U has the line as it was before editing began.
        if (vi_line_begin(vi->dot) != vi->saved_line || !vi->reg[register_line]) {
            vi->saved_line = vi_line_begin(vi->dot);
            vi_yank_into(register_line, vi->saved_line, vi_line_finish(vi->dot) + 1);
        }
        // A replayed key must not start a recording, which would reset the very sequence that '.'
        // repeats.
        bool replaying = vi->replay_pos < vi->replay_length || vi->replay_pos > 0;
        if (vi->mode == mode_command) {
            // Insert-mode keys do not advance the group, so the text typed after 'i' is undone
            // together.
            vi->undo_group++;
            // The c > 0 test keeps out special keys and also 0, which strchr would match at the
            // string's terminator.
            if (!replaying && !vi->recording && c > 0 && strchr("cCdDJoOpPrRxX<>~", c)) {
                vi->recording = true;
                vi->repeat_length = 0;
                // The count was typed before recording began, so its digits are put in front: 3x
                // is stored as '3', 'x'.
                if (vi->count) {
                    char digits[12];
                    int len = snprintf(digits, sizeof digits, "%d", vi->count);
                    for (int i = 0; i < len; i++)
                        vi->repeat[vi->repeat_length++] = digits[i];
                }
                vi->repeat[vi->repeat_length++] = c;
            }
        }
        vi_command(c);
        // Commands that enter insert mode keep recording until command mode returns, so '.'
        // repeats the typed text too.
        if (vi->mode == mode_command && vi->count == 0)
            vi->recording = false;
        if (vi->editing && !vi_input_pending()) {
            vi_refresh(false);
            vi_status_line();
        }
    }
    vi_go_bottom_and_clear();
    vi_cooked_mode();
}


int vi_main(int argc, char **argv)
{
    vi = (vi_state *)must_alloc_zeroed(sizeof *vi);
    vi->options = option_showmatch | option_ignorecase;
    vi->tabstop = 8;
    vi->rows = 24;
    vi->columns = 80;
    const char *exinit = getenv("EXINIT");
    // EXINIT takes slot 0 and -c slot 1, so EXINIT runs first. Each is cut to 128 bytes, and a
    // repeated -c replaces the earlier one.
    if (exinit)
        vi->initial[0] = must_strndup(exinit, 128);
    int opt;
    while ((opt = getopt(argc, argv, "hCRHc:")) != -1) {
        switch (opt) {
        case 'R':
            vi->readonly |= 2;
            break;
        case 'c':
            free(vi->initial[1]);
            vi->initial[1] = must_strndup(optarg, 128);
            break;
        case 'C':
            break;
        case 'H':
            for (const char *s = vi_features_text; *s; s++)
                if (*s != '\r')
                    putchar(*s);
            show_usage();
        default:
            show_usage();
        }
    }
    vi->files = argv + optind;
    vi->file_count = argc - optind;
    vi->have_tty = tcgetattr(0, &vi->saved_tty) == 0;
    // The hook and fatal signal handlers are installed before the screen is switched and before
    // edit_file calls vi_raw_mode.
    die_hook = vi_restore_on_die;
    vi_catch_signal(SIGHUP, vi_fatal_signal);
    vi_catch_signal(SIGTERM, vi_fatal_signal);
    signal(SIGQUIT, SIG_IGN);
    // Static because stdout goes on using the buffer after this function returns.
    static char output_buffer[4096];
    setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    vi_out("\033[?1049h");
    vi->file_index = 0;
    // The body runs once even without file arguments, then with a null name. edit_file sets
    // next_index, and a value outside the list ends the loop.
    do {
        edit_file(vi->file_count ? vi->files[vi->file_index] : nullptr);
        vi->file_index = vi->next_index;
    } while (vi->file_index >= 0 && vi->file_index < vi->file_count);
    vi_out("\033[?1049l");
    fflush(stdout);
    return 0;
}
