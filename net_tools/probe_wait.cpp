// The waiting shared by ping and arping.
#include "net_tools/probe_wait.h"

#include <cstring>
#include <ctime>
#include <poll.h>

// Keeps SIGINT blocked except while ppoll sleeps, so one arriving between the flag test and the
// sleep still ends the wait.
volatile sig_atomic_t probe_interrupted;

namespace {

sigset_t waiting_mask;

void note_interrupt(int)
{
    probe_interrupted = 1;
}

} // namespace

void catch_interrupt_for_probe(void)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &waiting_mask);
    // The inherited mask may itself block SIGINT, which would make the wait deaf to it.
    sigdelset(&waiting_mask, SIGINT);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = note_interrupt;
    sigaction(SIGINT, &action, nullptr);
}

uint64_t monotonic_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000 + (uint64_t)now.tv_nsec / 1000000;
}

int probe_wait(int fd, uint64_t due_ms)
{
    uint64_t now = monotonic_ms();
    if (probe_interrupted || now >= due_ms)
        return 0;
    uint64_t left = due_ms - now;
    // 2500 ms become 2 s and 500000000 ns.
    struct timespec timeout = {(time_t)(left / 1000), (long)(left % 1000) * 1000000};
    struct pollfd wanted = {fd, POLLIN, 0};
    // A timeout (0) and an interrupted call (-1) both yield 0.
    return ppoll(&wanted, 1, &timeout, &waiting_mask) > 0 && !probe_interrupted;
}
