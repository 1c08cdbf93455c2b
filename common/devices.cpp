// Devices: loop attach and detach, mount-type lists, the real-time clock.
#include "common/devices.h"
#include "common/strings.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/rtc.h>
#include <mntent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- mounting ---------------------------------------------------------------------------

int loop_attach(char **device, const char *file, unsigned long long offset, bool read_only)
{
    int file_fd = open(file, read_only ? O_RDONLY : O_RDWR);
    // Any failure to open for writing leads to a read-only attempt, and the errno reported
    // afterwards is that of this second open.
    if (file_fd < 0 && !read_only) {
        file_fd = open(file, O_RDONLY);
        read_only = true;
    }
    if (file_fd < 0)
        return -errno;
    // A device named by the caller gets one round. Otherwise the numbered nodes are tried upwards
    // until one is missing or is not a block device.
    for (unsigned n = 0; n < 1048576; n++) {
        char name[32];
        const char *path = *device;
        if (!path) {
            snprintf(name, sizeof name, "/dev/loop%u", n);
            path = name;
        }
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISBLK(st.st_mode))
            break;
        // Kept apart from read_only so that one write-protected device does not make the next
        // round's attempt read-only.
        bool device_read_only = read_only;
        int fd = open(path, read_only ? O_RDONLY : O_RDWR);
        if (fd < 0 && errno == EROFS) {
            fd = open(path, O_RDONLY);
            device_read_only = true;
        }
        if (fd >= 0) {
            struct loop_info64 info;
            // Free means "no status": ENXIO. Another mount may take it between
            // the query and LOOP_SET_FD; then SET_FD fails and we move on.
            if (ioctl(fd, LOOP_GET_STATUS64, &info) < 0 && errno == ENXIO &&
                ioctl(fd, LOOP_SET_FD, file_fd) == 0) {
                // The failed status query left nothing usable in info, and LOOP_SET_STATUS64 takes
                // the whole structure, so it starts from zeros.
                memset(&info, 0, sizeof info);
                copy_string_bounded((char *)info.lo_file_name, file, LO_NAME_SIZE);
                info.lo_offset = offset;
                if (ioctl(fd, LOOP_SET_STATUS64, &info) == 0) {
                    // The loop device holds its own reference to the file, so both descriptors can
                    // go.
                    close(fd);
                    close(file_fd);
                    if (!*device)
                        *device = must_strdup(path);
                    return device_read_only ? 1 : 0;
                }
                // Undoes the binding; without this the device would stay occupied by a file whose
                // offset was never set.
                ioctl(fd, LOOP_CLR_FD, 0);
            }
            close(fd);
        }
        if (*device)
            break;
    }
    close(file_fd);
    return -1;
}

// Returns 1 when the device does not open, otherwise the ioctl's own 0 or -1.
int loop_detach(const char *device)
{
    int fd = open(device, O_RDONLY);
    if (fd < 0)
        return 1;
    int result = ioctl(fd, LOOP_CLR_FD, 0);
    close(fd);
    return result;
}

// A leading "no" negates the whole list, not just its first name: "noext4,vfat" is false for both
// ext4 and vfat and true for tmpfs.
bool mount_option_list_matches(const struct mntent *entry, const char *list)
{
    if (!list)
        return true;
    bool negated = strncmp(list, "no", 2) == 0;
    if (negated)
        list += 2;
    size_t type_length = strlen(entry->mnt_type);
    for (const char *p = list;;) {
        const char *comma = strchrnul(p, ',');
        // Comparing the lengths first keeps "ext" in the list from matching the type "ext4".
        if ((size_t)(comma - p) == type_length && strncmp(p, entry->mnt_type, type_length) == 0)
            return !negated;
        if (!*comma)
            break;
        p = comma + 1;
    }
    return negated;
}

// ---- real-time clock ---------------------------------------------------------------------

// -1 when the node does not open for any reason but a busy device; a device
// still busy after a second ends the applet.
static int open_rtc_retrying(const char *name, int flags)
{
    // Fifty tries with 20 ms between them make up the second of waiting.
    for (int attempt = 0; attempt < 50; attempt++) {
        int fd = open(name, flags);
        if (fd >= 0 || errno != EBUSY)
            return fd;
        usleep(20000);
    }
    return must_open(name, flags);
}

int rtc_open(const char **device, int flags)
{
    if (*device) {
        int fd = open_rtc_retrying(*device, flags);
        // The failed open is repeated through must_open, which ends the program with an error if
        // it fails again.
        return fd >= 0 ? fd : must_open(*device, flags);
    }
    // *device may come to point at one of these literals, so the caller must not free a name it
    // got from here.
    static const char *const names[] = {"/dev/rtc", "/dev/rtc0", "/dev/misc/rtc"};
    for (const char *name : names) {
        int fd = open_rtc_retrying(name, flags);
        if (fd >= 0) {
            *device = name;
            return fd;
        }
    }
    // No candidate opened; trying the last one again through must_open gives the final error.
    return must_open(names[2], flags);
}

void rtc_read_time(struct tm *time, int fd)
{
    struct rtc_time clock;
    memset(&clock, 0, sizeof clock);
    must_ioctl(fd, RTC_RD_TIME, &clock, "RTC_RD_TIME");
    memset(time, 0, sizeof *time);
    time->tm_sec = clock.tm_sec;
    time->tm_min = clock.tm_min;
    time->tm_hour = clock.tm_hour;
    time->tm_mday = clock.tm_mday;
    time->tm_mon = clock.tm_mon;
    time->tm_year = clock.tm_year;
    time->tm_wday = clock.tm_wday;
    time->tm_yday = clock.tm_yday;
    // The clock does not say whether daylight saving applies; -1 leaves mktime to work it out.
    time->tm_isdst = -1;
}

// mktime reads its argument in the local zone, so for a UTC clock TZ is switched for the length of
// the call. The switch affects the whole process while it lasts.
time_t rtc_time_to_seconds(struct tm *time, bool is_utc)
{
    if (!is_utc)
        return mktime(time);
    // The value is copied because setting TZ can invalidate the string getenv returned. A null
    // copy records that TZ was unset, so that it is removed again rather than left empty.
    const char *old = getenv("TZ");
    char *saved = old ? must_strdup(old) : nullptr;
    must_setenv("TZ", "UTC0");
    tzset();
    time_t seconds = mktime(time);
    if (saved)
        must_setenv("TZ", saved);
    else
        unsetenv("TZ");
    // Makes the C library take up the restored zone; otherwise later conversions could still use
    // UTC.
    tzset();
    free(saved);
    return seconds;
}

// A missing or unreadable file counts as a clock in local time.
bool adjtime_says_utc(void)
{
    FILE *f = fopen("/etc/adjtime", "r");
    if (!f)
        return false;
    bool utc = false;
    char line[128];
    while (!utc && fgets(line, sizeof line, f))
        utc = strncmp(line, "UTC", 3) == 0;
    fclose(f);
    return utc;
}
