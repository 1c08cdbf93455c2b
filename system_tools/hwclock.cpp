// hwclock: read the real-time clock, or set it from the system time or the
// system time from it.
#include "common/options.h"
#include "common/devices.h"
#include "common/descriptors.h"
#include "multicall/core.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/time.h>

enum : unsigned {
    HWCLOCK_LOCAL = 1 << 0,
    HWCLOCK_UTC = 1 << 1,
    HWCLOCK_READ = 1 << 2,
    HWCLOCK_TO_SYSTEM = 1 << 3,
    HWCLOCK_FROM_SYSTEM = 1 << 4,
    HWCLOCK_TIMEZONE = 1 << 5,
};

// The C library refuses a time and a zone in one call, so the zone goes
// first and the time after it. The kernel's first zone setting since boot
// also shifts the clock by the zone and takes the clock for local time;
// for a clock kept in UTC a zero zone is set before, to spend that once.
static void hwclock_set_system_time(time_t seconds, int minutes_west, bool utc)
{
    static const struct timezone no_zone = {0, 0};
    struct timezone zone = {minutes_west, 0};
    struct timeval now = {seconds, 0};
    if ((utc && settimeofday(nullptr, &no_zone) != 0) || settimeofday(nullptr, &zone) != 0 ||
        settimeofday(&now, nullptr) != 0)
        die_perror("settimeofday");
}

static time_t hwclock_read(const char **device, bool utc)
{
    int fd = rtc_open(device, O_RDONLY);
    struct tm time;
    rtc_read_time(&time, fd);
    close(fd);
    return rtc_time_to_seconds(&time, utc);
}

static void hwclock_write(const char **device, bool utc)
{
    int fd = rtc_open(device, O_WRONLY);
    time_t now = time(nullptr);
    struct tm broken;
    if (utc)
        gmtime_r(&now, &broken);
    else
        localtime_r(&now, &broken);
    struct rtc_time clock;
    memset(&clock, 0, sizeof clock);
    clock.tm_sec = broken.tm_sec;
    clock.tm_min = broken.tm_min;
    clock.tm_hour = broken.tm_hour;
    clock.tm_mday = broken.tm_mday;
    clock.tm_mon = broken.tm_mon;
    clock.tm_year = broken.tm_year;
    clock.tm_wday = broken.tm_wday;
    clock.tm_yday = broken.tm_yday;
    clock.tm_isdst = 0;
    must_ioctl(fd, RTC_SET_TIME, &clock, "RTC_SET_TIME");
    close(fd);
}

int hwclock_main(int argc, char **argv)
{
    const char *device = nullptr;
    option_rules = "r--wst:w--rst:s--wrt:t--rsw:l--u:u--l";
    unsigned options = parse_options(argv, "lurswtf:", &device);
    tzset();
    bool utc = (options & HWCLOCK_UTC) || (!(options & HWCLOCK_LOCAL) && adjtime_says_utc());
    int minutes_west = (int)(timezone / 60);
    if (options & HWCLOCK_TO_SYSTEM) {
        hwclock_set_system_time(hwclock_read(&device, utc), minutes_west, utc);
    } else if (options & HWCLOCK_FROM_SYSTEM) {
        hwclock_write(&device, utc);
    } else if (options & HWCLOCK_TIMEZONE) {
        // A clock kept in local time was read as UTC at boot: move the
        // system time by the zone's offset, daylight saving included.
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        if (local.tm_isdst > 0)
            minutes_west -= 60;
        struct timeval current;
        gettimeofday(&current, nullptr);
        if (!utc)
            current.tv_sec += minutes_west * 60;
        hwclock_set_system_time(current.tv_sec, minutes_west, utc);
    } else {
        time_t seconds = hwclock_read(&device, utc);
        char text[32];
        ctime_r(&seconds, text);
        text[strcspn(text, "\n")] = '\0';
        printf("%s  0.000000 seconds\n", text);
    }
    return 0;
}
