// Crontab time fields: parsing them into tables of selected values and
// matching a local time against those tables.
#include "system_tools/cron_times.h"

#include <cctype>
#include <cstring>
#include <ctime>

static const char month_names[] = "janfebmaraprmayjunjulaugsepoctnovdec";
static const char day_names[] = "sunmontuewedthufrisat";

// One value at *cursor: a number plus offset, or a name's position. -1 when
// there is none or it lies outside lowest..size-1.
static int read_value(const char **cursor, unsigned size, unsigned lowest, int offset, const char *names)
{
    const char *p = *cursor;
    long value;
    if (isdigit((unsigned char)*p)) {
        value = 0;
        while (isdigit((unsigned char)*p) && value < 1000)
            value = value * 10 + (*p++ - '0');
        if (isdigit((unsigned char)*p))
            return -1;
        value += offset;
    } else if (names && isalpha((unsigned char)p[0]) && isalpha((unsigned char)p[1]) &&
               isalpha((unsigned char)p[2])) {
        value = -1;
        for (unsigned i = 0; names[i * 3]; i++) {
            if (strncasecmp(p, names + i * 3, 3) == 0) {
                value = i;
                break;
            }
        }
        // Only the first three letters count: "January" is "jan".
        while (isalpha((unsigned char)*p))
            p++;
    } else {
        return -1;
    }
    *cursor = p;
    if (value < (long)lowest || value >= (long)size)
        return -1;
    return (int)value;
}

bool cron_parse_field(uint8_t *table, unsigned size, unsigned lowest, int offset, const char *names,
                      const char *field)
{
    const char *p = field;
    for (;;) {
        int first, last;
        if (*p == '*') {
            first = 0;
            last = (int)size - 1;
            p++;
        } else {
            first = read_value(&p, size, lowest, offset, names);
            if (first < 0)
                return false;
            last = first;
            if (*p == '-') {
                p++;
                last = read_value(&p, size, lowest, offset, names);
                if (last < 0)
                    return false;
            }
        }
        unsigned step = 1;
        if (*p == '/') {
            p++;
            if (!isdigit((unsigned char)*p))
                return false;
            step = 0;
            while (isdigit((unsigned char)*p) && step < 1000)
                step = step * 10 + (*p++ - '0');
            if (step == 0 || isdigit((unsigned char)*p))
                return false;
        }
        // Counting modulo size lets a range wrap: 22-2 in hours is 22 to 2.
        unsigned span = ((unsigned)last + size - (unsigned)first) % size;
        for (unsigned k = 0; k <= span; k += step)
            table[(first + k) % size] = 1;
        if (*p == '\0')
            return true;
        if (*p++ != ',')
            return false;
    }
}

void cron_parse_times(cron_times *t, char *const fields[5], void (*on_error)(const char *field))
{
    struct {
        uint8_t *table;
        uint8_t size, lowest;
        int8_t offset;
        const char *names;
    } const layout[5] = {
        {t->minutes, 60, 0, 0, nullptr},
        {t->hours, 24, 0, 0, nullptr},
        {t->days_of_month, 32, 1, 0, nullptr},
        {t->months, 12, 0, -1, month_names},
        {t->days_of_week, 7, 0, 0, day_names},
    };
    for (unsigned i = 0; i < 5; i++) {
        const auto &f = layout[i];
        if (!cron_parse_field(f.table, f.size, f.lowest, f.offset, f.names, fields[i]))
            on_error(fields[i]);
    }
}

static bool restricted(const uint8_t *table, unsigned from, unsigned size)
{
    for (unsigned i = from; i < size; i++)
        if (!table[i])
            return true;
    return false;
}

void cron_apply_day_rule(cron_times *t)
{
    // Index 0 of the days of month is no date: "*" and 1-31 say the same.
    bool month_days = restricted(t->days_of_month, 1, sizeof t->days_of_month);
    bool week_days = restricted(t->days_of_week, 0, sizeof t->days_of_week);
    if (month_days && !week_days)
        memset(t->days_of_week, 0, sizeof t->days_of_week);
    else if (week_days && !month_days)
        memset(t->days_of_month, 0, sizeof t->days_of_month);
}

bool cron_times_match(const cron_times *t, const struct tm *when)
{
    return t->minutes[when->tm_min] && t->hours[when->tm_hour] && t->months[when->tm_mon] &&
           (t->days_of_month[when->tm_mday] || t->days_of_week[when->tm_wday]);
}

long cron_minutes_to_run(time_t from, time_t to, time_t *first)
{
    time_t moved = to - from;
    if (moved > 3600 || moved < -3600)
        return -1;
    if (moved <= 0)
        return 0;
    *first = from - from % 60 + 60;
    return *first > to ? 0 : (long)((to - *first) / 60 + 1);
}
