// parse_date_text forms on a fixed base time, and the time helpers.
#include "common/dates.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

using ::testing::ExitedWithCode;

namespace {

// 2026-12-15 06:45:26, the base every case starts from.
struct tm base_time()
{
    struct tm t;
    memset(&t, 0, sizeof t);
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 stand for December 2026.
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 15;
    t.tm_hour = 6;
    t.tm_min = 45;
    t.tm_sec = 26;
    t.tm_isdst = -1;
    return t;
}

std::string shown(const struct tm &t)
{
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

class Dates : public ::testing::Test {
protected:
    std::string saved_tz;
    bool had_tz = false;
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        // An unset TZ and an empty one are different states, so this flag is kept apart from the
        // copied value.
        had_tz = tz;
        if (tz)
            saved_tz = tz;
        // UTC0 makes local time equal UTC, so "@0" shows as midnight whatever zone the machine
        // uses.
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override
    {
        if (had_tz)
            setenv("TZ", saved_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

TEST_F(Dates, AcceptedForms)
{
    // The colon form without seconds keeps the base's 26, while bare digits set them to 0. A
    // two-digit year lands within fifty years of the base: 99 gives 1999, and 75 gives 2075, 49
    // years ahead, rather than 1975, 51 behind.
    static const struct {
        const char *text, *want;
    } cases[] = {
        {"12:30", "2026-12-15 12:30:26"},
        {"12:30:05", "2026-12-15 12:30:05"},
        {"1230", "2026-12-15 12:30:00"},
        {"12151230", "2026-12-15 12:30:00"},
        {"2612151230", "2026-12-15 12:30:00"},
        {"9912151230", "1999-12-15 12:30:00"},
        {"7501011200", "2075-01-01 12:00:00"},
        {"202001011200.30", "2020-01-01 12:00:30"},
        {"2020-01-01", "2020-01-01 06:45:26"},
        {"2020-01-01 10", "2020-01-01 10:45:26"},
        {"12.30", "2026-12-15 06:12:30"},
        {"05", "2026-12-15 06:05:00"},
        {"141230", "2026-12-14 12:30:00"},
        {"03.04-05:06", "2026-03-04 05:06:26"},
        {"03.04-05:06:07", "2026-03-04 05:06:07"},
        {"2001.02.03-04:05", "2001-02-03 04:05:26"},
        {"2001-02-03 04:05:06", "2001-02-03 04:05:06"},
        {"@0", "1970-01-01 00:00:00"},
        {"@-1", "1969-12-31 23:59:59"},
        {"@981173106", "2001-02-03 04:05:06"},
    };
    for (const auto &c : cases) {
        struct tm t = base_time();
        parse_date_text(c.text, &t);
        EXPECT_EQ(shown(t), c.want) << c.text;
    }
}

TEST_F(Dates, BaseBelowFiftyTakesTwoDigitsAsCentury1900)
{
    struct tm t = base_time();
    // 30 means 1930, so a year of 26 is read as 1926 (tm_year 26) and not as 2026 (tm_year 126).
    t.tm_year = 30;
    parse_date_text("2612151230", &t);
    EXPECT_EQ(t.tm_year, 26);
}

TEST(DatesDeathTest, RejectedForms)
{
    static const char *const bad[] = {
        "12:30x", "123", "25:61", "24:00", "12:60", "12:30:61", "@x", "@", "", "1330.", "13011200",
        "12345678901", "2020-13-01", "2020-01-32", "2020-01-01x", "+1230", " 12:30", "12:-5", "12:30:5x",
        "2020-01-01 25", "ab", "12,30",
    };
    for (const char *text : bad) {
        struct tm t = base_time();
        std::string pattern = "invalid date '" + std::string(text) + "'";
        // The text becomes part of a regular expression, where + and . have meanings of their own.
        // Inserting a backslash moves the character one place on, and the extra i++ steps over it
        // so that it isn't escaped again.
        for (size_t i = 0; i < pattern.size(); i++)
            if (strchr("+.", pattern[i]))
                pattern.insert(i++, "\\");
        // A rejection ends the process, so each case runs in a child whose exit status and message
        // are checked.
        EXPECT_EXIT(parse_date_text(text, &t), ExitedWithCode(1), pattern) << text;
    }
}

TEST_F(Dates, MktimeAndTimeOfDay)
{
    struct tm t = base_time();
    parse_date_text("2001-02-03 04:05:06", &t);
    EXPECT_EQ(must_mktime("x", &t), (time_t)981173106);
    time_t when = 981173106;
    char buffer[16];
    char *end = format_time_of_day(buffer, sizeof buffer, &when);
    EXPECT_EQ(std::string(buffer, end), "04:05:06");
    // With no time given the digits can't be predicted, so only the length of hh:mm:ss is checked.
    end = format_time_of_day(buffer, sizeof buffer, nullptr);
    EXPECT_EQ(end - buffer, 8);
}

} // namespace
