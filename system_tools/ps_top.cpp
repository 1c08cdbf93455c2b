// ps: one line per process; top: the refreshed process and memory screens.
#include "common/numbers.h"
#include "common/options.h"
#include "common/process_scan.h"
#include "common/terminal.h"
#include "multicall/core.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>
#include <unistd.h>

// ---- ps ----------------------------------------------------------------------

int ps_main(int argc, char **argv)
{
    // Counts -w: none takes the terminal's width, one gives 132 columns, two or more give 2048.
    int wide = 0;
    option_rules = "-:ww";
    parse_options(argv, "w", &wide);
    unsigned width;
    if (wide == 1) {
        width = 132;
    } else if (wide >= 2) {
        width = 2048;
    } else {
        unsigned columns;
        bool unknown = get_terminal_size(0, &columns, nullptr) & TERMINAL_WIDTH_DEFAULTED;
        // One column less than the terminal has, so 80 gives 79; an undetermined width gives 2048,
        // which leaves long commands whole up to that length.
        width = unknown || columns >= 2050 ? 2048 : columns - 1;
    }

    puts("  PID USER       VSZ STAT COMMAND");
    char *command = (char *)must_alloc(width + 1);
    uint32_t wanted = PROCESS_PID | PROCESS_UID_GID | PROCESS_COMMAND | PROCESS_STATE | PROCESS_VSZ;
    for (process_record *r = scan_processes(nullptr, wanted); r; r = scan_processes(r, wanted)) {
        char vsz[8];
        *format_5char_scaled(r->vsz, vsz, " mgtpezy") = '\0';
        // The printed length decides the room for the command, since a wide field shifts the rest:
        // with width 79 and 30 characters used, 49 remain, and the size passed on is 50.
        int used = printf("%5u %-8.8s %s %s  ", r->pid, cached_user_name(r->uid), vsz, r->state);
        if (used >= 0 && (unsigned)used < width) {
            read_command_line(command, width - used + 1, r->pid, r->command);
            fputs(command, stdout);
        }
        // Even a row without room for its command ends here, so that the
        // next process never runs on into it.
        putchar('\n');
    }
    return 0;
}

// ---- top ---------------------------------------------------------------------

namespace {

// Filled by top_scan in /proc order; compute_deltas adds delta before the records are sorted.
struct top_process {            // the process screen's record
    uint32_t vsz;
    uint32_t ticks;
    uint32_t delta;             // ticks since the previous refresh
    uint32_t pid;
    uint32_t ppid;
    uint32_t uid;
    char state[4];
    char command[16];
    uint32_t last_cpu;
};

struct top_memory {             // the memory screen's record
    uint32_t pid;
    char command[16];
    // The order matches the headings of draw_memory_screen, and memory_column indexes it when
    // sorting.
    uint32_t columns[7];        // VSZ, VSZRW, RSS, (SHR), DIRTY, (SHR), STACK
};

// The screen in use decides which member is valid. A change of screen by key is followed by a new
// scan before sorting or drawing, so records of one kind are not read as the other.
union top_record {
    top_process process;
    top_memory memory;
};
// Both members take 48 bytes: six numbers, 4 + 16 characters and last_cpu on one side (24 + 20 +
// 4), a pid, 16 characters and seven numbers on the other (4 + 16 + 28).
static_assert(sizeof(top_record) == 48);

// Cumulative counts, shown as differences between two samples. read_cpu_line computes total and
// busy, the latter without idle and iowait.
struct cpu_sample {
    unsigned long long user, nice, system, idle, iowait, irq, softirq, steal;
    unsigned long long total, busy;
};

struct tick_history {
    uint32_t pid, ticks;
};

enum class sort_key : uint8_t { cpu, memory, time, pid };

// read_meminfo writes these by offset as unsigned long, so a field of another type would break it.
// The offsets must also fit a uint8_t: 13 fields of 8 bytes take 104.
struct meminfo_values {
    unsigned long total, free, shared, shmem, buffers, cached, swap_total, swap_free, dirty, writeback,
        anon, mapped, slab;
};

struct top_state {
    unsigned delay;
    int iterations;
    // have_history says that the last scan left ticks to subtract from; it goes false on the
    // memory screen, which does not keep them up to date.
    bool batch, reverse, memory_screen, per_cpu, keyboard_lost, have_history, terminal_saved;
    sort_key sort[3];
    unsigned memory_column;
    // Index of the first record shown. Keys may push it out of range; top_main clamps it after the
    // next scan, when count is known.
    int scroll;
    struct termios saved;
    char pending[KEY_PENDING_SIZE];

    top_record *records;
    int count, capacity;

    cpu_sample cpu, previous_cpu;
    // Null until the per-processor display is first used, and then two arrays of cpu_count entries
    // that swap roles on each further read.
    cpu_sample *cpus, *previous_cpus;
    int cpu_count;

    // The pids and ticks of the last process scan, in scan order; compute_deltas frees and
    // replaces the array.
    tick_history *history;
    int history_count;
    int history_position;
    unsigned long long delta_sum;

    unsigned width, height;
};

} // namespace

static top_state *top;

// Does nothing before the settings are saved, so the exit paths and top_on_signal can call it
// without a check of their own.
static void top_restore_terminal(void)
{
    if (top && top->terminal_saved)
        tcsetattr(0, TCSANOW, &top->saved);
}

// The terminal is restored first, because the process then ends itself and no later code would do
// it.
static void top_on_signal(int signal_number)
{
    top_restore_terminal();
    kill_self_with_signal(signal_number);
}

// The returned pointer holds until the next call, which may move the array. The record is zeroed,
// so fields that a scan does not set, such as delta, start at 0.
static top_record *top_new_record(void)
{
    if (top->count == top->capacity) {
        top->capacity += 64;
        top->records = (top_record *)must_realloc(top->records, top->capacity * sizeof *top->records);
    }
    top_record *r = &top->records[top->count++];
    memset(r, 0, sizeof *r);
    return r;
}

// The bare file name works because top_main has changed to /proc. Keys the kernel does not report
// stay 0.
static void read_meminfo(meminfo_values *m)
{
    memset(m, 0, sizeof *m);
    // name has room for 9 characters and the NUL, which "SwapTotal" uses up.
    static const struct {
        char name[10];
        uint8_t offset;
    } keys[] = {
        {"MemTotal", offsetof(meminfo_values, total)},        {"MemFree", offsetof(meminfo_values, free)},
        {"MemShared", offsetof(meminfo_values, shared)},      {"Shmem", offsetof(meminfo_values, shmem)},
        {"Buffers", offsetof(meminfo_values, buffers)},       {"Cached", offsetof(meminfo_values, cached)},
        {"SwapTotal", offsetof(meminfo_values, swap_total)},  {"SwapFree", offsetof(meminfo_values, swap_free)},
        {"Dirty", offsetof(meminfo_values, dirty)},           {"Writeback", offsetof(meminfo_values, writeback)},
        {"AnonPages", offsetof(meminfo_values, anon)},        {"Mapped", offsetof(meminfo_values, mapped)},
        {"Slab", offsetof(meminfo_values, slab)},
    };
    FILE *f = must_fopen_for_read("meminfo");
    char line[128];
    while (fgets(line, sizeof line, f)) {
        char *colon = strchr(line, ':');
        if (!colon)
            continue;
        *colon = '\0';
        for (const auto &key : keys) {
            // A full comparison keeps "SwapCached" from being taken for "Cached".
            if (!strcmp(line, key.name)) {
                *(unsigned long *)((char *)m + key.offset) = strtoul(colon + 1, nullptr, 10);
                break;
            }
        }
    }
    fclose(f);
}

// Returns how many fields were read, or 0 at the end of the file or on another kind of line;
// read_cpu_samples uses this to find the end of the processor lines.
static int read_cpu_line(FILE *f, cpu_sample *s)
{
    char line[256];
    if (!fgets(line, sizeof line, f) || line[0] != 'c')
        return 0;
    memset(s, 0, sizeof *s);
    // "cp%*s" matches both "cpu" and "cpu0" and drops the label. Fields that are absent keep the 0
    // from memset.
    int n = sscanf(line, "cp%*s %llu %llu %llu %llu %llu %llu %llu %llu", &s->user, &s->nice, &s->system,
                   &s->idle, &s->iowait, &s->irq, &s->softirq, &s->steal);
    s->total = s->user + s->nice + s->system + s->idle + s->iowait + s->irq + s->softirq + s->steal;
    s->busy = s->total - s->idle - s->iowait;
    return n;
}

// The overall line comes first in the file, so the per-processor lines are read on from there.
// After the first per-processor read the earlier samples are zeros, and a screen drawn from it
// shows figures since boot.
static void read_cpu_samples(void)
{
    FILE *f = must_fopen_for_read("stat");
    top->previous_cpu = top->cpu;
    if (read_cpu_line(f, &top->cpu) < 4)
        die("can't read '%s'", "/proc/stat");
    if (top->per_cpu) {
        if (!top->cpus) {
            cpu_sample sample;
            while (read_cpu_line(f, &sample) >= 5) {
                top->cpus = (cpu_sample *)must_realloc(top->cpus, (top->cpu_count + 1) * sizeof *top->cpus);
                top->cpus[top->cpu_count++] = sample;
            }
            if (!top->cpu_count) {
                top->per_cpu = false;
            } else {
                top->previous_cpus = (cpu_sample *)must_alloc_zeroed(top->cpu_count * sizeof *top->cpus);
                usleep(50000);
            }
        } else {
            cpu_sample *swap = top->previous_cpus;
            top->previous_cpus = top->cpus;
            top->cpus = swap;
            for (int i = 0; i < top->cpu_count; i++)
                read_cpu_line(f, &top->cpus[i]);
        }
    }
    fclose(f);
}

// Each process's ticks since the last refresh, from the previous (pid,
// ticks) pairs; the search goes on cyclically from where the last one ended
// because both lists come in /proc order.
static void compute_deltas(void)
{
    tick_history *fresh = (tick_history *)must_alloc((top->count + 1) * sizeof *fresh);
    top->delta_sum = 0;
    for (int i = 0; i < top->count; i++) {
        top_process &p = top->records[i].process;
        p.delta = 0;
        // With history pids 1, 5, 9 and a present list 1, 7, 9, pid 7 tries 5, 9 and 1, ends where
        // it began and keeps delta 0; pid 9 then passes 5 and matches. While the list does not
        // change, each search takes one step.
        for (int tried = 0; tried < top->history_count; tried++) {
            int k = top->history_position++;
            if (top->history_position >= top->history_count)
                top->history_position = 0;
            if (top->history[k].pid == p.pid) {
                p.delta = p.ticks - top->history[k].ticks;
                break;
            }
        }
        top->delta_sum += p.delta;
        fresh[i].pid = p.pid;
        fresh[i].ticks = p.ticks;
    }
    free(top->history);
    // The pairs are stored in scan order, which is why this must run before the records are
    // sorted.
    top->history = fresh;
    top->history_count = top->count;
    top->history_position = 0;
}

static int compare_key(const top_process &a, const top_process &b, sort_key key)
{
    uint32_t x, y;
    switch (key) {
    case sort_key::cpu:
        x = a.delta, y = b.delta;
        break;
    case sort_key::memory:
        x = a.vsz, y = b.vsz;
        break;
    case sort_key::time:
        x = a.ticks, y = b.ticks;
        break;
    default:
        x = a.pid, y = b.pid;
        break;
    }
    return x < y ? 1 : x > y ? -1 : 0;      // descending
}

static int compare_processes(const void *left, const void *right)
{
    const top_process &a = ((const top_record *)left)->process, &b = ((const top_record *)right)->process;
    int order = 0;
    // Pids are unique and need no second key; the other entries of sort may be left over from an
    // earlier choice.
    int keys = top->sort[0] == sort_key::pid ? 1 : 3;
    for (int i = 0; i < keys && !order; i++)
        order = compare_key(a, b, top->sort[i]);
    return top->reverse ? -order : order;
}

static int compare_memory(const void *left, const void *right)
{
    const top_memory &a = ((const top_record *)left)->memory, &b = ((const top_record *)right)->memory;
    unsigned c = top->memory_column;
    int order = a.columns[c] < b.columns[c] ? 1 : a.columns[c] > b.columns[c] ? -1 : 0;
    if (!order)
        order = a.columns[4] < b.columns[4] ? 1 : a.columns[4] > b.columns[4] ? -1 : 0;
    return top->reverse ? -order : order;
}

// Writes text cut to the screen width.
static void put_cut(const char *text)
{
    printf("%.*s", (int)top->width, text);
}

static void put_clear(void)
{
    if (!top->batch)
        fputs("\033[H\033[J", stdout);
}

// Writes exactly 7 characters and the NUL, which the 8-byte cells of put_cpu_line depend on. 457
// of 1000 gives tenths 457 and whole 45, printed as " 45.7% ".
static void format_percent(char *out, unsigned long long part, unsigned long long total)
{
    // Taking this case first keeps whole below 100, so two digits suffice, and it keeps a total of
    // 0 away from the division.
    if (part >= total) {
        strcpy(out, "  100% ");
        return;
    }
    unsigned tenths = (unsigned)(part * 1000 / total);
    unsigned whole = tenths / 10;
    sprintf(out, " %c%c.%c%% ", whole >= 10 ? '0' + whole / 10 : ' ', '0' + whole % 10, '0' + tenths % 10);
}

static void put_cpu_line(const char *label, const cpu_sample &now, const cpu_sample &before)
{
    unsigned long long total = now.total - before.total;
    // With a total of 1, two equal samples show 0.0% in each column; a total of 0 would make
    // format_percent print 100%.
    if (total == 0)
        total = 1;
    // In the order of the printed labels, not of the struct. steal counts in total but has no
    // column.
    unsigned long long parts[7] = {now.user - before.user,     now.system - before.system, now.nice - before.nice,
                                   now.idle - before.idle,     now.iowait - before.iowait, now.irq - before.irq,
                                   now.softirq - before.softirq};
    char p[7][8];
    for (int i = 0; i < 7; i++)
        format_percent(p[i], parts[i], total);
    char line[160];
    snprintf(line, sizeof line, "CPU%s:%susr%ssys%snic%sidle%sio%sirq%ssirq", label, p[0], p[1], p[2], p[3], p[4],
             p[5], p[6]);
    put_cut(line);
    putchar('\n');
}

// The fixed-point factor for %VSZ: thousandths of MemTotal.
static void vsz_scale(unsigned long total, unsigned long long *scale, int *shift)
{
    *scale = total ? 2097152000ULL / total : 0;
    *shift = 21;
    // The ratio of scale to 2^shift stays nearly the same while both shrink, which keeps the later
    // product small. For a MemTotal of 1024000, 2048 with shift 21 becomes 128 with shift 17; a
    // vsz of 102400 then gives 100 thousandths, or 10.0%.
    while (*scale > 511) {
        *scale /= 4;
        *shift -= 2;
    }
}

// The fixed-point factor for %CPU: thousandths of the machine's time.
static void cpu_scale(unsigned long long *scale, int *shift)
{
    // The factor stands for busy * 1000 / (total * sum), to be multiplied by a process's delta.
    // When the processes' ticks add up to more than busy, sum is that larger number, and the
    // shares shrink so that together they match the busy time.
    unsigned long long busy = top->cpu.busy - top->previous_cpu.busy;
    unsigned long long total = top->cpu.total - top->previous_cpu.total;
    unsigned long long sum = top->delta_sum;
    if (sum < busy)
        sum = busy;
    *scale = (busy % 65536) * 64000;
    if (*scale == 0)
        *scale = 1;
    *shift = 6;
    // Enlarged before the integer division so that few digits are lost. With busy 100, total 400
    // and sum 100, 6400000 grows to 1638400000 with shift 14, and the division leaves 40960.
    while (*scale < (1ULL << 30)) {
        *scale *= 4;
        *shift += 2;
    }
    unsigned long long divisor = (total % 65536) * sum;
    if (divisor)
        *scale /= divisor;
    // Brings the 40960 of that example down to 640 with shift 8; a delta of 40 then gives 100,
    // shown as 10.0%.
    while (*scale > 1023) {
        *scale /= 4;
        *shift -= 2;
    }
}

// Adds a twentieth of a unit before the shift, to make up for digits lost in the factor: 640 * 40
// + 12 = 25612, and 25612 >> 8 is 100.
static unsigned scaled(unsigned long long scale, int shift, unsigned long long value)
{
    return (unsigned)((scale * value + (1ULL << shift) / 20) >> shift);
}

static void draw_process_screen(void)
{
    meminfo_values m;
    read_meminfo(&m);
    char line[800];
    // The memory line stops at 100 columns even on a wider screen; limit + 1 below leaves room for
    // the NUL.
    unsigned limit = top->width < 100 ? top->width : 100;
    snprintf(line, limit + 1, "Mem: %luK used, %luK free, %luK shrd, %luK buff, %luK cached", m.total - m.free,
             m.free, m.shared + m.shmem, m.buffers, m.cached);
    put_clear();
    printf("%s\n", line);

    int cpu_lines = 1;
    if (top->per_cpu) {
        cpu_lines = top->cpu_count;
        if (cpu_lines > (int)top->height - 1)
            cpu_lines = top->height - 1;
        for (int i = 0; i < cpu_lines; i++) {
            char label[12];
            snprintf(label, sizeof label, "%d", i);
            put_cpu_line(label, top->cpus[i], top->previous_cpus[i]);
        }
    } else {
        put_cpu_line("", top->cpu, top->previous_cpu);
    }

    char load[86] = "";
    ssize_t n = open_read_close("loadavg", load, 85);
    load[n > 0 ? n : 0] = '\0';
    char *newline = strchr(load, '\n');
    if (newline)
        *newline = '\0';
    snprintf(line, sizeof line, "Load average: %s", load);
    put_cut(line);
    putchar('\n');

    const char *header = "  PID  PPID USER     STAT   VSZ %VSZ CPU %CPU COMMAND";
    printf(top->batch ? "%.*s" : "\033[7m%.*s\033[0m", (int)top->width, header);

    unsigned long long vscale, cscale;
    int vshift, cshift;
    vsz_scale(m.total, &vscale, &vshift);
    cpu_scale(&cscale, &cshift);
    // The memory line, the load line and the heading take three rows besides the processor lines:
    // 24 rows with one processor line leave 20 processes.
    long lines = (long)top->height - 1 - cpu_lines - 2;
    char command[800];
    for (int i = top->scroll; i < top->count && lines > 0; i++, lines--) {
        const top_process &p = top->records[i].process;
        char vsz[16];
        // Both forms fill 7 columns; 204800 is printed as 200m.
        if (p.vsz < 100000)
            snprintf(vsz, sizeof vsz, "%7lu", (unsigned long)p.vsz);
        else
            snprintf(vsz, sizeof vsz, "%6ldm", (long)(p.vsz >> 10));
        unsigned pvsz = scaled(vscale, vshift, p.vsz), pcpu = scaled(cscale, cshift, p.delta);
        int used = snprintf(line, sizeof line, "%5u%6u %-8.8s %s%s%3u.%c %3d%3u.%c ", p.pid, p.ppid,
                            cached_user_name(p.uid), p.state, vsz, pvsz / 10, '0' + pvsz % 10, (int)p.last_cpu,
                            pcpu / 10, '0' + pcpu % 10);
        if (used > 0 && (unsigned)used < top->width) {
            read_command_line(command, top->width - used + 1, p.pid, p.command);
            snprintf(line + used, sizeof line - used, "%s", command);
        }
        // The line break comes before each row, not after it, so the last row does not make a full
        // screen scroll.
        putchar('\n');
        put_cut(line);
    }
    putchar(top->batch ? '\n' : '\r');
    fflush(stdout);
}

static void draw_memory_screen(void)
{
    meminfo_values m;
    read_meminfo(&m);
    char line[800];
    put_clear();
    snprintf(line, sizeof line, "Mem total:%lu anon:%lu map:%lu free:%lu", m.total, m.anon, m.mapped, m.free);
    put_cut(line);
    putchar('\n');
    snprintf(line, sizeof line, " slab:%lu buf:%lu cache:%lu dirty:%lu write:%lu", m.slab, m.buffers, m.cached,
             m.dirty, m.writeback);
    put_cut(line);
    putchar('\n');
    snprintf(line, sizeof line, "Swap total:%lu free:%lu", m.swap_total, m.swap_free);
    put_cut(line);
    putchar('\n');

    char header[] = "  PID   VSZ VSZRW   RSS (SHR) DIRTY (SHR) STACK COMMAND";
    char mark = top->reverse ? '_' : '^';
    // A column starts 5 + 6 * memory_column characters into the heading. For VSZ, offsets 5 to 7
    // and 11 are overwritten, which gives "PID^^^VSZ^VSZRW".
    char *column = header + 5 + 6 * top->memory_column;
    for (int i = 0; i < 6 && column[i] == ' '; i++)
        column[i] = mark;
    column[6] = mark;
    printf(top->batch ? "%.*s" : "\033[7m%.*s\033[0m", (int)top->width, header);

    long rows = (long)top->height - 4;
    char command[800];
    for (int i = top->scroll; i < top->count && rows > 0; i++, rows--) {
        const top_memory &r = top->records[i].memory;
        char *p = line + sprintf(line, "%5u ", r.pid);
        for (int c = 0; c < 7; c++) {
            p = format_5char_scaled(r.columns[c], p, " mgtpezy");
            *p++ = ' ';
        }
        *p = '\0';
        // The pid takes 6 characters and the seven columns 6 each, 48 in all; a command needs more
        // width than that.
        if (top->width > 48) {
            unsigned used = p - line;
            if (used < top->width) {
                read_command_line(command, top->width - used + 1, r.pid, r.command);
                snprintf(p, sizeof line - used, "%s", command);
            }
        }
        putchar('\n');
        put_cut(line);
    }
    putchar(top->batch ? '\n' : '\r');
    fflush(stdout);
}

// One scan into the records; false when there was no process at all.
static bool top_scan(void)
{
    top->count = 0;
    uint32_t wanted = top->memory_screen ? (PROCESS_PID | PROCESS_COMMAND | PROCESS_MEMORY_TOTALS)
                                         : (PROCESS_PID | PROCESS_PPID | PROCESS_UID_GID | PROCESS_COMMAND |
                                            PROCESS_STATE | PROCESS_VSZ | PROCESS_STIME | PROCESS_UTIME |
                                            PROCESS_LAST_CPU);
    for (process_record *p = scan_processes(nullptr, wanted); p; p = scan_processes(p, wanted)) {
        if (top->memory_screen) {
            const process_memory_totals &t = p->memory;
            // Processes without mapped memory, such as kernel threads, have nothing to show here.
            if (!t.mapped)
                continue;
            top_memory &r = top_new_record()->memory;
            r.pid = p->pid;
            memcpy(r.command, p->command, sizeof r.command);
            r.columns[0] = t.writable + t.read_only;
            r.columns[1] = t.writable;
            r.columns[2] = t.private_dirty + t.private_clean + t.shared_dirty + t.shared_clean;
            r.columns[3] = t.shared_dirty + t.shared_clean;
            r.columns[4] = t.shared_dirty + t.private_dirty;
            r.columns[5] = t.shared_dirty;
            r.columns[6] = t.stack;
        } else {
            top_process &r = top_new_record()->process;
            r.vsz = p->vsz;
            r.ticks = p->utime + p->stime;
            r.pid = p->pid;
            r.ppid = p->ppid;
            r.uid = p->uid;
            memcpy(r.state, p->state, sizeof r.state);
            memcpy(r.command, p->command, sizeof r.command);
            r.last_cpu = p->last_cpu;
        }
    }
    return top->count > 0;
}

// refresh ends the wait and redraws; again first takes up keys that are already waiting.
enum class key_result : uint8_t { refresh, again, quit };

static key_result top_apply_key(int key)
{
    // With ISIG and ICANON off, the interrupt and end-of-file characters arrive as ordinary keys
    // and have to end the program here. key > 0 keeps out a 0, which would match a disabled
    // character.
    if (top->terminal_saved && key > 0 &&
        (key == top->saved.c_cc[VINTR] || key == top->saved.c_cc[VEOF]))
        return key_result::quit;
    int half = (int)top->height / 2;
    switch (key) {
    case KEY_UP:
        top->scroll--;
        return key_result::refresh;
    case KEY_DOWN:
        top->scroll++;
        return key_result::refresh;
    case KEY_PAGE_UP:
        top->scroll -= half;
        return key_result::refresh;
    case KEY_PAGE_DOWN:
        top->scroll += half;
        return key_result::refresh;
    case KEY_HOME:
        top->scroll = 0;
        return key_result::refresh;
    case KEY_END:
        // Leaves about half a screen of records to show, the last ones in the list.
        top->scroll = top->count - half;
        return key_result::refresh;
    default:
        break;
    }
    if (key < 0 || key > 255)
        return key_result::refresh;
    switch (tolower(key)) {
    case 'q':
        return key_result::quit;
    case 'p':
        top->sort[0] = sort_key::cpu, top->sort[1] = sort_key::memory, top->sort[2] = sort_key::time;
        top->memory_screen = false;
        return key_result::again;
    case 'm':
        top->sort[0] = sort_key::memory, top->sort[1] = sort_key::cpu, top->sort[2] = sort_key::time;
        top->memory_screen = false;
        return key_result::again;
    case 't':
        top->sort[0] = sort_key::time, top->sort[1] = sort_key::memory, top->sort[2] = sort_key::cpu;
        top->memory_screen = false;
        return key_result::again;
    case 'n':
        top->sort[0] = sort_key::pid;
        top->memory_screen = false;
        return key_result::again;
    case 'r':
        top->reverse = !top->reverse;
        return key_result::again;
    case 's':
        // The first press opens the memory screen with the column last used; further presses step
        // through columns 0 to 6 and back to 0.
        if (top->memory_screen)
            top->memory_column = (top->memory_column + 1) % 7;
        top->memory_screen = true;
        return key_result::again;
    case '1':
    case 'c':
        top->per_cpu = !top->per_cpu;
        return key_result::again;
    default:
        return key_result::refresh;
    }
}

// Waits up to wait_ms for keys and applies them; true when the user quit.
static bool top_read_keys(int wait_ms)
{
    if (top->batch || top->keyboard_lost) {
        if (wait_ms > 0)
            usleep((useconds_t)wait_ms * 1000);
        return false;
    }
    for (;;) {
        fflush(stdout);
        int key = read_key(0, top->pending, wait_ms);
        if (key == -1) {
            if (errno != EAGAIN) {
                // A keyboard that fails goes on as batch mode would.
                top->keyboard_lost = true;
                if (wait_ms > 0)
                    usleep((useconds_t)wait_ms * 1000);
            }
            return false;
        }
        key_result result = top_apply_key(key);
        if (result == key_result::quit)
            return true;
        if (result == key_result::refresh)
            return false;
        // Keys already waiting are still applied, but without a further delay; once none is left
        // the screen is redrawn.
        wait_ms = 0;
    }
}

// Sets the screen size for the next refresh; a terminal too small to draw
// on is measured again after the delay. False when the user quit meanwhile.
static bool top_measure_screen(void)
{
    for (;;) {
        if (top->batch) {
            // No screen bounds the list in batch mode. 726 also caps real terminals below, which
            // keeps a row inside the 800-byte buffers of the drawing functions.
            top->width = 726;
            top->height = 0x7fffffff;
            return true;
        }
        unsigned width, height;
        if (get_terminal_size(1, &width, &height) & TERMINAL_WIDTH_DEFAULTED)
            width = 79;
        if (height >= 5 && width >= 10) {
            top->width = width > 726 ? 726 : width;
            top->height = height;
            return true;
        }
        // With a delay of 0 it waits 100 ms, so that the loop does not run at full speed.
        if (top_read_keys(top->delay ? (int)top->delay * 1000 : 100))
            return false;
    }
}

int top_main(int argc, char **argv)
{
    const char *delay_text = nullptr, *count_text = nullptr;
    option_rules = "-";
    uint32_t options = parse_options(argv, "d:n:bm", &delay_text, &count_text);
    top = (top_state *)must_alloc_zeroed(sizeof *top);
    top->delay = 5;
    // The bits follow the letters d, n, b and m. A '-' in front of the number is skipped.
    if (options & 0x1)
        top->delay = must_parse_uint_range(delay_text + (delay_text[0] == '-'), 10, 0, 65535);
    if (options & 0x2)
        top->iterations = must_parse_int(count_text + (count_text[0] == '-'), -2147483647 - 1, 2147483647);
    top->batch = options & 0x4;
    // read_meminfo, read_cpu_samples and draw_process_screen open their files by bare names and
    // depend on this.
    must_chdir("/proc");
    top->sort[0] = sort_key::cpu, top->sort[1] = sort_key::memory, top->sort[2] = sort_key::time;

    if (!top->batch) {
        // Fails when input is no terminal; terminal_saved then stays false, and nothing is changed
        // or restored.
        if (tcgetattr(0, &top->saved) == 0) {
            struct termios raw = top->saved;
            raw.c_lflag &= ~(ISIG | ICANON | ECHO | ECHONL);
            top->terminal_saved = true;
            tcsetattr(0, TCSANOW, &raw);
        }
    }
    static const int ending[] = {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGPIPE, SIGALRM, SIGTERM,
                                 SIGUSR1, SIGUSR2, SIGVTALRM, SIGXCPU, SIGXFSZ};
    for (int s : ending)
        signal(s, top_on_signal);

    if (options & 0x8)
        top_apply_key('s');
    if (top_read_keys(0))
        goto quit;

    for (int refreshes = 0;;) {
        if (!top_measure_screen())
            break;
        if (!top_scan()) {
            top_restore_terminal();
            die("no process info in /proc");
        }
        if (top->memory_screen) {
            top->have_history = false;
            if (top->scroll >= top->count)
                top->scroll = top->count - 1;
            if (top->scroll < 0)
                top->scroll = 0;
            qsort(top->records, top->count, sizeof *top->records, compare_memory);
            draw_memory_screen();
        } else {
            read_cpu_samples();
            compute_deltas();
            // CPU shares need two scans. The first is neither drawn nor counted as a refresh; the
            // next follows after 100 ms, both at the start and on return from the memory screen.
            if (!top->have_history) {
                top->have_history = true;
                usleep(100000);
                continue;
            }
            if (top->scroll >= top->count)
                top->scroll = top->count - 1;
            if (top->scroll < 0)
                top->scroll = 0;
            qsort(top->records, top->count, sizeof *top->records, compare_processes);
            draw_process_screen();
        }
        clear_name_caches();
        // A limit of 0 or less does not end the loop.
        if (top->iterations > 0 && ++refreshes >= top->iterations)
            break;
        if (top_read_keys((int)top->delay * 1000))
            break;
    }
quit:
    // Moves on from the last row, which an interactive screen ended with a carriage return, so
    // that later output does not overwrite it.
    putchar('\n');
    fflush(stdout);
    top_restore_terminal();
    return 0;
}
