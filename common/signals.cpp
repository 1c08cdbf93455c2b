// The signal name table, conversions between names and numbers, and the
// handler and mask helpers.
#include "common/signals.h"
#include "common/numbers.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Builds a table of signal names at compile time, indexed by signal number, and converts in both
// directions between names and numbers. The names are copied one at a time into a zero-filled
// table, so a number without a name keeps an empty slot, which the lookups and the listing treat
// as having no name. Parsing tries a decimal number first and then a name, while formatting falls
// back to digits for numbers the table cannot name.
struct name_slots {
    char names[32][7];
};

// Copies the letters without their NUL. The slot was zeroed beforehand, so a name of at most six
// letters, such as VTALRM, still ends in one.
constexpr void put(name_slots &t, int number, const char *name)
{
    for (int i = 0; name[i]; i++)
        t.names[number][i] = name[i];
}

// Indexed by the platform's own numbers, so the table follows the router's
// numbering when built for it.
constexpr name_slots make_names()
{
    name_slots t{};
    put(t, 0, "EXIT");
    put(t, SIGHUP, "HUP");
    put(t, SIGINT, "INT");
    put(t, SIGQUIT, "QUIT");
    put(t, SIGILL, "ILL");
    put(t, SIGTRAP, "TRAP");
    put(t, SIGABRT, "ABRT");
#if defined(SIGSTKFLT)
    put(t, SIGSTKFLT, "STKFLT");
#elif defined(SIGEMT)
    put(t, SIGEMT, "STKFLT");   // the router's tools have always called slot 7 so
#endif
    put(t, SIGFPE, "FPE");
    put(t, SIGKILL, "KILL");
    put(t, SIGBUS, "BUS");
    put(t, SIGSEGV, "SEGV");
    put(t, SIGSYS, "SYS");
    put(t, SIGPIPE, "PIPE");
    put(t, SIGALRM, "ALRM");
    put(t, SIGTERM, "TERM");
    put(t, SIGUSR1, "USR1");
    put(t, SIGUSR2, "USR2");
    put(t, SIGCHLD, "CHLD");
    put(t, SIGPWR, "PWR");
    put(t, SIGWINCH, "WINCH");
    put(t, SIGURG, "URG");
    put(t, SIGPOLL, "POLL");
    put(t, SIGSTOP, "STOP");
    put(t, SIGTSTP, "TSTP");
    put(t, SIGCONT, "CONT");
    put(t, SIGTTIN, "TTIN");
    put(t, SIGTTOU, "TTOU");
    put(t, SIGVTALRM, "VTALRM");
    put(t, SIGPROF, "PROF");
    put(t, SIGXCPU, "XCPU");
    put(t, SIGXFSZ, "XFSZ");
    return t;
}

constexpr name_slots table = make_names();
static_assert(table.names[SIGTERM][0] == 'T' && table.names[0][0] == 'E');

} // namespace

// Same storage as the constexpr table; the array form is what callers index.
const char signal_names[32][7] = {
#define SLOT(n) {table.names[n][0], table.names[n][1], table.names[n][2], table.names[n][3], \
                 table.names[n][4], table.names[n][5], 0}
    SLOT(0), SLOT(1), SLOT(2), SLOT(3), SLOT(4), SLOT(5), SLOT(6), SLOT(7),
    SLOT(8), SLOT(9), SLOT(10), SLOT(11), SLOT(12), SLOT(13), SLOT(14), SLOT(15),
    SLOT(16), SLOT(17), SLOT(18), SLOT(19), SLOT(20), SLOT(21), SLOT(22), SLOT(23),
    SLOT(24), SLOT(25), SLOT(26), SLOT(27), SLOT(28), SLOT(29), SLOT(30), SLOT(31),
#undef SLOT
};

int signal_number(const char *text)
{
    // Success is judged by errno after the conversion, so the caller's value is put aside and
    // restored either way.
    int saved = errno;
    unsigned number = text_to_uint(text, nullptr, 10);
    bool numeric = errno == 0;
    errno = saved;
    if (numeric)
        return (int)number;
    if (strncasecmp(text, "SIG", 3) == 0)
        text += 3;
    // Empty slots must be skipped: a bare "SIG" leaves an empty text here, which would otherwise
    // match the first unnamed number.
    for (int i = 0; i < 32; i++)
        if (signal_names[i][0] && strcasecmp(text, signal_names[i]) == 0)
            return i;
    return -1;
}

const char *signal_name(int number)
{
    if (number >= 0 && number < 32 && signal_names[number][0])
        return signal_names[number];
    return int_to_static_text(number);
}

void print_signal_list(void)
{
    for (int i = 1; i < 32; i++)
        if (signal_names[i][0])
            printf("%2u) %s\n", i, signal_names[i]);
}

// ---- handlers and masks ----------------------------------------------------------

volatile uint8_t last_signal;

void record_signal(int signal_number)
{
    last_signal = (uint8_t)signal_number;
}

int set_signal_action(int signal_number, const struct sigaction *action)
{
    return sigaction(signal_number, action, nullptr);
}

int set_signal_mask_all(int how)
{
    sigset_t all;
    sigfillset(&all);
    return sigprocmask(how, &all, nullptr);
}

void set_signals(uint32_t signal_bits, void (*handler)(int))
{
    for (int n = 0; n < 32; n++)
        if (signal_bits & (1u << n))
            signal(n, handler);
}

void unblock_signal(int signal_number)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

void set_signal_restarting(int signal_number, void (*handler)(int))
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = handler;
    sigaction(signal_number, &action, nullptr);
}
