// time: run a command, then report its times and resource use.
#include "common/clocks.h"
#include "common/options.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs a command in a child process, waits for it and prints its times and resource use on
// standard error. time_main fills a time_report from the clock and wait3, picks one of three
// formats and hands both to print_report, which expands the % letters much as printf would. The
// command's own outcome becomes the exit status.
struct time_report {
    // Points into argv, ends with a null pointer and is not owned.
    char **command;
    int status;                 // as wait3 gave it
    // Wall-clock time from just before the fork until the wait ended.
    unsigned long elapsed_ms;
    struct rusage usage;
};

} // namespace

// The letters are those of the switch in print_report. There is no newline at the end because
// print_report adds one.
static const char verbose_format[] =
    "\tCommand being timed: \"%C\"\n"
    "\tUser time (seconds): %U\n"
    "\tSystem time (seconds): %S\n"
    "\tPercent of CPU this job got: %P\n"
    "\tElapsed (wall clock) time (h:mm:ss or m:ss): %E\n"
    "\tAverage shared text size (kbytes): %X\n"
    "\tAverage unshared data size (kbytes): %D\n"
    "\tAverage stack size (kbytes): %p\n"
    "\tAverage total size (kbytes): %K\n"
    "\tMaximum resident set size (kbytes): %M\n"
    "\tAverage resident set size (kbytes): %t\n"
    "\tMajor (requiring I/O) page faults: %F\n"
    "\tMinor (reclaiming a frame) page faults: %R\n"
    "\tVoluntary context switches: %w\n"
    "\tInvoluntary context switches: %c\n"
    "\tSwaps: %W\n"
    "\tFile system inputs: %I\n"
    "\tFile system outputs: %O\n"
    "\tSocket messages sent: %s\n"
    "\tSocket messages received: %r\n"
    "\tSignals delivered: %k\n"
    "\tPage size (bytes): %Z\n"
    "\tExit status: %x";

static unsigned long milliseconds(const struct timeval &t)
{
    // Cuts to whole milliseconds: 1 s and 234567 us give 1234.
    return (unsigned long)t.tv_sec * 1000 + t.tv_usec / 1000;
}

// Minutes, seconds and hundredths below an hour, else hours, minutes, seconds.
static void print_clock(unsigned long seconds, unsigned hundredths)
{
    // 75 seconds print as "1m 15.00s" and 3725 as "1h 2m 05s", where the hundredths are dropped.
    if (seconds < 3600)
        printf("%lum %lu.%02us", seconds / 60, seconds % 60, hundredths);
    else
        printf("%luh %lum %02lus", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

static unsigned long pages_to_kb(unsigned long pages, unsigned long page_size)
{
    // When the product would pass 2147483647, the division comes first, at the cost of some
    // precision: 1000000 pages of 4096 bytes give 4096 * 976 = 3997696 instead of 4000000. The
    // test on pages prevents a division by zero.
    if (pages && page_size > 2147483647UL / pages)
        return page_size * (pages / 1024);
    return pages * page_size / 1024;
}

static void print_report(const char *format, const time_report &r)
{
    const struct rusage &u = r.usage;
    unsigned long page_size = (unsigned long)getpagesize();
    unsigned long cpu_ms = milliseconds(u.ru_utime) + milliseconds(u.ru_stime);
    // The ru_ix, ru_id and ru_is sizes are totals accumulated over time, so the averages divide
    // them by CPU time in hundredths of a second. 250 ms give 25, and less than 10 ms counts as 1
    // to avoid dividing by zero.
    unsigned long ticks = cpu_ms / 10 ? cpu_ms / 10 : 1;
    for (const char *p = format; *p; p++) {
        // A "%" at the very end has no letter after it and is printed as it is.
        if (*p != '%' || !p[1]) {
            putchar(*p);
            continue;
        }
        switch (*++p) {
        case 'C':
            for (char **word = r.command; *word; word++)
                printf(word == r.command ? "%s" : " %s", *word);
            break;
        case 'e':
            // Plain seconds with hundredths, cut rather than rounded: 1239 ms print as 1.23. E
            // shows the same time in the clock form.
            printf("%lu.%02lu", r.elapsed_ms / 1000, r.elapsed_ms % 1000 / 10);
            break;
        case 'E':
            print_clock(r.elapsed_ms / 1000, (unsigned)(r.elapsed_ms % 1000 / 10));
            break;
        case 'U':
            printf("%lu.%02lu", (unsigned long)u.ru_utime.tv_sec, (unsigned long)u.ru_utime.tv_usec / 10000);
            break;
        case 'S':
            printf("%lu.%02lu", (unsigned long)u.ru_stime.tv_sec, (unsigned long)u.ru_stime.tv_usec / 10000);
            break;
        case 'u':
            print_clock(u.ru_utime.tv_sec, (unsigned)(u.ru_utime.tv_usec / 10000));
            break;
        case 'T':
            print_clock(u.ru_stime.tv_sec, (unsigned)(u.ru_stime.tv_usec / 10000));
            break;
        case 'P':
            // May exceed 100 when several threads run at once: 1500 ms of CPU in 1000 ms gives
            // 150%. A run too short to measure shows "?%".
            if (r.elapsed_ms)
                printf("%lu%%", cpu_ms * 100 / r.elapsed_ms);
            else
                printf("?%%");
            break;
        case 'X':
            printf("%lu", pages_to_kb(u.ru_ixrss, page_size) / ticks);
            break;
        case 'D':
            printf("%lu", pages_to_kb(u.ru_idrss + u.ru_isrss, page_size) / ticks);
            break;
        case 'p':
            printf("%lu", pages_to_kb(u.ru_isrss, page_size) / ticks);
            break;
        case 'K':
            printf("%lu", pages_to_kb(u.ru_idrss + u.ru_isrss + u.ru_ixrss, page_size) / ticks);
            break;
        case 'M':
            // Linux already reports the peak resident size in kilobytes;
            // converting it from pages again would multiply it by four.
            printf("%lu", (unsigned long)u.ru_maxrss);
            break;
        case 't':
            printf("%lu", pages_to_kb(u.ru_idrss, page_size) / ticks);
            break;
        case 'F':
            printf("%lu", (unsigned long)u.ru_majflt);
            break;
        case 'R':
            printf("%lu", (unsigned long)u.ru_minflt);
            break;
        case 'w':
            printf("%lu", (unsigned long)u.ru_nvcsw);
            break;
        case 'c':
            printf("%lu", (unsigned long)u.ru_nivcsw);
            break;
        case 'W':
            printf("%lu", (unsigned long)u.ru_nswap);
            break;
        case 'I':
            printf("%lu", (unsigned long)u.ru_inblock);
            break;
        case 'O':
            printf("%lu", (unsigned long)u.ru_oublock);
            break;
        case 's':
            printf("%lu", (unsigned long)u.ru_msgsnd);
            break;
        case 'r':
            printf("%lu", (unsigned long)u.ru_msgrcv);
            break;
        case 'k':
            printf("%lu", (unsigned long)u.ru_nsignals);
            break;
        case 'Z':
            printf("%u", (unsigned)page_size);
            break;
        case 'x':
            printf("%u", (unsigned)WEXITSTATUS(r.status));
            break;
        default:
            // An unknown letter comes out as written, with its "%".
            putchar('%');
            putchar(*p);
            break;
        }
    }
    putchar('\n');
}

int time_main(int argc, char **argv)
{
    option_rules = "-1";
    uint32_t options = parse_options(argv, "+vp");
    time_report r;
    // If waiting fails, the report is still printed, and it then shows zeros rather than stray
    // memory.
    memset(&r, 0, sizeof r);
    r.command = argv + optind;

    uint64_t start = now_ms();
    // Output still buffered here would otherwise be copied into the child and could be written
    // twice.
    fflush(nullptr);
    // fork, not vfork: a child that cannot exec ends through the message
    // and exit path, which must not run in memory shared with us.
    pid_t child = fork();
    if (child < 0)
        die_perror("fork");
    if (child == 0)
        must_exec(r.command);

    void (*saved_int)(int) = signal(SIGINT, SIG_IGN);
    void (*saved_quit)(int) = signal(SIGQUIT, SIG_IGN);
    for (;;) {
        // An interrupted wait is repeated. Should another child be reaped first, its status and
        // usage are overwritten by the next successful wait.
        pid_t got = wait3(&r.status, 0, &r.usage);
        if (got == child)
            break;
        if (got < 0 && errno != EINTR) {
            report_perror("wait");
            break;
        }
    }
    r.elapsed_ms = (unsigned long)(now_ms() - start);
    signal(SIGINT, saved_int);
    signal(SIGQUIT, saved_quit);

    // From here on printf writes to standard error, which keeps the report out of the command's
    // own output.
    must_dup2(2, 1);
    if (WIFSIGNALED(r.status))
        printf("Command terminated by signal %u\n", (unsigned)WTERMSIG(r.status));
    else if (WEXITSTATUS(r.status))
        printf("Command exited with non-zero status %u\n", (unsigned)WEXITSTATUS(r.status));
    // p is bit 1 and v is bit 0, so -p wins when both are given.
    const char *format = (options & 0x2) ? "real %e\nuser %U\nsys %S"
                         : (options & 0x1) ? verbose_format
                                           : "real\t%E\nuser\t%u\nsys\t%T";
    print_report(format, r);
    fflush(stdout);
    // A command killed by a signal yields the bare signal number, 9 for SIGKILL, without the 128
    // that shells add.
    return WIFSIGNALED(r.status) ? WTERMSIG(r.status) : WEXITSTATUS(r.status);
}
