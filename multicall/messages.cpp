// Message composition and emission, the die path and stream status checks.
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

// Turns printf-style reports into a line of the form "applet: message: error text" and sends it to
// stderr, syslog or both, as message_targets selects. The report_ functions return to their
// caller, while the die functions finish in die_exit, which runs die_hook if set and exits with
// failure_exit_code. These settings are process-wide, so a change affects every later message or
// exit.
const char *current_applet = "corvane";
uint8_t failure_exit_code = 1;
uint8_t message_targets = MESSAGE_TO_STDERR;
int8_t syslog_priority = LOG_ERR;
const char standard_input_name[] = "standard input";

static const char message_end[] = "\n";

void emit_message(const char *format, va_list args, const char *error_text)
{
    if (!message_targets)
        return;
    if (!format)
        format = "";
    // The two extra bytes are for the ": " after the applet name.
    size_t prefix_length = strlen(current_applet) + 2;
    size_t error_length = error_text ? strlen(error_text) : 0;
    char stack_buffer[80];
    char *text = stack_buffer;
    char *heap = nullptr;
    int message_length = -1;
    va_list copy;
    if (prefix_length < sizeof stack_buffer) {
        // args may be formatted a second time for the heap, so each pass consumes its own copy.
        va_copy(copy, args);
        size_t room = sizeof stack_buffer - prefix_length;
        message_length = vsnprintf(stack_buffer + prefix_length, room, format, copy);
        va_end(copy);
        // vsnprintf returns the untruncated length, so a cut-off message fails this test too. The
        // limit leaves room for a second ": ", the newline and the NUL: lengths adding up to 75
        // need at most 79 of the 80 bytes.
        if (message_length < 0 || prefix_length + message_length + error_length + 1 > 76)
            message_length = -1;
    }
    if (message_length < 0) {
        va_copy(copy, args);
        message_length = vasprintf(&heap, format, copy);
        va_end(copy);
        if (message_length < 0)
            return;
        // The 4 covers the ": " before the error text, the newline and the NUL.
        char *whole = (char *)realloc(heap, prefix_length + message_length + error_length + 4);
        if (!whole) {
            // Better the bare message than nothing at all.
            if (message_targets & MESSAGE_TO_STDERR) {
                fflush(nullptr);
                full_write(2, heap, message_length);
                full_write(2, message_end, 1);
            }
            free(heap);
            return;
        }
        heap = whole;
        // Source and destination overlap, so memcpy would not do here.
        memmove(heap + prefix_length, heap, message_length + 1);
        text = heap;
    }
    memcpy(text, current_applet, prefix_length - 2);
    memcpy(text + prefix_length - 2, ": ", 2);
    size_t used = prefix_length + message_length;
    if (error_text) {
        // An empty format gives "applet: error text" without a doubled separator.
        if (*format) {
            memcpy(text + used, ": ", 2);
            used += 2;
        }
        memcpy(text + used, error_text, error_length);
        used += error_length;
    }
    // Copies the newline and its NUL, but used counts only the newline: write must not send the
    // NUL, while syslog needs it.
    memcpy(text + used, message_end, 2);
    used += 1;
    if (message_targets & MESSAGE_TO_STDERR) {
        fflush(nullptr);
        full_write(2, text, used);
    }
    if (message_targets & MESSAGE_TO_SYSLOG)
        syslog(syslog_priority, "%s", text + prefix_length);
    free(heap);
}

void report_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    emit_message(format, args, nullptr);
    va_end(args);
}

static const char *errno_text(void)
{
    return errno ? strerror(errno) : nullptr;
}

void report_perror(const char *format, ...)
{
    // errno is captured first because formatting and output may change it. When it is 0 the
    // message gets no error suffix.
    const char *error_text = errno_text();
    va_list args;
    va_start(args, format);
    emit_message(format, args, error_text);
    va_end(args);
}

void die(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    emit_message(format, args, nullptr);
    va_end(args);
    die_exit();
}

void die_perror(const char *format, ...)
{
    const char *error_text = errno_text();
    va_list args;
    va_start(args, format);
    emit_message(format, args, error_text);
    va_end(args);
    die_exit();
}

void report_perror_text(const char *text)
{
    report_perror("%s", text);
}

void die_perror_text(const char *text)
{
    die_perror("%s", text);
}

void die_exit(void)
{
    if (die_hook)
        die_hook();
    exit(failure_exit_code);
}

void flush_stdout_and_exit(int status)
{
    // Successful exits also go through die_exit, so that die_hook runs for them too.
    failure_exit_code = status;
    if (fflush(stdout))
        die_perror_text("standard output");
    die_exit();
}

void die_if_stream_error(FILE *stream, const char *name)
{
    if (ferror(stream))
        die("%s: I/O error", name);
}

void die_if_stdout_error(void)
{
    die_if_stream_error(stdout, "standard output");
}

int close_stream_status(FILE *stream)
{
    int failed = ferror(stream);
    // ferror does not set errno, so a stream error found late is given a generic one.
    if (failed)
        errno = EIO;
    if (stream != stdin && fclose(stream))
        failed = 1;
    return failed;
}

void kill_self_with_signal(int signal_number)
{
    // The default action must be restored and the signal unblocked before raise, so that the
    // parent sees a real death by signal. If the default action does not terminate, the exit
    // status imitates the shell: signal 17 gives 145.
    signal(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);
}
