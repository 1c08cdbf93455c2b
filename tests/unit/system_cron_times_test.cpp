// Crontab time fields: what each field form selects, the parse errors, and
// which dates the day-of-month and day-of-week tables let through.
#include "system_tools/cron_times.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

const char months[] = "janfebmaraprmayjunjulaugsepoctnovdec";
const char days[] = "sunmontuewedthufrisat";

struct field_kind {
    unsigned size, lowest;
    int offset;
    const char *names;
};
const field_kind minute{60, 0, 0, nullptr}, hour{24, 0, 0, nullptr}, month_day{32, 1, 0, nullptr},
    month{12, 0, -1, months}, week_day{7, 0, 0, days};

// The selected positions as "a,b,c", and whether the field parsed.
std::string selected(const field_kind &kind, const char *field, bool *ok)
{
    uint8_t table[60] = {};
    *ok = cron_parse_field(table, kind.size, kind.lowest, kind.offset, kind.names, field);
    std::string out;
    for (unsigned i = 0; i < kind.size; i++)
        if (table[i])
            out += (out.empty() ? "" : ",") + std::to_string(i);
    return out;
}

TEST(CronTimes, FieldForms)
{
    static const struct {
        const field_kind *kind;
        const char *field, *want;
    } cases[] = {
        {&minute, "*/15", "0,15,30,45"},
        {&minute, "5", "5"},
        {&minute, "0,59", "0,59"},
        {&minute, "10-20/5", "10,15,20"},
        {&minute, "1-10/4", "1,5,9"},               // the step need not land on the end
        {&minute, "58-2", "0,1,2,58,59"},
        {&hour, "22-2", "0,1,2,22,23"},             // wraps around midnight
        {&hour, "20-4/3", "2,20,23"},
        {&hour, "1,3-4,*/12", "0,1,3,4,12"},
        {&month_day, "1", "1"},
        {&month_day, "31", "31"},
        {&month, "1", "0"},                         // January is position 0
        {&month, "JAN", "0"},
        {&month, "jan", "0"},
        {&month, "January", "0"},
        {&month, "feb-apr", "1,2,3"},
        {&month, "Nov-feb", "0,1,10,11"},
        {&month, "12", "11"},
        {&week_day, "mon", "1"},
        {&week_day, "sat-mon", "0,1,6"},
        {&week_day, "0-6/2", "0,2,4,6"},
        {&week_day, "MON-fri", "1,2,3,4,5"},
    };
    for (const auto &c : cases) {
        bool ok;
        EXPECT_EQ(selected(*c.kind, c.field, &ok), c.want) << c.field;
        EXPECT_TRUE(ok) << c.field;
    }
}

TEST(CronTimes, ParseErrorsKeepWhatCameBefore)
{
    static const struct {
        const field_kind *kind;
        const char *field, *kept;
    } cases[] = {
        {&minute, "60", ""},        // out of range, not minute 0
        {&minute, "5,60", "5"},
        {&minute, "1-60", ""},
        {&minute, "5x", "5"},         // the item before the junk stands
        {&minute, "*/0", ""},       // a step of zero would never advance
        {&minute, "*/", ""},
        {&minute, "1-", ""},
        {&minute, "", ""},
        {&minute, "3,", "3"},
        {&minute, "jan", ""},       // names only where the field has them
        {&hour, "24", ""},
        {&month_day, "0", ""},      // no such date
        {&month_day, "32", ""},
        {&month, "0", ""},
        {&month, "13", ""},
        {&month, "ja", ""},
        {&month, "foo", ""},
        {&week_day, "7", ""},
        {&week_day, "mon;tue", "1"},
        {&minute, "99999999999", ""},
    };
    for (const auto &c : cases) {
        bool ok;
        EXPECT_EQ(selected(*c.kind, c.field, &ok), c.kept) << c.field;
        EXPECT_FALSE(ok) << c.field;
    }
}

struct tm date(int year, int month, int day, int hour, int minute)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    time_t when = timegm(&t);
    gmtime_r(&when, &t);   // fills in the weekday
    return t;
}

int errors;
void count_error(const char *) { errors++; }

bool runs_at(const char *line, const struct tm &when)
{
    char copy[128];
    strcpy(copy, line);
    char *fields[5];
    char *cursor = copy;
    for (auto &f : fields)
        f = strsep(&cursor, " ");
    cron_times times = {};
    errors = 0;
    cron_parse_times(&times, fields, count_error);
    EXPECT_EQ(errors, 0) << line;
    cron_apply_day_rule(&times);
    return cron_times_match(&times, &when);
}

TEST(CronTimes, DayOfMonthAndDayOfWeek)
{
    // 2027-02-01 is a Monday; 2027-02-08 a Monday; 2027-03-01 a Monday too;
    // 2027-04-01 a Thursday; 2027-02-02 a Tuesday.
    const struct tm first_monday = date(2027, 2, 1, 4, 30), other_monday = date(2027, 2, 8, 4, 30),
                    first_thursday = date(2027, 4, 1, 4, 30), tuesday = date(2027, 2, 2, 4, 30);
    ASSERT_EQ(first_monday.tm_wday, 1);
    ASSERT_EQ(first_thursday.tm_wday, 4);
    static const struct {
        const char *line;
        bool first_monday, other_monday, first_thursday, tuesday;
    } cases[] = {
        // Both restricted: either may match.
        {"30 4 1 * mon", true, true, true, false},
        // Only the weekday restricted: the date does not count.
        {"30 4 * * mon", true, true, false, false},
        // Only the date restricted: the weekday does not count.
        {"30 4 1 * *", true, false, true, false},
        {"30 4 1-31 * *", true, true, true, true},
        {"30 4 * * *", true, true, true, true},
        {"30 4 * * 0-6", true, true, true, true},
        {"31 4 * * *", false, false, false, false},
        {"30 5 * * *", false, false, false, false},
        {"30 4 * mar-dec *", false, false, true, false},
        {"*/15 22-5 * feb *", true, true, false, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(runs_at(c.line, first_monday), c.first_monday) << c.line;
        EXPECT_EQ(runs_at(c.line, other_monday), c.other_monday) << c.line;
        EXPECT_EQ(runs_at(c.line, first_thursday), c.first_thursday) << c.line;
        EXPECT_EQ(runs_at(c.line, tuesday), c.tuesday) << c.line;
    }
}

TEST(CronTimes, EachFailingFieldIsReported)
{
    char m[] = "61", h[] = "*", d[] = "0", mo[] = "*", w[] = "mon";
    char *fields[5] = {m, h, d, mo, w};
    cron_times times = {};
    errors = 0;
    cron_parse_times(&times, fields, count_error);
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(times.days_of_week[1], 1);
}

}  // namespace

TEST(CronTimes, MinutesToRunSinceTheLastWakeUp)
{
    const time_t noon = 1800000000 - 1800000000 % 60;   // a whole minute
    static const struct {
        long from, to;      // seconds after noon
        long count, first;  // first likewise
    } cases[] = {
        {0, 60, 1, 60},                 // the usual minute
        {30, 60, 1, 60},                // started mid-minute
        {30, 59, 0, 0},                 // woke early: no whole minute passed
        {0, 0, 0, 0},                   // clock stood still
        {60, 30, 0, 0},                 // went back a little
        {50, 250, 4, 60},               // missed minutes are caught up
        {0, 3600, 60, 60},              // an hour is still caught up
        {0, 3601, -1, 0},               // more is a jump: nothing runs
        {3601, 0, -1, 0},               // backwards too
    };
    for (const auto &c : cases) {
        time_t first = 0;
        long count = cron_minutes_to_run(noon + c.from, noon + c.to, &first);
        EXPECT_EQ(count, c.count) << c.from << " " << c.to;
        if (count > 0) {
            EXPECT_EQ(first, noon + c.first) << c.from << " " << c.to;
        }
    }
}
