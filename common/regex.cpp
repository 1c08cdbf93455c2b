#include "common/regex.h"
#include "multicall/core.h"

#include <cstdio>
#include <cstring>

// The end of a bracket expression that starts at open (the '['), or null when
// it never closes (regcomp then reports it). A ']' first, after an optional
// '^', is a member; "[:", "[." and "[=" run to their own closing pair.
static const char *bracket_end(const char *open)
{
    const char *p = open + 1;
    if (*p == '^')
        p++;
    if (*p == ']')
        p++;
    for (; *p; p++) {
        if (*p == ']')
            return p;
        if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            char kind = p[1];
            const char *q = p + 2;
            while (*q && !(q[0] == kind && q[1] == ']'))
                q++;
            if (!*q)
                return nullptr;
            p = q + 1;
        }
    }
    return nullptr;
}

// The group depth, and through anchors (when given) the number of anchors.
static int scan_regex(const char *pattern, int flags, int *anchors)
{
    bool extended = flags & REG_EXTENDED;
    int depth = 0, deepest = 0, stacked = 0, copying = 0;
    for (const char *p = pattern; *p; p++) {
        bool open = false, close = false, repeat = false;
        if (*p == '[') {
            const char *end = bracket_end(p);
            if (!end)
                break;
            p = end;
            stacked = copying = 0;
            continue;
        }
        if (*p == '\\') {
            if (!p[1])
                break;
            p++;
            open = !extended && *p == '(';
            close = !extended && *p == ')';
            repeat = !extended && (*p == '+' || *p == '?' || *p == '{');
        } else {
            open = extended && *p == '(';
            close = extended && *p == ')';
            repeat = *p == '*' || (extended && (*p == '+' || *p == '?' || *p == '{'));
            if (anchors && (*p == '^' || *p == '$'))
                ++*anchors;
        }
        if (repeat && *p == '{') {
            const char *end = strchr(p, '}');
            if (!end)
                break;
            p = end;
        }
        // Each repetition of a repetition wraps it once more. "+" and
        // intervals make regcomp copy what they repeat, so a run of them past
        // the stacking bound counts as too deep whatever its groups.
        stacked = repeat ? stacked + 1 : 0;
        copying = repeat ? copying + (*p == '+' || *p == '}') : 0;
        if (copying > regex_stacked_limit)
            deepest = regex_nesting_limit + 1;
        if (stacked > 1 && depth + stacked - 1 > deepest)
            deepest = depth + stacked - 1;
        if (open && ++depth > deepest)
            deepest = depth;
        if (close && depth > 0)
            depth--;
    }
    return deepest;
}

int regex_group_depth(const char *pattern, int flags)
{
    return scan_regex(pattern, flags, nullptr);
}

int compile_regex(regex_t *regex, const char *pattern, int flags, char *message, size_t size)
{
    int anchors = 0;
    if (scan_regex(pattern, flags, &anchors) > regex_nesting_limit) {
        snprintf(message, size, "nested too deeply");
        return REG_ESPACE;
    }
    if (anchors > regex_anchor_limit) {
        snprintf(message, size, "too many anchors");
        return REG_ESPACE;
    }
    int error = regcomp(regex, pattern, flags);
    if (error)
        regerror(error, regex, message, size);
    return error;
}

void must_compile_regex(regex_t *regex, const char *pattern, int flags)
{
    char message[256];
    if (compile_regex(regex, pattern, flags, message, sizeof message))
        die("bad regex '%s': %s", pattern, message);
}
