// Signal names: one table indexed by signal number, for reading and printing.
#pragma once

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
