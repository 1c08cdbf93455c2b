// The interactive line editor with history and Tab completion.
#include "common/line_editor.h"
#include "common/numbers.h"
#include "common/terminal.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

// ---- editor state ------------------------------------------------------------------

namespace {

// The state of one read: begin_editing allocates it zeroed and finish frees it. The buffer and the
// options belong to the caller, while the prompt, user_name, home and the matches are owned here.
struct editor {
    line_editor_options *options;
    unsigned width;
    struct sigaction saved_winch;
    struct termios saved_settings;
    // Where the terminal's cursor stands, counted from the start of prompt_line. These must follow
    // everything printed, since move_back computes its movements from them.
    unsigned column, row;
    unsigned prompt_width;
    // 0 <= cursor <= length <= capacity - 2, and buffer[length] is zero. The two spare bytes take
    // the newline and the terminator that Enter adds.
    int cursor, length, capacity;
    char *buffer;
    char *prompt;               // expanded, as first printed
    const char *prompt_line;    // its part after the last newline, for redraws
    char *user_name, *home;
    char **matches;
    int match_count;
    bool last_was_tab;          // the key before this one was Tab: list the matches
    // Carried from one read_key call to the next; a nonzero first byte means that input is at hand
    // and wait_for_key must not poll.
    char pending[KEY_PENDING_SIZE];
    unsigned output_used;
    char output[1024];
};

} // namespace

// Stands in when the caller passes null options, so that the key handlers need no null checks.
static line_editor_options no_options;          // flags 0: no history, no completion
// Written by the signal handler and read by the editing loop, hence the volatile sig_atomic_t.
static volatile sig_atomic_t window_changed;

line_editor_options *line_editor_new(unsigned flags)
{
    line_editor_options *options = (line_editor_options *)must_alloc_zeroed(sizeof *options);
    options->flags = flags;
    options->capacity = LINE_EDITOR_HISTORY_MAX;
    return options;
}

void line_editor_print_history(const line_editor_options *options)
{
    if (!options)
        return;
    for (int i = 0; i < options->count; i++)
        printf("%4d %s\n", i, options->entries[i]);
    // The editor writes to descriptor 1 without stdio, so text left in stdio's buffer would come
    // out after the next prompt.
    fflush(stdout);
}

// wait_for_key calls this before it sleeps, so what one key changes on the screen usually goes out
// in a single write.
static void flush_output(editor &e)
{
    if (e.output_used)
        full_write(1, e.output, e.output_used);
    e.output_used = 0;
}

static void put_raw(editor &e, const char *text, size_t n)
{
    while (n) {
        if (e.output_used == sizeof e.output)
            flush_output(e);
        size_t room = sizeof e.output - e.output_used;
        size_t part = n < room ? n : room;
        memcpy(e.output + e.output_used, text, part);
        e.output_used += part;
        text += part;
        n -= part;
    }
}

static void put_text(editor &e, const char *text)
{
    put_raw(e, text, strlen(text));
}

static void put_format(editor &e, const char *format, unsigned value)
{
    // The longest format used has four characters around a number of at most ten digits, so 24
    // bytes are enough.
    char text[24];
    int n = snprintf(text, sizeof text, format, value);
    put_raw(e, text, n);
}

static void bell(editor &e)
{
    put_raw(e, "\7", 1);
}

// One character of the line: control bytes show as '?' so that every byte
// takes exactly one column.
static void put_char(editor &e, unsigned char c)
{
    char shown = c < 32 ? '?' : (char)c;
    put_raw(e, &shown, 1);
    // Many terminals delay the wrap after the last column. The explicit line change settles where
    // the cursor is: at width 80 the 80th character leaves it at column 0 of the next row.
    if (++e.column >= e.width) {
        put_raw(e, "\r\n", 2);
        e.column = 0;
        e.row++;
    }
}

static void put_line_part(editor &e, int from, int to)
{
    for (int i = from; i < to; i++)
        put_char(e, (unsigned char)e.buffer[i]);
}

// Moves only the terminal's cursor; e.cursor is left to the callers. At width 80, row 1 and column
// 5, going back 10 means from position 85 to 75: up one row, then right to column 75.
static void move_back(editor &e, unsigned n)
{
    if (!n)
        return;
    unsigned position = e.row * e.width + e.column;
    // Never goes above the row on which the prompt line starts.
    if (n > position)
        n = position;
    unsigned target = position - n;
    unsigned row = target / e.width, column = target % e.width;
    if (row == e.row) {
        // For up to four columns, backspaces are no longer than the escape sequence.
        if (n > 4)
            put_format(e, "\33[%uD", n);
        else
            put_raw(e, "\b\b\b\b", n);
    } else {
        // The carriage return makes the column known before the move up. A move right by 0 must be
        // left out, because terminals take it as 1.
        put_format(e, "\r\33[%uA", e.row - row);
        if (column)
            put_format(e, "\33[%uC", column);
    }
    e.row = row;
    e.column = column;
}

// After the prompt has been written: where it leaves the cursor.
static void place_after_prompt(editor &e)
{
    // A prompt of exactly 80 columns at width 80 gives row 1, column 0, and the line change below
    // makes the terminal agree.
    e.row = e.prompt_width / e.width;
    e.column = e.prompt_width % e.width;
    if (e.prompt_width && e.column == 0)
        put_raw(e, "\r\n", 2);  // leave the terminal's pending wrap, as put_char does
}

// The line and what follows it, with the cursor put back in place.
static void draw_line(editor &e)
{
    put_line_part(e, 0, e.length);
    // Erases to the end of the screen, which removes what a longer earlier line left behind.
    put_raw(e, "\033[J", 3);
    move_back(e, e.length - e.cursor);
}

// lines_up is the number of rows from the terminal's cursor to the start of prompt_line. Earlier
// lines of a prompt with several lines stay on the screen and are not printed again.
static void redraw(editor &e, unsigned lines_up)
{
    if (lines_up)
        put_format(e, "\33[%uA", lines_up);
    put_raw(e, "\r", 1);
    put_text(e, e.prompt_line);
    place_after_prompt(e);
    draw_line(e);
}

// For a cursor that already stands where a fresh prompt should begin; unlike redraw it does not
// move up, and it prints all the prompt's lines.
static void redraw_from_prompt(editor &e)
{
    put_text(e, e.prompt);
    place_after_prompt(e);
    draw_line(e);
}

// Rewrites from the cursor to the end after the buffer changed there.
static void redraw_rest(editor &e)
{
    // Relies on the terminal's cursor standing at e.cursor.
    put_line_part(e, e.cursor, e.length);
    put_raw(e, "\033[J", 3);
    move_back(e, e.length - e.cursor);
}

static void move_to(editor &e, int position)
{
    if (position < e.cursor) {
        move_back(e, e.cursor - position);
    } else {
        // Moving right prints the characters again, so that put_char handles the row changes.
        put_line_part(e, e.cursor, position);
    }
    e.cursor = position;
}

static void delete_range(editor &e, int from, int to)
{
    // The clipping lets callers ask for the character under the cursor even at the end of the
    // line, where nothing happens.
    if (to > e.length)
        to = e.length;
    if (from >= to)
        return;
    // Must come before the buffer changes: a move to the right prints from it, and redraw_rest
    // then starts at the gap.
    move_to(e, from);
    // The extra byte is the terminator, which moves along with the tail.
    memmove(e.buffer + from, e.buffer + to, e.length - to + 1);
    e.length -= to - from;
    redraw_rest(e);
}

static void insert_char(editor &e, unsigned char c)
{
    // When the line is full the key is dropped without a sound.
    if (e.length >= e.capacity - 2)
        return;
    memmove(e.buffer + e.cursor + 1, e.buffer + e.cursor, e.length - e.cursor + 1);
    e.buffer[e.cursor] = (char)c;
    e.length++;
    // Prints the new character and the shifted tail; the cursor is then moved back to just after
    // the new character.
    put_line_part(e, e.cursor, e.length);
    e.cursor++;
    move_back(e, e.length - e.cursor);
}

// Replaces the whole line, as the history needs it. Null stands for an empty line, since the slot
// after the newest entry may be null, and text that is too long is cut to fit.
static void set_line(editor &e, const char *text)
{
    // Uses the old cursor, so it has to come before the new one is set.
    move_back(e, e.cursor);
    size_t n = text ? strlen(text) : 0;
    if (n > (size_t)e.capacity - 2)
        n = e.capacity - 2;
    memcpy(e.buffer, text ? text : "", n);
    e.buffer[n] = '\0';
    e.length = e.cursor = (int)n;
    put_line_part(e, 0, e.length);
    put_raw(e, "\033[J", 3);
}

// ---- words ---------------------------------------------------------------------

static bool is_blank(unsigned char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

static bool is_separator(unsigned char c)
{
    // Bytes from 128 up count as parts of words, which keeps multibyte characters together. strchr
    // also finds the terminating zero, so a zero byte has to be excluded by itself.
    return c == ' ' || (c < 128 && strchr("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", c) && c);
}

// Skips separators first and then the word before them. In "foo bar.baz" the cursor goes from 11
// to 8, then to 4, then to 0.
static int word_left(const editor &e)
{
    int i = e.cursor;
    while (i > 0 && is_separator(e.buffer[i - 1]))
        i--;
    while (i > 0 && !is_separator(e.buffer[i - 1]))
        i--;
    return i;
}

static int word_right(const editor &e)
{
    int i = e.cursor;
    while (i < e.length && is_separator(e.buffer[i]))
        i++;
    while (i < e.length && !is_separator(e.buffer[i]))
        i++;
    return i;
}

// ---- history ---------------------------------------------------------------------

static void store_in_slot(line_editor_options *o, int slot, const char *text)
{
    // The slots own their strings; freeing null in an unused slot does nothing.
    free(o->entries[slot]);
    o->entries[slot] = must_strdup(text);
}

// Entries 0 to count - 1 are the history, and the slot at count keeps the line being typed while
// the user looks at older ones. current is the slot now shown.
static void history_previous(editor &e)
{
    line_editor_options *o = e.options;
    if (!(o->flags & LINE_EDITOR_HISTORY) || o->current <= 0) {
        bell(e);
        return;
    }
    // Edits are kept in the slot being left, even in an old entry. An empty line is not stored, so
    // the slot keeps what it held.
    if (e.length)
        store_in_slot(o, o->current, e.buffer);
    o->current--;
    set_line(e, o->entries[o->current]);
}

static void history_next(editor &e)
{
    line_editor_options *o = e.options;
    // current equal to count means that the user's own line is already shown.
    if (!(o->flags & LINE_EDITOR_HISTORY) || o->current >= o->count) {
        bell(e);
        return;
    }
    store_in_slot(o, o->current, e.buffer);
    o->current++;
    // On reaching count this brings back the line that was being typed, or an empty one if none
    // was stored.
    set_line(e, o->entries[o->current]);
}

// Stores a finished line, or with LINE_EDITOR_CONTINUATION joins it to the newest entry by a
// newline. newest_is_last_line carries over to the next call whether that entry was made for the
// current command and may be replaced.
static void history_add(line_editor_options *o, const char *line)
{
    int &count = o->count;
    // The slot after the last entry held the line being typed; it is ours now.
    free(o->entries[count]);
    o->entries[count] = nullptr;
    char *joined = nullptr;
    // "if true" followed by "then" becomes the single entry "if true\nthen". With no entry yet,
    // the line is stored like any other.
    if (o->flags & LINE_EDITOR_CONTINUATION && count) {
        // The command so far is the newest entry, or equals it when its first
        // line was not stored again.
        size_t before = strlen(o->entries[count - 1]), n = strlen(line);
        joined = (char *)must_alloc(before + n + 2);
        memcpy(joined, o->entries[count - 1], before);
        joined[before] = '\n';
        memcpy(joined + before + 1, line, n + 1);
        // The newest entry was made for this same command, so the longer text takes its place.
        // Otherwise it is an older entry that merely equals the first line; it stays, and the
        // joined text is added below.
        if (o->newest_is_last_line) {
            free(o->entries[count - 1]);
            o->entries[count - 1] = joined;
            o->current = count;
            return;
        }
        line = joined;
    } else if (count && !strcmp(o->entries[count - 1], line)) {
        // A repeated line is not stored twice. The false flag makes a following continuation add
        // its own entry instead of changing the old one.
        o->current = count;
        o->newest_is_last_line = false;
        return;
    }
    // The oldest entry gives way, so count does not exceed the maximum after the addition.
    if (count == LINE_EDITOR_HISTORY_MAX) {
        free(o->entries[0]);
        memmove(o->entries, o->entries + 1, (count - 1) * sizeof *o->entries);
        count--;
    }
    // A joined text was allocated above and passes to the slot without another copy.
    o->entries[count++] = joined ? joined : must_strdup(line);
    o->entries[count] = nullptr;
    o->current = count;
    o->newest_is_last_line = true;
}

// ---- completion ------------------------------------------------------------------

namespace {

// command searches PATH when the word holds no slash, file accepts any name, and directory accepts
// only directories.
enum class completion_kind : uint8_t { command, file, directory };

struct completion_word {
    int start;                  // in the buffer
    completion_kind kind;
    char *text;                 // the word with quoting removed, allocated
};

} // namespace

// Finds the word left of the cursor and what kind of name it should be.
static completion_word find_word(const editor &e)
{
    const char *line = e.buffer;
    int end = e.cursor;
    int command_start = 0, word_start = 0;
    int command_word_start = -1, command_word_end = -1;
    bool single = false, dquote = false, escaped = false, backquote = false;
    bool past_command = false;
    for (int i = 0; i < end; i++) {
        unsigned char c = line[i];
        if (escaped) {
            escaped = false;
        } else if (single) {
            single = c != '\'';
        } else if (c == '\\') {
            escaped = true;
        } else if (dquote) {
            dquote = c != '"';
        } else if (c == '\'') {
            single = true;
        } else if (c == '"') {
            dquote = true;
        } else {
            bool starts_command = false;
            if (c == ';' || c == '(' || c == '{') {
                starts_command = true;
            } else if (c == '`') {
                backquote = !backquote;
                // Only the opening backquote starts a command; the closing one merely ends the
                // state.
                starts_command = backquote;
            } else if (c == '|') {
                // After '>' the bar belongs to the redirection ">|" and is no pipe. In the same
                // way '&' in ">&" and "<&" starts no command.
                starts_command = !(i > 0 && line[i - 1] == '>');
            } else if (c == '&') {
                starts_command = !(i > 0 && (line[i - 1] == '>' || line[i - 1] == '<'));
            }
            if (starts_command) {
                // Whatever came before belongs to another command, so the tracking starts afresh
                // behind this character.
                command_start = word_start = i + 1;
                command_word_start = command_word_end = -1;
                past_command = false;
                continue;
            }
            if (c == ' ' || c == '&' || c == '<' || c == '>' || c == '|') {
                word_start = i + 1;
                if (command_word_start >= 0 && command_word_end < 0)
                    command_word_end = i;
                // Blanks before the command do not use up its place, but a redirection does: in "
                // l" the word is still a command, while in ">l" it is a file.
                if (command_word_start >= 0 || c != ' ')
                    past_command = true;
                continue;
            }
        }
        // Reached by quoted characters too, so a command word may begin with a quote.
        if (command_word_start < 0 && !past_command && i >= command_start)
            command_word_start = i;
    }

    completion_word word;
    word.start = word_start;
    word.kind = past_command ? completion_kind::file : completion_kind::command;
    // In "cd fo" the command word spans 0 to 2 and the word starts at 3, so only directories are
    // offered. A later word of the same command gets files.
    if (past_command && command_word_start >= 0 && command_word_end == command_word_start + 2 &&
        !strncmp(line + command_word_start, "cd", 2) && word_start == command_word_end + 1)
        word.kind = completion_kind::directory;

    // Remove the quoting so that the text can be compared with file names.
    word.text = (char *)must_alloc(end - word_start + 1);
    char *out = word.text;
    // The quoting states can start cleared because a word begins outside quotes. Removing quotes
    // never lengthens the text, so the buffer sized from the raw word is large enough.
    single = dquote = escaped = false;
    for (int i = word_start; i < end; i++) {
        char c = line[i];
        if (escaped) {
            *out++ = c;
            escaped = false;
        } else if (single) {
            if (c == '\'')
                single = false;
            else
                *out++ = c;
        } else if (c == '\\') {
            escaped = true;
        } else if (dquote && c == '"') {
            dquote = false;
        } else if (!dquote && c == '\'') {
            single = true;
        } else if (!dquote && c == '"') {
            dquote = true;
        } else {
            *out++ = c;
        }
    }
    *out = '\0';
    return word;
}

static void add_match(editor &e, const char *name, bool directory)
{
    // The array grows by 16 each time the count reaches a multiple of 16, including the first time
    // at zero.
    if (e.match_count % 16 == 0)
        e.matches = (char **)must_realloc(e.matches, (e.match_count + 16) * sizeof *e.matches);
    // The slash marks a directory for the listing and keeps complete from adding a blank after it.
    e.matches[e.match_count++] = directory ? must_asprintf("%s/", name) : must_strdup(name);
}

// An empty directory means the current one. A directory that cannot be opened adds no matches, so
// bad PATH elements are passed over.
static void search_directory(editor &e, const char *directory, const char *prefix, completion_kind kind)
{
    DIR *dir = opendir(*directory ? directory : ".");
    if (!dir)
        return;
    size_t prefix_length = strlen(prefix);
    while (struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (strncmp(name, prefix, prefix_length))
            continue;
        // These two are offered only once a dot has been typed.
        if (!prefix_length && (!strcmp(name, ".") || !strcmp(name, "..")))
            continue;
        char *path = must_asprintf("%s%s%s", directory, *directory ? "/" : "", name);
        struct stat st;
        // stat makes a link to a directory count as a directory; lstat keeps a dangling link among
        // the matches.
        bool found = stat(path, &st) == 0 || lstat(path, &st) == 0;
        free(path);
        if (!found)
            continue;
        bool is_directory = S_ISDIR(st.st_mode);
        if (kind == completion_kind::directory && !is_directory)
            continue;
        add_match(e, name, is_directory);
    }
    closedir(dir);
}

static int compare_names(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

// Leaves an empty list behind, so it can be called again before the next search and from finish.
static void free_matches(editor &e)
{
    for (int i = 0; i < e.match_count; i++)
        free(e.matches[i]);
    free(e.matches);
    e.matches = nullptr;
    e.match_count = 0;
}

// Replaces e.matches with the sorted names for the word. The list outlives the call because a
// second Tab shows it. The names hold only the part after the last slash.
static void collect_matches(editor &e, const completion_word &word)
{
    free_matches(e);
    const char *slash = strrchr(word.text, '/');
    // A word with a slash names its own directory, so PATH plays no part even for a command.
    if (slash) {
        // "/x" searches "/", "a/b/x" searches "a/b".
        size_t n = slash == word.text ? 1 : slash - word.text;
        char *directory = must_strndup(word.text, n);
        search_directory(e, directory, slash + 1, word.kind);
        free(directory);
    } else if (word.kind != completion_kind::command) {
        search_directory(e, "", word.text, word.kind);
    } else {
        const char *path = (e.options->flags & LINE_EDITOR_OWN_PATH) ? e.options->path_value : getenv("PATH");
        if (!path)
            path = "";
        for (;;) {
            const char *colon = strchr(path, ':');
            size_t n = colon ? (size_t)(colon - path) : strlen(path);
            // An empty element of PATH stands for the current directory.
            char *directory = n ? must_strndup(path, n) : must_strdup(".");
            search_directory(e, directory, word.text, word.kind);
            free(directory);
            if (!colon)
                break;
            path = colon + 1;
        }
    }
    if (!e.match_count)
        return;
    qsort(e.matches, e.match_count, sizeof *e.matches, compare_names);
    // The same name may come from several PATH directories. Sorting has put equal names side by
    // side, so comparing with the last one kept finds all duplicates.
    int kept = 1;
    for (int i = 1; i < e.match_count; i++) {
        if (!strcmp(e.matches[i], e.matches[kept - 1]))
            free(e.matches[i]);
        else
            e.matches[kept++] = e.matches[i];
    }
    e.match_count = kept;
}

// The text that makes the shell read back exactly name: backslashes before
// the shell's special characters, or single quotes when the name holds a
// newline (a backslash-newline would vanish as a line continuation).
// closed: whether a quoted form may be closed (a whole name) or must stay
// open for more typing (a common prefix).
static char *quote_for_shell(const char *name, bool closed)
{
    size_t n = strlen(name);
    if (strchr(name, '\n')) {
        // A quote grows to four bytes; two enclosing quotes and the terminator make up the other
        // three.
        char *out = (char *)must_alloc(4 * n + 3);
        char *p = out;
        *p++ = '\'';
        for (const char *s = name; *s; s++) {
            if (*s == '\'') {
                // Nothing can be escaped inside single quotes, so the quoting is closed, an
                // escaped quote added and the quoting opened again.
                memcpy(p, "'\\''", 4);
                p += 4;
            } else {
                *p++ = *s;
            }
        }
        if (closed)
            *p++ = '\'';
        *p = '\0';
        return out;
    }
    char *out = (char *)must_alloc(2 * n + 1);
    char *p = out;
    for (const char *s = name; *s; s++) {
        // A tilde is special to the shell only at the start of a word.
        if (strchr(" `\"#$%^&*()=+{}[]:;'|\\<>?!\t", *s) || (s == name && *s == '~'))
            *p++ = '\\';
        *p++ = *s;
    }
    *p = '\0';
    return out;
}

// Replaces the buffer from word start to the cursor with text.
static void replace_word(editor &e, int start, const char *text)
{
    int n = (int)strlen(text);
    int new_length = e.length - (e.cursor - start) + n;
    // If the result does not fit, the line stays as it was.
    if (new_length >= e.capacity - 1)
        return;
    // Taken before redraw sets e.row anew: this is how far the terminal's cursor is below the
    // prompt line now.
    unsigned up = e.row;
    // The tail has to move before the text is copied in, or a longer replacement would overwrite
    // it.
    memmove(e.buffer + start + n, e.buffer + e.cursor, e.length - e.cursor + 1);
    memcpy(e.buffer + start, text, n);
    e.length = new_length;
    e.cursor = start + n;
    redraw(e, up);
}

// One match is inserted whole. Several ring the bell and are extended as far as they agree; the
// list itself appears only on the next Tab.
static void complete(editor &e)
{
    completion_word word = find_word(e);
    collect_matches(e, word);
    const char *slash = strrchr(word.text, '/');
    // The part of the word up to its last slash is put back in front, since the matches hold bare
    // names.
    size_t directory_length = slash ? slash - word.text + 1 : 0;

    if (e.match_count == 0) {
        bell(e);
    } else {
        char *replacement;
        bool single = e.match_count == 1;
        if (single) {
            replacement = must_asprintf("%.*s%s", (int)directory_length, word.text, e.matches[0]);
        } else {
            bell(e);
            // Shrinks with each further match: "foobar" and "foobaz" leave 5, which is "fooba".
            size_t common = strlen(e.matches[0]);
            for (int i = 1; i < e.match_count; i++) {
                size_t k = 0;
                while (k < common && e.matches[i][k] == e.matches[0][k])
                    k++;
                common = k;
            }
            // Without a common beginning there is no replacement, and the word stays as typed.
            replacement = common ? must_asprintf("%.*s%.*s", (int)directory_length, word.text, (int)common,
                                                 e.matches[0])
                                 : nullptr;
        }
        if (replacement) {
            char *quoted = quote_for_shell(replacement, single);
            size_t n = strlen(quoted);
            // A finished name gets a blank so that the next word can follow, but after a directory
            // the user can go on typing the path.
            if (single && (n == 0 || quoted[n - 1] != '/')) {
                char *spaced = must_asprintf("%s ", quoted);
                free(quoted);
                quoted = spaced;
            }
            replace_word(e, word.start, quoted);
            free(quoted);
            free(replacement);
        }
    }
    free(word.text);
}

// Shows what the previous Tab collected, without a new search; edit_key calls it only when the key
// before was also Tab.
static void list_matches(editor &e)
{
    if (e.match_count == 0)
        return;
    // From the end of the line, so that the list starts below the text and does not overwrite its
    // later rows.
    move_to(e, e.length);
    flush_output(e);
    unsigned longest = 0;
    for (int i = 0; i < e.match_count; i++) {
        unsigned n = strlen(e.matches[i]);
        if (n > longest)
            longest = n;
    }
    // Two blanks separate the columns. A longest name of 18 at width 80 gives columns of 20, so
    // four of them, and ten matches then need three rows.
    unsigned column_width = longest + 2;
    unsigned columns = e.width / column_width;
    if (columns < 1)
        columns = 1;
    unsigned rows = (e.match_count + columns - 1) / columns;
    put_raw(e, "\n", 1);
    for (unsigned r = 0; r < rows; r++) {
        for (unsigned c = 0; c < columns; c++) {
            // The order runs down the columns: with three rows, the first row shows matches 0, 3,
            // 6 and 9.
            unsigned i = c * rows + r;
            if (i >= (unsigned)e.match_count)
                break;
            const char *name = e.matches[i];
            for (const char *s = name; *s; s++)
                put_raw(e, (unsigned char)*s < 32 ? "?" : s, 1);
            // Padding is added only when another name follows in the row, so rows carry no
            // trailing blanks.
            if ((c + 1) * rows + r < (unsigned)e.match_count) {
                for (unsigned pad = strlen(name); pad < column_width; pad++)
                    put_raw(e, " ", 1);
            }
        }
        put_raw(e, "\n", 1);
    }
    redraw_from_prompt(e);
}

// ---- prompt ----------------------------------------------------------------------

static void append(char **text, size_t *length, size_t *size, const char *part, size_t n)
{
    // The new size is twice what is needed, so adding single characters seldom reallocates. *text
    // may move, and callers must not keep pointers into it.
    if (*length + n + 1 > *size) {
        *size = (*length + n + 1) * 2;
        *text = (char *)must_realloc(*text, *size);
    }
    memcpy(*text + *length, part, n);
    *length += n;
    (*text)[*length] = '\0';
}

static char *current_directory_text(const editor &e)
{
    char *cwd = getcwd_or_warn();
    if (!cwd)
        return must_strdup("(unknown)");
    size_t home_length = strlen(e.home);
    // The character after the home directory must end the component: with home "/home/u",
    // "/home/u/src" becomes "~/src" but "/home/u2" stays whole.
    if (home_length && !strncmp(cwd, e.home, home_length) &&
        (cwd[home_length] == '/' || cwd[home_length] == '\0')) {
        char *short_form = must_asprintf("~%s", cwd + home_length);
        free(cwd);
        return short_form;
    }
    return cwd;
}

// Translates the backslash sequences into e.prompt and finds what redraws need: where the last
// line begins and how many columns it takes.
static void expand_prompt(editor &e, const char *source)
{
    size_t length = 0, size = 64;
    char *text = (char *)must_alloc(size);
    text[0] = '\0';
    unsigned width = 0;
    bool hidden = false;
    // Kept as an offset because append can move the text; it becomes a pointer only at the end.
    size_t line_start = 0;
    for (const char *p = source ? source : ""; *p;) {
        char c = *p++;
        char one[2] = {c, 0};
        const char *part = one;
        char *allocated = nullptr;
        if (c == '\\') {
            // A lone backslash at the end is dropped.
            if (!*p)
                break;
            const char *q = p;
            // "\t" means the time in a prompt, so it must not reach decode_escape, which could
            // take it for a tab. An unmoved q means that no escape was decoded and the letter is
            // looked up below.
            int decoded = *p != 't' ? decode_escape(&q) : 0;
            if (q != p) {
                one[0] = (char)decoded;
                p = q;
            } else {
                char letter = *p++;
                char buffer[32];
                switch (letter) {
                case '$':
                    one[0] = geteuid() == 0 ? '#' : '$';
                    break;
                case '@':
                case 'A':
                case 'T':
                case 't': {
                    time_t now = time(nullptr);
                    struct tm local;
                    localtime_r(&now, &local);
                    snprintf(buffer, sizeof buffer, "%02d:%02d", local.tm_hour, local.tm_min);
                    part = allocated = must_strdup(buffer);
                    break;
                }
                case 'H':
                case 'h': {
                    struct utsname names;
                    const char *host = uname(&names) == 0 && names.nodename[0] ? names.nodename : "?";
                    allocated = must_strdup(host);
                    if (letter == 'h') {
                        char *dot = strchr(allocated, '.');
                        if (dot)
                            *dot = '\0';
                    }
                    part = allocated;
                    break;
                }
                case 'w':
                case 'W': {
                    allocated = current_directory_text(e);
                    part = allocated;
                    if (letter == 'W') {
                        const char *slash = strrchr(allocated, '/');
                        // For the root directory nothing follows the slash, so "/" is shown whole.
                        if (slash && slash[1])
                            part = slash + 1;
                    }
                    break;
                }
                case 'u':
                    part = e.user_name;
                    break;
                case '[':
                    // "\[" and "\]" enclose bytes that take no column, such as colour sequences.
                    // They are printed but not counted, or the cursor arithmetic would go wrong.
                    if (hidden) {
                        one[0] = '[';
                    } else {
                        hidden = true;
                        part = "";
                    }
                    break;
                case ']':
                    if (hidden) {
                        hidden = false;
                        part = "";
                    } else {
                        one[0] = ']';
                    }
                    break;
                default:
                    one[0] = letter;
                    break;
                }
            }
        }
        size_t n = part == one ? 1 : strlen(part);
        for (size_t i = 0; i < n; i++) {
            if (part[i] == '\n') {
                // Only the last line counts for the cursor position, so a newline starts the width
                // again.
                width = 0;
                line_start = length + i + 1;
            } else if (!hidden) {
                width++;
            }
        }
        append(&text, &length, &size, part, n);
        free(allocated);
    }
    e.prompt = text;
    e.prompt_line = text + line_start;
    e.prompt_width = width;
}

// ---- the read ------------------------------------------------------------------

static void on_window_change(int)
{
    // The handler can interrupt code that is about to look at errno.
    int saved = errno;
    window_changed = 1;
    errno = saved;
}

static void handle_window_change(editor &e)
{
    // Cleared before the width is read, so that a later change sets it again.
    window_changed = 0;
    unsigned old_row = e.row;
    e.width = get_terminal_width(0);
    // The terminal may or may not have rewrapped the text, so redraw goes up by the larger row.
    // With 100 columns before the cursor, narrowing from 100 to 40 changes row 1 to row 2.
    unsigned new_row = (e.prompt_width + e.cursor) / e.width;
    redraw(e, old_row > new_row ? old_row : new_row);
}

// Uses the effective user. A failed lookup gives empty strings, and an empty home turns off the
// "~" form in prompts.
static void look_up_user(editor &e)
{
    struct passwd *pw = getpwuid(geteuid());
    e.user_name = must_strdup(pw && pw->pw_name ? pw->pw_name : "");
    e.home = must_strdup(pw && pw->pw_dir ? pw->pw_dir : "");
}

// A plain line when the terminal cannot be edited on: byte by byte so that
// nothing after the line is taken from whoever reads the input next.
static int read_plain_line(const char *prompt, char *buffer, int size, int timeout_ms)
{
    // A temporary editor, needed only because expand_prompt takes its names from one and leaves
    // its result there.
    editor *state = (editor *)must_alloc_zeroed(sizeof *state);
    look_up_user(*state);
    expand_prompt(*state, prompt);
    fflush(stdout);
    full_write(1, state->prompt, strlen(state->prompt));
    free(state->prompt);
    free(state->user_name);
    free(state->home);
    free(state);
    int length = 0;
    while (length < size - 1) {
        // The timeout starts anew for each byte here, unlike the single deadline that an edited
        // line has.
        if (timeout_ms >= 0) {
            struct pollfd p = {0, POLLIN, 0};
            int ready = poll_retrying(&p, 1, timeout_ms);
            if (ready == 0)
                errno = EAGAIN;
            if (ready <= 0)
                return -1;
        }
        char c;
        // End of input or an error ends the line. What has arrived is still returned, and only an
        // empty result becomes -1.
        if (safe_read(0, &c, 1) != 1)
            break;
        buffer[length++] = c;
        if (c == '\n')
            break;
    }
    if (size > 0)
        buffer[length] = '\0';
    return length ? length : -1;
}

// The common way out of an edited read: puts back the terminal's modes and the old SIGWINCH action
// and frees the state, so e must not be used afterwards.
static int finish(editor *e, int result)
{
    // The cleanup calls may change errno, by which the caller tells a timeout from the end of
    // input.
    int saved = errno;
    flush_output(*e);
    tcsetattr(0, TCSANOW, &e->saved_settings);
    sigaction(SIGWINCH, &e->saved_winch, nullptr);
    window_changed = 0;
    free_matches(*e);
    free(e->prompt);
    free(e->user_name);
    free(e->home);
    free(e);
    errno = saved;
    return result;
}

// Waits for a key while watching for window changes. -1 with EAGAIN on a
// timeout, -1 at end of input. SIGWINCH stays blocked except inside ppoll,
// so a change that comes just after the check still ends the wait instead
// of waiting for the next key.
static int wait_for_key(editor &e, int timeout_ms, struct timespec *deadline)
{
    sigset_t winch, original, waiting;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    sigprocmask(SIG_BLOCK, &winch, &original);
    // The mask for ppoll is the caller's own with SIGWINCH let through, so other blocked signals
    // stay blocked.
    waiting = original;
    sigdelset(&waiting, SIGWINCH);
    int key;
    for (;;) {
        // Comes before the flush so that the redraw is sent before the wait begins.
        if (window_changed)
            handle_window_change(e);
        flush_output(e);
        // Bytes in pending have already left the descriptor, so a poll could sleep although a key
        // is ready.
        if (!e.pending[0]) {
            struct timespec wait, *limit = nullptr;
            if (timeout_ms >= 0) {
                struct timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                // Computed afresh in each round, so that window changes and dropped sequences do
                // not lengthen the total wait.
                long long left = (deadline->tv_sec - now.tv_sec) * 1000LL + (deadline->tv_nsec - now.tv_nsec) / 1000000;
                if (left < 0)
                    left = 0;
                wait.tv_sec = left / 1000;
                wait.tv_nsec = left % 1000 * 1000000;
                limit = &wait;
            }
            struct pollfd p = {0, POLLIN, 0};
            int ready = ppoll(&p, 1, limit, &waiting);
            // A signal ended the wait; the next round redraws if it was a window change.
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                errno = EAGAIN;
            if (ready <= 0) {
                key = -1;
                break;
            }
        }
        // Cleared so that an old EAGAIN is not mistaken for one from read_key.
        errno = 0;
        key = read_key(0, e.pending, -2);
        // EAGAIN: an unknown sequence was dropped and nothing followed it.
        if (key == -1 && errno == EAGAIN)
            continue;
        break;
    }
    // Saved because restoring the mask may let a held SIGWINCH run and may itself change errno.
    int saved = errno;
    sigprocmask(SIG_SETMASK, &original, nullptr);
    errno = saved;
    return key;
}

// Raw mode, the expanded prompt shown and the SIGWINCH watch installed;
// settings are the terminal's modes as they were, restored by finish.
static editor *begin_editing(line_editor_options *options, const char *prompt, char *buffer, int size,
                             const struct termios &settings)
{
    editor *state = (editor *)must_alloc_zeroed(sizeof *state);
    editor &e = *state;
    e.options = options ? options : &no_options;
    e.capacity = size > LINE_EDITOR_LINE_MAX ? LINE_EDITOR_LINE_MAX : size;
    e.buffer = buffer;
    e.buffer[0] = '\0';
    e.width = 80;
    e.saved_settings = settings;
    // Each read starts on the slot after the newest entry, whatever was shown last time.
    if (e.options->flags & LINE_EDITOR_HISTORY)
        e.options->current = e.options->count;

    struct termios raw = settings;
    // With ISIG off the interrupt character arrives as an ordinary key for edit_key, with ICANON
    // off bytes come without waiting for a newline, and with the echo off only the editor draws.
    // The output modes stay, so "\n" still works as in normal output.
    raw.c_lflag &= ~(ISIG | ICANON | ECHO | ECHONL);
    // A read blocks until one byte is there and then returns at once.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);

    look_up_user(e);
    expand_prompt(e, prompt);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_window_change;     // no SA_RESTART: the wait must wake
    sigemptyset(&action.sa_mask);
    window_changed = 0;
    sigaction(SIGWINCH, &action, &e.saved_winch);
    // Read after the handler is in place, so a change from here on is noticed.
    e.width = get_terminal_width(0);
    // Earlier stdio output has to appear before the prompt.
    fflush(stdout);
    put_text(e, e.prompt);
    place_after_prompt(e);
    return state;
}

// The monotonic time timeout_ms from now; untouched for -1 (no timeout).
static void set_deadline(struct timespec *deadline, int timeout_ms)
{
    if (timeout_ms < 0)
        return;
    clock_gettime(CLOCK_MONOTONIC, deadline);
    deadline->tv_sec += timeout_ms / 1000;
    deadline->tv_nsec += (timeout_ms % 1000) * 1000000L;
    // Keeps the nanoseconds below one second: 800 ms plus a timeout of 300 ms becomes one second
    // more and 100 ms.
    if (deadline->tv_nsec >= 1000000000L) {
        deadline->tv_sec++;
        deadline->tv_nsec -= 1000000000L;
    }
}

// Below every value line_editor_read returns.
enum { KEEP_EDITING = -2 };

// Acts on one key: KEEP_EDITING, or the result of the read when the key ends it.
static int edit_key(editor &e, int key)
{
    // The user's own interrupt and end characters are taken from the saved modes. Zero means that
    // the character is disabled, which the tests below respect.
    unsigned char interrupt_key = e.saved_settings.c_cc[VINTR];
    unsigned char end_key = e.saved_settings.c_cc[VEOF];
    bool tab = false;
    // Gives 0 with an empty buffer, which differs from an empty line, for which Enter returns 1.
    if (key == interrupt_key && interrupt_key) {
        move_to(e, e.length);
        put_raw(e, "\n", 1);
        e.buffer[0] = '\0';
        return 0;
    }
    if (key == end_key && end_key) {
        // Ends the input only on an empty line, with errno 0 to tell it from a timeout's EAGAIN.
        // Elsewhere the key deletes the character under the cursor.
        if (e.length == 0) {
            errno = 0;
            return -1;
        }
        delete_range(e, e.cursor, e.cursor + 1);
        e.last_was_tab = false;
        return KEEP_EDITING;
    }
    switch (key) {
    // Values below 32 are control characters: 1 is Ctrl-A, 2 is Ctrl-B and so on, listed beside
    // the special keys that do the same.
    case 1:
    case KEY_HOME:
        move_to(e, 0);
        break;
    case 2:
    case KEY_LEFT:
        if (e.cursor > 0)
            move_to(e, e.cursor - 1);
        break;
    case 5:
    case KEY_END:
        move_to(e, e.length);
        break;
    case 6:
    case KEY_RIGHT:
        if (e.cursor < e.length)
            move_to(e, e.cursor + 1);
        break;
    case 8:
    case 127:
        if (e.cursor > 0)
            delete_range(e, e.cursor - 1, e.cursor);
        break;
    case KEY_DELETE:
        delete_range(e, e.cursor, e.cursor + 1);
        break;
    case 9:
        if (!(e.options->flags & LINE_EDITOR_COMPLETION))
            break;
        tab = true;
        if (e.last_was_tab)
            list_matches(e);
        else
            complete(e);
        break;
    case 10:
    case 13: {
        // Puts the cursor behind the last row of a wrapped line, so that later output does not
        // start in the middle of it.
        move_to(e, e.length);
        put_raw(e, "\n", 1);
        // An empty line is worth storing only as part of a continued command. This runs before the
        // newline is added, so the history gets the line without it.
        if ((e.length || (e.options->flags & LINE_EDITOR_CONTINUATION)) &&
            (e.options->flags & LINE_EDITOR_HISTORY))
            history_add(e.options, e.buffer);
        // These two bytes are the ones kept free by the capacity - 2 limit. The returned length
        // includes the newline.
        e.buffer[e.length] = '\n';
        e.buffer[e.length + 1] = '\0';
        return e.length + 1;
    }
    case 11:
        // The cursor already stands at the new end, so erasing what follows it is enough.
        e.length = e.cursor;
        e.buffer[e.length] = '\0';
        put_raw(e, "\033[J", 3);
        break;
    case 12:
        // Goes to the top left corner; the erase at the end of the redraw then clears the rest of
        // the screen.
        put_raw(e, "\33[H", 3);
        redraw_from_prompt(e);
        break;
    case 14:
    case KEY_DOWN:
        history_next(e);
        break;
    case 16:
    case KEY_UP:
        history_previous(e);
        break;
    case 21:
        delete_range(e, 0, e.cursor);
        break;
    // Only blanks bound the word here: after "ls /usr/lib" this removes "/usr/lib", while
    // word_left would stop before "lib".
    case 23: {
        int start = e.cursor;
        while (start > 0 && is_blank(e.buffer[start - 1]))
            start--;
        while (start > 0 && !is_blank(e.buffer[start - 1]))
            start--;
        delete_range(e, start, e.cursor);
        break;
    }
    case KEY_CTRL_LEFT:
    case KEY_ALT_LEFT:
        move_to(e, word_left(e));
        break;
    case KEY_CTRL_RIGHT:
    case KEY_ALT_RIGHT:
        move_to(e, word_right(e));
        break;
    default:
        // Bytes from 128 up are inserted one at a time; other unassigned keys do nothing.
        if (key >= 32 && key <= 255 && key != 127)
            insert_char(e, (unsigned char)key);
        break;
    }
    // Any key but an active Tab clears the mark, so the list appears only after two Tabs in a row.
    e.last_was_tab = tab;
    return KEEP_EDITING;
}

int line_editor_read(line_editor_options *options, const char *prompt, char *buffer, int size, int timeout_ms)
{
    struct termios settings;
    // Input that is no terminal cannot be edited. Line mode with the echo off means that typed
    // text should stay hidden, and the editor would show it.
    if (tcgetattr(0, &settings) < 0 || ((settings.c_lflag & ICANON) && !(settings.c_lflag & ECHO)))
        return read_plain_line(prompt, buffer, size, timeout_ms);
    // Editing needs room for at least one character besides the newline and the terminator.
    if (size <= 2)
        return read_plain_line(prompt, buffer, size, timeout_ms);

    editor *state = begin_editing(options, prompt, buffer, size, settings);
    struct timespec deadline = {0, 0};
    // Set once, so the timeout covers the whole line and not the pause between two keys.
    set_deadline(&deadline, timeout_ms);
    for (;;) {
        int key = wait_for_key(*state, timeout_ms, &deadline);
        if (key == -1)
            return finish(state, -1);
        int result = edit_key(*state, key);
        if (result != KEEP_EDITING)
            return finish(state, result);
    }
}
