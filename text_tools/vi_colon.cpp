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
        int c = tolower((unsigned char)p[1]);
        if (c >= 'a' && c <= 'z' && vi->mark_set[c - 'a'])
            *line = vi_line_number(vi->mark[c - 'a']);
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
        size_t q = vi_next_line(vi->dot);
        *line = -1;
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

static void set_options(const char *args)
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
                vi->tabstop = t;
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
                    vi->options &= ~o.bit;
                else
                    vi->options |= o.bit;
            }
    }
}

// s/find/repl/[g] over the lines first..last.
static void substitute(const char *expr, int first, int last)
{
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
    if (!*pattern && vi->last_search) {
        free(pattern);
        pattern = must_strdup(vi->last_search + 1);
    }
    size_t n = strlen(pattern), rn = strlen(replacement);
    bool any = false;
    size_t p = vi_find_line(first);
    for (int line = first; line <= last && n; line++) {
        size_t q = p;
        while (vi->text[q] != '\n') {
            if (!vi_text_matches(q, pattern, n) || memchr(vi->text + q, '\n', n)) {
                q++;
                continue;
            }
            vi_delete_bytes(q, q + n);
            vi_insert_bytes(q, replacement, rn);
            vi->dot = q;
            any = true;
            q += rn;
            if (!global)
                break;
        }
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

// Writes the lines first..last (or the whole text); true on success.
static bool write_command(const char *arg, bool forced, int first, int last, bool whole)
{
    const char *name = *arg ? arg : vi->file_name;
    if (!name) {
        vi_show_message(true, "No current filename");
        return false;
    }
    bool current = !vi->file_name || strcmp(name, vi->file_name) == 0;
    if (current && vi->readonly && !forced) {
        vi_show_message(true, "'%s' is read only", name);
        return false;
    }
    size_t from = whole ? 0 : vi_find_line(first);
    size_t to = whole ? vi->end : vi_line_finish(vi_find_line(last)) + 1;
    long n = vi_write_range(name, from, to);
    if (n < 0) {
        vi_show_message(true, "Write error: %s", strerror(errno));
        return false;
    }
    if (!vi->file_name)
        vi->file_name = must_strdup(name);
    vi_show_message(false, "'%s' %dL, %dC", name, vi_count_lines(from, to), (int)n);
    if (whole && current)
        vi->modified = 0;
    return true;
}

static bool refuse_if_modified(const char *word, bool forced)
{
    if (vi->modified && !forced) {
        vi_show_message(true, "No write since last change (:%s! overrides)", word);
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
static const char colon_words[][9] = {
    "delete", "edit", "file", "features", "list", "quit", "next", "prev", "read",
    "rewind", "set", "version", "write", "wq", "wn", "x", "yank",
};
static_assert(sizeof colon_words / sizeof colon_words[0] == verb_none);

static colon_verb find_verb(const char *word)
{
    size_t n = strlen(word);
    for (int i = 0; i < verb_none; i++)
        if (n && n <= strlen(colon_words[i]) && strncmp(colon_words[i], word, n) == 0)
            return (colon_verb)i;
    return verb_none;
}

void vi_stop_file(int next)
{
    vi->editing = false;
    vi->next_index = next;
}

static void run_shell_command(const char *command)
{
    vi_go_bottom_and_clear();
    vi_out("\n");
    vi_cooked_mode();
    int status = system(command);
    if (status != 0)
        printf("\nshell returned %i\n\n", WIFEXITED(status) ? WEXITSTATUS(status) : status);
    vi_raw_mode();
    vi_hit_return();
}

void vi_run_colon(const char *line)
{
    const char *p = skip_blanks(line);
    if (*p == ':')
        p = skip_blanks(p + 1);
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
        if (!last)
            last = first;
        if (have_address && !first)
            first = last;
    }
    if (first < 0 || last < 0) {
        vi_show_message(true, "Bad address");
        return;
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
    p = skip_blanks(p);
    if (!*p) {
        if (have_address)
            vi->dot = vi_first_nonblank(vi_find_line(last));
        return;
    }
    if (!have_address)
        first = last = vi_line_number(vi->dot);
    if (*p == '!') {
        run_shell_command(p + 1);
        return;
    }
    if (*p == '=') {
        vi_show_message(false, "%d", have_address ? last : vi_line_number(vi->dot));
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
        size_t from = vi_find_line(first), to = vi_line_finish(vi_find_line(last)) + 1;
        vi_yank_into(vi->current_reg, from, to);
        vi_delete_bytes(from, to);
        vi->dot = vi_first_nonblank(from < vi->end ? from : vi->end - 1);
        return;
    }
    case verb_edit: {
        if (refuse_if_modified(word, forced))
            return;
        if (!*arg && !vi->file_name) {
            vi_show_message(true, "No current filename");
            return;
        }
        if (*arg) {
            free(vi->file_name);
            vi->file_name = must_strdup(arg);
        }
        vi_load_file(vi->file_name);
        return;
    }
    case verb_file:
        if (have_address) {
            vi_show_message(true, "No address allowed on this command");
            return;
        }
        if (*arg) {
            free(vi->file_name);
            vi->file_name = must_strdup(arg);
        }
        if (vi->file_name)
            vi_show_file_status(vi->file_name, false);
        else
            vi_show_message(false, "No file %dL, %dC", vi_total_lines(), (int)vi->end);
        return;
    case verb_features:
        vi_go_bottom_and_clear();
        vi_out("\r\n");
        vi_out(vi_features_text);
        vi_hit_return();
        return;
    case verb_list:
        list_lines(vi_find_line(first), vi_line_finish(vi_find_line(last)) + 1);
        return;
    case verb_quit:
    case verb_next:
    case verb_prev:
        if (refuse_if_modified(word, forced))
            return;
        if (verb == verb_quit) {
            int left = vi->file_count - vi->file_index - 1;
            if (left > 0 && !forced) {
                vi_show_message(true, "%d more file(s) to edit", left);
                return;
            }
            vi_stop_file(vi->file_count > 0 ? vi->file_count : 1);
        } else if (verb == verb_next) {
            if (vi->file_index + 1 >= vi->file_count) {
                vi_show_message(true, "No more files to edit");
                return;
            }
            vi_stop_file(vi->file_index + 1);
        } else {
            if (vi->file_index <= 0) {
                vi_show_message(true, "No previous files to edit");
                return;
            }
            vi_stop_file(vi->file_index - 1);
        }
        return;
    case verb_read: {
        if (!*arg) {
            vi_show_message(true, "No filename given");
            return;
        }
        size_t at = vi_line_finish(vi_find_line(last)) + 1;
        if (at > vi->end)
            at = vi->end;
        size_t before = vi->end;
        long got = vi_read_file_into(arg, at);
        if (got < 0)
            return;
        if (got > 0 && vi->text[at + got - 1] != '\n')
            vi_insert_bytes(at + got, "\n", 1);
        vi_show_message(false, "'%s'%s %dL, %dC", arg, vi_not_writable(arg) ? " [Readonly]" : "",
                     vi_count_lines(at, at + (vi->end - before)), (int)got);
        vi->dot = vi_first_nonblank(at < vi->end ? at : vi->end - 1);
        return;
    }
    case verb_rewind:
        if (refuse_if_modified(word, forced))
            return;
        vi_stop_file(0);
        return;
    case verb_set:
        set_options(arg);
        return;
    case verb_version:
        vi_show_message(false, "1.25.1 ");
        return;
    case verb_write:
    case verb_wq:
    case verb_wn:
    case verb_x:
        if (verb == verb_x && !vi->modified && !*arg) {
            vi_stop_file(vi->file_index + 1);
            return;
        }
        if (!write_command(arg, forced, first, last, whole))
            return;
        if (verb == verb_wn) {
            if (vi->file_index + 1 >= vi->file_count)
                vi_show_message(true, "No more files to edit");
            else
                vi_stop_file(vi->file_index + 1);
        } else if (verb == verb_wq || verb == verb_x) {
            if (!vi->modified)
                vi_stop_file(vi->file_index + 1);
        }
        return;
    case verb_yank: {
        size_t from = vi_find_line(first), to = vi_line_finish(vi_find_line(last)) + 1;
        vi_yank_into(vi->current_reg, from, to);
        vi_show_message(false, "Yank %d lines (%d chars) into [%c]", vi_count_lines(from, to),
                     (int)(to - from), vi_register_letter(vi->current_reg));
        return;
    }
    case verb_none:
        break;
    }
    vi_show_message(true, "'%s' is not implemented", word);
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
