// free, uptime and lspci: memory, uptime and PCI devices as the kernel reports them.
#include "common/config_reader.h"
#include "common/options.h"
#include "common/tree_walk.h"
#include "multicall/core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/sysinfo.h>

// Prints kernel figures for three separate commands that share no state: memory use, time since
// boot with load averages, and a line per PCI device. The first two take their numbers from
// sysinfo(), with the page cache size added from /proc/meminfo. The PCI listing walks
// /sys/bus/pci/devices, and both walk callbacks end in lspci_device, which reads the device's
// uevent file and receives the option bits through user_data.
int free_main(int argc, char **argv)
{
    struct sysinfo info;
    sysinfo(&info);
    // The memory fields of struct sysinfo count blocks of mem_unit bytes. Zero is taken as 1,
    // which also keeps the division below valid.
    unsigned long long unit = info.mem_unit ? info.mem_unit : 1;
    FILE *meminfo = must_fopen_for_read("/proc/meminfo");
    unsigned long long cached = 0;
    char line[256];
    while (fgets(line, sizeof line, meminfo)) {
        unsigned long kib;
        // The literal must match from the start of the line, so "SwapCached:" is not taken. The
        // figure is turned into the same blocks as the other fields: 2048 kB with a unit of 4096
        // gives 512.
        if (sscanf(line, "Cached: %lu", &kib) == 1) {
            cached = (unsigned long long)kib * 1024 / unit;
            break;
        }
    }
    fclose(meminfo);
    // Multiplies before dividing, as unit / 1024 would be 0 for a unit of 1.
    auto kib = [unit](unsigned long long value) { return value * unit / 1024; };
    unsigned long long total = info.totalram, free_ram = info.freeram, buffers = info.bufferram;
    // The second row counts buffers and cache as available. With total 1000, free 200, buffers 100
    // and cached 300, the first row shows 800 used and this one 400 used, 600 free.
    unsigned long long cache_and_free = cached + buffers + free_ram;
    printf("       %11s%11s%11s%11s%11s%11s\nMem:   ", "total", "used", "free", "shared", "buffers", "cached");
    printf("%11llu%11llu%11llu%11llu%11llu%11llu\n", kib(total), kib(total - free_ram), kib(free_ram),
           kib(info.sharedram), kib(buffers), kib(cached));
    printf("-/+ buffers/cache:%11llu%11llu\n", kib(total - cache_and_free), kib(cache_and_free));
    printf("Swap:  %11llu%11llu%11llu\n", kib(info.totalswap), kib(info.totalswap - info.freeswap),
           kib(info.freeswap));
    return 0;
}

int uptime_main(int argc, char **argv)
{
    time_t now = time(nullptr);
    struct tm *local = localtime(&now);
    struct sysinfo info;
    sysinfo(&info);
    printf(" %02u:%02u:%02u up ", local->tm_hour, local->tm_min, local->tm_sec);
    // Whole minutes are shown and the seconds dropped: 93784 seconds print as "1 day,  2:03". With
    // no full hour left over, the form is "N min" instead.
    unsigned long up = info.uptime;
    unsigned days = up / 86400;
    if (days)
        printf("%u day%s, ", days, days == 1 ? "" : "s");
    unsigned minutes = up / 60 % 60, hours = up / 3600 % 24;
    if (hours)
        printf("%2u:%02u", hours, minutes);
    else
        printf("%u min", minutes);
    // Load averages are fixed-point numbers with 16 fraction bits. 98304 gives 98304 >> 16 = 1 and
    // 32768 * 100 >> 16 = 50, printed as 1.50; further digits are cut, not rounded.
    auto whole = [](unsigned long load) { return (unsigned)(load >> 16); };
    auto hundredths = [](unsigned long load) { return (unsigned)((load & 0xffff) * 100 >> 16); };
    printf(",  load average: %u.%02u, %u.%02u, %u.%02u\n", whole(info.loads[0]), hundredths(info.loads[0]),
           whole(info.loads[1]), hundredths(info.loads[1]), whole(info.loads[2]), hundredths(info.loads[2]));
    return 0;
}

enum : unsigned { LSPCI_PARSABLE = 1, LSPCI_DRIVER = 2 };

// Returns 1 once the device is printed, or for the top of the walk, and 0 when its uevent file
// cannot be opened.
static int lspci_device(const char *path, struct stat *status, void *user_data, int depth)
{
    if (depth == 0)
        return 1;
    unsigned options = *(unsigned *)user_data;
    char *uevent_path = must_asprintf("%s/uevent", path);
    config_reader *reader = config_open(uevent_path);
    free(uevent_path);
    if (!reader)
        return 0;
    char *driver = nullptr, *slot = nullptr;
    unsigned class_code = 0, vendor = 0, device = 0, sub_vendor = 0, sub_device = 0;
    char *tokens[3];
    // Splitting at both ":" and "=" turns "PCI_ID=1234:5678" into a name and two numbers. The
    // third token takes the rest of the line, so "PCI_SLOT_NAME=0000:00:1f.2" yields "00:1f.2"
    // without its domain.
    while (config_read(reader, tokens, config_tokens(3, 2) | CONFIG_REST_OF_LINE, "\0:=")) {
        // The third token may be absent, and a missing number counts as 0.
        auto hex = [](const char *text) { return text ? (unsigned)strtoul(text, nullptr, 16) : 0u; };
        if (strcmp(tokens[0], "DRIVER") == 0) {
            driver = must_strdup(tokens[1]);
        } else if (strcmp(tokens[0], "PCI_CLASS") == 0) {
            // Drops the lowest byte, the programming interface: 10601 becomes 0106.
            class_code = hex(tokens[1]) >> 8;
        } else if (strcmp(tokens[0], "PCI_ID") == 0) {
            vendor = hex(tokens[1]);
            device = hex(tokens[2]);
        } else if (strcmp(tokens[0], "PCI_SUBSYS_ID") == 0) {
            sub_vendor = hex(tokens[1]);
            sub_device = hex(tokens[2]);
        } else if (strcmp(tokens[0], "PCI_SLOT_NAME") == 0 && tokens[2]) {
            slot = must_strdup(tokens[2]);
        }
    }
    config_close(reader);
    const char *slot_name = slot ? slot : "";
    if (options & LSPCI_PARSABLE)
        printf("%s \"Class %04x\" \"%04x\" \"%04x\" \"%04x\" \"%04x\"", slot_name, class_code, vendor, device,
               sub_vendor, sub_device);
    else
        printf("%s Class %04x: %04x:%04x", slot_name, class_code, vendor, device);
    if ((options & LSPCI_DRIVER) && driver)
        printf((options & LSPCI_PARSABLE) ? " \"%s\"" : " %s", driver);
    putchar('\n');
    free(driver);
    free(slot);
    return 1;
}

// At depth 0 it lets the walk enter the devices directory itself. Below that, a printed device
// gives WALK_SKIP and a failure is passed on as 0.
static int lspci_directory(const char *path, struct stat *status, void *user_data, int depth)
{
    // The devices are links to directories, but a copied tree may hold the
    // directories themselves; either way nothing below them is walked.
    if (depth == 0)
        return 1;
    return lspci_device(path, status, user_data, depth) ? WALK_SKIP : 0;
}

int lspci_main(int argc, char **argv)
{
    // m is bit 0 and k is bit 1, matching the enum; n and v are accepted but masked out.
    unsigned options = parse_options(argv, "mknv") & (LSPCI_PARSABLE | LSPCI_DRIVER);
    walk_tree("/sys/bus/pci/devices", WALK_RECURSE | WALK_TYPE_ONLY, lspci_device, lspci_directory, &options, 0);
    return 0;
}
