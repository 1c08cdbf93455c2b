// One pass over the kernel's process table in /proc, reading only the files
// that the wanted fields need, plus command-line display, id-name caches,
// the search by name and the field readers for /proc texts.
#pragma once

#include <cstdint>
#include <dirent.h>

// Wanted-field bits for scan_processes. Any value of 2 or more reads
// per-process files; every stat-file bit fills all stat-file fields at once.
enum : uint32_t {
    PROCESS_PID = 0x1,
    PROCESS_PPID = 0x2,
    PROCESS_PGID = 0x4,
    PROCESS_SID = 0x8,
    PROCESS_UID_GID = 0x10,
    PROCESS_COMMAND = 0x20,            // the kernel's short name
    PROCESS_FIRST_ARGUMENT = 0x80,     // cmdline up to its first NUL
    PROCESS_EXECUTABLE = 0x100,        // target of the exe link
    PROCESS_STATE = 0x200,
    PROCESS_VSZ = 0x400,
    PROCESS_RSS = 0x800,
    PROCESS_STIME = 0x1000,
    PROCESS_UTIME = 0x2000,
    PROCESS_TTY = 0x4000,
    PROCESS_MEMORY_TOTALS = 0x8000,    // smaps
    PROCESS_FULL_COMMAND_LINE = 0x10000,
    PROCESS_START_TIME = 0x40000,
    PROCESS_LAST_CPU = 0x80000,
    PROCESS_STAT_FILE = 0xC7E2E,
};

// Totals from smaps, in kB.
struct process_memory_totals {
    uint32_t writable;
    uint32_t read_only;
    uint32_t shared_clean;
    uint32_t shared_dirty;
    uint32_t private_clean;
    uint32_t private_dirty;
    uint32_t stack;
    uint32_t mapped;
};

// One record per scan, reused for every process; the scan owns it and its
// strings. Everything from vsz on is cleared before each process.
struct process_record {
    DIR *directory;
    uint8_t page_shift;                // log2 of the page size
    uint8_t page_shift_kb;             // the same minus 10
    uint16_t command_line_length;      // with PROCESS_FULL_COMMAND_LINE only
    char *command_line;                // first argument, or all with NULs kept; null for none
    char *executable;                  // null when unreadable
    uint32_t vsz;                      // kB
    uint32_t rss;                      // kB
    uint32_t stime, utime;             // clock ticks
    uint32_t start_time;               // clock ticks since boot
    uint32_t pid, ppid, pgid, sid;
    uint32_t uid, gid;                 // owner of /proc/PID
    uint32_t tty_major, tty_minor;
    process_memory_totals memory;
    char state[4];                     // letter, 'W' or ' ', '<' 'N' or ' ', NUL
    char command[16];
    uint32_t last_cpu;
};

// Pass null first, then the previous result; returns the next process, or
// null at the end, when the record, its directory and strings are freed.
// Dies only when /proc cannot be opened. Processes that vanish mid-scan are
// skipped.
process_record *scan_processes(process_record *record, uint32_t wanted);

// The display form of a process's command line into buffer: "[name]" for
// processes without one, "{name} args" when the program renamed itself.
// command may be null.
void read_command_line(char *buffer, unsigned size, unsigned pid, const char *command);

// Name from the password or group database, else the id in decimal;
// answers stay valid until clear_name_caches.
const char *cached_user_name(uint32_t uid);
const char *cached_group_name(uint32_t gid);
void clear_name_caches(void);

// ---- finding processes and reading their fields ------------------------------
// Pids of the processes called name (command name, script, first argument
// or executable), in scan order, zero-terminated, allocated.
int *find_pids_by_name(const char *name);
// One more than the highest n of the "cpuN" lines of /proc/stat; 0 if none.
unsigned count_processors(void);
// Digits up to a space or control character; *cursor moves past that one.
unsigned long long read_hex_field(const char **cursor);
unsigned long long read_decimal_field(const char **cursor);
// After the n-th space, or null when there are fewer.
const char *skip_fields(const char *text, int n);
