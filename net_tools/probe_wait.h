// The waiting shared by ping and arping: SIGINT only sets a flag, and the
// main loop sleeps in ppoll with SIGINT let through, so timed steps and the
// final statistics always run in ordinary code.
#pragma once

#include <csignal>
#include <cstdint>

extern volatile sig_atomic_t probe_interrupted;

// Blocks SIGINT outside probe_wait and installs the flag-setting handler.
void catch_interrupt_for_probe(void);
uint64_t monotonic_ms(void);
// Waits until fd is readable (1), due_ms has come (0) or SIGINT arrived
// (probe_interrupted set, 0).
int probe_wait(int fd, uint64_t due_ms);
