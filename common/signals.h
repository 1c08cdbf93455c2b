// Signal names (one table indexed by signal number, for reading and printing)
// and the handler and mask helpers.
#pragma once

#include <csignal>
#include <cstdint>

// 32 slots of at most six letters; slot 0 is the shell's exit pseudo-signal.
extern const char signal_names[32][7];

// "TERM", "sigterm", "SIGTERM" or "15"; -1 when unknown. Numbers are not
// range-checked: the callers do that.
int signal_number(const char *text);
// The name, or the number in decimal in a static buffer that the next call
// overwrites.
const char *signal_name(int number);
// " 1) HUP" ... one line per named signal 1 to 31 on standard output.
void print_signal_list(void);

// ---- handlers and masks ----------------------------------------------------------

// The last signal that record_signal caught.
extern volatile uint8_t last_signal;
void record_signal(int signal_number);
int set_signal_action(int signal_number, const struct sigaction *action);
int set_signal_mask_all(int how);
// signal(n, handler) for every n whose bit 1 << n is set, lowest first.
void set_signals(uint32_t signal_bits, void (*handler)(int));
void unblock_signal(int signal_number);
// Interrupted calls resume (SA_RESTART, empty mask).
void set_signal_restarting(int signal_number, void (*handler)(int));
