// date (show or set the time in several formats) and touch.
#include "multicall/core.h"
#include "common/dates.h"
#include "common/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

// Shows or sets the system time, and stamps files with a chosen time. date_main settles on one
// time_t, taken from a reference file, the clock or a text, may write it to the system clock, then
// prints it through a strftime format. touch_main likewise reduces its options to one time and
// applies it to each named file. Both get their options from parse_options as a bit mask, in which
// each constant matches the position of its letter in the option string, so the two must change
// together.
enum { DATE_R = 1, DATE_S = 2, DATE_U = 4, DATE_D = 8, DATE_REF = 16, DATE_K = 32, DATE_I = 64,
       DATE_BIG_D = 128 };

static const char date_long_options[] =
    "rfc-822\0" "\0" "R"
    "rfc-2822\0" "\0" "R"
    "set\0" "\1" "s"
    "utc\0" "\0" "u"
    "date\0" "\1" "d"
    "reference\0" "\1" "r"
    "set-kernel-tz\0" "\0" "k";

// -I precision: 0 date, 1 hours, 2 minutes, 3 seconds.
static int date_precision(const char *text)
{
    if (!text)
        return 0;
    static const char words[][8] = {"date", "hours", "minutes", "seconds"};
    size_t length = strlen(text);
    int found = -1;
    for (int i = 0; i < 4; i++) {
        // A prefix is enough, so "h" gives 1 and "sec" gives 3. The length test keeps an empty
        // text from matching all four words.
        if (length && strncmp(words[i], text, length) == 0) {
            if (found >= 0)
                show_usage();
            found = i;
        }
    }
    if (found < 0)
        show_usage();
    return found;
}

static int date_set_kernel_zone()
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    struct timezone zone = {0, 0};
    // On Linux the first zone-only call after boot can shift the clock by the zone offset.
    // Spending that call on a zero offset leaves the clock alone, and the second call then stores
    // the real zone.
    if (settimeofday(nullptr, &zone) == 0) {
        // tm_gmtoff is seconds east of UTC while the field wants minutes west, so UTC+2 turns 7200
        // into -120.
        zone.tz_minuteswest = -local.tm_gmtoff / 60;
        if (settimeofday(nullptr, &zone) == 0)
            return 0;
    }
    report_perror("can't set kernel time zone");
    return 1;
}

int date_main(int argc, char **argv)
{
    const char *time_text = nullptr, *reference = nullptr, *precision_text = nullptr, *parse_format = nullptr;
    option_rules = "d--s:s--d:R--I:I--R";
    long_options = date_long_options;
    uint32_t opts = parse_options(argv, "Rs:ud:r:kI::D:", &time_text, &time_text, &reference,
                                  &precision_text, &parse_format);
    // TZ has to change before the first localtime_r or mktime, so that parsing and printing both
    // work in UTC.
    if (opts & DATE_U)
        putenv((char *)"TZ=UTC0");
    int precision = opts & DATE_I ? date_precision(precision_text) : 0;
    const char *format = nullptr;
    char **operand = argv + optind;
    if (*operand && **operand == '+')
        format = *operand++ + 1;
    bool setting = opts & DATE_S;
    // Without -s or -d, a bare operand is itself the time to set.
    if (!(opts & (DATE_S | DATE_D)) && *operand) {
        time_text = *operand++;
        setting = true;
    }
    if (*operand)
        show_usage();
    if (opts & DATE_K)
        return date_set_kernel_zone();

    time_t when;
    if (reference) {
        struct stat st;
        must_stat(reference, &st);
        when = st.st_mtime;
    } else {
        when = time(nullptr);
    }
    struct tm tm;
    localtime_r(&when, &tm);
    if (time_text) {
        // The rest of tm keeps the base date, so a text naming only a day means midnight of that
        // day.
        tm.tm_sec = tm.tm_min = tm.tm_hour = 0;
        if (parse_format) {
            // strptime stops where the format ends, so leftover text such as the "x" in
            // "2024-01-02x" must be refused here.
            const char *end = strptime(time_text, parse_format, &tm);
            if (!end || *end)
                die("invalid date '%s'", time_text);
        } else {
            parse_date_text(time_text, &tm);
        }
        // -1 lets mktime work out whether summer time applies on the parsed date, instead of
        // keeping the flag of the base time.
        if (time_text[0] != '@')
            tm.tm_isdst = -1;
        when = must_mktime(time_text, &tm);
        if (opts & DATE_U)
            putenv((char *)"TZ=UTC0");
        if (setting) {
            struct timespec ts = {when, 0};
            if (clock_settime(CLOCK_REALTIME, &ts) != 0)
                report_perror("can't set date");
        }
    }
    char built[64];
    if (!format) {
        if (opts & DATE_I) {
            static const unsigned cut[] = {8, 11, 14, 17};   // after %d, %H, %M, %S
            memcpy(built, "%Y-%m-%dT%H:%M:%S", 17);
            // Precision 2 keeps 14 bytes, "%Y-%m-%dT%H:%M", and the zone is added after them. A
            // plain date carries no zone.
            size_t length = cut[precision];
            if (precision)
                memcpy(built + length, opts & DATE_U ? "%Z" : "%z", 2), length += 2;
            built[length] = '\0';
        } else if (opts & DATE_R) {
            strcpy(built, opts & DATE_U ? "%a, %d %b %Y %H:%M:%S %Z" : "%a, %d %b %Y %H:%M:%S %z");
        } else {
            strcpy(built, "%a %b %e %H:%M:%S %Z %Y");
        }
        format = built;
    } else if (strncmp(format, "%f", 2) == 0) {
        format = "%Y.%m.%d-%H:%M:%S";
    }
    struct tm shown;
    localtime_r(&when, &shown);
    char text[1024];
    size_t n = strftime(text, sizeof text, format, &shown);
    // strftime returns 0 when the result is empty or does not fit, and the buffer is then
    // unspecified. Ending it at n prints an empty line in that case.
    text[n] = '\0';
    puts(text);
    flush_stdout_and_exit(0);
}

// ---- touch ------------------------------------------------------------------

enum { TOUCH_C = 1, TOUCH_R = 2, TOUCH_D = 4, TOUCH_T = 8 };

int touch_main(int argc, char **argv)
{
    const char *reference = nullptr, *date_text = nullptr;
    long_options =
        "no-create\0" "\0" "c"
        "reference\0" "\1" "r"
        "date\0" "\1" "d";
    uint32_t opts = parse_options(argv, "cr:d:t:fma", &reference, &date_text, &date_text);
    char **files = argv + optind;
    if (!*files)
        show_usage();
    struct timeval times[2];
    bool explicit_time = false;
    if (reference) {
        struct stat st;
        must_stat(reference, &st);
        times[0] = times[1] = {st.st_mtime, 0};
        explicit_time = true;
    }
    // Coming after the reference block, a date text overrides the reference file's time.
    if (date_text) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        parse_date_text(date_text, &tm);
        tm.tm_isdst = -1;
        times[0] = times[1] = {must_mktime(date_text, &tm), 0};
        explicit_time = true;
    }
    int status = 0;
    for (; *files; files++) {
        // A null pointer tells utimes to use the current time.
        if (utimes(*files, explicit_time ? times : nullptr) == 0)
            continue;
        if (errno == ENOENT) {
            if (opts & TOUCH_C)
                continue;
            int fd = open(*files, O_RDWR | O_CREAT, 0666);
            if (fd >= 0) {
                must_close(fd);
                // A file just created already carries the current time, so only an explicit time
                // needs a second utimes. If that fails, control drops to the report below.
                if (!explicit_time || utimes(*files, times) == 0)
                    continue;
            }
        }
        report_perror("%s", *files);
        status = 1;
    }
    return status;
}
