// logger and dmesg: writing to the system log and reading the kernel's.
#include "common/options.h"
#include "multicall/core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/klog.h>
#include <syslog.h>
#include <unistd.h>

struct logger_name {
    char name[9];
    uint8_t code;
};

static constexpr logger_name logger_levels[] = {
    {"alert", LOG_ALERT}, {"crit", LOG_CRIT},     {"debug", LOG_DEBUG}, {"emerg", LOG_EMERG},
    {"err", LOG_ERR},     {"error", LOG_ERR},     {"info", LOG_INFO},   {"none", 16},
    {"notice", LOG_NOTICE}, {"panic", LOG_EMERG}, {"warn", LOG_WARNING}, {"warning", LOG_WARNING},
};

static constexpr logger_name logger_facilities[] = {
    {"auth", LOG_AUTH >> 3},     {"authpriv", LOG_AUTHPRIV >> 3}, {"cron", LOG_CRON >> 3},
    {"daemon", LOG_DAEMON >> 3}, {"ftp", LOG_FTP >> 3},           {"kern", LOG_KERN >> 3},
    {"lpr", LOG_LPR >> 3},       {"mail", LOG_MAIL >> 3},         {"mark", 192 >> 3},
    {"news", LOG_NEWS >> 3},     {"security", LOG_AUTH >> 3},     {"syslog", LOG_SYSLOG >> 3},
    {"user", LOG_USER >> 3},     {"uucp", LOG_UUCP >> 3},         {"local0", LOG_LOCAL0 >> 3},
    {"local1", LOG_LOCAL1 >> 3}, {"local2", LOG_LOCAL2 >> 3},     {"local3", LOG_LOCAL3 >> 3},
    {"local4", LOG_LOCAL4 >> 3}, {"local5", LOG_LOCAL5 >> 3},     {"local6", LOG_LOCAL6 >> 3},
    {"local7", LOG_LOCAL7 >> 3},
};

// A number, or a name from the table; scale multiplies a table code.
template <size_t N>
static int logger_code(const char *part, const logger_name (&table)[N], int scale, const char *kind,
                       const char *whole)
{
    if (*part >= '0' && *part <= '9')
        return atoi(part);
    for (const logger_name &entry : table)
        if (strcasecmp(entry.name, part) == 0)
            return entry.code * scale;
    die("unknown %s name: %s", kind, whole);
}

static int logger_priority(const char *text)
{
    char *copy = must_strdup(text);
    char *dot = strchr(copy, '.');
    int facility = LOG_USER;
    const char *level_text = copy;
    if (dot) {
        *dot = '\0';
        facility = logger_code(copy, logger_facilities, 8, "facility", text);
        level_text = dot + 1;
    }
    int level = logger_code(level_text, logger_levels, 1, "priority", text);
    free(copy);
    return (level & LOG_PRIMASK) | (facility & LOG_FACMASK);
}

int logger_main(int argc, char **argv)
{
    const char *tag = must_strdup(user_name_or_number(geteuid()));
    const char *priority_text = nullptr;
    unsigned options = parse_options(argv, "p:st:", &priority_text, &tag);
    openlog(tag, (options & 2) ? LOG_PERROR : 0, LOG_USER);
    int priority = priority_text ? logger_priority(priority_text) : (LOG_USER | LOG_NOTICE);
    char **words = argv + optind;
    if (*words) {
        size_t length = 0;
        for (char **w = words; *w; w++)
            length += strlen(*w) + 1;
        char *message = (char *)must_alloc(length);
        char *end = message;
        for (char **w = words; *w; w++) {
            if (w != words)
                *end++ = ' ';
            end = stpcpy(end, *w);
        }
        // The message is data: a "%" in it must reach the log as it is.
        syslog(priority, "%s", message);
        return 0;
    }
    char line[1024];
    while (fgets(line, sizeof line, stdin)) {
        size_t length = strlen(line);
        if (length && line[length - 1] == '\n')
            line[--length] = '\0';
        if (length)
            syslog(priority, "%s", line);
    }
    return 0;
}

enum { KLOG_READ_ALL = 3, KLOG_READ_CLEAR = 4, KLOG_CONSOLE_LEVEL = 8, KLOG_SIZE_BUFFER = 10 };

int dmesg_main(int argc, char **argv)
{
    int size = 0, level = 0;
    option_rules = "s+:n+";
    unsigned options = parse_options(argv, "cs:n:r", &size, &level);
    if (options & 4) {
        if (klogctl(KLOG_CONSOLE_LEVEL, nullptr, level) < 0)
            die_perror("klogctl");
        return 0;
    }
    if (!(options & 2))
        size = klogctl(KLOG_SIZE_BUFFER, nullptr, 0);
    if (size < 16 * 1024)
        size = 16 * 1024;
    if (size > 16 * 1024 * 1024)
        size = 16 * 1024 * 1024;
    char *buffer = (char *)must_alloc(size + 1);   // room for a final newline
    int length = klogctl((options & 1) ? KLOG_READ_CLEAR : KLOG_READ_ALL, buffer, size);
    if (length < 0)
        die_perror("klogctl");
    if (length == 0)
        return 0;
    if (options & 8) {
        full_write(STDOUT_FILENO, buffer, length);
        if (buffer[length - 1] != '\n')
            full_write(STDOUT_FILENO, "\n", 1);
        return 0;
    }
    // Drop the "<level>" that starts every line.
    char *out = buffer;
    bool line_start = true;
    for (int i = 0; i < length; i++) {
        if (line_start && buffer[i] == '<') {
            char *close = (char *)memchr(buffer + i, '>', length - i);
            if (close) {
                i = close - buffer;
                line_start = false;
                continue;
            }
        }
        line_start = buffer[i] == '\n';
        *out++ = buffer[i];
    }
    if (out > buffer && out[-1] != '\n')
        *out++ = '\n';
    full_write(STDOUT_FILENO, buffer, out - buffer);
    return 0;
}
