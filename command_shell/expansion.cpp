// Shell word expansion: tildes, parameters, command and arithmetic
// substitution, field splitting, pathname expansion and quote removal.
#include "command_shell/shell.h"

#include "multicall/core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- output on the growing string -------------------------------------------------------
static size_t olen;

static inline char *obase(void)
{
    return sh_grow_base();
}

static inline void oput(int c)
{
    char *p = sh_ensure_room(1, sh_grow_base() + olen);
    *p = (char)c;
    olen++;
}

static void oputs(const char *s, size_t n)
{
    char *p = sh_ensure_room(n, sh_grow_base() + olen);
    memcpy(p, s, n);
    olen += n;
}

// ---- split regions -------------------------------------------------------------------------
struct split_region {
    // Half-open byte offsets into the growing string; they still hold after expand_word has fixed
    // the string, since they then index its buffer.
    size_t start, end;
    // Set for a quoted "$@": the region breaks at the NUL bytes parameter_value puts between the
    // positionals, and IFS plays no part.
    int null_only;
};
// The array is kept from one expansion to the next; just region_count goes back to zero. Entries
// are appended in rising order of start, which drop_regions_from and split_fields depend on.
static split_region *regions;
static int region_count, region_room;

// A region's null_only: 0 split at IFS, 1 at NUL bytes ("$@"), or this: at
// NUL bytes, empty fields dropped (unquoted $* and $@ with an empty IFS).
enum { NUL_SEPARATED_UNQUOTED = 2 };

static void record_region(size_t start, size_t end, int null_only)
{
    if (start == end && !null_only)
        return;
    if (region_count == region_room) {
        sh_hold_interrupts();
        region_room = region_room ? region_room * 2 : 16;
        regions = (split_region *)must_realloc(regions, region_room * sizeof *regions);
        sh_release_interrupts();
    }
    regions[region_count++] = {start, end, null_only};
}

// Forgets splitting from offset onward, for text about to be replaced. Regions starting there go
// entirely, and one that straddles the offset is cut short: with offset 5, a region 3..9 becomes
// 3..5.
static void drop_regions_from(size_t offset)
{
    while (region_count && regions[region_count - 1].start >= offset)
        region_count--;
    if (region_count && regions[region_count - 1].end > offset)
        regions[region_count - 1].end = offset;
}

// The M_COMMAND marker carries no pointer to its tree, so the trees are matched to markers by
// order alone. Whatever passes a marker, expanding or skipping it, must advance this cursor once,
// or later substitutions would run the wrong command.
static node_list *substitution_cursor;
static field_list *earlier_assignments;

// Nonzero for the modes whose output is read again later, by the splitter, the pattern code or
// quote removal; in the other modes text is written in its final form.
static inline int keeps_escapes(int flags)
{
    return flags & (EX_SPLIT | EX_REDIR | EX_PATTERN | EX_QUOTED_PATTERN);
}

// Copy a value with the escapes that keep it literal where it must be.
static void put_value(const char *s, size_t n, int flags)
{
    if (!keeps_escapes(flags)) {
        oputs(s, n);
        return;
    }
    int syntax = (flags & EX_QUOTED) ? 1 : 0;
    int escape_backslash = (flags & (EX_SPLIT | EX_QUOTED)) != 0;
    char *p = sh_ensure_room(2 * n, sh_grow_base() + olen);
    char *start = p;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = s[i];
        if (sh_syntax_class_of(c, syntax) == CLASS_MARKER || (c == '\\' && escape_backslash))
            *p++ = (char)M_ESCAPE;
        *p++ = (char)c;
    }
    olen += p - start;
}

static const char *ifs_value(void)
{
    const char *v = sh_lookup_value("IFS");
    return v ? v : " \t\n";
}

// Unquoted $* and $@ with IFS set to empty still give one field per
// parameter: they are separated by NUL bytes as quoted "$@" is.
static int splits_at_nul(int flags)
{
    if ((flags & (EX_QUOTED | EX_SPLIT)) != EX_SPLIT)
        return 0;
    const char *ifs = sh_lookup_value("IFS");
    return ifs && !*ifs;
}

// ---- parameter values ----------------------------------------------------------------------
// Appends the value (unless measuring) and returns its length, -1 when unset.
static long parameter_value(const char *name, size_t nlen, int flags, int measure)
{
    char number[32];
    const char *value = nullptr;
    int c = name[0];
    if (nlen == 1 && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '_' && !(c >= '0' && c <= '9')) {
        switch (c) {
        case '!':
            if (!sh_have_last_background)
                return -1;
            snprintf(number, sizeof number, "%d", (int)sh_last_background_pid);
            value = number;
            break;
        case '#':
            snprintf(number, sizeof number, "%d", sh_positionals.count);
            value = number;
            break;
        case '$':
            snprintf(number, sizeof number, "%d", (int)sh_top_shell_pid);
            value = number;
            break;
        case '?':
            snprintf(number, sizeof number, "%d", sh_exit_status);
            value = number;
            break;
        case '-': {
            int n = 0;
            for (int i = OPTION_COUNT - 1; i >= 0; i--)
                if (sh_options[i] && sh_option_letters[i] != ' ')
                    number[n++] = sh_option_letters[i];
            number[n] = 0;
            value = number;
            break;
        }
        case '@':
        case '*': {
            int sep;
            if (c == '@' && (flags & EX_QUOTED) && (flags & EX_SPLIT)) {
                sep = 0;
            } else if (splits_at_nul(flags)) {
                sep = 0;
            } else {
                const char *ifs = sh_lookup_value("IFS");
                sep = !ifs ? ' ' : *ifs ? (unsigned char)*ifs : -1;
            }
            long total = 0;
            for (int i = 0; i < sh_positionals.count; i++) {
                const char *v = sh_positionals.values[i];
                size_t l = strlen(v);
                if (!measure)
                    put_value(v, l, flags);
                total += l;
                if (i + 1 < sh_positionals.count && sep >= 0) {
                    if (!measure)
                        oput(sep);
                    total++;
                }
            }
            return total;
        }
        }
    } else if (c >= '0' && c <= '9') {
        long index = 0;
        for (size_t i = 0; i < nlen; i++) {
            index = index * 10 + (name[i] - '0');
            if (index > 1000000000)
                break;
        }
        if (index == 0)
            value = sh_name;
        else if (index <= sh_positionals.count)
            value = sh_positionals.values[index - 1];
        else
            return -1;
    } else {
        if (earlier_assignments) {
            for (field_list *f = earlier_assignments; f; f = f->next) {
                const char *eq = strchr(f->text, '=');
                if (!eq)
                    break;
                if ((size_t)(eq - f->text) == nlen && !memcmp(f->text, name, nlen))
                    value = eq + 1;
            }
        }
        if (!value) {
            shell_variable *v = sh_find_variable(name);
            if (!v || (v->flags & V_UNSET))
                return -1;
            value = strchr(v->text, '=') + 1;
        }
    }
    size_t l = strlen(value);
    if (!measure)
        put_value(value, l, flags);
    return l;
}

// ---- marker handling ---------------------------------------------------------------------
// Remove quote marks and escapes; with pattern set, escaped bytes become
// backslash pairs so that fnmatch takes them literally.
static char *remove_markers_n(const char *s, size_t n, int pattern, char *dest_end_out_unused = nullptr)
{
    (void)dest_end_out_unused;
    if (!pattern && !memchr(s, M_ESCAPE, n) && !memchr(s, M_QUOTE, n))
        return sh_stack_copy_bytes(s, n);
    char *out = (char *)sh_stack_alloc(2 * n + 1);
    char *w = out;
    int in_quotes = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = s[i];
        if (c == M_QUOTE) {
            in_quotes ^= 1;
            continue;
        }
        if (c == M_ESCAPE && i + 1 < n) {
            c = s[++i];
            // A quoted '/' still separates pathname components.
            if (pattern && c != '/')
                *w++ = '\\';
            *w++ = (char)c;
            continue;
        }
        if (pattern && c == '\\' && in_quotes)
            *w++ = '\\';
        *w++ = (char)c;
    }
    *w = 0;
    return out;
}

// ---- tilde ----------------------------------------------------------------------------------
static const char *expand_tilde(const char *p, int flags)
{
    const char *start = p + 1;
    const char *q = start;
    for (;; q++) {
        unsigned char c = *q;
        if (!c || c == '/' || c == M_VAR_END || ((flags & EX_ASSIGN_TILDES) && c == ':'))
            break;
        if (c == M_ESCAPE || c == M_QUOTE || c == M_VAR || c == M_COMMAND || c == M_ARITH)
            return p;
    }
    const char *home;
    if (q == start) {
        home = sh_lookup_value("HOME");
    } else {
        char name[256];
        size_t n = q - start;
        if (n >= sizeof name)
            return p;
        memcpy(name, start, n);
        name[n] = 0;
        struct passwd *pw = getpwnam(name);
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || !*home)
        return p;
    size_t n = strlen(home);
    if (keeps_escapes(flags)) {
        for (size_t i = 0; i < n; i++) {
            unsigned char c = home[i];
            if (sh_syntax_class_of(c, 1) == CLASS_MARKER || c == '\\')
                oput(M_ESCAPE);
            oput(c);
        }
    } else {
        oputs(home, n);
    }
    return q;
}

static const char *expand_text(const char *p, int flags);

// Skip an operator word up to and past its closing marker.
static const char *skip_word(const char *p)
{
    // Counts nested forms that carry a closing marker. VS_NORMAL has none, so counting it would
    // make the skip run past the end of this word.
    int depth = 0;
    for (;; p++) {
        unsigned char c = *p;
        if (!c)
            return p;
        if (c == M_ESCAPE) {
            // The escaped byte is stepped over, so one that looks like a marker does not end the
            // word.
            if (p[1])
                p++;
            continue;
        }
        if (c == M_COMMAND) {
            // The skipped command is not run, but its tree must still be used up to keep the
            // cursor in step with the markers.
            if (substitution_cursor)
                substitution_cursor = substitution_cursor->next;
            continue;
        }
        if (c == M_VAR) {
            int type = p[1] & VS_TYPE_MASK;
            // The search starts after the type byte, and p lands on the '=' that ends the name;
            // the nested word behind it is then scanned by this same loop.
            const char *eq = strchr(p + 2, '=');
            p = eq;
            if (type != VS_NORMAL)
                depth++;
            continue;
        }
        if (c == M_VAR_END) {
            if (!depth)
                return p + 1;
            depth--;
        }
    }
}

// ---- command substitution ---------------------------------------------------------------------
static void command_substitution(int flags)
{
    node_list *entry = substitution_cursor;
    if (substitution_cursor)
        substitution_cursor = substitution_cursor->next;
    node *tree = entry ? entry->n : nullptr;
    size_t start = olen;
    if (tree) {
        int saved_flush = sh_heredoc_flush_fd;
        sh_heredoc_flush_fd = -1;
        int fds[2];
        if (pipe(fds) < 0)
            sh_error("pipe call failed");
        sh_hold_interrupts();
        job *j = sh_make_job(1);
        pid_t pid = sh_fork_child(j, tree, FORK_NOJOB);
        if (pid == 0) {
            sh_release_interrupts();
            close(fds[0]);
            if (fds[1] != 1) {
                dup2(fds[1], 1);
                close(fds[1]);
            }
            sh_options[OPT_ERREXIT] = 0;
            sh_run_tree(tree, EV_EXIT);
            _exit(sh_exit_status);
        }
        sh_release_interrupts();
        close(fds[1]);
        sh_heredoc_flush_fd = saved_flush;
        int escape = keeps_escapes(flags);
        int syntax = (flags & EX_QUOTED) ? 1 : 0;
        int escape_backslash = (flags & (EX_SPLIT | EX_QUOTED)) != 0;
        for (;;) {
            char *p = sh_ensure_room(256, sh_grow_base() + olen);
            char buffer[128];
            ssize_t n = read(fds[0], buffer, 128);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            // A NUL byte cannot be part of a value: it is dropped, and the
            // output after it is kept.
            char *w = p;
            for (ssize_t i = 0; i < n; i++) {
                unsigned char c = buffer[i];
                if (!c)
                    continue;
                if (escape && (sh_syntax_class_of(c, syntax) == CLASS_MARKER || (c == '\\' && escape_backslash)))
                    *w++ = (char)M_ESCAPE;
                *w++ = (char)c;
            }
            olen += w - p;
        }
        close(fds[0]);
        sh_back_status = sh_wait_for_job(j);
    }
    while (olen > start && obase()[olen - 1] == '\n')
        olen--;
    if (!(flags & EX_QUOTED))
        record_region(start, olen, 0);
}

// ---- parameter substitution -------------------------------------------------------------------
static void put_result(const char *s, size_t n, int flags)
{
    put_value(s, n, flags);
}

// Apply a trim, substring or replacement operator. The raw value is at
// [vstart, vstart + vlen) of the output, the expanded word after it.
static void apply_operator(int type, size_t vstart, size_t vlen, size_t wstart, int flags)
{
    size_t wend = olen;
    // NUL-terminated copies, made after the word on the growing string.
    size_t pattern_at = olen;
    {
        int in_quotes = 0;
        for (size_t i = wstart; i < wend; i++) {
            unsigned char c = obase()[i];
            if (c == M_QUOTE) {
                in_quotes ^= 1;
                continue;
            }
            if (c == M_ESCAPE && i + 1 < wend) {
                unsigned char e = obase()[++i];
                if (type == VS_SUBSTRING) {
                    oput(e);
                    continue;
                }
                if ((type == VS_REPLACE || type == VS_REPLACE_ALL) && e == '/') {
                    oput('\\');
                    oput('/');
                    continue;
                }
                oput('\\');
                oput(e);
                continue;
            }
            if (type != VS_SUBSTRING && c == '\\' && in_quotes)
                oput('\\');
            oput(c);
        }
        oput(0);
    }
    size_t value_at = olen;
    oputs(obase() + vstart, vlen);
    oput(0);
    char *pattern = obase() + pattern_at;
    char *value = obase() + value_at;
    size_t result_start = 0, result_length = vlen;

    if (type == VS_SUBSTRING) {
        char *second = strchr(pattern, ':');
        if (second)
            *second++ = 0;
        long offset = atoi(pattern);
        long length = vlen;
        if (second)
            length = sh_parse_number_arg(second);
        if (offset < 0)
            offset += vlen;
        if (offset < 0 || offset >= (long)vlen) {
            result_length = 0;
        } else {
            result_start = offset;
            if (length > (long)vlen - offset)
                length = vlen - offset;
            result_length = length;
        }
    } else if (type >= VS_TRIM_RIGHT && type <= VS_TRIM_LEFT_MAX) {
        size_t n = vlen;
        if (type == VS_TRIM_LEFT || type == VS_TRIM_LEFT_MAX) {
            int longest = type == VS_TRIM_LEFT_MAX;
            size_t plen = strlen(pattern);
            int star_end = plen && pattern[plen - 1] == '*' && !(plen >= 2 && pattern[plen - 2] == '\\');
            for (size_t k = 0; k <= n; k++) {
                size_t i = longest ? n - k : k;
                char saved = value[i];
                value[i] = 0;
                int m = fnmatch(pattern, value, 0) == 0;
                value[i] = saved;
                if (m) {
                    result_start = i;
                    result_length = n - i;
                    break;
                }
                if (longest && k == 0 && star_end)
                    break;
            }
        } else {
            int longest = type == VS_TRIM_RIGHT_MAX;
            for (size_t k = 0; k <= n; k++) {
                size_t i = longest ? k : n - k;
                if (fnmatch(pattern, value + i, 0) == 0) {
                    result_length = i;
                    break;
                }
            }
        }
    } else {
        // replacement: split the pattern at its first unescaped '/'
        char *replacement = nullptr;
        for (char *q = pattern; *q; q++) {
            if (*q == '\\' && q[1]) {
                q++;
                continue;
            }
            if (*q == '/') {
                *q = 0;
                replacement = q + 1;
                break;
            }
        }
        // the replacement is text: drop its backslash pairs
        size_t rlen = 0;
        if (replacement) {
            char *w = replacement;
            for (char *q = replacement; *q; q++) {
                if (*q == '\\' && q[1])
                    q++;
                *w++ = *q;
            }
            *w = 0;
            rlen = w - replacement;
        }
        if (!*pattern)
            goto plain;
        {
            size_t n = vlen;
            size_t rep_off = replacement ? pattern_at + (replacement - pattern) : 0;
            size_t out_at = olen;
            int star_start = pattern[0] == '*';
            size_t i = 0;
            int done = 0;
            while (i < n) {
                if (done) {
                    oput(obase()[value_at + i]);
                    i++;
                    continue;
                }
                size_t match = (size_t)-1;
                char *v = obase() + value_at;
                const char *pat = obase() + pattern_at;
                for (size_t j = n;; j--) {
                    char saved = v[j];
                    v[j] = 0;
                    int m = fnmatch(pat, v + i, 0) == 0;
                    v[j] = saved;
                    if (m) {
                        match = j;
                        break;
                    }
                    if (j == i)
                        break;
                }
                if (match == (size_t)-1) {
                    if (star_start)
                        done = 1;
                    oput(obase()[value_at + i]);
                    i++;
                    continue;
                }
                oputs(obase() + rep_off, rlen);
                if (match == i) {
                    oput(obase()[value_at + i]);
                    i++;
                } else {
                    i = match;
                }
                if (type == VS_REPLACE)
                    done = 1;
            }
            size_t total = olen - out_at;
            char *tmp = (char *)must_alloc(total + 1);
            memcpy(tmp, obase() + out_at, total);
            olen = vstart;
            put_result(tmp, total, flags);
            free(tmp);
            return;
        }
    }
plain:
    {
        char *tmp = (char *)must_alloc(result_length + 1);
        memcpy(tmp, obase() + value_at + result_start, result_length);
        olen = vstart;
        put_result(tmp, result_length, flags);
        free(tmp);
    }
}

static const char *substitute_parameter(const char *p, int flags)
{
    int subtype = (unsigned char)*p++;
    int type = subtype & VS_TYPE_MASK;
    int colon = subtype & VS_COLON;
    const char *name = p;
    const char *eq = strchr(p, '=');
    size_t nlen = eq - name;
    p = eq + 1;
    int quoted = flags & EX_QUOTED;
    int easy = !quoted || (nlen == 1 && name[0] == '@' && sh_positionals.count > 0);
    size_t start = olen;
    int measure = type == VS_PLUS || type == VS_LENGTH;
    int raw = type >= VS_TRIM_RIGHT && type != VS_LENGTH;
    long len = parameter_value(name, nlen, raw ? (flags & ~(EX_SPLIT | EX_REDIR | EX_PATTERN | EX_QUOTED_PATTERN)) : flags, measure);
    int set = colon ? len > 0 : len >= 0;
    int word_flags = flags & ~(EX_PATTERN | EX_QUOTED_PATTERN);
    switch (type) {
    case VS_PLUS:
        if (set)
            return expand_text(p, word_flags | EX_TILDE | EX_OPERATOR_WORD);
        return skip_word(p);
    case VS_MINUS:
        if (!set) {
            olen = start;
            return expand_text(p, word_flags | EX_TILDE | EX_OPERATOR_WORD);
        }
        if (easy)
            record_region(start, olen, quoted);
        return skip_word(p);
    case VS_ASSIGN:
    case VS_QUESTION:
        if (!set) {
            olen = start;
            size_t saved_regions = region_count;
            p = expand_text(p, EX_TILDE | EX_OPERATOR_WORD | (flags & EX_QUOTED));
            region_count = saved_regions;
            char *text = (char *)must_alloc(olen - start + 1);
            memcpy(text, obase() + start, olen - start);
            text[olen - start] = 0;
            olen = start;
            if (type == VS_QUESTION) {
                char *msg = text;
                stack_mark m;
                (void)m;
                if (!*msg)
                    sh_error("%.*s: %s%s", (int)nlen, name, "parameter not set", colon ? " or null" : "");
                sh_error("%.*s: %s%s", (int)nlen, name, msg, "");
            }
            char namebuf[256];
            if (nlen >= sizeof namebuf || sh_valid_name(name) != (int)nlen) {
                free(text);
                sh_error("%.*s: bad variable name", (int)nlen, name);
            }
            memcpy(namebuf, name, nlen);
            namebuf[nlen] = 0;
            sh_set_variable(namebuf, text, 0);
            free(text);
            parameter_value(name, nlen, flags, 0);
            if (easy)
                record_region(start, olen, quoted);
            return p;
        }
        if (easy)
            record_region(start, olen, quoted);
        return skip_word(p);
    default:
        break;
    }
    if (sh_options[OPT_NOUNSET] && len < 0 && !(nlen == 1 && (name[0] == '@' || name[0] == '*')))
        sh_error("%.*s: %s%s", (int)nlen, name, "parameter not set", "");
    if (type == VS_LENGTH) {
        olen = start;
        char number[24];
        int n = snprintf(number, sizeof number, "%ld", len < 0 ? 0 : len);
        oputs(number, n);
        if (!quoted)
            record_region(start, olen, 0);
        return skip_word(p);
    }
    if (type == VS_NORMAL) {
        if (nlen == 1 && (name[0] == '@' || name[0] == '*') && sh_positionals.count > 0 && splits_at_nul(flags))
            record_region(start, olen, NUL_SEPARATED_UNQUOTED);
        else if (easy)
            record_region(start, olen, quoted);
        return p;
    }
    if (len < 0) {
        olen = start;
        return skip_word(p);
    }
    size_t vlen = olen - start;
    size_t wstart = olen;
    // The pattern has quotes of its own: those around this ${...} in an outer
    // word do not make its glob characters literal.
    p = expand_text(p, (flags & ~(EX_SPLIT | EX_OPERATOR_WORD | EX_PATTERN | EX_QUOTED_PATTERN | EX_INNER_QUOTES)) |
                           (quoted ? EX_QUOTED_PATTERN : EX_PATTERN));
    drop_regions_from(start);
    apply_operator(type, start, vlen, wstart, flags);
    if (easy)
        record_region(start, olen, quoted);
    return p;
}

// ---- main pass ------------------------------------------------------------------------------------
static const char *expand_text(const char *p, int flags)
{
    sh_check_depth();
    int keep = keeps_escapes(flags);
    int inner_base = (flags & EX_QUOTED) && (flags & (EX_OPERATOR_WORD | EX_PATTERN | EX_QUOTED_PATTERN));
    size_t arith_starts[32];
    int arith_depth = 0;
    if ((flags & EX_TILDE) && *p == '~')
        p = expand_tilde(p, flags);
    for (;;) {
        const char *run = p;
        if (flags & EX_ASSIGN_TILDES) {
            while (*p && (unsigned char)*p < 0x81 && *p != '=' && *p != ':')
                p++;
        } else {
            while (*p && ((unsigned char)*p < 0x81 || (unsigned char)*p > 0x88))
                p++;
        }
        if (p > run) {
            size_t s = olen;
            oputs(run, p - run);
            if ((flags & (EX_OPERATOR_WORD | EX_QUOTED)) == EX_OPERATOR_WORD)
                record_region(s, olen, 0);
        }
        unsigned char c = *p;
        if (sh_heredoc_flush_fd >= 0 && olen >= 1024 && !arith_depth && !(flags & EX_OPERATOR_WORD)) {
            full_write(sh_heredoc_flush_fd, obase(), olen);
            olen = 0;
        }
        switch (c) {
        case 0:
            return p;
        case '=':
        case ':':
            oput(c);
            p++;
            if (c == '=' && !(flags & EX_PAST_EQUALS)) {
                flags |= EX_PAST_EQUALS;
                if (*p == '~')
                    p = expand_tilde(p, flags);
            } else if (c == ':' && (flags & EX_PAST_EQUALS) && *p == '~') {
                p = expand_tilde(p, flags);
            }
            continue;
        case M_ESCAPE:
            p++;
            if (!*p)
                continue;
            if (keep) {
                if ((flags & EX_QUOTED_PATTERN) && (flags & EX_QUOTED) && !(flags & EX_INNER_QUOTES)) {
                    // A pattern inside double quotes: quoted glob characters stay
                    // active, and a backslash quotes the character after it.
                    if (*p == '\\' && (unsigned char)p[1] == M_ESCAPE && p[2]) {
                        p += 2;
                        oput(M_ESCAPE);
                        oput(*p++);
                        continue;
                    }
                    if (*p == '\\')
                        oput(M_ESCAPE);
                } else {
                    oput(M_ESCAPE);
                }
            }
            oput(*p++);
            continue;
        case M_QUOTE:
            if ((unsigned char)p[1] == M_VAR && p[2] == VS_NORMAL && p[3] == '@' && p[4] == '=' &&
                (unsigned char)p[5] == M_QUOTE) {
                size_t s = olen;
                parameter_value("@", 1, flags | EX_QUOTED, 0);
                if (sh_positionals.count > 0)
                    record_region(s, olen, 1);
                p += 6;
                continue;
            }
            // Quotes inside the word of a double-quoted ${...} stay quoted.
            if (inner_base)
                flags ^= EX_INNER_QUOTES;
            else
                flags ^= EX_QUOTED;
            if (keep)
                oput(M_QUOTE);
            p++;
            continue;
        case M_VAR:
            p = substitute_parameter(p + 1, flags);
            continue;
        case M_VAR_END:
            return p + 1;
        case M_COMMAND:
            command_substitution(flags);
            p++;
            continue;
        case M_ARITH:
            if (arith_depth < 32)
                arith_starts[arith_depth] = olen;
            arith_depth++;
            p++;
            continue;
        case M_ARITH_END: {
            p++;
            if (!arith_depth)
                continue;
            arith_depth--;
            size_t s = arith_depth < 32 ? arith_starts[arith_depth] : olen;
            drop_regions_from(s);
            size_t expr_at = olen;
            for (size_t i = s; i < expr_at; i++) {
                unsigned char e = obase()[i];
                if (e == M_ESCAPE || e == M_QUOTE)
                    continue;
                oput(e);
            }
            oput(0);
            size_t n = olen - expr_at;
            char *expr = (char *)must_alloc(n);
            memcpy(expr, obase() + expr_at, n);
            long long value;
            {
                // the evaluator may raise an error: free the copy first
                char local[256];
                if (n <= sizeof local) {
                    memcpy(local, expr, n);
                    free(expr);
                    value = sh_arith_evaluate(local);
                } else {
                    sh_hold_interrupts();
                    value = 0;
                    char *heap_copy = expr;
                    sh_release_interrupts();
                    value = sh_arith_evaluate(heap_copy);
                    free(heap_copy);
                }
            }
            olen = s;
            char number[24];
            int len = snprintf(number, sizeof number, "%lld", value);
            oputs(number, len);
            if (!(flags & EX_QUOTED))
                record_region(s, olen, 0);
            continue;
        }
        default:
            oput(c);
            p++;
            continue;
        }
    }
}

// ---- field splitting and pathnames ---------------------------------------------------------------
static void add_field(field_chain *fields, char *text)
{
    field_list *f = (field_list *)sh_stack_alloc(sizeof *f);
    f->next = nullptr;
    f->text = text;
    *fields->tail = f;
    fields->tail = &f->next;
}

// Whether a field needs the directory walk: an unescaped * or ?, or a [
// with a closing ] after it.
static int has_glob_meta(const char *s, size_t n)
{
    // Works on text that still has its markers, so quoted characters are passed over. The bracket
    // test is loose, and a word that turns out to hold no pattern comes back from glob_walk as
    // itself.
    for (size_t i = 0; i < n; i++) {
        unsigned char c = s[i];
        if (c == M_ESCAPE) {
            i++;
            continue;
        }
        if (c == '*' || c == '?')
            return 1;
        if (c == '[' && memchr(s + i + 1, ']', n - i - 1))
            return 1;
    }
    return 0;
}

struct glob_state {
    // Compared by address, not content, to recognise the first call of glob_walk.
    const char *whole;   // the pattern as first walked
    // One buffer shared by all levels of the walk; each level rewrites it from its own directory
    // length onward.
    char *path;
    size_t room;
    char **results;
    int count, room_results;
};

static void glob_add(glob_state *g, const char *text)
{
    if (g->count == g->room_results) {
        g->room_results = g->room_results ? g->room_results * 2 : 16;
        g->results = (char **)must_realloc(g->results, g->room_results * sizeof(char *));
    }
    // Each match is copied, because the path buffer is overwritten by the next entry.
    g->results[g->count++] = must_strdup(text);
}

static void path_room(glob_state *g, size_t need)
{
    // The two spare bytes hold a '/' and the NUL. The room must start above zero for the doubling
    // to end.
    if (need + 2 > g->room) {
        while (need + 2 > g->room)
            g->room *= 2;
        g->path = (char *)must_realloc(g->path, g->room);
    }
}

static void glob_walk(glob_state *g, size_t dlen, const char *name)
{
    sh_check_depth();
    const char *start = name;
    const char *p;
    int meta = 0;
    for (p = name; *p; p++) {
        if (*p == '*' || *p == '?') {
            meta = 1;
        } else if (*p == '[') {
            const char *q = p + 1;
            if (*q == '!' || *q == '^')
                q++;
            if (*q == ']')
                q++;
            for (; *q && *q != '/' && *q != ']'; q++)
                if (*q == '\\' && q[1])
                    q++;
            if (*q == ']')
                meta = 1;
        } else if (*p == '\\') {
            if (p[1])
                p++;
        } else if (*p == '/') {
            if (meta)
                break;
            start = p + 1;
        }
    }
    if (!meta) {
        size_t n = dlen;
        for (const char *q = name; *q; q++) {
            if (*q == '\\' && q[1])
                q++;
            path_room(g, n + 1);
            g->path[n++] = *q;
        }
        path_room(g, n);
        g->path[n] = 0;
        struct stat st;
        if (name == g->whole || lstat(g->path, &st) == 0)
            glob_add(g, g->path);
        return;
    }
    size_t n = dlen;
    for (const char *q = name; q < start; q++) {
        if (*q == '\\' && q + 1 < start)
            q++;
        path_room(g, n + 1);
        g->path[n++] = *q;
    }
    path_room(g, n);
    g->path[n] = 0;
    DIR *dir = opendir(n ? g->path : ".");
    if (!dir)
        return;
    size_t clen = p - start;
    char *component = (char *)must_alloc(clen + 1);
    memcpy(component, start, clen);
    component[clen] = 0;
    int more = *p == '/';
    int match_dot = component[0] == '.' || (component[0] == '\\' && component[1] == '.');
    int match_all = component[0] == '*' && !component[1];
    struct dirent *entry;
    while (!sh_pending_interrupt && (entry = readdir(dir))) {
        if (entry->d_name[0] == '.' && !match_dot)
            continue;
        if (!match_all && fnmatch(component, entry->d_name, 0) != 0)
            continue;
        size_t l = strlen(entry->d_name);
        path_room(g, n + l + 1);
        memcpy(g->path + n, entry->d_name, l + 1);
        if (!more) {
            glob_add(g, g->path);
        } else {
            g->path[n + l] = '/';
            g->path[n + l + 1] = 0;
            glob_walk(g, n + l + 1, p + 1);
        }
    }
    closedir(dir);
    free(component);
}

static int compare_strings(const void *a, const void *b)
{
    // qsort passes pointers to the array's elements, hence the extra dereference. The order is by
    // byte value, not by locale.
    return strcmp(*(char *const *)a, *(char *const *)b);
}

static void expand_pathnames(field_chain *fields, const char *text)
{
    size_t n = strlen(text);
    char *pattern = remove_markers_n(text, n, 1);
    glob_state g = {};
    g.room = 2048;
    while (g.room < 2 * n + 2)
        g.room *= 2;
    sh_hold_interrupts();
    g.path = (char *)must_alloc(g.room);
    g.whole = pattern;
    glob_walk(&g, 0, pattern);
    free(g.path);
    if (g.count > 1)
        qsort(g.results, g.count, sizeof(char *), compare_strings);
    sh_release_interrupts();
    if (!g.count) {
        add_field(fields, remove_markers_n(text, n, 0));
        return;
    }
    for (int i = 0; i < g.count; i++) {
        add_field(fields, sh_stack_copy_string(g.results[i]));
        free(g.results[i]);
    }
    free(g.results);
}

static void finish_field(field_chain *fields, char *text, size_t n, int mode)
{
    if ((mode & EX_SPLIT) && !sh_options[OPT_NOGLOB] && has_glob_meta(text, n)) {
        expand_pathnames(fields, sh_stack_copy_bytes(text, n));
        return;
    }
    if (keeps_escapes(mode) && (mode & EX_PATTERN)) {
        add_field(fields, remove_markers_n(text, n, 1));
        return;
    }
    // In place: the byte after a field is a separator or the end, never
    // part of another field.
    if (keeps_escapes(mode)) {
        char *w = text;
        for (size_t i = 0; i < n; i++) {
            unsigned char c = text[i];
            if (c == M_QUOTE)
                continue;
            if (c == M_ESCAPE && i + 1 < n)
                c = text[++i];
            *w++ = (char)c;
        }
        *w = 0;
    } else {
        text[n] = 0;
    }
    add_field(fields, text);
}

static void split_fields(field_chain *fields, char *buffer, size_t length, int mode)
{
    if (!region_count) {
        if (length)
            finish_field(fields, buffer, length, mode);
        return;
    }
    const char *ifs = ifs_value();
    size_t field_start = 0;
    int last_null_only = 0;
    for (int r = 0; r < region_count; r++) {
        split_region *region = &regions[r];
        int null_only = region->null_only;
        last_null_only = null_only;
        if (!null_only && !*ifs)
            continue;
        size_t i = region->start < field_start ? field_start : region->start;
        while (i < region->end) {
            unsigned char c = buffer[i];
            if (c == M_ESCAPE) {
                i += 2;
                continue;
            }
            int separator = null_only ? c == 0 : (c && strchr(ifs, c) != nullptr);
            if (!separator) {
                i++;
                continue;
            }
            int white = !null_only && (c == ' ' || c == '\t' || c == '\n');
            if ((white || null_only == NUL_SEPARATED_UNQUOTED) && field_start == i) {
                i++;
                field_start = i;
                continue;
            }
            finish_field(fields, buffer + field_start, i - field_start, mode);
            i++;
            if (!null_only) {
                int absorbed = !white;
                while (i < region->end) {
                    unsigned char d = buffer[i];
                    if (!d || !strchr(ifs, d))
                        break;
                    if (d == ' ' || d == '\t' || d == '\n') {
                        i++;
                        continue;
                    }
                    if (absorbed)
                        break;
                    absorbed = 1;
                    i++;
                }
            }
            field_start = i;
        }
    }
    if (field_start < length || (last_null_only && last_null_only != NUL_SEPARATED_UNQUOTED))
        finish_field(fields, buffer + field_start, length - field_start, mode);
}

static void expand_into(node *word, int mode)
{
    // Resets the shared state for a new word. It holds one expansion at a time, so the result must
    // be fixed and split before the next call.
    substitution_cursor = word->word.substitutions;
    olen = 0;
    region_count = 0;
    expand_text(word->word.text, mode);
}

void sh_expand_word(node *word, field_chain *fields, int mode)
{
    expand_into(word, mode);
    size_t length = olen;
    char *buffer = sh_fix_string(sh_grow_base() + olen);
    if (mode & EX_SPLIT) {
        split_fields(fields, buffer, length, mode);
    } else {
        finish_field(fields, buffer, length, mode);
    }
    region_count = 0;
}

char *sh_expand_single(node *word, int mode)
{
    field_list *head = nullptr;
    field_chain chain = {nullptr, &head};
    sh_expand_word(word, &chain, mode);
    return head ? head->text : sh_empty_string;
}

char *sh_expand_for_pattern(node *word)
{
    expand_into(word, EX_PATTERN | EX_TILDE);
    size_t length = olen;
    char *buffer = sh_fix_string(sh_grow_base() + olen);
    region_count = 0;
    return remove_markers_n(buffer, length, 1);
}

char *sh_expand_heredoc_body(node *word)
{
    expand_into(word, EX_QUOTED);
    region_count = 0;
    return sh_fix_string(sh_grow_base() + olen);
}


char *sh_expand_prompt_text(const char *text)
{
    node *w = (node *)sh_read_prompt_word(text);
    if (!w)
        return sh_empty_string;
    stack_mark m;
    (void)m;
    expand_into(w, EX_QUOTED);
    region_count = 0;
    return sh_fix_string(sh_grow_base() + olen);
}

void sh_set_earlier_assignments(field_list *list)
{
    earlier_assignments = list;
}

int sh_case_match(const char *pattern, const char *subject)
{
    return fnmatch(pattern, subject, 0) == 0;
}
