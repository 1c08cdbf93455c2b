// Date and time texts as date and touch accept them.
#pragma once

#include <cstddef>
#include <ctime>

// Fills the fields the text names into *time (the caller puts the base time
// there first); dies with "invalid date '%s'" on anything else.
void parse_date_text(const char *text, struct tm *time);
// mktime, dying with "invalid date '%s'" (naming text) when it fails.
time_t must_mktime(const char *text, struct tm *time);
// "%H:%M:%S" of the given time or, when null, of now; returns the end.
char *format_time_of_day(char *buffer, size_t size, const time_t *when);
