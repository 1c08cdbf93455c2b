// The time fields of a crontab line: one table of selected values per field,
// the parser that fills them and the test of a local time against them.
#pragma once

#include <cstdint>
#include <ctime>

struct cron_times {
    uint8_t days_of_week[7];    // Sunday = 0
    uint8_t months[12];         // January = 0
    uint8_t hours[24];
    uint8_t days_of_month[32];  // index 0 never matches a date
    uint8_t minutes[60];
};

// Selects the values of one field ("*", N, N-M, each with an optional /STEP,
// comma-separated) in table. size is the table's length, lowest the smallest
// value the field may name, offset what is added to a number, names the
// three-letter names of the positions (or null). False at a parse error, with
// what came before it left selected.
bool cron_parse_field(uint8_t *table, unsigned size, unsigned lowest, int offset, const char *names,
                      const char *field);
// The five fields of a line, minutes first; on_error gets each field that
// fails to parse.
void cron_parse_times(cron_times *times, char *const fields[5], void (*on_error)(const char *field));
// When only one of the day tables is restricted, only that one decides.
void cron_apply_day_rule(cron_times *times);
bool cron_times_match(const cron_times *times, const struct tm *when);

// How the clock moved from the last wake-up to this one: the number of whole
// minutes in (from, to] to examine, the first of them in *first; 0 when the
// clock stood still or went back; -1 after a jump of more than an hour
// either way, when nothing should run.
long cron_minutes_to_run(time_t from, time_t to, time_t *first);
