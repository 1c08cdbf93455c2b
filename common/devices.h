// Devices: loop attach and detach, mount-type lists, the real-time clock.
#pragma once

#include <ctime>

struct mntent;

// ---- mounting ----------------------------------------------------------------------
// 0 attached read-write, 1 read-only, -1 no device usable, -errno when the
// file cannot be opened. *device (when null) gets the allocated name used.
int loop_attach(char **device, const char *file, unsigned long long offset, bool read_only);
int loop_detach(const char *device);
// list: "type,type" or "notype,..."; a null list matches everything.
bool mount_option_list_matches(const struct mntent *entry, const char *list);

// ---- real-time clock ---------------------------------------------------------------
// Tries /dev/rtc, /dev/rtc0, /dev/misc/rtc when *device is null and stores
// the name used; dies when none opens.
int rtc_open(const char **device, int flags);
void rtc_read_time(struct tm *time, int fd);
time_t rtc_time_to_seconds(struct tm *time, bool is_utc);
bool adjtime_says_utc(void);
