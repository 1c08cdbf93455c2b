// Symbolic and octal file modes as users type them (755, u+x,go-w).
#pragma once

#include <sys/types.h>

// Applies the text to start_mode (whose file-type bits are only read, for X);
// returns the new permission bits, or -1 when the text is invalid.
long parse_mode(const char *text, mode_t start_mode);
