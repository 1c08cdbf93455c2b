// mpstat: processor utilisation and interrupt rates from /proc/stat,
// /proc/interrupts and /proc/softirqs, once since boot or at intervals.
#include "common/numbers.h"
#include "common/options.h"
#include "common/clocks.h"
#include "common/strings.h"
#include "common/process_scan.h"
#include "multicall/core.h"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Turns cumulative kernel counters into percentages and per-second rates by subtracting an earlier
// sample from a later one. mpstat_main fills S and sizes the tables first, because the table code
// takes its dimensions from there; take_sample then fills a slot, and print_report hands a pair of
// slots to the table printers. Slots 0 and 1 alternate as earlier and later sample, while slot 2
// keeps the first one for the closing average. Without an interval, a zeroed slot serves as the
// earlier sample, so the same printers show figures since boot.
enum : unsigned { SHOW_CPU = 0x1, SHOW_SUM = 0x2, SHOW_IRQS = 0x4, SHOW_SOFTIRQS = 0x8 };

struct cpu_sample {
    uint64_t user, nice, system, idle, iowait, steal, irq, softirq, guest;
};

// One interrupt source: its name and one count per processor.
struct irq_table {
    // Fifteen characters and a NUL; an empty name marks a row without a source, which
    // print_irq_table skips.
    char (*names)[16];
    // The count of row r on processor c is at r * processors + c, where c is the processor's
    // number, not its column in the file.
    uint64_t *counts;   // lines x processors
};

struct sample {
    cpu_sample *cpu;      // "all", then each processor
    uint64_t uptime;      // jiffies summed over every processor
    uint64_t uptime1;     // jiffies of one processor (multi-processor systems)
    uint64_t *interrupts; // the total, then each processor's numbered interrupts
    irq_table irqs, softirqs;
    struct tm time;
};

struct mpstat_state {
    unsigned processors;
    unsigned long ticks;
    unsigned irq_lines, softirq_lines;
    unsigned display;
    // Limits the interrupt tables to the selected processors; without it they list every
    // processor, although selected then holds just the "all" row.
    bool processors_given;
    bool interval_given;
    uint8_t *selected;    // processors + 1 flags: "all", then each processor
    sample slots[3];
};

mpstat_state *S;

// A counter that went backwards gives 0 rather than an unsigned wrap to a huge number, so 90 after
// 100 yields 0.
uint64_t increase(uint64_t now, uint64_t before)
{
    return now > before ? now - before : 0;
}

// Lines whose ":" comes early enough to be a source, plus room for a few
// that appear later.
unsigned count_irq_lines(const char *path)
{
    FILE *f = fopen(path, "r");
    unsigned lines = 0;
    if (f) {
        char line[4096];
        while (lines < 256 && fgets(line, sizeof line, f)) {
            const char *colon = strchr(line, ':');
            if (colon && colon - line >= 1 && colon - line <= 15)
                lines++;
            // Discards the rest of a line longer than the buffer, so that its tail is not counted
            // as another source.
            while (!strchr(line, '\n') && fgets(line, sizeof line, f))
                ;
        }
        fclose(f);
    }
    return lines + 3;
}

// Needs processors, irq_lines and softirq_lines set beforehand; copy_slot, clear_slot and
// read_irqs rely on these same sizes.
void make_slot(sample &slot)
{
    unsigned n = S->processors;
    slot.cpu = (cpu_sample *)must_alloc_zeroed((n + 1) * sizeof *slot.cpu);
    slot.interrupts = (uint64_t *)must_alloc_zeroed((n + 1) * sizeof *slot.interrupts);
    slot.irqs.names = (char(*)[16])must_alloc_zeroed(S->irq_lines * 16);
    slot.irqs.counts = (uint64_t *)must_alloc_zeroed((size_t)S->irq_lines * n * sizeof(uint64_t));
    slot.softirqs.names = (char(*)[16])must_alloc_zeroed(S->softirq_lines * 16);
    slot.softirqs.counts = (uint64_t *)must_alloc_zeroed((size_t)S->softirq_lines * n * sizeof(uint64_t));
}

void copy_slot(sample &to, const sample &from)
{
    unsigned n = S->processors;
    memcpy(to.cpu, from.cpu, (n + 1) * sizeof *to.cpu);
    memcpy(to.interrupts, from.interrupts, (n + 1) * sizeof *to.interrupts);
    memcpy(to.irqs.names, from.irqs.names, S->irq_lines * 16);
    memcpy(to.irqs.counts, from.irqs.counts, (size_t)S->irq_lines * n * sizeof(uint64_t));
    memcpy(to.softirqs.names, from.softirqs.names, S->softirq_lines * 16);
    memcpy(to.softirqs.counts, from.softirqs.counts, (size_t)S->softirq_lines * n * sizeof(uint64_t));
    to.uptime = from.uptime;
    to.uptime1 = from.uptime1;
    to.time = from.time;
}

// Makes the zero sample that turns a difference into the total since boot. The names are left
// alone, since print_irq_table compares them in interval mode only.
void clear_slot(sample &slot, const struct tm &time)
{
    unsigned n = S->processors;
    memset(slot.cpu, 0, (n + 1) * sizeof *slot.cpu);
    memset(slot.interrupts, 0, (n + 1) * sizeof *slot.interrupts);
    memset(slot.irqs.counts, 0, (size_t)S->irq_lines * n * sizeof(uint64_t));
    memset(slot.softirqs.counts, 0, (size_t)S->softirq_lines * n * sizeof(uint64_t));
    slot.uptime = slot.uptime1 = 0;
    slot.time = time;
}

// Processors without a line in the file keep what the slot held, so take_sample zeroes it first;
// print_utilisation later recognises an offline processor by those zeros.
void read_stat(sample &slot)
{
    FILE *f = must_fopen_for_read("/proc/stat");
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "cpu", 3) == 0) {
            cpu_sample c{};
            // The arguments follow the order of the file, where irq and softirq come before steal,
            // unlike the struct.
            sscanf(line, "%*s %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                         " %" SCNu64 " %" SCNu64,
                   &c.user, &c.nice, &c.system, &c.idle, &c.iowait, &c.irq, &c.softirq, &c.steal, &c.guest);
            // guest is left out because the kernel already counts it within user; adding it would
            // count that time twice.
            uint64_t sum = c.user + c.nice + c.system + c.idle + c.iowait + c.irq + c.softirq + c.steal;
            // "cpu" followed by a blank is the sum over the processors; "cpu3" goes to index 4.
            if (line[3] == ' ') {
                slot.cpu[0] = c;
                slot.uptime = sum;
            } else if (line[3] >= '0' && line[3] <= '9') {
                unsigned long number = strtoul(line + 3, nullptr, 10);
                if (number < S->processors) {
                    slot.cpu[number + 1] = c;
                    // A nonzero uptime1 shows that take_sample found a multi-processor system. The
                    // sum of processor 0 then replaces the value from /proc/uptime, which remains
                    // as a fallback when processor 0 has no line.
                    if (number == 0 && slot.uptime1)
                        slot.uptime1 = sum;
                }
            }
        } else if ((S->display & SHOW_SUM) && strncmp(line, "intr ", 5) == 0) {
            slot.interrupts[0] = strtoull(line + 5, nullptr, 10);
        }
        while (!strchr(line, '\n') && fgets(line, sizeof line, f))
            ;
    }
    fclose(f);
}

// totals (when given) gathers each processor's numbered interrupts.
void read_irqs(const char *path, irq_table &table, unsigned lines, uint64_t *totals)
{
    unsigned n = S->processors;
    // Cleared before the file is opened, so a missing file yields blank names instead of rows from
    // an older sample.
    memset(table.names, 0, lines * 16);
    memset(table.counts, 0, (size_t)lines * n * sizeof(uint64_t));
    FILE *f = fopen(path, "r");
    if (!f)
        return;
    // The heading names the processors: their order in the columns.
    int columns[1024];
    unsigned column_count = 0;
    static char line[65536];
    while (fgets(line, sizeof line, f)) {
        // Offline processors have no column, so the position alone does not tell the number: the
        // heading "CPU0 CPU2" gives columns {0, 2}, and the second count of a row then belongs to
        // processor 2. A number beyond the table becomes -1, and its counts are read past but not
        // stored.
        for (char *p = strstr(line, "CPU"); p && column_count < 1024; p = strstr(p, "CPU")) {
            p += 3;
            char *end;
            unsigned long number = strtoul(p, &end, 10);
            if (end == p)
                continue;
            columns[column_count++] = number < n ? (int)number : -1;
            p = end;
        }
        if (column_count)
            break;
    }
    unsigned row = 0;
    while (row < lines && fgets(line, sizeof line, f)) {
        char *colon = strchr(line, ':');
        if (!colon)
            continue;
        char *name = line + strspn(line, " \t");
        size_t length = colon > name ? colon - name : 0;
        // The size includes the NUL: "12" has length 2 and passes 3, while names of 16 or more
        // characters are cut to 15.
        copy_string_bounded(table.names[row], name, length < 16 ? length + 1 : 16);
        // A digit just before the colon tells a line such as "12:" from a named one such as
        // "NMI:"; the named ones stay out of the per-processor totals.
        bool numbered = colon > line && colon[-1] >= '0' && colon[-1] <= '9';
        char *p = colon + 1;
        for (unsigned column = 0; column < column_count; column++) {
            char *end;
            uint64_t count = strtoull(p, &end, 10);
            if (end == p)
                break;
            p = end;
            int cpu = columns[column];
            if (cpu < 0)
                continue;
            table.counts[(size_t)row * n + cpu] = count;
            if (numbered && totals)
                totals[cpu + 1] += count;
        }
        row++;
    }
    fclose(f);
}

// The order matters: read_irqs adds to the totals and so needs them zeroed, and read_stat tests
// uptime1, so that is set before the call.
void take_sample(sample &slot)
{
    time_t now = time(nullptr);
    localtime_r(&now, &slot.time);
    memset(slot.cpu, 0, (S->processors + 1) * sizeof *slot.cpu);
    memset(slot.interrupts, 0, (S->processors + 1) * sizeof *slot.interrupts);
    slot.uptime = slot.uptime1 = 0;
    if (S->processors > 1) {
        FILE *f = fopen("/proc/uptime", "r");
        unsigned long seconds = 0, hundredths = 0;
        if (f) {
            if (fscanf(f, "%lu.%lu", &seconds, &hundredths) < 1)
                seconds = hundredths = 0;
            fclose(f);
        }
        // With 100 ticks per second, an uptime of 12.34 gives 12 * 100 + 34 * 100 / 100 = 1234
        // jiffies.
        slot.uptime1 = (uint64_t)seconds * S->ticks + (uint64_t)hundredths * S->ticks / 100;
    }
    read_stat(slot);
    if (S->display & (SHOW_SUM | SHOW_IRQS))
        read_irqs("/proc/interrupts", slot.irqs, S->irq_lines, slot.interrupts);
    if (S->display & SHOW_SOFTIRQS)
        read_irqs("/proc/softirqs", slot.softirqs, S->softirq_lines, nullptr);
}

// Uses the processor's own counters as its clock. The result is 0 when nothing advanced, which
// callers check before dividing.
uint64_t own_interval(const cpu_sample &now, const cpu_sample &before)
{
    auto sum = [](const cpu_sample &c) {
        return c.user + c.nice + c.system + c.idle + c.iowait + c.irq + c.softirq + c.steal;
    };
    return increase(sum(now), sum(before));
}

void print_label(const char *time_text, unsigned line)
{
    if (line == 0)
        printf("%-11s  all", time_text);
    else
        printf("%-11s %4u", time_text, line - 1);
}

// A percentage, not a per-second rate: 25 jiffies out of 200 give 12.5. interval must not be 0;
// print_report raises it to at least 1, and print_utilisation handles own == 0 before the call.
double rate(uint64_t now, uint64_t before, uint64_t interval)
{
    return (double)increase(now, before) * 100 / interval;
}

void print_utilisation(sample &before, sample &now, const char *before_text, const char *now_text,
                       uint64_t interval)
{
    printf("\n%-11s  CPU    %%usr   %%nice    %%sys %%iowait    %%irq   %%soft  %%steal  %%guest   %%idle\n",
           before_text);
    for (unsigned line = 0; line <= S->processors; line++) {
        if (!S->selected[line])
            continue;
        cpu_sample &c = now.cpu[line];
        cpu_sample &p = before.cpu[line];
        print_label(now_text, line);
        uint64_t own = interval;
        if (line) {
            static const cpu_sample offline{};
            if (memcmp(&c, &offline, sizeof c) == 0) {
                // An offline processor keeps its last counters for the next report.
                c = p;
                printf("%8.2f%8.2f%8.2f%8.2f%8.2f%8.2f%8.2f%8.2f%8.2f\n", 0., 0., 0., 0., 0., 0., 0., 0., 0.);
                continue;
            }
            own = own_interval(c, p);
            // Counters that did not move are shown as a fully idle processor, which also avoids a
            // division by 0.
            if (own == 0) {
                printf("%8.2f%8.2f%8.2f%8.2f%8.2f%8.2f%8.2f%8.2f%8.2f\n", 0., 0., 0., 0., 0., 0., 0., 0., 100.);
                continue;
            }
        }
        // user includes guest, so guest is taken off before %usr is computed; otherwise the time
        // would appear in both columns.
        printf(" %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n",
               rate(c.user - c.guest, p.user - p.guest, own), rate(c.nice, p.nice, own),
               rate(c.system, p.system, own), rate(c.iowait, p.iowait, own), rate(c.irq, p.irq, own),
               rate(c.softirq, p.softirq, own), rate(c.steal, p.steal, own), rate(c.guest, p.guest, own),
               rate(c.idle, p.idle, own));
    }
}

void print_sum(sample &before, sample &now, const char *before_text, const char *now_text, uint64_t interval1)
{
    printf("\n%-11s  CPU    intr/s\n", before_text);
    for (unsigned line = 0; line <= S->processors; line++) {
        if (!S->selected[line])
            continue;
        print_label(now_text, line);
        // The "all" row divides by one processor's time, because the interrupts of all processors
        // fall within the same wall-clock span; the jiffies summed over processors would make the
        // rate too small.
        uint64_t interval = line ? own_interval(now.cpu[line], before.cpu[line]) : interval1;
        // Multiplying by ticks turns jiffies into seconds: 500 interrupts in 200 jiffies at 100
        // ticks are 250.00 per second.
        double value = interval ? (double)increase(now.interrupts[line], before.interrupts[line]) * S->ticks / interval
                                : 0.;
        printf(" %9.2f\n", value);
    }
}

// The count of the source called name in the earlier table, searched
// outwards from row; -1 when it had none.
long long earlier_count(const irq_table &table, unsigned lines, unsigned row, const char *name, unsigned cpu)
{
    unsigned n = S->processors;
    // From row 5 the order is 5, 4, 6, 3, 7 and so on, because a source that appears or goes
    // shifts the rows after it by a small distance.
    for (unsigned distance = 0; distance < lines; distance++) {
        for (int side = 0; side < 2; side++) {
            long long at = side ? (long long)row + distance : (long long)row - distance;
            if (at < 0 || at >= lines || (side && distance == 0))
                continue;
            if (strcmp(table.names[at], name) == 0)
                return (long long)table.counts[(size_t)at * n + cpu];
        }
    }
    return -1;
}

void print_irq_table(sample &before, sample &now, const irq_table &earlier, const irq_table &later,
                     unsigned lines, const char *before_text, const char *now_text)
{
    unsigned n = S->processors;
    printf("\n%-11s  CPU", before_text);
    // Each value takes 10 columns; a long name borrows from the next heading.
    unsigned position = 0, column = 0;
    for (unsigned row = 0; row < lines; row++) {
        const char *name = later.names[row];
        if (!*name)
            continue;
        column++;
        // Blank, name and "/s" fill width + 3 columns. The first source gets 10 - 0 - 3 = 7; if
        // its name has 9 characters, position becomes 12 and the second gets 20 - 12 - 3 = 5.
        int width = (int)(column * 10) - (int)position - 3;
        // printf takes a negative * width as left alignment, hence the 0.
        if (width < 0)
            width = 0;
        printf(" %*s/s", width, name);
        size_t length = strlen(name);
        position += 3 + ((size_t)width > length ? width : length);
    }
    putchar('\n');
    for (unsigned cpu = 0; cpu < n; cpu++) {
        if (S->processors_given && !S->selected[cpu + 1])
            continue;
        printf("%-11s %4u", now_text, cpu);
        uint64_t interval = own_interval(now.cpu[cpu + 1], before.cpu[cpu + 1]);
        for (unsigned row = 0; row < lines; row++) {
            const char *name = later.names[row];
            if (!*name)
                continue;
            uint64_t count = later.counts[(size_t)row * n + cpu];
            uint64_t previous = earlier.counts[(size_t)row * n + cpu];
            // A source can change rows between samples, so the count in the same row serves only
            // while the name still matches. Without an interval the earlier counts are zeros and
            // need no name.
            if (S->interval_given && strcmp(earlier.names[row], name) != 0) {
                long long found = earlier_count(earlier, lines, row, name, cpu);
                if (found < 0) {
                    printf("        N/A");
                    continue;
                }
                previous = (uint64_t)found;
            }
            printf("%10.2f", interval ? (double)increase(count, previous) * S->ticks / interval : 0.);
        }
        putchar('\n');
    }
}

// Chooses the divisors: uptime sums all processors and suits the "all" percentages, while uptime1
// covers one processor and suits interrupts per second. For one second at 100 ticks on 4
// processors these are about 400 and 100.
void print_report(sample &before, sample &now, const char *before_text, const char *now_text)
{
    uint64_t interval = increase(now.uptime, before.uptime);
    if (!interval)
        interval = 1;
    uint64_t interval1 = interval;
    if (S->processors > 1) {
        interval1 = increase(now.uptime1, before.uptime1);
        if (!interval1)
            interval1 = 1;
    }
    if (S->display & SHOW_CPU)
        print_utilisation(before, now, before_text, now_text, interval);
    if (S->display & SHOW_SUM)
        print_sum(before, now, before_text, now_text, interval1);
    if (S->display & SHOW_IRQS)
        print_irq_table(before, now, before.irqs, now.irqs, S->irq_lines, before_text, now_text);
    if (S->display & SHOW_SOFTIRQS)
        print_irq_table(before, now, before.softirqs, now.softirqs, S->softirq_lines, before_text, now_text);
}

const char *time_text(const sample &slot, char *buffer, size_t size)
{
    strftime(buffer, size, "%X", &slot.time);
    return buffer;
}

// strtok writes into list. "0,2" sets flags 1 and 3; flag 0, the "all" row, is set here by "ALL"
// only.
void select_processors(char *list)
{
    if (strcmp(list, "ALL") == 0) {
        memset(S->selected, 1, S->processors + 1);
        return;
    }
    for (char *item = strtok(list, ","); item; item = strtok(nullptr, ",")) {
        unsigned number = (unsigned)must_parse_nonneg_int(item);
        if (number >= S->processors)
            die("not that many processors");
        S->selected[number + 1] = 1;
    }
}

// Shared with the signal handler. mpstat_main sets it back to 0 after a wait, so alarms counted
// together lead to one report, not several.
volatile sig_atomic_t alarm_count;

void count_alarm(int)
{
    alarm_count = alarm_count + 1;
}

} // namespace

int mpstat_main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    S = (mpstat_state *)must_alloc_zeroed(sizeof *S);
    const char *irq_word = nullptr;
    char *processor_list = nullptr;
    unsigned options = parse_options(argv, "AI:P:u", &irq_word, &processor_list);
    S->processors = count_processors();
    if (!S->processors)
        S->processors = 1;
    S->ticks = (unsigned long)clock_ticks_per_second();
    S->selected = (uint8_t *)must_alloc_zeroed(S->processors + 1);
    if (irq_word) {
        // Indexed by the position of the word in the list below, so the two must keep the same
        // order; "CPU" at position 1 selects SHOW_IRQS.
        static const unsigned irq_bits[] = {SHOW_SUM, SHOW_IRQS, SHOW_SOFTIRQS, SHOW_SUM | SHOW_IRQS | SHOW_SOFTIRQS};
        int index = keyword_index("SUM\0CPU\0SCPU\0ALL\0", irq_word);
        if (index < 0)
            show_usage();
        S->display |= irq_bits[index];
    }
    if (options & 1) {
        S->display |= SHOW_CPU | SHOW_SUM | SHOW_IRQS | SHOW_SOFTIRQS;
        S->processors_given = true;
        memset(S->selected, 1, S->processors + 1);
    }
    if ((options & 8) || !S->display)
        S->display |= SHOW_CPU;
    if (processor_list) {
        S->processors_given = true;
        select_processors(processor_list);
    } else if (!(options & 1)) {
        S->selected[0] = 1;
    }
    int interval = 0, count = -1;
    if (argv[optind]) {
        interval = must_parse_nonneg_int(argv[optind]);
        if (argv[optind + 1]) {
            count = must_parse_nonneg_int(argv[optind + 1]);
            if (interval == 0 || argv[optind + 2])
                show_usage();
        }
    }
    S->interval_given = interval > 0;
    S->irq_lines = count_irq_lines("/proc/interrupts");
    S->softirq_lines = count_irq_lines("/proc/softirqs");
    for (sample &slot : S->slots)
        make_slot(slot);

    struct utsname names;
    uname(&names);
    sample &first = S->slots[0];
    take_sample(first);
    char date[64];
    strftime(date, sizeof date, "%x", &first.time);
    printf("%s %s (%s)\t%s\t_%s_\t(%u CPU)\n", names.sysname, names.release, names.nodename, date, names.machine,
           S->processors);
    char before_text[64], now_text[64];
    if (!S->interval_given) {
        clear_slot(S->slots[1], first.time);
        print_report(S->slots[1], first, time_text(S->slots[1], before_text, sizeof before_text),
                     time_text(first, now_text, sizeof now_text));
        return 0;
    }
    copy_slot(S->slots[2], first);
    signal(SIGALRM, count_alarm);
    struct itimerval timer = {{interval, 0}, {interval, 0}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    sigset_t alarm_only, waiting;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    // SIGALRM stays blocked from here on except inside sigsuspend, which unblocks it and sleeps in
    // one step. An alarm between the test of alarm_count and the sleep therefore stays pending and
    // wakes sigsuspend instead of being missed.
    sigprocmask(SIG_BLOCK, &alarm_only, &waiting);
    sigdelset(&waiting, SIGALRM);
    unsigned current = 0;
    for (int reports = 0; count < 0 || reports < count; reports++) {
        while (!alarm_count)
            sigsuspend(&waiting);
        alarm_count = 0;
        unsigned next = current ^ 1;
        take_sample(S->slots[next]);
        print_report(S->slots[current], S->slots[next], time_text(S->slots[current], before_text, sizeof before_text),
                     time_text(S->slots[next], now_text, sizeof now_text));
        current = next;
    }
    // Reached only when a count was given; it spans the time from the first sample to the last.
    print_report(S->slots[2], S->slots[current], "Average:", "Average:");
    return 0;
}
