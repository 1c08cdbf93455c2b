// find: walk directory trees and evaluate an expression for every object.
#include "multicall/core.h"
#include "common/regex.h"
#include "common/modes.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/strings.h"
#include "common/tree_walk.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fnmatch.h>
#include <grp.h>
#include <pwd.h>
#include <regex.h>
#include <sys/stat.h>

namespace {

// Turns the command line's expression into lists of actions once, then runs them against every
// object that the tree walk reports. find_main splits the arguments into option words, paths and
// expression; find_parse_expression fills in the groups and also sets walk-wide settings in the
// global F. walk_tree then calls find_visit, which applies the device and depth limits and passes
// the object to find_evaluate. Each action carries a test function plus its parsed operands, and a
// parenthesised part is an action that evaluates its own groups. Parsing has to come before the
// walk, because the walk flags and the default print depend on what was parsed.
struct find_action;
typedef int (*find_test)(const char *path, const struct stat *st, find_action *action);

// Groups are the operands of "-o"; each is a null-terminated list of actions.
typedef find_action ***find_expression;

struct find_action {
    find_test test;
    bool invert;
    // Kept even when it is no sign: for "644" it holds '6', which fits no sign branch in the
    // tests, so they fall through to the exact comparison.
    char sign;                  // first character of the -perm, -mtime or -size argument
    bool fold_case;
    const char *pattern;
    regex_t regex;
    unsigned mode_bits;
    unsigned number;            // -mtime days, -user and -group ids
    unsigned long long size;
    // Points into argv rather than at a copy, so the words must stay in place until the walk is
    // over.
    char **command;             // -exec words in the argument vector
    int command_words;
    int *placeholders;          // "{}" count per command word
    find_expression nested;
};

struct find_state {
    unsigned walk_flags;
    bool print_by_default;
    bool one_file_system;
    bool needs_stat;            // a test reads more of the status than the file type
    int min_depth, max_depth;
    dev_t *start_devices;
    int start_count;
    find_expression expression;
    int nesting;
};

find_state F;

// Deep enough for any real expression; bounds the parser's recursion.
constexpr int max_nesting = 64;

// keyword_index yields a position in this list, which is used as a P_ value, so the strings and
// the enum below must keep the same order.
constexpr char primaries[] =
    "-follow\0-xdev\0-depth\0-a\0-o\0!\0-print\0-print0\0-prune\0-exec\0(\0"
    "-name\0-iname\0-path\0-ipath\0-regex\0-type\0-perm\0-mtime\0-user\0-group\0-size\0"
    "-mindepth\0-maxdepth\0";

// Order carries meaning: everything from P_NAME on takes one argument word, and P_NAME and P_INAME
// must come before the two path primaries. P_EXEC and P_PAREN sit below P_NAME because they find
// the end of their own words.
enum {
    P_FOLLOW, P_XDEV, P_DEPTH, P_AND, P_OR, P_NOT, P_PRINT, P_PRINT0, P_PRUNE, P_EXEC, P_PAREN,
    P_NAME, P_INAME, P_PATH, P_IPATH, P_REGEX, P_TYPE, P_PERM, P_MTIME, P_USER, P_GROUP, P_SIZE,
    P_MINDEPTH, P_MAXDEPTH,
};

// Declared early because test_nested calls it, while it in turn calls the tests through their
// pointers.
int find_evaluate(find_expression expression, const char *path, const struct stat *st);

// ---- tests -------------------------------------------------------------------------

int test_name(const char *path, const struct stat *, find_action *a)
{
    size_t length = strlen(path);
    bool trailing = length > 1 && path[length - 1] == '/';
    const char *base = (const char *)memrchr(path, '/', trailing ? length - 1 : length);
    const char *text = base ? base + 1 : path;
    // A path made only of slashes has no last component, so the pattern is matched against an
    // empty text; "*" still matches it.
    if (!strcmp(path, "/") || *text == '/')
        text = "";
    return fnmatch(a->pattern, text, a->fold_case ? FNM_CASEFOLD : 0) == 0;
}

int test_path(const char *path, const struct stat *, find_action *a)
{
    // Without FNM_PATHNAME a "*" also crosses slashes: "a*c" matches "a/b/c".
    return fnmatch(a->pattern, path, a->fold_case ? FNM_CASEFOLD : 0) == 0;
}

int test_regex(const char *path, const struct stat *, find_action *a)
{
    regmatch_t m[1];
    // regexec accepts a match anywhere, so the offsets must show that it spans the whole path. For
    // "a/b" the pattern "b" fails, as its match starts at 2, while ".*b" succeeds.
    return regexec(&a->regex, path, 1, m, 0) == 0 && m[0].rm_so == 0 &&
           (size_t)m[0].rm_eo == strlen(path);
}

int test_type(const char *, const struct stat *st, find_action *a)
{
    // Reads only the file type, which is why -type does not set needs_stat.
    return (st->st_mode & S_IFMT) == a->mode_bits;
}

int test_perm(const char *, const struct stat *st, find_action *a)
{
    // With file mode 0644, "/0022" fails because 0644 & 0022 is 0, "-0600" succeeds because both
    // bits are set, and a plain "0600" fails because all twelve permission bits must be equal.
    if (a->sign == '+' || a->sign == '/')
        return (st->st_mode & a->mode_bits) != 0;
    if (a->sign == '-')
        return (st->st_mode & a->mode_bits) == a->mode_bits;
    return (st->st_mode & 07777) == a->mode_bits;
}

int test_mtime(const char *, const struct stat *st, find_action *a)
{
    // Ages count in whole days of 86400 seconds. For 1, the plain form accepts 86400 to 172799
    // seconds, "+1" starts at 172800 and "-1" ends at 86399. A time in the future gives a negative
    // age, which only the "-" form accepts.
    long long age = (long long)time(nullptr) - st->st_mtime;
    long long days = (long long)a->number * 86400;
    if (a->sign == '+')
        return age > days + 86399;
    if (a->sign == '-')
        return age < days;
    return age >= days && age <= days + 86399;
}

int test_user(const char *, const struct stat *st, find_action *a)
{
    return st->st_uid == a->number;
}

int test_group(const char *, const struct stat *st, find_action *a)
{
    return st->st_gid == a->number;
}

int test_size(const char *, const struct stat *st, find_action *a)
{
    // st_size is a byte count and is compared as it is, without rounding up to blocks.
    unsigned long long size = st->st_size;
    if (a->sign == '+')
        return size > a->size;
    if (a->sign == '-')
        return size < a->size;
    return size == a->size;
}

int test_print(const char *path, const struct stat *, find_action *)
{
    puts(path);
    return 1;
}

int test_print0(const char *path, const struct stat *, find_action *)
{
    // The %c with value 0 writes the terminating NUL byte itself, which a string format would not
    // output.
    printf("%s%c", path, 0);
    return 1;
}

int test_prune(const char *, const struct stat *, find_action *)
{
    // Bit 0 makes -prune true and bit 1 asks find_visit not to descend.
    return 3;
}

// Returns a new string that the caller frees. count must be what count_placeholders found for this
// word, since it sizes the buffer; both scan from left to right and step over two characters per
// "{}".
char *replace_placeholders(const char *word, int count, const char *path)
{
    if (!count)
        return must_strdup(word);
    size_t path_length = strlen(path);
    // Each "{}" gives up two bytes and gains the path: "a{}b" with "./x" needs 4 + 3 + 1 - 2 = 6
    // bytes, which is "a./xb" and its terminator.
    char *result = (char *)must_alloc(strlen(word) + count * path_length + 1 - 2 * count);
    char *out = result;
    for (const char *p = word; *p;) {
        if (p[0] == '{' && p[1] == '}') {
            memcpy(out, path, path_length);
            out += path_length;
            p += 2;
        } else {
            *out++ = *p++;
        }
    }
    *out = 0;
    return result;
}

int test_exec(const char *path, const struct stat *, find_action *a)
{
    char **argv = (char **)must_alloc(sizeof(char *) * (a->command_words + 1));
    for (int i = 0; i < a->command_words; i++)
        argv[i] = replace_placeholders(a->command[i], a->placeholders[i], path);
    argv[a->command_words] = nullptr;
    // Writes out earlier -print output first, so that it appears ahead of whatever the command
    // prints.
    fflush(stdout);
    int result = spawn_and_wait(argv);
    if (result < 0)
        report_perror_text(argv[0]);
    for (int i = 0; i < a->command_words; i++)
        free(argv[i]);
    free(argv);
    // True only for a result of 0, so a failing command stops the rest of its "-a" chain.
    return result == 0;
}

int test_nested(const char *path, const struct stat *st, find_action *a)
{
    // The value passes through with bit 1 intact, so a -prune inside parentheses still stops the
    // descent.
    return find_evaluate(a->nested, path, st);
}

// ---- parsing --------------------------------------------------------------------------

int count_placeholders(const char *word)
{
    int n = 0;
    for (const char *p = word; (p = strstr(p, "{}")); p += 2)
        n++;
    return n;
}

// Appends to a null-terminated pointer list, reallocating it to n + 2 slots for the item and the
// terminator. The list can move, so callers pass the address of the variable or slot that holds
// it.
template <typename T> void append_pointer(T ***list, T *item)
{
    int n = 0;
    while ((*list)[n])
        n++;
    *list = (T **)must_realloc(*list, sizeof(T *) * (n + 2));
    (*list)[n] = item;
    (*list)[n + 1] = nullptr;
}

find_action **new_group(void)
{
    // A single zeroed pointer is just the terminator, that is, an empty list.
    return (find_action **)must_alloc_zeroed(sizeof(find_action *));
}

unsigned id_of(const char *text, bool user)
{
    // errno tells whether the text was a number; only when it was not is the text looked up as a
    // user or group name.
    unsigned id = text_to_uint(text, nullptr, 10);
    if (!errno)
        return id;
    return user ? must_getpwnam(text)->pw_uid : must_getgrnam(text)->gr_gid;
}

unsigned type_bits(const char *text)
{
    static const char letters[] = "bcdflps";
    static const unsigned bits[] = {S_IFBLK, S_IFCHR, S_IFDIR, S_IFREG, S_IFLNK, S_IFIFO, S_IFSOCK};
    // Only a one-letter text is looked up. The check of text[0] also keeps strchr from finding the
    // string's terminator, whose offset 7 would lie past the end of bits. For "d" the offset is 2,
    // which selects S_IFDIR.
    const char *p = text[0] && !text[1] ? strchr(letters, text[0]) : nullptr;
    if (!p)
        die("invalid argument '%s' to '%s'", text, "-type");
    return bits[p - letters];
}

find_expression find_parse_expression(char **words)
{
    find_expression groups = (find_expression)must_alloc_zeroed(sizeof(find_action **) * 2);
    groups[0] = new_group();
    // An index rather than a pointer, because appending a group may move the groups array.
    int current = 0;
    bool invert = false;
    for (char **w = words; *w; w++) {
        int number = keyword_index(primaries, *w);
        if (number < 0) {
            report_error("unrecognized: %s", *w);
            show_usage();
        }
        const char *argument = nullptr;
        if (number >= P_NAME) {
            argument = w[1];
            if (!argument)
                die("%s requires an argument", *w);
            w++;
        }
        find_action *a = nullptr;
        switch (number) {
        case P_FOLLOW:
            F.walk_flags |= WALK_FOLLOW_LINKS | WALK_DANGLING_TO_FILE;
            continue;
        case P_XDEV:
            F.one_file_system = true;
            continue;
        case P_DEPTH:
            F.walk_flags |= WALK_DEPTH_FIRST;
            continue;
        case P_MINDEPTH:
            F.min_depth = must_parse_nonneg_int(argument);
            continue;
        case P_MAXDEPTH:
            F.max_depth = must_parse_nonneg_int(argument);
            continue;
        case P_AND:
            // Neighbouring actions in a group are already joined by "and", so the word adds
            // nothing.
            continue;
        case P_OR:
            append_pointer(&groups, new_group());
            current++;
            continue;
        case P_NOT:
            // Two "!" cancel out. The flag waits for the next action: options leave through
            // continue and skip the reset below, so "! -depth -name x" still inverts -name.
            invert = !invert;
            continue;
        default:
            break;
        }
        a = (find_action *)must_alloc_zeroed(sizeof *a);
        switch (number) {
        case P_PRINT:
            a->test = test_print;
            // F is shared by nested calls, so an output action inside parentheses also turns off
            // the default print for the whole expression.
            F.print_by_default = false;
            break;
        case P_PRINT0:
            a->test = test_print0;
            F.print_by_default = false;
            break;
        case P_PRUNE:
            a->test = test_prune;
            break;
        case P_EXEC: {
            F.print_by_default = false;
            char **end = w + 1;
            // Either ";" or "+" ends the command, and with both test_exec runs it once per object.
            while (*end && strcmp(*end, ";") && strcmp(*end, "+"))
                end++;
            if (!*end || end == w + 1)
                die("%s requires an argument", "-exec");
            a->test = test_exec;
            a->command = w + 1;
            a->command_words = end - (w + 1);
            a->placeholders = (int *)must_alloc(sizeof(int) * a->command_words);
            for (int i = 0; i < a->command_words; i++)
                a->placeholders[i] = count_placeholders(a->command[i]);
            w = end;
            break;
        }
        case P_PAREN: {
            char **end = w + 1;
            int level = 1;
            // Counts levels to find the matching parenthesis: in "( a ( b ) c )" level goes 1, 2,
            // 1, 0, and the scan stops at the last word.
            for (; *end; end++) {
                if (!strcmp(*end, "("))
                    level++;
                else if (!strcmp(*end, ")") && --level == 0)
                    break;
            }
            if (!*end)
                die("unpaired '('");
            // Raised before the recursive call and lowered after it, so 64 open levels pass and
            // the 65th ends the program.
            if (++F.nesting > max_nesting)
                die("too many nested '('");
            // The closing word is replaced by null for a moment, so the recursive call sees the
            // inner words as a complete list; it is put back before the outer loop moves on.
            char *saved = *end;
            *end = nullptr;
            a->test = test_nested;
            a->nested = find_parse_expression(w + 1);
            *end = saved;
            F.nesting--;
            w = end;
            break;
        }
        case P_NAME:
        case P_INAME:
        case P_PATH:
        case P_IPATH:
            a->test = number <= P_INAME ? test_name : test_path;
            a->pattern = argument;
            a->fold_case = number == P_INAME || number == P_IPATH;
            break;
        case P_REGEX:
            a->test = test_regex;
            // Flags of 0 leave out REG_NOSUB, since test_regex needs the match offsets.
            must_compile_regex(&a->regex, argument, 0);
            break;
        case P_TYPE:
            a->test = test_type;
            a->mode_bits = type_bits(argument);
            break;
        case P_PERM: {
            a->test = test_perm;
            F.needs_stat = true;
            a->sign = argument[0];
            const char *text = argument;
            if (*text == '+' || *text == '-' || *text == '/')
                text++;
            long mode = parse_mode(text, 0);
            if (mode == -1)
                die("invalid mode '%s'", text);
            a->mode_bits = (unsigned)mode;
            break;
        }
        case P_MTIME:
            a->test = test_mtime;
            F.needs_stat = true;
            a->sign = argument[0];
            // The comparison adds 1 when there is a sign, so only the digits are parsed.
            a->number = must_parse_uint(argument + (*argument == '+' || *argument == '-'));
            break;
        case P_USER:
        case P_GROUP:
            a->test = number == P_USER ? test_user : test_group;
            F.needs_stat = true;
            a->number = id_of(argument, number == P_USER);
            break;
        case P_SIZE:
            a->test = test_size;
            F.needs_stat = true;
            a->sign = argument[0];
            a->size = must_parse_ull(argument + (*argument == '+' || *argument == '-'), find_size_suffixes);
            break;
        }
        a->invert = invert;
        invert = false;
        append_pointer(&groups[current], a);
    }
    return groups;
}

// ---- evaluation and the walk ------------------------------------------------------

// Returns bit 0 for true and bit 1 when the object must not be descended into.
int find_evaluate(find_expression expression, const char *path, const struct stat *st)
{
    // Inside the loop bit 0 means failure, the reverse of the returned value, and each return
    // flips it. For -prune, 3 ^ 1 leaves 2, and the final flip gives 3 again.
    unsigned result = 0;
    // An empty first group skips the loop and returns 1, so a command without tests matches every
    // object evaluated.
    for (find_action ***group = expression; *group && **group; group++) {
        // A new group clears only the failure; a prune request from an earlier group is kept even
        // if that group failed.
        result &= ~1u;
        find_action **action = *group;
        for (; *action; action++) {
            int r = (*action)->test(path, st, *action);
            result |= (unsigned)r ^ 1;
            // Flips truth alone, so "! -prune" is false but still prevents the descent.
            if ((*action)->invert)
                result ^= 1;
            if (result & 1)
                break;
        }
        if (!*action)
            return result ^ 1;
    }
    return result ^ 1;
}

int find_visit(const char *path, struct stat *st, void *, int depth)
{
    bool foreign = false;
    // start_count is nonzero only with -xdev. A directory is foreign when its device matches none
    // of the start paths, not just the one it was reached from.
    if (S_ISDIR(st->st_mode) && F.start_count) {
        foreign = true;
        for (int i = 0; i < F.start_count; i++)
            if (F.start_devices[i] == st->st_dev)
                foreign = false;
    }
    // Objects above the minimum depth run no tests or commands, but the walk goes on into them to
    // reach deeper ones.
    if (depth < F.min_depth)
        return foreign ? WALK_SKIP : 1;
    if (depth > F.max_depth)
        return WALK_SKIP;
    int r = find_evaluate(F.expression, path, st);
    if ((r & 1) && F.print_by_default)
        puts(path);
    // These directories have been evaluated and possibly printed by now; only their contents are
    // left out. With -maxdepth 1, a directory at depth 1 is tested but not entered.
    if ((S_ISDIR(st->st_mode) && depth == F.max_depth) || foreign || (r & 2))
        return WALK_SKIP;
    return 1;
}

bool is_option_word(const char *word)
{
    // A lone "-" and primaries such as "-name" fail here, which ends the option words.
    if (word[0] != '-' || !word[1])
        return false;
    for (const char *p = word + 1; *p; p++)
        if (!strchr("HLP", *p))
            return false;
    return true;
}

}   // namespace

int find_main(int argc, char **argv)
{
    memset(&F, 0, sizeof F);
    F.walk_flags = WALK_RECURSE;
    F.print_by_default = true;
    F.max_depth = INT_MAX;
    int options_end = 1;
    while (argv[options_end] && is_option_word(argv[options_end]))
        options_end++;
    if (options_end > 1) {
        // parse_options must see only the words before this point; otherwise it could take a
        // primary such as "-name" for a cluster of option letters.
        char *saved = argv[options_end];
        argv[options_end] = nullptr;
        uint32_t opts = parse_options(argv, "+HLP");
        argv[options_end] = saved;
        if (opts & 1)
            F.walk_flags |= WALK_FOLLOW_TOP | WALK_DANGLING_TO_FILE;
        if (opts & 2)
            F.walk_flags |= WALK_FOLLOW_LINKS | WALK_DANGLING_TO_FILE;
    }
    char **paths = argv + options_end;
    char **expression = paths;
    // Paths run up to the first word that starts with "-" or is exactly "!" or "(".
    while (*expression && (*expression)[0] != '-' && strcmp(*expression, "!") && strcmp(*expression, "("))
        expression++;
    F.expression = find_parse_expression(expression);
    static char *dot[] = {(char *)".", nullptr};
    // Ends the path list at the expression, which must already be parsed as its first word
    // disappears here. Stored -exec commands are unaffected, since they begin at least one word
    // later.
    char *saved = *expression;
    *expression = nullptr;
    if (!*paths)
        paths = dot;
    int count = 0;
    while (paths[count])
        count++;
    if (F.one_file_system) {
        F.start_devices = (dev_t *)must_alloc_zeroed(sizeof(dev_t) * count);
        F.start_count = count;
        for (int i = 0; i < count; i++) {
            struct stat st;
            // stat follows a start path that is a link, so the device recorded is the target's.
            // The slot stays 0 if the call fails.
            if (stat(paths[i], &st) == 0)
                F.start_devices[i] = st.st_dev;
        }
    }
    // Reading just the type is enough only if no test needs more and find_visit has no st_dev to
    // compare.
    if (!F.needs_stat && !F.one_file_system)
        F.walk_flags |= WALK_TYPE_ONLY;
    int status = 0;
    for (int i = 0; i < count; i++)
        if (!walk_tree(paths[i], F.walk_flags, find_visit, find_visit, nullptr, 0))
            status = 1;
    if (paths != dot)
        *expression = saved;
    (void)argc;
    return status;
}
