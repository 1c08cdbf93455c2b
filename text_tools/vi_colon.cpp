// vi colon commands: addresses, the verbs, :s and :set.
#include "text_tools/vi_internal.h"
#include "common/numbers.h"
#include "multicall/core.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- colon commands -------------------------------------------------------------


static const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// One address as a line number, or 0 when there is none; -1 on a bad mark.
static const char *one_address(const char *p, int *line)
{
    *line = 0;
    if (*p == '.') {
        *line = vi_line_number(vi->dot);
        p++;
    } else if (*p == '$') {
        *line = vi_total_lines();
        p++;
    } else if (*p == '\'') {
        // Marks are stored as text offsets, so the line number is worked out at the moment of use.
        // An unset mark or a character outside a to z gives -1, which parse_range reports as a bad
        // address.
        int c = tolower((unsigned char)p[1]);
        if (c >= 'a' && c <= 'z' && vi->mark_set[c - 'a'])
            *line = vi_line_number(vi->mark[c - 'a']);
        else
            *line = -1;
        // A lone quote at the end of the command advances by one, so p stops on the terminating
        // NUL instead of passing it.
        p += p[1] ? 2 : 1;
    } else if (*p == '/') {
        const char *start = ++p;
        while (*p && *p != '/')
            p++;
        // The pattern needs its own NUL-terminated copy, since the command text goes on after the
        // closing slash. That slash may be missing when nothing follows.
        char *pattern = must_strndup(start, p - start);
        if (*p == '/')
            p++;
        size_t n = strlen(pattern);
        size_t q = vi_next_line(vi->dot);
        *line = -1;
        // vi_next_line gives back the start of the same line when no line follows. On the last
        // line there is thus nothing to search and the result stays -1; the search does not wrap
        // to the top.
        if (q != vi_line_begin(vi->dot))
            for (; q + n <= vi->end; q++)
                if (n && vi_text_matches(q, pattern, n)) {
                    *line = vi_line_number(q);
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

static void show_options(void)
{
    unsigned o = vi->options;
    vi_show_message(false, "%sautoindent %sflash %signorecase %sshowmatch tabstop=%u",
                 o & option_autoindent ? "" : "no", o & option_flash ? "" : "no",
                 o & option_ignorecase ? "" : "no", o & option_showmatch ? "" : "no", vi->tabstop);
}

// Takes words separated by blanks, each an option name, its two-letter form, either of these after
// "no", or tabstop=N. A word that fits none of them is passed over without a message.
static void set_options(const char *args)
{
    static const struct { char name[11], short_name[3]; uint8_t bit; } names[] = {
        {"autoindent", "ai", option_autoindent}, {"flash", "fl", option_flash},
        {"ignorecase", "ic", option_ignorecase}, {"showmatch", "sm", option_showmatch},
    };
    // "all" counts only as the entire argument; among other words it is treated as an unknown
    // option.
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
            // The word is not NUL-terminated, so the digits are copied out, cut to the 11
            // characters that fit beside the terminator.
            size_t len = n - 8 < sizeof number - 1 ? n - 8 : sizeof number - 1;
            memcpy(number, word + 8, len);
            number[len] = 0;
            unsigned t = text_to_uint(number, nullptr, 10);
            // A width outside 1 to 32 leaves the old tabstop in place.
            if (errno == 0 && t >= 1 && t <= 32)
                vi->tabstop = t;
            continue;
        }
        // Needs more than two characters, so a bare "no" is not taken as a prefix with an empty
        // name. "noic" becomes "ic" with n = 2 and clears the ignorecase bit.
        bool off = n > 2 && word[0] == 'n' && word[1] == 'o';
        if (off) {
            word += 2;
            n -= 2;
        }
        for (const auto &o : names)
            if ((strlen(o.name) == n && strncmp(o.name, word, n) == 0) ||
                (n == 2 && strncmp(o.short_name, word, 2) == 0)) {
                if (off)
                    vi->options &= ~o.bit;
                else
                    vi->options |= o.bit;
            }
    }
}

// s/find/repl/[g] over the lines first..last.
static void substitute(const char *expr, int first, int last)
{
    // The delimiter is whatever follows the s, so ",a/b,c," can replace text that contains
    // slashes. All three delimiters are required, the last one included.
    char delim = expr[0];
    const char *find = expr + 1;
    const char *mid = strchr(find, delim);
    const char *finish = mid ? strchr(mid + 1, delim) : nullptr;
    if (!delim || !mid || !finish) {
        vi_show_message(true, ":s expression missing delimiters");
        return;
    }
    char *pattern = must_strndup(find, mid - find);
    char *replacement = must_strndup(mid + 1, finish - mid - 1);
    bool global = strchr(finish + 1, 'g') != nullptr;
    // An empty pattern reuses the last search; the + 1 skips the direction character stored in
    // front of it. If that is empty too, n is 0, the loop below never runs and the user sees
    // "Pattern not found".
    if (!*pattern && vi->last_search) {
        free(pattern);
        pattern = must_strdup(vi->last_search + 1);
    }
    size_t n = strlen(pattern), rn = strlen(replacement);
    bool any = false;
    // p stays at the start of the line being worked on and q moves through it. Both are offsets,
    // so they stay valid when the edits move the text in memory.
    size_t p = vi_find_line(first);
    for (int line = first; line <= last && n; line++) {
        size_t q = p;
        while (vi->text[q] != '\n') {
            // The memchr test refuses a match that would run over the newline, so a substitution
            // cannot join two lines.
            if (!vi_text_matches(q, pattern, n) || memchr(vi->text + q, '\n', n)) {
                q++;
                continue;
            }
            vi_delete_bytes(q, q + n);
            vi_insert_bytes(q, replacement, rn);
            vi->dot = q;
            any = true;
            // Going on behind the replacement keeps it from being matched again: replacing a with
            // aa would otherwise never end.
            q += rn;
            if (!global)
                break;
        }
        // The line end is looked up after the edits, because replacements of another length have
        // shifted it.
        size_t e = vi_line_finish(p);
        if (e + 1 >= vi->end)
            break;
        p = e + 1;
    }
    if (!any)
        vi_show_message(true, "Pattern not found");
    else
        vi->dot = vi_first_nonblank(vi->dot);
    free(pattern);
    free(replacement);
}

static void list_lines(size_t from, size_t to)
{
    vi_out("\r\n");
    for (size_t p = from; p < to; p++) {
        unsigned char c = vi->text[p];
        if (c == '\n')
            vi_out("$\r\n");
        else if (c >= 128)
            vi_out("\033[7m.\033[0m");
        else if (c < 32 || c == 127)
            printf("^%c", c == 127 ? '?' : c + '@');
        else
            putchar(c);
    }
    vi_hit_return();
}

const char vi_features_text[] =
    "\tSearches with / and ?, repeated with n and N\r\n"
    "\tThe last change repeated with .\r\n"
    "\tMarks with m and ', named registers with \"\r\n"
    "\tRead-only editing with -R\r\n"
    "\tColon commands, options with :set\r\n"
    "\tInterrupt with ^C, suspend with ^Z\r\n"
    "\tRedraw on window size changes\r\n";

// Writes the bytes [from, to), the whole text or some lines; true on success.
static bool write_command(const char *arg, bool forced, size_t from, size_t to, bool whole)
{
    const char *name = *arg ? arg : vi->file_name;
    if (!name) {
        vi_show_message(true, "No current filename");
        return false;
    }
    // Without a file name yet, the name given counts as the current one. The read-only check
    // applies just to the current file, so writing a copy under another name is allowed.
    bool current = !vi->file_name || strcmp(name, vi->file_name) == 0;
    if (current && vi->readonly && !forced) {
        vi_show_message(true, "'%s' is read only", name);
        return false;
    }
    long n = vi_write_range(name, from, to);
    if (n < 0) {
        vi_show_message(true, "Write error: %s", strerror(errno));
        return false;
    }
    // The first successful write names an unnamed text; a later write to another name leaves
    // file_name as it is.
    if (!vi->file_name)
        vi->file_name = must_strdup(name);
    vi_show_message(false, "'%s' %dL, %dC", name, vi_count_lines(from, to), (int)n);
    // The whole text is safe on disk, under whichever name.
    if (whole)
        vi->modified = 0;
    return true;
}

// Returns true when the caller has to stop. The word as typed goes into the message, so an
// abbreviated verb is echoed as the user wrote it.
static bool refuse_if_modified(const char *word, bool forced)
{
    if (vi->modified && !forced) {
        vi_show_message(true, "No write since last change (:%s! overrides)", word);
        return true;
    }
    return false;
}

// Records the request and returns, so callers still finish normally. The index may lie one past
// the list: with three files, :quit passes 3.
void vi_stop_file(int next)
{
    vi->editing = false;
    vi->next_index = next;
}

static void run_shell_command(const char *command)
{
    vi_go_bottom_and_clear();
    vi_out("\n");
    // The command gets the terminal in cooked mode; raw mode must be back before vi_hit_return
    // waits for a key.
    vi_cooked_mode();
    int status = system(command);
    // The exit code is shown for a normal exit, and the raw status when the command was ended by a
    // signal or could not be started.
    if (status != 0)
        printf("\nshell returned %i\n\n", WIFEXITED(status) ? WEXITSTATUS(status) : status);
    vi_raw_mode();
    vi_hit_return();
}

namespace {

// What a verb works on: the line range (the cursor's line when none was
// written), the rest of the line, and whether the verb ended in "!".
struct colon_args {
    const char *word;        // as typed, for the messages
    const char *arg;
    int first, last;
    size_t from, to;         // the bytes of those lines
    bool have_address, forced;
    char variant;            // the row's own letter, for verbs that share a handler
};

// One row of the verb table. A variant of 0 marks a handler that doesn't look at it.
struct colon_verb {
    char name[9];
    char variant;
    void (*run)(colon_args &);
};

} // namespace

static void run_delete(colon_args &a)
{
    vi_cut(a.from, a.to);
    // Cutting the last lines leaves a.from at or beyond the new end, so the cursor falls back to
    // the line holding the final byte.
    vi->dot = vi_first_nonblank(a.from < vi->end ? a.from : vi->end - 1);
}

// Frees the old name before copying the new one, so the argument must never be vi->file_name
// itself or point into it.
static void set_file_name(const char *name)
{
    free(vi->file_name);
    vi->file_name = must_strdup(name);
}

static void run_edit(colon_args &a)
{
    if (refuse_if_modified(a.word, a.forced))
        return;
    if (!*a.arg && !vi->file_name) {
        vi_show_message(true, "No current filename");
        return;
    }
    // The name changes only after the check for unsaved changes, so a refused :edit keeps the old
    // one. Without an argument the current file is loaded again.
    if (*a.arg)
        set_file_name(a.arg);
    vi_load_file(vi->file_name, true);
}

static void run_file(colon_args &a)
{
    if (a.have_address) {
        vi_show_message(true, "No address allowed on this command");
        return;
    }
    if (*a.arg)
        set_file_name(a.arg);
    if (vi->file_name)
        vi_show_file_status(vi->file_name, false);
    else
        vi_show_message(false, "No file %dL, %dC", vi_total_lines(), (int)vi->end);
}

static void run_features(colon_args &)
{
    vi_go_bottom_and_clear();
    vi_out("\r\n");
    vi_out(vi_features_text);
    vi_hit_return();
}

static void run_list(colon_args &a)
{
    list_lines(a.from, a.to);
}

// :quit, :next, :prev and :rewind; variant is 'q', 'n', 'p' or 'r'.
static void run_leave(colon_args &a)
{
    if (refuse_if_modified(a.word, a.forced))
        return;
    if (a.variant == 'q') {
        // With three files and index 0 this gives 2, and :quit is refused unless forced. With no
        // file list it is -1, which passes.
        int left = vi->file_count - vi->file_index - 1;
        if (left > 0 && !a.forced) {
            vi_show_message(true, "%d more file(s) to edit", left);
            return;
        }
        // An index equal to the file count means that no file is left; 1 plays that part when the
        // list is empty.
        vi_stop_file(vi->file_count > 0 ? vi->file_count : 1);
    } else if (a.variant == 'n') {
        if (vi->file_index + 1 >= vi->file_count) {
            vi_show_message(true, "No more files to edit");
            return;
        }
        vi_stop_file(vi->file_index + 1);
    } else if (a.variant == 'r') {
        vi_stop_file(0);
    } else {
        if (vi->file_index <= 0) {
            vi_show_message(true, "No previous files to edit");
            return;
        }
        vi_stop_file(vi->file_index - 1);
    }
}

static void run_read(colon_args &a)
{
    if (!*a.arg) {
        vi_show_message(true, "No filename given");
        return;
    }
    // a.to is the offset just behind the last addressed line, so the file's contents go in below
    // that line.
    size_t at = a.to;
    if (at > vi->end)
        at = vi->end;
    size_t before = vi->end;
    long got = vi_read_file_into(a.arg, at);
    if (got < 0)
        return;
    // A file without a final newline would run into the line after it, so one is added. got keeps
    // the size as read, while the growth of vi->end, used for the line count, includes the added
    // byte.
    if (got > 0 && vi->text[at + got - 1] != '\n')
        vi_insert_bytes(at + got, "\n", 1);
    vi_show_message(false, "'%s'%s %dL, %dC", a.arg, vi_not_writable(a.arg) ? " [Readonly]" : "",
                    vi_count_lines(at, at + (vi->end - before)), (int)got);
    vi->dot = vi_first_nonblank(at < vi->end ? at : vi->end - 1);
}

static void run_set(colon_args &a) { set_options(a.arg); }

static void run_version(colon_args &) { vi_show_message(false, "1.25.1 "); }

// :write, :wq, :wn and :x; variant is 'w', 'q', 'n' or 'x'.
static void run_write(colon_args &a)
{
    // :x on an unchanged text leaves without touching the file; with a file name it writes all the
    // same.
    if (a.variant == 'x' && !vi->modified && !*a.arg) {
        vi_stop_file(vi->file_index + 1);
        return;
    }
    // A range that happens to cover everything, such as %, counts as whole, so the write clears
    // the modified flag. A partial write leaves the flag alone.
    bool whole = !a.have_address || (a.from == 0 && a.to >= vi->end);
    if (!write_command(a.arg, a.forced, whole ? 0 : a.from, whole ? vi->end : a.to, whole))
        return;
    if (a.variant == 'n') {
        if (vi->file_index + 1 >= vi->file_count)
            vi_show_message(true, "No more files to edit");
        else
            vi_stop_file(vi->file_index + 1);
    } else if (a.variant == 'q' || a.variant == 'x') {
        // After a partial write to disk the text still counts as modified, so :1,3wq writes its
        // lines but stays in the editor.
        if (!vi->modified)
            vi_stop_file(vi->file_index + 1);
    }
}

static void run_yank(colon_args &a)
{
    vi_yank_into(vi->current_reg, a.from, a.to);
    vi_show_message(false, "Yank %d lines (%d chars) into [%c]", vi_count_lines(a.from, a.to),
                    (int)(a.to - a.from), vi_register_letter(vi->current_reg));
}

// A word names the first row it abbreviates, so the rows that own the
// shortest abbreviations come first ("f" is :file, "w" is :write).
static constexpr colon_verb colon_verbs[] = {
    {"delete", 0, run_delete},   {"edit", 0, run_edit},     {"file", 0, run_file},
    {"features", 0, run_features}, {"list", 0, run_list},   {"quit", 'q', run_leave},
    {"next", 'n', run_leave},    {"prev", 'p', run_leave},  {"read", 0, run_read},
    {"rewind", 'r', run_leave},   {"set", 0, run_set},       {"version", 0, run_version},
    {"write", 'w', run_write},   {"wq", 'q', run_write},    {"wn", 'n', run_write},
    {"x", 'x', run_write},       {"yank", 0, run_yank},
};

// Takes the first row that starts with the word: "r" gives read, while "rew" fails there and gives
// rewind. "wq" doesn't fit write and reaches its own row. An empty word or one longer than the
// name matches nothing.
static const colon_verb *find_verb(const char *word)
{
    size_t n = strlen(word);
    for (const colon_verb &v : colon_verbs)
        if (n && n <= strlen(v.name) && strncmp(v.name, word, n) == 0)
            return &v;
    return nullptr;
}

// "%", one address or two separated by a comma, clamped to the text and put
// in order. Null after reporting a bad address.
static const char *parse_range(const char *p, colon_args &a)
{
    int first = 0, last = 0;
    bool have_address = false;
    if (*p == '%') {
        first = 1;
        last = vi_total_lines();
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
        // Fills in the missing side: "5" becomes 5,5, "3," becomes 3,3 and ",7" becomes 7,7.
        if (!last)
            last = first;
        if (have_address && !first)
            first = last;
    }
    // Must come before the clamping and swapping, which would treat the -1 of a bad mark or failed
    // search as an ordinary line number.
    if (first < 0 || last < 0) {
        vi_show_message(true, "Bad address");
        return nullptr;
    }
    int lines = vi_total_lines();
    if (first > lines)
        first = lines;
    if (last > lines)
        last = lines;
    if (have_address && last < first) {
        int t = first;
        first = last;
        last = t;
    }
    a.first = first;
    a.last = last;
    a.have_address = have_address;
    return p;
}

void vi_run_colon(const char *line)
{
    const char *p = skip_blanks(line);
    if (*p == ':')
        p = skip_blanks(p + 1);
    colon_args a{};
    p = parse_range(p, a);
    if (!p)
        return;
    p = skip_blanks(p);
    // An address alone moves the cursor, to the later line if two were given: "9,4" has been put
    // in order as 4,9 and goes to 9.
    if (!*p) {
        if (a.have_address)
            vi->dot = vi_first_nonblank(vi_find_line(a.last));
        return;
    }
    // have_address stays false here, so handlers can still tell this default from a typed range;
    // :write relies on it to write the whole text.
    if (!a.have_address)
        a.first = a.last = vi_line_number(vi->dot);
    if (*p == '!') {
        run_shell_command(p + 1);
        return;
    }
    if (*p == '=') {
        vi_show_message(false, "%d", a.last);
        return;
    }
    // Tested before the verb table, where "s" abbreviates set. A letter or digit after the s, as
    // in "set", goes on to the table.
    if (*p == 's' && p[1] && !isalnum((unsigned char)p[1]) && p[1] != ' ' && p[1] != '!') {
        substitute(p + 1, a.first, a.last);
        return;
    }
    char word[32];
    size_t n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '\t' && n < sizeof word - 1) {
        word[n] = p[n];
        n++;
    }
    word[n] = 0;
    a.arg = skip_blanks(p + n);
    // The length test keeps a lone "!" from being stripped to an empty word. In "wq!" the mark is
    // removed, so the table sees "wq".
    a.forced = n > 1 && word[n - 1] == '!';
    if (a.forced)
        word[--n] = 0;
    a.word = word;
    a.from = vi_find_line(a.first);
    // The range is half open and takes in the newline of the last line, which lets cut, yank and
    // write work on complete lines.
    a.to = vi_line_finish(vi_find_line(a.last)) + 1;
    const colon_verb *verb = find_verb(word);
    if (!verb) {
        vi_show_message(true, "'%s' is not implemented", word);
        return;
    }
    a.variant = verb->variant;
    verb->run(a);
}

void vi_colon_command(void)
{
    char line[256];
    if (!vi_read_bottom_line(":", line, sizeof line)) {
        vi->status_sum = 0;
        return;
    }
    vi->status_sum = 0;
    vi_run_colon(line);
}
