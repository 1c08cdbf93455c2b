// Small shared functions: descriptors, signals, clocks, strings and paths,
// PATH search, whole-file reads, CRC-32, pid files, loop devices and the RTC.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/socket.h>
#include <sys/types.h>

struct termios;
struct mntent;

// ---- descriptors, terminal, signals -----------------------------------------
// Both return the status flags as they were before.
int set_nonblocking(int fd);
int clear_nonblocking(int fd);
void set_close_on_exec(int fd);
int set_stdin_termios(const struct termios *settings);

// The last signal that record_signal caught.
extern volatile uint8_t last_signal;
void record_signal(int signal_number);
int set_signal_action(int signal_number, const struct sigaction *action);
int set_signal_mask_all(int how);
// signal(n, handler) for every n whose bit 1 << n is set, lowest first.
void set_signals(uint32_t signal_bits, void (*handler)(int));
void unblock_signal(int signal_number);
// Interrupted calls resume (SA_RESTART, empty mask).
void set_signal_restarting(int signal_number, void (*handler)(int));

// ---- clocks (wall clock) ------------------------------------------------------
uint64_t now_us(void);
uint64_t now_ms(void);
time_t now_seconds(void);
long clock_ticks_per_second(void);

// ---- strings and paths ------------------------------------------------------------
// destination is an interface name field (IFNAMSIZ bytes). A name too long
// for the field with its terminator is cut; false then.
bool copy_interface_name(char *destination, const char *source);
// Copies at most size - 1 bytes, NUL-pads, and always terminates (size > 0).
void copy_string_bounded(char *destination, const char *source, size_t size);
// Byte-wise with the NUL; safe when source lies later in the same buffer.
void copy_string_overlapping(char *destination, const char *source);
char *lower_case_in_place(char *text);
// After the longest run of [A-Za-z0-9_] when text starts with a letter or
// "_"; otherwise text itself.
const char *end_of_name(const char *text);
const char *skip_dev_prefix(const char *path);
unsigned count_substrings(const char *text, const char *pattern);
// count is count_substrings(text, pattern); the result is allocated.
char *replace_substrings(const char *text, unsigned count, const char *pattern, const char *replacement);
void sort_strings(char **array, unsigned count);
// Reverses the entries before the terminating 0.
void reverse_int_list(int *list);
// In place. Strict: null for a malformed escape, text + 1 (a refusal) for
// one that decodes to NUL or "/". Otherwise returns text.
char *percent_decode(char *text, bool strict);
// Six one- or two-digit hex bytes separated by ":"; family 1 (Ethernet).
bool parse_mac_address(const char *text, struct sockaddr *hardware);
// In place, for absolute paths: no "//", "/./", "x/.." or trailing "/".
char *normalize_path(char *path);
// Allocated and normalized; null when the current directory is unknown.
char *absolute_path(const char *path);
bool is_directory_path(const char *path, bool follow);
// names: NUL-separated, one per value, ending with an empty name. Prints the
// names whose values meet bits, separated; returns the bits not named.
unsigned print_flag_names(const unsigned *values, const char *names, unsigned bits, const char *separator);
// c is a char as the caller has it: a negative one (bit 7 set) prints "M-"
// first; control characters print as "^X", 127 as "^?".
void print_visible_char(int c, FILE *stream);
// Position of word in a NUL-separated list ending with an empty entry, or -1.
int keyword_index(const char *list, const char *word);
// As keyword_index, else the one entry that word is a prefix of; -1 for an
// empty word or an ambiguous prefix.
int keyword_prefix_index(const char *list, const char *word);

// ---- PATH search ------------------------------------------------------------------
bool is_executable_file(const char *path);
// *cursor walks a writable copy of a PATH value (":" become NULs); returns
// the next allocated match, or null when the elements are used up.
char *find_executable(const char *name, char **cursor);

// ---- reading -----------------------------------------------------------------------
// A line up to a newline, a NUL byte or the end, allocated, newline removed;
// null at end of input.
char *read_line_stripped(FILE *stream);
char *read_line_keep(FILE *stream);
// Whole file into one allocated NUL-terminated buffer; *limit (if given) is
// the most to read on entry and the length read on return. Null on a read
// error.
char *read_fd_whole(int fd, size_t *limit);
char *read_until_delimiter(FILE *stream, const char *delimiter, bool drop_delimiter, size_t *limit);
char *read_until(FILE *stream, const char *delimiter);

// ---- CRC-32 ----------------------------------------------------------------------
// 256 entries: big_endian 0x04C11DB7 msb-first (bzip2), else 0xEDB88320
// lsb-first (gzip). Allocates when table is null.
uint32_t *crc32_table(uint32_t *table, bool big_endian);
uint32_t crc32_update_reflected(uint32_t crc, const void *data, size_t length, const uint32_t *table);

// ---- sockets -----------------------------------------------------------------------
// recvmsg that also yields the local address the datagram arrived at (from
// IP_PKTINFO or IPV6_PKTINFO); destination's family stays 0 when absent.
ssize_t receive_with_destination(int fd, void *buffer, size_t size, int flags, struct sockaddr *source,
                                 struct sockaddr *destination, socklen_t length);

// ---- processes -------------------------------------------------------------------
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

// ---- pid files -------------------------------------------------------------------
// Writes "PID\n" into path when it is (or becomes) a regular file; never
// follows a symlink. A null path does nothing.
void write_pid_file(const char *path);
// Removes the file only when write_pid_file wrote it.
void remove_pid_file(const char *path);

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
