// parse_mode: octal and symbolic (u+x,go-w) file modes.
#include "common/modes.h"

#include <cstdlib>
#include <sys/stat.h>

// Turns a mode string into permission bits, or -1 when it is malformed. A leading octal digit
// selects a plain number; other text is read as comma-separated clauses applied left to right to
// the starting mode, so later clauses see the results of earlier ones. The helpers supply the
// masks that confine each change to the chosen classes.
static mode_t class_bits(char c)
{
    switch (c) {
    case 'a': return 07777;
    case 'u': return 04700;
    case 'g': return 02070;
    case 'o': return 00007;
    }
    return 0;
}

// "g=u": spread the read, write and execute bits of one class to all three.
static mode_t copied_class_bits(mode_t mode, char c)
{
    unsigned shift = c == 'u' ? 6 : c == 'g' ? 3 : 0;
    unsigned rwx = (mode >> shift) & 7;
    return (rwx & 4 ? 0444 : 0) | (rwx & 2 ? 0222 : 0) | (rwx & 1 ? 0111 : 0);
}

static mode_t current_umask(void)
{
    // The mask can only be read by setting it, so the second call puts the old value back.
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

long parse_mode(const char *text, mode_t start_mode)
{
    if (*text >= '0' && *text <= '7') {
        char *end;
        unsigned long value = strtoul(text, &end, 8);
        if (*end || value >= 010000)
            return -1;
        return (long)value;
    }
    mode_t mode = start_mode & 07777;
    const char *p = text;
    while (*p) {
        mode_t who = 0;
        for (mode_t bits; (bits = class_bits(*p)); p++)
            who |= bits;
        do {
            char op = *p;
            if (op != '+' && op != '-' && op != '=')
                return -1;
            p++;
            mode_t bits = 0;
            if (*p == 'u' || *p == 'g' || *p == 'o') {
                // from the starting mode, not what earlier clauses made of it
                bits = copied_class_bits(start_mode, *p++);
            } else {
                for (;; p++) {
                    if (*p == 'r')
                        bits |= 0444;
                    else if (*p == 'w')
                        bits |= 0222;
                    else if (*p == 'x')
                        bits |= 0111;
                    else if (*p == 'X') {
                        if (S_ISDIR(start_mode) || (mode & 0111))
                            bits |= 0111;
                    } else if (*p == 's')
                        bits |= 06000;
                    else if (*p == 't')
                        bits |= 01000;
                    else
                        break;
                }
            }
            if (op == '=')
                mode &= ~(who ? who : 07777);
            mode_t mask = who ? who : ~current_umask() & 07777;
            if (op == '-')
                mode &= ~(bits & mask);
            else
                mode |= bits & mask;
        } while (*p && *p != ',');
        if (*p == ',')
            p++;
    }
    return (long)mode;
}
