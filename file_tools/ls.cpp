// ls: list files and directory contents in columns, lines or the long format.
#include "multicall/core.h"
#include "common/numbers.h"
#include "common/options.h"
#include "common/paths.h"
#include "common/terminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Option bits, in the order of the option string.
enum : uint32_t {
    // The bit number is also the letter's position in the string given to parse_options, and the
    // first 24 bits index ls_settings. Moving a letter therefore means changing all three places;
    // the bits from LS_L on have no table row and are tested directly.
    LS_C = 1u << 0, LS_a = 1u << 1, LS_d = 1u << 2, LS_i = 1u << 3, LS_l = 1u << 4, LS_1 = 1u << 5,
    LS_g = 1u << 6, LS_n = 1u << 7, LS_s = 1u << 8, LS_x = 1u << 9, LS_Q = 1u << 10, LS_A = 1u << 11,
    LS_k = 1u << 12, LS_c = 1u << 13, LS_e = 1u << 14, LS_t = 1u << 15, LS_u = 1u << 16,
    LS_S = 1u << 17, LS_X = 1u << 18, LS_r = 1u << 19, LS_v = 1u << 20, LS_F = 1u << 21,
    LS_p = 1u << 22, LS_R = 1u << 23, LS_L = 1u << 24, LS_H = 1u << 25, LS_h = 1u << 26,
    LS_T = 1u << 27, LS_w = 1u << 28, LS_COLOR = 1u << 29,
};

// Display switches.
enum : uint32_t {
    SHOW_INODE = 1 << 0, SHOW_BLOCKS = 1 << 1, SHOW_MODE = 1 << 2, SHOW_LINKS = 1 << 3,
    SHOW_NAMES = 1 << 4, SHOW_NUMBERS = 1 << 5, SHOW_SIZE = 1 << 6, SHOW_TIME = 1 << 7,
    SHOW_FULL_TIME = 1 << 8, SHOW_TARGETS = 1 << 9, SHOW_SLASH = 1 << 10, SHOW_TYPE = 1 << 11,
    SHOW_HEADINGS = 1 << 12, SHOW_DOT_FILES = 1 << 13, SHOW_DOT_ENTRIES = 1 << 14,
    SHOW_DIRS_AS_ENTRIES = 1 << 15, SHOW_RECURSIVE = 1 << 16, SHOW_FILL_ROWS = 1 << 17,
    SHOW_REVERSE = 1 << 18,
};

// none stands for a style no option chose; ls_main replaces it before anything is printed.
enum class ls_style : uint8_t { none, columns, long_form, one_per_line };
enum class ls_time : uint8_t { modification, change, access };
enum class ls_sort : uint8_t { name, size, access, change, modification, version, extension };

// What one option adds: the show bits accumulate, while style, time and sort overwrite an earlier
// choice unless they hold their "unchanged" value.
struct ls_setting {
    uint32_t show;
    ls_style style;     // none: unchanged
    int8_t time;        // -1: unchanged
    int8_t sort;        // -1: unchanged
};

constexpr uint32_t LS_LONG_FIELDS = SHOW_MODE | SHOW_LINKS | SHOW_NAMES | SHOW_SIZE | SHOW_TIME | SHOW_TARGETS;

// What each of the first 24 options contributes, in option-bit order.
static constexpr ls_setting ls_settings[] = {
    {0, ls_style::columns, -1, -1},                                   // C
    {SHOW_DOT_FILES | SHOW_DOT_ENTRIES, ls_style::none, -1, -1},       // a
    {SHOW_DIRS_AS_ENTRIES, ls_style::none, -1, -1},                   // d
    {SHOW_INODE, ls_style::none, -1, -1},                             // i
    {LS_LONG_FIELDS, ls_style::long_form, -1, -1},                    // l
    {0, ls_style::one_per_line, -1, -1},                              // 1
    {LS_LONG_FIELDS, ls_style::long_form, -1, -1},                    // g
    {LS_LONG_FIELDS | SHOW_NUMBERS, ls_style::long_form, -1, -1},     // n
    {SHOW_BLOCKS, ls_style::none, -1, -1},                            // s
    {SHOW_FILL_ROWS, ls_style::columns, -1, -1},                      // x
    {0, ls_style::none, -1, -1},                                      // Q
    {SHOW_DOT_FILES, ls_style::none, -1, -1},                         // A
    {0, ls_style::none, -1, -1},                                      // k
    {0, ls_style::none, (int8_t)ls_time::change, (int8_t)ls_sort::change},   // c
    {SHOW_FULL_TIME, ls_style::none, -1, -1},                         // e
    {0, ls_style::none, -1, (int8_t)ls_sort::modification},           // t
    {0, ls_style::none, (int8_t)ls_time::access, (int8_t)ls_sort::access},   // u
    {0, ls_style::none, -1, (int8_t)ls_sort::size},                   // S
    {0, ls_style::none, -1, (int8_t)ls_sort::extension},              // X
    {SHOW_REVERSE, ls_style::none, -1, -1},                           // r
    {0, ls_style::none, -1, (int8_t)ls_sort::version},                // v
    {SHOW_SLASH | SHOW_TYPE, ls_style::none, -1, -1},                 // F
    {SHOW_SLASH, ls_style::none, -1, -1},                             // p
    {SHOW_RECURSIVE, ls_style::none, -1, -1},                         // R
};
// ls_main walks exactly 24 bits, so a missing row would be read past the end of the table.
static_assert(sizeof ls_settings / sizeof ls_settings[0] == 24, "one row per display option");

// In a directory listing, name points into the path's own storage, so freeing path ends both. For
// operands both point at the command-line string and must not be freed.
struct ls_entry {
    const char *name;   // as printed
    char *path;
    struct stat st;     // from lstat, or stat when following
};

// State of one run, cleared at the start of ls_main and then read by the sorting and printing
// helpers, which qsort's callback could not be handed as arguments.
static struct {
    uint32_t opts, show;
    ls_style style;
    ls_time time_kind;
    ls_sort sort_key;
    bool colours, terminal;
    unsigned width;
    int status;
    bool printed;       // anything printed yet (for the blank line before headings)
    // Taken once, so all entries are judged recent or old against the same moment.
    time_t now;
} ls;

// ---- names of owners, cached per id -----------------------------------------

struct ls_name_cache {
    // used grows to 16 and stays there; from then on next chooses the slot to replace in turn.
    unsigned id[16];
    const char *name[16];
    unsigned used, next;
};
static ls_name_cache ls_users, ls_groups;

// Looks up an owner or group name once per id while it stays cached, since a listing tends to
// repeat the same few ids. The 17th distinct id takes slot 0, the 18th slot 1, and so on.
static const char *ls_cached_name(ls_name_cache *cache, unsigned id, bool user)
{
    for (unsigned i = 0; i < cache->used; i++) {
        if (cache->id[i] == id)
            return cache->name[i];
    }
    const char *name = user ? user_name_or_number(id) : group_name_or_number(id);
    unsigned slot = cache->used < 16 ? cache->used++ : cache->next++ % 16;
    cache->id[slot] = id;
    cache->name[slot] = must_strdup(name);
    return cache->name[slot];
}

// ---- sorting ----------------------------------------------------------------

static const char *ls_extension(const char *name)
{
    // The extension runs from the first dot, so "a.tar.gz" sorts by ".tar.gz". Names without a dot
    // yield an empty string and come first.
    const char *dot = strchr(name, '.');
    return dot ? dot : "";
}

// Ordering for qsort. Sizes and times put the larger or newer entry first, while names, versions
// and extensions ascend.
static int ls_compare(const void *pa, const void *pb)
{
    // The array holds pointers to entries, so qsort passes pointers to those pointers.
    const ls_entry *a = *(const ls_entry *const *)pa, *b = *(const ls_entry *const *)pb;
    int c = 0;
    switch (ls.sort_key) {
    case ls_sort::size:
        c = a->st.st_size > b->st.st_size ? -1 : a->st.st_size < b->st.st_size;
        break;
    case ls_sort::access:
        c = a->st.st_atime > b->st.st_atime ? -1 : a->st.st_atime < b->st.st_atime;
        break;
    case ls_sort::change:
        c = a->st.st_ctime > b->st.st_ctime ? -1 : a->st.st_ctime < b->st.st_ctime;
        break;
    case ls_sort::modification:
        c = a->st.st_mtime > b->st.st_mtime ? -1 : a->st.st_mtime < b->st.st_mtime;
        break;
    case ls_sort::version:
        c = strverscmp(a->name, b->name);
        break;
    case ls_sort::extension:
        c = strcmp(ls_extension(a->name), ls_extension(b->name));
        break;
    case ls_sort::name:
        break;
    }
    // Equal keys fall back to the names, so the order never depends on qsort.
    if (c == 0)
        c = strcmp(a->name, b->name);
    // The reversal comes after the name fallback, so entries with equal keys are reversed as well.
    return ls.show & SHOW_REVERSE ? -c : c;
}

static void ls_sort_entries(ls_entry **entries, size_t count)
{
    qsort(entries, count, sizeof *entries, ls_compare);
}

// ---- one entry --------------------------------------------------------------

static char ls_type_letter(mode_t mode)
{
    // The file type sits in the top four mode bits: a directory, 0040000, gives index 4 and d, and
    // a regular file, 0100000, gives index 8 and a dash.
    return "?pc?d?b?-?l?s???"[(mode >> 12) & 15];
}

// Fills 11 bytes including the terminator, so out must have room for them.
static void ls_mode_string(mode_t mode, char *out)
{
    out[0] = ls_type_letter(mode);
    static const char rwx[] = "rwxrwxrwx";
    // Shifting 0400 right visits the permission bits from owner read to others' execute, the order
    // in which they are shown.
    for (int i = 0; i < 9; i++)
        out[1 + i] = mode & (0400 >> i) ? rwx[i] : '-';
    // The special bits share the execute columns, and a capital letter says the execute bit
    // beneath is off. A regular file with mode 4755 shows -rwsr-xr-x, one with 4644 shows
    // -rwSr--r--.
    if (mode & S_ISUID)
        out[3] = mode & S_IXUSR ? 's' : 'S';
    if (mode & S_ISGID)
        out[6] = mode & S_IXGRP ? 's' : 'S';
    if (mode & S_ISVTX)
        out[9] = mode & S_IXOTH ? 't' : 'T';
    out[10] = '\0';
}

static void ls_colour_of(mode_t mode, unsigned *attribute, unsigned *colour)
{
    *attribute = 1;
    // Types not listed fall through to bright red. Callers rely on this by passing mode 0 for a
    // link whose target cannot be examined.
    switch (mode & S_IFMT) {
    case S_IFDIR: *colour = 34; return;
    case S_IFLNK: *colour = 36; return;
    case S_IFIFO: *attribute = 0; *colour = 35; return;
    case S_IFSOCK:
    case S_IFCHR:
    case S_IFBLK: *colour = 35; return;
    case S_IFREG:
        if (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) {
            *colour = 32;
        } else {
            *attribute = 0;
            *colour = 0;
        }
        return;
    }
    *colour = 31;
}

// Returns the suffix for a mode, or 0 for none. Directories get their slash under both -p and -F;
// the other marks need SHOW_TYPE, which -F adds.
static char ls_indicator(mode_t mode)
{
    if (S_ISDIR(mode))
        return '/';
    if (!(ls.show & SHOW_TYPE))
        return 0;
    if (S_ISREG(mode) && (mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        return '*';
    if (S_ISFIFO(mode))
        return '|';
    if (S_ISSOCK(mode))
        return '=';
    if (S_ISLNK(mode))
        return '@';
    return 0;
}

// Writes a name; on a terminal bytes that are not printable show as "?" so
// that a name cannot move the cursor or send terminal controls. Returns the
// printed width.
static unsigned ls_put_name(const char *name, bool quoted)
{
    unsigned width = 0;
    if (quoted) {
        putchar('"');
        width++;
    }
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        unsigned char c = *p;
        // A quote or backslash inside a quoted name gets a backslash in front, so the end of the
        // name stays unambiguous.
        if (quoted && (c == '"' || c == '\\')) {
            putchar('\\');
            width++;
        }
        // Bytes from 128 up pass unchanged, so UTF-8 names survive, though width counts their
        // bytes rather than characters.
        if (ls.terminal && (c < 32 || c == 127))
            c = '?';
        putchar(c);
        width++;
    }
    if (quoted) {
        putchar('"');
        width++;
    }
    return width;
}

// Must predict what ls_put_name will return, because columns are laid out before anything is
// printed. With -Q, the three characters a"b need 3 + 2 quotes + 1 backslash = 6.
static unsigned ls_name_width(const char *name)
{
    unsigned width = strlen(name);
    if (ls.opts & LS_Q) {
        width += 2;
        for (const char *p = name; *p; p++)
            width += *p == '"' || *p == '\\';
    }
    return width;
}

// Returns no width because the escape sequence takes up no columns on the screen.
static void ls_start_colour(mode_t mode)
{
    unsigned attribute, colour;
    ls_colour_of(mode, &attribute, &colour);
    printf("\33[%u;%um", attribute, colour);
}

static unsigned ls_print_time(time_t t)
{
    // ctime's localtime looks at the zone file again on every call: one
    // stat per listed file. The reentrant form loads the zone once.
    struct tm broken;
    // asctime_r requires at least 26 bytes.
    char buffer[64];
    const char *text = localtime_r(&t, &broken) ? asctime_r(&broken, buffer) : nullptr;
    // Thirteen columns, the same as the two short date forms below, so the names stay aligned.
    if (!text)
        return printf("%-13s", "?");
    // The limit of 24 characters cuts off the newline that asctime_r puts at the end.
    if (ls.show & SHOW_FULL_TIME)
        return printf("%.24s ", text);
    // Times from the last 182.5 days (15768000 seconds), or up to 15 minutes ahead, show the
    // clock, as in "Jun 30 21:49". Others show the year in the same width, "Jun 30  1993". The
    // small allowance ahead tolerates clocks that differ slightly.
    if (t <= ls.now + 15 * 60 && t >= ls.now - 15768000)
        return printf("%.12s ", text + 4);
    return printf("%.7s%5.4s ", text + 4, text + 20);
}

// Prints one entry without the line end; returns the printed width.
static unsigned ls_print_entry(const ls_entry *e)
{
    const struct stat &st = e->st;
    unsigned width = 0;
    if (ls.show & SHOW_INODE)
        width += printf("%7llu ", (unsigned long long)st.st_ino);
    // st_blocks counts units of 512 bytes, so halving gives kilobytes: 8 blocks print as 4.
    if (ls.show & SHOW_BLOCKS)
        width += printf("%6llu ", (unsigned long long)st.st_blocks >> 1);
    if (ls.show & SHOW_MODE) {
        char mode[11];
        ls_mode_string(st.st_mode, mode);
        width += printf("%-10s ", mode);
    }
    if (ls.show & SHOW_LINKS)
        width += printf("%4lu ", (unsigned long)st.st_nlink);
    bool group_only = ls.opts & LS_g;
    // Numbers are tested first because -n sets both bits; -g leaves out the owner in either form.
    if (ls.show & SHOW_NUMBERS) {
        if (group_only)
            width += printf("%-8u ", (unsigned)st.st_gid);
        else
            width += printf("%-8u %-8u ", (unsigned)st.st_uid, (unsigned)st.st_gid);
    } else if (ls.show & SHOW_NAMES) {
        const char *group = ls_cached_name(&ls_groups, st.st_gid, false);
        if (group_only)
            width += printf("%-8.8s ", group);
        else
            width += printf("%-8.8s %-8.8s ", ls_cached_name(&ls_users, st.st_uid, true), group);
    }
    if (ls.show & SHOW_SIZE) {
        // Devices show their major and minor numbers instead of a size, in the same ten columns
        // that a plain size takes.
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            width += printf("%4u, %3u ", major(st.st_rdev), minor(st.st_rdev));
        else if (ls.opts & LS_h)
            width += printf("%7s ", human_readable(st.st_size, 1, 0));
        else
            width += printf("%9llu ", (unsigned long long)st.st_size);
    }
    if (ls.show & SHOW_TIME) {
        time_t t = ls.time_kind == ls_time::change ? st.st_ctime
                   : ls.time_kind == ls_time::access ? st.st_atime : st.st_mtime;
        width += ls_print_time(t);
    }
    if (ls.colours)
        ls_start_colour(st.st_mode);
    width += ls_put_name(e->name, ls.opts & LS_Q);
    if (ls.colours)
        printf("\33[0m");
    // The suffix normally describes the entry itself, but once a link's target is printed it
    // describes the target.
    mode_t shown = st.st_mode;
    if (S_ISLNK(st.st_mode) && (ls.show & SHOW_TARGETS)) {
        char *target = read_link_or_warn(e->path);
        if (target) {
            struct stat target_status;
            // stat follows the link, so failure means the target is missing or out of reach. Mode
            // 0 then stands in for it, giving the red colour and no suffix.
            bool known = stat(e->path, &target_status) == 0;
            fputs(" -> ", stdout);
            width += 4;
            if (ls.colours)
                ls_start_colour(known ? target_status.st_mode : 0);
            width += ls_put_name(target, false);
            if (ls.colours)
                printf("\33[0m");
            shown = known ? target_status.st_mode : 0;
            free(target);
        }
    }
    if (ls.show & SHOW_SLASH) {
        if (char c = ls_indicator(shown)) {
            putchar(c);
            width++;
        }
    }
    return width;
}

// Prints sorted entries one per line, or in columns padded to the widest name. An empty list
// returns before ls.printed is set, so it causes no blank line ahead of the next heading.
static void ls_print_entries(ls_entry **entries, size_t count)
{
    if (!count)
        return;
    ls.printed = true;
    if (ls.style != ls_style::columns) {
        for (size_t i = 0; i < count; i++) {
            ls_print_entry(entries[i]);
            putchar('\n');
        }
        return;
    }
    unsigned widest = 0;
    for (size_t i = 0; i < count; i++) {
        unsigned w = ls_name_width(entries[i]->name);
        if (w > widest)
            widest = w;
    }
    // The gap between names is 2; with inodes it is 10, as the number and its blank take 8 more.
    unsigned column_width = widest + (ls.show & SHOW_INODE ? 10 : 2) + (ls.show & SHOW_BLOCKS ? 5 : 0);
    size_t columns = ls.width / column_width;
    // A terminal narrower than one column would give 0 here, and the next line divides by this
    // value.
    if (columns < 2)
        columns = 1;
    // Rounds up so that a partial row still counts: 12 entries in 5 columns need (12 + 4) / 5 = 3
    // rows.
    size_t rows = (count + columns - 1) / columns;
    bool by_rows = ls.show & SHOW_FILL_ROWS;
    for (size_t row = 0; row < rows; row++) {
        unsigned printed = 0;
        for (size_t column = 0; column < columns; column++) {
            // Down the columns, row 1 of column 1 holds entry 1 * 3 + 1 = 4 when there are 3 rows.
            // Filling by rows with 5 columns puts entry 1 * 5 + 1 = 6 there.
            size_t i = by_rows ? row * columns + column : column * rows + row;
            if (i >= count)
                continue;
            if (column) {
                // Padding is written before an entry rather than after it, so lines carry no
                // trailing blanks.
                unsigned start = column * column_width;
                for (; printed < start; printed++)
                    putchar(' ');
            }
            printed += ls_print_entry(entries[i]);
        }
        putchar('\n');
    }
}

// ---- directories ------------------------------------------------------------

static bool ls_is_dot_or_dotdot(const char *name)
{
    return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

// Lists one directory and, with -R, calls itself for those inside it. The whole directory is read,
// sorted and printed before any descent, so each listing stays in one piece under its heading.
static void ls_list_directory(const char *path)
{
    if (ls.show & (SHOW_RECURSIVE | SHOW_HEADINGS)) {
        if (ls.printed)
            putchar('\n');
        printf("%s:\n", path);
        ls.printed = true;
    }
    DIR *dir = opendir_or_warn(path);
    if (!dir) {
        // The heading is already out by now; the failure is remembered in the exit status and the
        // remaining operands are still listed.
        ls.status = 1;
        return;
    }
    size_t count = 0, capacity = 64;
    ls_entry **entries = (ls_entry **)must_alloc(capacity * sizeof *entries);
    while (dirent *d = readdir(dir)) {
        const char *name = d->d_name;
        if (name[0] == '.') {
            if (!(ls.show & SHOW_DOT_FILES))
                continue;
            if ((!name[1] || name[1] == '.') && !(ls.show & SHOW_DOT_ENTRIES))
                continue;
        }
        ls_entry *e = (ls_entry *)must_alloc(sizeof *e);
        e->path = concat_path(path, name);
        // The name is the tail of the joined path, so one allocation serves both.
        e->name = e->path + strlen(e->path) - strlen(name);
        // An entry that cannot be examined, for instance one deleted since readdir returned it, is
        // reported and dropped while the listing goes on.
        if ((ls.opts & LS_L ? stat(e->path, &e->st) : lstat(e->path, &e->st)) != 0) {
            report_perror("%s", e->path);
            ls.status = 1;
            free(e->path);
            free(e);
            continue;
        }
        if (count == capacity) {
            capacity *= 2;
            entries = (ls_entry **)must_realloc(entries, capacity * sizeof *entries);
        }
        entries[count++] = e;
    }
    // Closed before descending, so deep trees do not hold one descriptor open per level.
    closedir(dir);
    ls_sort_entries(entries, count);
    ls_print_entries(entries, count);
    if (ls.show & SHOW_RECURSIVE) {
        for (size_t i = 0; i < count; i++) {
            // The entries for the directory itself and its parent show up with -a, and following
            // them would never end. With -L the mode comes from stat, so links to directories are
            // entered too.
            if (S_ISDIR(entries[i]->st.st_mode) && !ls_is_dot_or_dotdot(entries[i]->name))
                ls_list_directory(entries[i]->path);
        }
    }
    // Freed after the descent, which still uses the paths.
    for (size_t i = 0; i < count; i++) {
        free(entries[i]->path);
        free(entries[i]);
    }
    free(entries);
}

// ---- entry ------------------------------------------------------------------

static bool ls_colour_wanted(const char *argument, bool terminal)
{
    // Any word starting with n, such as "no", "never" or "none", turns colour off.
    if (argument && argument[0] == 'n')
        return false;
    static const char words[][8] = {"always", "yes", "force", "auto", "tty", "if-tty"};
    const char *text = argument ? argument : "always";
    size_t length = strlen(text);
    int found = -1;
    for (int i = 0; i < 6; i++) {
        // Words may be shortened as long as they stay unique: "al" selects "always", but "a" also
        // fits "auto" and is refused. An exact match ends the search at once.
        if (strncmp(words[i], text, length) == 0) {
            if (strcmp(words[i], text) == 0) {
                found = i;
                break;
            }
            if (found >= 0)
                show_usage();   // ambiguous
            found = i;
        }
    }
    if (found < 0)
        show_usage();
    // The first three words force colour; the last three ask for it only when output is a
    // terminal.
    return found < 3 || terminal;
}

// Resolves the options into the shared state, sorts the operands into files and directories, and
// prints the files before the directories. It ends the process itself instead of returning a
// status.
int ls_main(int argc, char **argv)
{
    const char *ignored_t = nullptr, *colour_argument = nullptr;
    int width = -1;
    option_rules = "el:t-S:S-t:H-L:L-H:C-xl:x-Cl:l-xC:C-1:1-C:x-1:1-x:c-u:u-c:w+";
    long_options = "color\0" "\2" "\xff";
    // The trailing pointers receive option values in order: -T, whose value is accepted and not
    // used, then -w, then the colour word.
    uint32_t opts = parse_options(argv, "Cadil1gnsxQAkcetuSXrvFpRLHhT:w:", &ignored_t, &width,
                                  &colour_argument);
    ls = {};
    ls.opts = opts;
    ls.style = ls_style::none;
    ls.time_kind = ls_time::modification;
    ls.sort_key = ls_sort::name;
    // Goes by bit order, not command-line order, so when several options set the same field, the
    // one with the highest bit wins.
    for (int i = 0; i < 24; i++) {
        if (!(opts & (1u << i)))
            continue;
        const ls_setting &s = ls_settings[i];
        ls.show |= s.show;
        if (s.style != ls_style::none)
            ls.style = s.style;
        if (s.time >= 0)
            ls.time_kind = (ls_time)s.time;
        if (s.sort >= 0)
            ls.sort_key = (ls_sort)s.sort;
    }
    // With -d, directories are shown as plain entries, so there is nothing to descend into.
    if (ls.show & SHOW_DIRS_AS_ENTRIES)
        ls.show &= ~SHOW_RECURSIVE;
    // Choosing the change or access time also sorts by it, even if a higher bit such as that of -t
    // set another key in the loop.
    if (ls.time_kind == ls_time::change)
        ls.sort_key = ls_sort::change;
    else if (ls.time_kind == ls_time::access)
        ls.sort_key = ls_sort::access;
    // These fields belong to the long format, so -e, for example, has no effect without it.
    if (ls.style != ls_style::long_form)
        ls.show &= ~(SHOW_NAMES | SHOW_NUMBERS | SHOW_FULL_TIME);
    bool terminal = isatty(1);
    ls.terminal = terminal;
    if (ls.style == ls_style::none)
        ls.style = terminal ? ls_style::columns : ls_style::one_per_line;
    // One column is left free at the right edge unless -w gave an explicit width.
    if (ls.style == ls_style::columns)
        ls.width = width >= 0 ? (unsigned)width : get_terminal_width(0) - 1;
    const char *ls_colors = getenv("LS_COLORS");
    // Colour is the default on a terminal; an empty LS_COLORS or the value "none" turns it off.
    // The colour option below overrides this either way.
    ls.colours = terminal && (!ls_colors || (*ls_colors && strcmp(ls_colors, "none") != 0));
    if (opts & LS_COLOR)
        ls.colours = ls_colour_wanted(colour_argument, terminal);
    ls.now = time(nullptr);

    char *dot[] = {(char *)".", nullptr};
    char **operands = argv[optind] ? argv + optind : dot;
    int count = 0;
    while (operands[count])
        count++;
    if (count > 1)
        ls.show |= SHOW_HEADINGS;
    // Links named as operands are normally followed, so naming a link to a directory lists that
    // directory. The long format, -s and -F describe the link itself unless -L or -H is given.
    bool follow = (opts & (LS_L | LS_H))
                  || (ls.style != ls_style::long_form && !(opts & (LS_s | LS_F)));
    // records holds the entries themselves, and the other two arrays point into it so that sorting
    // moves pointers. Each has room for all operands, since they might all be of one kind.
    ls_entry *records = (ls_entry *)must_alloc(count * sizeof *records);
    ls_entry **files = (ls_entry **)must_alloc(count * sizeof *files);
    ls_entry **dirs = (ls_entry **)must_alloc(count * sizeof *dirs);
    int file_count = 0, dir_count = 0;
    for (int i = 0; i < count; i++) {
        ls_entry *e = records + i;
        e->name = operands[i];
        e->path = operands[i];
        if ((follow ? stat(e->path, &e->st) : lstat(e->path, &e->st)) != 0) {
            report_perror("%s", e->path);
            ls.status = 1;
            continue;
        }
        if (!(ls.show & SHOW_DIRS_AS_ENTRIES) && S_ISDIR(e->st.st_mode))
            dirs[dir_count++] = e;
        else
            files[file_count++] = e;
    }
    ls_sort_entries(files, file_count);
    ls_print_entries(files, file_count);
    ls_sort_entries(dirs, dir_count);
    for (int i = 0; i < dir_count; i++)
        ls_list_directory(dirs[i]->path);
    flush_stdout_and_exit(ls.status);
}
