// parse_date_text, must_mktime and format_time_of_day.
#include "common/dates.h"
#include "common/numbers.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

[[noreturn]] static void invalid_date(const char *text)
{
    die("invalid date '%s'", text);
}

// sscanf's %u would take blanks and signs: allow only digits, and
// separators that stand between digits.
static bool only_date_characters(const char *text)
{
    // The text must also begin with a digit, which rules out an empty text and a leading blank or
    // sign before sscanf sees them.
    if (text[strspn(text, "0123456789:.- ")] != '\0' || !(*text >= '0' && *text <= '9'))
        return false;
    // The terminating zero is not a digit either, so "12:" fails just as "1--2" does.
    for (; *text; text++)
        if (strchr(":.- ", *text) && !(text[1] >= '0' && text[1] <= '9'))
            return false;
    return true;
}

// mktime would quietly turn 25:61 into tomorrow's 02:01.
static bool fields_in_range(const struct tm &t)
{
    // Second 60 is let through for a leap second. tm_mon counts from 0, so a typed month 0 arrives
    // as -1 and is refused here.
    return t.tm_sec >= 0 && t.tm_sec <= 60 && t.tm_min >= 0 && t.tm_min <= 59 && t.tm_hour >= 0 &&
           t.tm_hour <= 23 && t.tm_mday >= 1 && t.tm_mday <= 31 && t.tm_mon >= 0 && t.tm_mon <= 11;
}

// Seconds after the last occurrence of `mark`, which must end the text.
static bool read_seconds_after(const char *text, char mark, struct tm &t)
{
    unsigned seconds;
    char extra;
    // The %c is there to catch leftovers: a second conversion means that something follows the
    // number.
    if (sscanf(strrchr(text, mark) + 1, "%u%c", &seconds, &extra) != 1 || seconds > 60)
        return false;
    t.tm_sec = (int)seconds;
    return true;
}

// Tries the forms from the shortest to the longest; date fields that the matching form lacks keep
// the caller's base values.
static bool parse_clock_forms(const char *text, struct tm &t)
{
    unsigned year, month, day, hour, minute;
    char end = '\0';
    // Two conversions are enough for a match. A third puts the character after the minutes into
    // end, which is judged once for all the forms below.
    if (sscanf(text, "%u:%u%c", &hour, &minute, &end) >= 2) {
    } else if (end = '\0', sscanf(text, "%u.%u-%u:%u%c", &month, &day, &hour, &minute, &end) >= 4) {
        t.tm_mon = (int)month - 1;
        t.tm_mday = (int)day;
    } else if (end = '\0', sscanf(text, "%u.%u.%u-%u:%u%c", &year, &month, &day, &hour, &minute, &end) >= 5 ||
               (end = '\0', sscanf(text, "%u-%u-%u %u:%u%c", &year, &month, &day, &hour, &minute, &end) >= 5)) {
        t.tm_year = (int)year - 1900;
        t.tm_mon = (int)month - 1;
        t.tm_mday = (int)day;
    } else {
        return false;
    }
    // Checked while still unsigned, before the values are narrowed to int.
    if (hour > 23 || minute > 59)
        return false;
    t.tm_hour = (int)hour;
    t.tm_min = (int)minute;
    // For "10:30:15" end is ':' and the seconds are 15. With no seconds in the text, tm_sec keeps
    // its base value.
    if (end == ':')
        return read_seconds_after(text, ':', t);
    return end == '\0';
}

static bool parse_day_forms(const char *text, struct tm &t)
{
    unsigned year, month, day, hour;
    char end;
    // "2024-05-06 10" converts four values. A plain "2024-05-06" stops at three and is scanned
    // again without the hour, where a fourth conversion means trailing text.
    int got = sscanf(text, "%u-%u-%u %u%c", &year, &month, &day, &hour, &end);
    if (got == 4) {
        if (hour > 23)
            return false;
        t.tm_hour = (int)hour;
    } else if (sscanf(text, "%u-%u-%u%c", &year, &month, &day, &end) != 3) {
        return false;
    }
    t.tm_year = (int)year - 1900;
    t.tm_mon = (int)month - 1;
    t.tm_mday = (int)day;
    return true;
}

// Two digits in the base year's century, within fifty years of it.
static int nearby_year(unsigned two_digits, int base_year)
{
    // base_year counts from 1900, as tm_year does.
    if (base_year < 50)
        return (int)two_digits;
    // With base 124 (2024), "80" first becomes 180, which is above 174, and so ends as 80 (1980);
    // "30" becomes 130 (2030) and stays. With base 95 (1995), "10" is below 45 and becomes 110
    // (2010).
    int year = (int)two_digits + base_year / 100 * 100;
    if (year < base_year - 50)
        year += 100;
    else if (year > base_year + 50)
        year -= 100;
    return year;
}

// The fields are aligned to the right: minutes come last, and longer texts add hour, day, month
// and year in front. "05061030" gives month 5, day 6, 10:30.
static bool parse_digit_forms(const char *text, struct tm &t)
{
    // Only the digits before a dot choose the form; those after it are seconds.
    const char *dot = strchr(text, '.');
    size_t length = dot ? (size_t)(dot - text) : strlen(text);
    if (strspn(text, "0123456789") != length)
        return false;
    unsigned a = 0, b = 0, c = 0, d = 0, e = 0;
    char end = '\0';
    int want, got;
    switch (length) {
    case 2: want = 1, got = sscanf(text, "%2u%c", &e, &end); break;
    case 4: want = 2, got = sscanf(text, "%2u%2u%c", &d, &e, &end); break;
    case 6: want = 3, got = sscanf(text, "%2u%2u%2u%c", &c, &d, &e, &end); break;
    case 8: want = 4, got = sscanf(text, "%2u%2u%2u%2u%c", &b, &c, &d, &e, &end); break;
    case 10: want = 5, got = sscanf(text, "%2u%2u%2u%2u%2u%c", &a, &b, &c, &d, &e, &end); break;
    case 12: want = 5, got = sscanf(text, "%4u%2u%2u%2u%2u%c", &a, &b, &c, &d, &e, &end); break;
    default: return false;
    }
    // One conversion more than wanted is accepted only when it caught the dot that introduces
    // seconds.
    if (got < want || (got > want && end != '.'))
        return false;
    if (length == 10)
        t.tm_year = nearby_year(a, t.tm_year);
    else if (length == 12)
        t.tm_year = (int)a - 1900;
    if (length >= 8)
        t.tm_mon = (int)b - 1;
    if (length >= 6)
        t.tm_mday = (int)c;
    if (length >= 4)
        t.tm_hour = (int)d;
    t.tm_min = (int)e;
    // These forms start the minute at zero seconds unless a dot follows, while the clock forms
    // keep the base's seconds.
    t.tm_sec = 0;
    if (end == '.')
        return read_seconds_after(text, '.', t);
    return true;
}

void parse_date_text(const char *text, struct tm *time)
{
    struct tm t = *time;
    bool ok;
    // "@" introduces seconds since the epoch. A bare "@" is refused through the text[1] test, and
    // the caller's errno is put back after it has served as the conversion's error signal.
    if (text[0] == '@' && !strchr(text, ':')) {
        int saved = errno;
        int seconds = text_to_int(text + 1, nullptr, 10);
        bool number = errno == 0 && text[1];
        errno = saved;
        time_t when = seconds;
        if (!number || !localtime_r(&when, &t))
            invalid_date(text);
        *time = t;
        return;
    }
    if (!only_date_characters(text))
        invalid_date(text);
    // The colon is tested first because "2024-05-06 10:30" holds both a colon and dashes and
    // belongs to the clock forms.
    if (strchr(text, ':'))
        ok = parse_clock_forms(text, t);
    else if (strchr(text, '-'))
        ok = parse_day_forms(text, t);
    else
        ok = parse_digit_forms(text, t);
    if (!ok || !fields_in_range(t))
        invalid_date(text);
    *time = t;
}

// On success mktime also normalizes *time in place and fills in its weekday and day of the year.
time_t must_mktime(const char *text, struct tm *time)
{
    // -1 is also the last second of 1969: only a day of the week left
    // unset tells that the conversion failed.
    time->tm_wday = -1;
    time_t seconds = mktime(time);
    if (seconds == (time_t)-1 && time->tm_wday == -1)
        invalid_date(text);
    return seconds;
}

char *format_time_of_day(char *buffer, size_t size, const time_t *when)
{
    time_t now = when ? *when : time(nullptr);
    struct tm local;
    // Nothing is written in this case, so the buffer then need not hold a terminated string.
    if (!localtime_r(&now, &local) || !size)
        return buffer;
    // The text takes eight characters and a terminator. strftime returns 0 when they do not fit,
    // and the result is then the start of the buffer.
    return buffer + strftime(buffer, size, "%H:%M:%S", &local);
}
