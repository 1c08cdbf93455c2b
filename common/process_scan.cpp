// The /proc process table iterator, the display form of command lines and
// the per-run caches of user and group names.
#include "common/process_scan.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Reads process details from /proc for listing tools. scan_processes hands back one reused record
// per call, filled with the fields asked for in wanted: the first call passes null, later calls
// pass the record back, and the end of the directory frees it and returns null. read_command_line
// works apart from the scan and builds one printable line for a pid. The name caches remember user
// and group lookups until clear_name_caches. The size constant leaves a 1024-byte buffer room for
// the terminator.
enum { PROC_FILE_MAX = 1023 };

// Reads at most 1023 bytes of /proc/PID/NAME; -1 when it cannot be read.
static int read_proc_file(unsigned pid, const char *name, char *buffer)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/%u/%s", pid, name);
    ssize_t n = open_read_close(path, buffer, PROC_FILE_MAX);
    if (n < 0)
        return -1;
    buffer[n] = '\0';
    return (int)n;
}

// The numbers in stat are plain decimals between single blanks; this stops
// at the blank and steps over it. Signs appear only on the nice value.
static unsigned long long next_number(const char **position)
{
    const char *p = *position;
    bool negative = *p == '-';
    if (negative)
        p++;
    unsigned long long value = 0;
    // At the end of the text this reads no digits and gives 0, so a short stat line fills the
    // remaining fields with zeros.
    while (*p >= '0' && *p <= '9')
        value = value * 10 + (*p++ - '0');
    if (*p == ' ')
        p++;
    *position = p;
    return negative ? (unsigned long long)-(long long)value : value;
}

static void skip_numbers(const char **position, int count)
{
    while (count--)
        next_number(position);
}

static bool read_stat_file(process_record *r)
{
    char buffer[PROC_FILE_MAX + 1];
    if (read_proc_file(r->pid, "stat", buffer) < 0)
        return false;
    // The name may hold spaces and ")" itself: it ends at the last ")".
    char *open = strchr(buffer, '(');
    char *close = strrchr(buffer, ')');
    if (!open || !close || close < open)
        return false;
    size_t length = close - open - 1;
    if (length > sizeof r->command - 1)
        length = sizeof r->command - 1;
    memcpy(r->command, open + 1, length);
    r->command[length] = '\0';
    if (close[1] != ' ' || !close[2])
        return false;
    char state = close[2];
    const char *p = close + 3;
    if (*p == ' ')
        p++;
    r->ppid = (uint32_t)next_number(&p);
    r->pgid = (uint32_t)next_number(&p);
    r->sid = (uint32_t)next_number(&p);
    unsigned long long tty = next_number(&p);
    // The major number sits in bits 8 to 19, the minor in bits 0 to 7 and from 20 up: 34819 is
    // 0x8803, so major 136 and minor 3.
    r->tty_major = (tty >> 8) & 0xfff;
    r->tty_minor = ((tty >> 12) & 0xfff00) | (tty & 0xff);
    // Skips the terminal's foreground group, the flags and four page fault counters. The fields
    // are found by position alone, so these counts must match the kernel's order.
    skip_numbers(&p, 6);
    r->utime = (uint32_t)next_number(&p);
    r->stime = (uint32_t)next_number(&p);
    skip_numbers(&p, 3);
    long long nice = (long long)next_number(&p);
    skip_numbers(&p, 2);
    r->start_time = (uint32_t)next_number(&p);
    r->vsz = (uint32_t)(next_number(&p) >> 10);
    // Pages to KiB: with 4096-byte pages the shift is 2, so 100 pages give 400.
    r->rss = (uint32_t)(next_number(&p) << r->page_shift_kb);
    skip_numbers(&p, 14);
    r->last_cpu = (uint32_t)next_number(&p);

    r->state[0] = state;
    // No address space on a process that is not a zombie marks a kernel thread or the like with W.
    r->state[1] = (r->vsz == 0 && state != 'Z') ? 'W' : ' ';
    r->state[2] = nice < 0 ? '<' : nice > 0 ? 'N' : ' ';
    r->state[3] = '\0';
    return true;
}

static void read_memory_totals(process_record *r)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/%u/smaps", r->pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    static const struct {
        char key[16];
        uint8_t offset;
    } sizes[] = {
        {"Private_Dirty:", offsetof(process_memory_totals, private_dirty)},
        {"Private_Clean:", offsetof(process_memory_totals, private_clean)},
        {"Shared_Dirty:", offsetof(process_memory_totals, shared_dirty)},
        {"Shared_Clean:", offsetof(process_memory_totals, shared_clean)},
    };
    char line[PROC_FILE_MAX + 1];
    while (fgets(line, sizeof line, f)) {
        bool known = false;
        for (const auto &row : sizes) {
            size_t n = strlen(row.key);
            if (!strncmp(line, row.key, n)) {
                uint32_t *total = (uint32_t *)((char *)&r->memory + row.offset);
                *total += (uint32_t)strtoul(line + n, nullptr, 10);
                known = true;
                break;
            }
        }
        // Of the lines left over, just the mapping headers are wanted; they have a dash in the
        // address range.
        if (known || !strchr(line, '-'))
            continue;
        // A mapping: START-END PERMS OFFSET DEVICE INODE [NAME]
        char *end;
        unsigned long long start = strtoull(line, &end, 16);
        if (*end != '-')
            continue;
        unsigned long long stop = strtoull(end + 1, &end, 16);
        if (*end != ' ' || stop < start)
            continue;
        const char *perms = end + 1;
        uint32_t size = (uint32_t)((stop - start) >> 10);
        // The name is the sixth field; it may be missing.
        const char *name = perms;
        // Four hops over blanks lead from the permissions past offset, device and inode to the
        // name.
        for (int field = 0; field < 4 && name; field++) {
            name = strchr(name, ' ');
            if (name)
                while (*name == ' ')
                    name++;
        }
        // Stays empty for an anonymous mapping, where sscanf finds no word to store.
        char mapped[PROC_FILE_MAX + 1] = "";
        if (name)
            sscanf(name, "%1023s", mapped);
        // Device mappings other than /dev/zero are left out of writable and read_only but still
        // count in mapped.
        if (strncmp(mapped, "/dev/", 5) != 0 || !strcmp(mapped, "/dev/zero")) {
            if (perms[1] == 'w')
                r->memory.writable += size;
            else if (perms[1] == '-')
                r->memory.read_only += size;
        }
        if (!strcmp(mapped, "[stack]"))
            r->memory.stack += size;
        r->memory.mapped += size;
    }
    fclose(f);
}

static char *read_executable(unsigned pid)
{
    char path[48];
    snprintf(path, sizeof path, "/proc/%u/exe", pid);
    char target[4096];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n < 0)
        return nullptr;
    // readlink adds no terminator, so the length has to be passed on.
    return must_strndup(target, n);
}

static void read_command_line_field(process_record *r, uint32_t wanted)
{
    char buffer[PROC_FILE_MAX + 1];
    int n = read_proc_file(r->pid, "cmdline", buffer);
    if (n <= 0)
        return;     // kernel threads have none
    // The arguments are separated by NUL bytes. The full form keeps them together with the length;
    // the other copies as a string and so ends after the first argument.
    if (wanted & PROCESS_FULL_COMMAND_LINE) {
        r->command_line = (char *)must_memdup(buffer, n + 1);
        r->command_line_length = (uint16_t)n;
    } else {
        r->command_line = must_strdup(buffer);
    }
}

static bool all_digits(const char *name)
{
    if (!*name)
        return false;
    for (; *name; name++)
        if (*name < '0' || *name > '9')
            return false;
    return true;
}

// The record is reused, so the pointers are cleared to keep the next call from freeing them again.
static void release_strings(process_record *r)
{
    free(r->command_line);
    free(r->executable);
    r->command_line = nullptr;
    r->executable = nullptr;
    r->command_line_length = 0;
}

// Strings in the record last until the next call, which frees them, so a caller that needs them
// longer has to copy them. After the null return the record itself is gone. Entries that are not
// processes are passed over.
process_record *scan_processes(process_record *r, uint32_t wanted)
{
    if (!r) {
        r = (process_record *)must_alloc_zeroed(sizeof *r);
        r->directory = must_opendir("/proc");
        unsigned shift = 0;
        for (long page = sysconf(_SC_PAGESIZE); page > 1; page >>= 1)
            shift++;
        r->page_shift = (uint8_t)shift;
        r->page_shift_kb = (uint8_t)(shift >= 10 ? shift - 10 : 0);
    }
    for (;;) {
        release_strings(r);
        struct dirent *entry = readdir(r->directory);
        if (!entry) {
            closedir(r->directory);
            free(r);
            return nullptr;
        }
        if (!all_digits(entry->d_name))
            continue;
        // Clears vsz and whatever is declared after it, so that nothing carries over from the
        // previous process. The directory handle and the page shifts must therefore be declared
        // before vsz.
        memset(&r->vsz, 0, sizeof *r - offsetof(process_record, vsz));
        errno = 0;
        unsigned long pid = strtoul(entry->d_name, nullptr, 10);
        if (errno || pid > 0xffffffffUL)
            continue;
        r->pid = (uint32_t)pid;
        // Without a bit above the lowest, the pid is enough and no file is opened.
        if (wanted < 2)
            return r;

        if (wanted & PROCESS_UID_GID) {
            char path[32];
            snprintf(path, sizeof path, "/proc/%u", r->pid);
            struct stat st;
            // A process can end between readdir and this call; it is then skipped, not returned
            // half filled.
            if (stat(path, &st) != 0)
                continue;
            r->uid = st.st_uid;
            r->gid = st.st_gid;
        }
        if ((wanted & PROCESS_STAT_FILE) && !read_stat_file(r))
            continue;
        if (wanted & PROCESS_MEMORY_TOTALS)
            read_memory_totals(r);
        if (wanted & PROCESS_EXECUTABLE)
            r->executable = read_executable(r->pid);
        if (wanted & (PROCESS_FIRST_ARGUMENT | PROCESS_FULL_COMMAND_LINE))
            read_command_line_field(r, wanted);
        return r;
    }
}

// A process chooses its own name and arguments: control bytes must not
// reach the viewer's terminal as escape sequences.
static void make_printable(char *text, char replacement)
{
    // Bytes from 128 up are kept, so UTF-8 names survive; without the cast a signed char would
    // make them negative and replace them.
    for (; *text; text++)
        if ((unsigned char)*text < 32 || *text == 0x7f)
            *text = replacement;
}

void read_command_line(char *buffer, unsigned size, unsigned pid, const char *command)
{
    if (size == 0)
        return;
    char path[32];
    snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    ssize_t n = size > 1 ? open_read_close(path, buffer, size - 1) : 0;
    if (n <= 0) {
        snprintf(buffer, size, "[%s]", command ? command : "?");
        make_printable(buffer, '?');
        return;
    }
    // Drops the terminators at the end, which would otherwise turn into trailing spaces.
    while (n > 0 && buffer[n - 1] == '\0')
        n--;
    buffer[n] = '\0';
    if (n == 0) {
        snprintf(buffer, size, "[%s]", command ? command : "?");
        make_printable(buffer, '?');
        return;
    }

    // The base name of the first word of the first argument, before the
    // separators turn into spaces.
    const char *word_end = buffer;
    while (*word_end && *word_end != ' ')
        word_end++;
    const char *base = buffer;
    for (const char *p = buffer; p < word_end; p++)
        if (*p == '/')
            base = p + 1;
    bool renamed = false;
    if (command) {
        // Login shells put a dash before their name. The comparison covers just the length of
        // command, because the kernel cuts that name to 15 characters: a longer program name still
        // matches, while a script foo run by /bin/sh shows as "{foo} /bin/sh foo".
        const char *name = *base == '-' ? base + 1 : base;
        renamed = strncmp(name, command, strlen(command)) != 0;
    }
    // Has to come before make_printable, which stops at the first NUL and would miss the later
    // arguments.
    for (ssize_t i = 0; i < n; i++)
        if ((unsigned char)buffer[i] < 32)
            buffer[i] = ' ';
    make_printable(buffer, '?');
    if (!renamed)
        return;

    // "{name} " in front of as much of the line as still fits.
    char prefix[24];
    int prefix_length = snprintf(prefix, sizeof prefix, "{%.15s} ", command);
    make_printable(prefix, '?');
    if ((unsigned)prefix_length >= size) {
        memcpy(buffer, prefix, size - 1);
        buffer[size - 1] = '\0';
        return;
    }
    size_t keep = (size_t)n;
    // Room is left for the prefix and the terminator: with size 20 and "{foo} " at most 13
    // characters are kept.
    if (keep > size - 1 - prefix_length)
        keep = size - 1 - prefix_length;
    // The ranges overlap, hence memmove, and the line must move before the prefix is written over
    // its start.
    memmove(buffer + prefix_length, buffer, keep);
    memcpy(buffer, prefix, prefix_length);
    buffer[prefix_length + keep] = '\0';
}

// ---- id to name caches ---------------------------------------------------

namespace {

// Blocks of four never move once made, so a returned name stays valid
// while the cache grows.
struct name_block {
    name_block *next;
    unsigned used;
    struct {
        uint32_t id;
        char name[28];
    } entries[4];
};

} // namespace

static name_block *user_cache, *group_cache;

// Searches the blocks in order and adds unknown ids at the end, in a new block when the last one
// is full. Names longer than 27 characters are cut to fit the slot.
static const char *cached_name(name_block **cache, uint32_t id, bool user)
{
    name_block *last = nullptr;
    for (name_block *b = *cache; b; b = b->next) {
        for (unsigned i = 0; i < b->used; i++)
            if (b->entries[i].id == id)
                return b->entries[i].name;
        last = b;
    }
    if (!last || last->used == 4) {
        name_block *b = (name_block *)must_alloc_zeroed(sizeof *b);
        if (last)
            last->next = b;
        else
            *cache = b;
        last = b;
    }
    auto &slot = last->entries[last->used++];
    slot.id = id;
    const char *name = user ? user_name_of(id) : group_name_of(id);
    // An id without a name is stored as its decimal text, so that lookup is not repeated either.
    if (name)
        snprintf(slot.name, sizeof slot.name, "%s", name);
    else
        snprintf(slot.name, sizeof slot.name, "%u", id);
    return slot.name;
}

const char *cached_user_name(uint32_t uid)
{
    return cached_name(&user_cache, uid, true);
}

const char *cached_group_name(uint32_t gid)
{
    return cached_name(&group_cache, gid, false);
}

static void free_blocks(name_block **cache)
{
    while (name_block *b = *cache) {
        *cache = b->next;
        free(b);
    }
}

// Pointers handed out by the cached name functions are invalid after this. The list heads end up
// null, so the caches can fill again.
void clear_name_caches(void)
{
    free_blocks(&user_cache);
    free_blocks(&group_cache);
}

// ---- finding processes and reading their fields ------------------------------

static const char *base_name_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The kernel keeps 15 characters of a command name; a script run by an
// interpreter shows its own name there, so longer names are checked
// against the script argument, the first argument and the executable too.
static bool process_has_name(const process_record *p, const char *name)
{
    size_t command_length = strlen(p->command);
    if (strncmp(p->command, name, 15) == 0) {
        if (command_length < 15)
            return true;
        if (p->command_line) {
            const char *end = p->command_line + p->command_line_length;
            const char *second = p->command_line + strlen(p->command_line) + 1;
            if (second < end && strcmp(base_name_of(second), name) == 0)
                return true;
        }
    }
    if (p->command_line && strcmp(base_name_of(p->command_line), name) == 0)
        return true;
    return p->executable && strcmp(base_name_of(p->executable), name) == 0;
}

int *find_pids_by_name(const char *name)
{
    int *pids = (int *)must_alloc(sizeof *pids);
    unsigned count = 0;
    process_record *p = nullptr;
    while ((p = scan_processes(p, PROCESS_PID | PROCESS_COMMAND | PROCESS_FULL_COMMAND_LINE |
                                      PROCESS_EXECUTABLE))) {
        if (!process_has_name(p, name))
            continue;
        pids = (int *)must_realloc(pids, (count + 2) * sizeof *pids);
        pids[count++] = (int)p->pid;
    }
    pids[count] = 0;
    return pids;
}

unsigned count_processors(void)
{
    FILE *stat_file = must_fopen_for_read("/proc/stat");
    unsigned count = 0;
    bool in_cpu_lines = false;
    char line[256];
    while (fgets(line, sizeof line, stat_file)) {
        if (strncmp(line, "cpu", 3) != 0) {
            if (in_cpu_lines)
                break;
            continue;
        }
        in_cpu_lines = true;
        if (line[3] < '0' || line[3] > '9')
            continue;
        unsigned n = (unsigned)strtoul(line + 3, nullptr, 10);
        if (n + 1 > count)
            count = n + 1;
        // A long line: drop the rest so it is not read as a line of its own.
        while (!strchr(line, '\n') && fgets(line, sizeof line, stat_file))
            ;
    }
    fclose(stat_file);
    return count;
}

static unsigned long long read_field(const char **cursor, int base)
{
    char *end;
    unsigned long long value = strtoull(*cursor, &end, base);
    while ((unsigned char)*end > ' ')
        end++;
    if (*end)
        end++;
    *cursor = end;
    return value;
}

unsigned long long read_hex_field(const char **cursor)
{
    return read_field(cursor, 16);
}

unsigned long long read_decimal_field(const char **cursor)
{
    return read_field(cursor, 10);
}

const char *skip_fields(const char *text, int n)
{
    while (n-- > 0) {
        text = strchr(text, ' ');
        if (!text)
            return nullptr;
        text++;
    }
    return text;
}
