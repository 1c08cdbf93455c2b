// The multi-call core as applets see it: message state and reporting, the die
// path, the must_ wrappers, reliable I/O, and running applets and programs.
#pragma once

#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include <dirent.h>
#include <poll.h>
#include <regex.h>
#include <sys/socket.h>
#include <sys/stat.h>

struct passwd;
struct group;

// ---- process-wide message state -------------------------------------------
extern const char *current_applet;
extern uint8_t failure_exit_code;
extern uint8_t message_targets;     // bit 0 standard error, bit 1 syslog
extern int8_t syslog_priority;
enum { MESSAGE_TO_STDERR = 1, MESSAGE_TO_SYSLOG = 2 };

// The name that fopen_or_warn_stdin and friends take as "no file was named".
extern const char standard_input_name[];   // "standard input"

// ---- dispatch (multicall/dispatch.cpp) ------------------------------------
extern uid_t saved_real_uid;
extern void (*die_hook)(void);
extern jmp_buf *die_jump;

// What follows the last '/' of path (all of it when there is none).
const char *after_last_slash(const char *path);
[[noreturn]] void run_applet(int index, char **argv);
[[noreturn]] void show_usage(void);
int run_nofork_applet(int index, char **argv);
// Returns only on failure, with errno set.
int exec_program(const char *name, char **argv);
[[noreturn]] void must_exec(char **argv);
pid_t spawn_program(char **argv);
// Exit code 0..255, 384 + signal when killed, 0 otherwise, -1 on failure.
int wait_for_exit_status(pid_t pid);
int spawn_and_wait(char **argv);
// The applet's usage text inside a freshly unpacked copy of all texts; null
// only when memory runs out.
const char *usage_text(int index);

// ---- messages (multicall/messages.cpp) -------------------------------------
void emit_message(const char *format, va_list args, const char *error_text);
void report_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void report_perror(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void die(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void die_perror(const char *format, ...) __attribute__((format(printf, 1, 2)));
void report_perror_text(const char *text);
[[noreturn]] void die_perror_text(const char *text);
[[noreturn]] void die_exit(void);
[[noreturn]] void flush_stdout_and_exit(int status);
void die_if_stream_error(FILE *stream, const char *name);
void die_if_stdout_error(void);
int close_stream_status(FILE *stream);
[[noreturn]] void kill_self_with_signal(int signal_number);

// ---- shared libraries opened on first use (multicall/library_loading.cpp) --
// Dynamically linked builds only.
// Fills slots[i] with the function the shared library `library` exports under
// the i-th name of `names` (names separated by NUL, ended by an empty one),
// opening the library; a library or function that is missing ends the applet.
// For libraries only a few applets need: as plain dependencies the loader
// would map and relocate them at every applet's start.
void load_library_functions(const char *library, const char *names, void **slots);

// ---- reliable I/O (multicall/io.cpp) ---------------------------------------
ssize_t safe_read(int fd, void *buffer, size_t size);
ssize_t safe_write(int fd, const void *data, size_t size);
ssize_t full_read(int fd, void *buffer, size_t size);
ssize_t full_write(int fd, const void *data, size_t size);
ssize_t read_close(int fd, void *buffer, size_t size);
ssize_t open_read_close(const char *path, void *buffer, size_t size);
ssize_t write_str_stdout(const char *text);
ssize_t write_str_stderr(const char *text);
// size 0: to end of file; negative: -size bytes, reading on after a write error.
off_t copy_fd(int source, int destination, off_t size);
off_t copy_fd_all(int source, int destination);
off_t copy_fd_size(int source, int destination, off_t size);
off_t must_copy_exact(int source, int destination, off_t size);
void copy_stream_to_stdout(FILE *stream);

// ---- must_ wrappers (multicall/must.cpp) -----------------------------------
void *try_alloc(size_t size);
void *must_alloc(size_t size);
void *must_alloc_zeroed(size_t size);
void *must_realloc(void *memory, size_t size);
char *must_strdup(const char *text);
char *must_strndup(const char *text, size_t n);
void *must_memdup(const void *data, size_t n);
char *must_asprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void must_setenv(const char *name, const char *value);
void unset_env_entry(const char *name_or_entry);

FILE *must_fopen(const char *path, const char *mode);
FILE *must_fopen_for_read(const char *path);
FILE *must_fopen_for_write(const char *path);
FILE *fopen_for_read(const char *path);
FILE *fopen_for_write(const char *path);
FILE *fopen_or_warn(const char *path, const char *mode);
FILE *fopen_or_warn_stdin(const char *path);
FILE *must_fopen_or_stdin(const char *path);
FILE *must_fdopen_for_read(int fd);
FILE *must_fdopen_for_write(int fd);
int must_open(const char *path, int flags);
int must_open_mode(const char *path, int flags, mode_t mode);
int open_or_warn(const char *path, int flags);
int open_or_warn_mode(const char *path, int flags, mode_t mode);
int open_or_warn_stdin(const char *path);
int open_as_user(const char *path, int flags, uid_t uid, gid_t gid);
void must_unlink(const char *path);
void must_rename(const char *old_path, const char *new_path);
void must_pipe(int fds[2]);
void must_dup2(int old_fd, int new_fd);
void must_move_fd(int old_fd, int new_fd);
void must_write(int fd, const void *data, size_t size);
void must_write_str(int fd, const char *text);
void must_close(int fd);
off_t must_lseek(int fd, off_t offset, int whence);
int must_mkstemp(char *name_template);
void must_setgid(gid_t gid);
void must_setuid(uid_t uid);
void must_setegid(gid_t gid);
void must_seteuid(uid_t uid);
void change_identity(const struct passwd *entry);
void must_chdir(const char *path);
void must_chroot(const char *path);
DIR *must_opendir(const char *path);
DIR *opendir_or_warn(const char *path);
void must_stat(const char *path, struct stat *st);
void must_fstat(int fd, struct stat *st, const char *name);
int must_socket(int family, int type, int protocol);
void must_bind(int fd, const struct sockaddr *address, socklen_t length);
ssize_t must_sendto(int fd, const void *data, size_t size, const struct sockaddr *to, socklen_t length);
int must_ioctl(int fd, unsigned long request, void *argument, const char *name);
int ioctl_or_warn(int fd, unsigned long request, void *argument, const char *name);
int must_ioctl_fmt(int fd, unsigned long request, void *argument, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int ioctl_or_warn_fmt(int fd, unsigned long request, void *argument, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
pid_t must_fork(void);
struct passwd *must_getpwnam(const char *name);
struct group *must_getgrnam(const char *name);
struct passwd *must_getpwuid(uid_t uid);
// Ids that the text does not set are left as -1.
void must_parse_user_group(char *text, uid_t *uid, gid_t *gid);
char *getcwd_or_warn(void);
char *read_link_or_warn(const char *path);
int poll_retrying(struct pollfd *fds, unsigned count, int timeout_ms);

// User and group names: null when unknown; the _or_number forms fall back to
// the decimal id in a static buffer.
const char *user_name_of(uid_t uid);
const char *group_name_of(gid_t gid);
const char *user_name_or_number(uid_t uid);
const char *group_name_or_number(gid_t gid);
uid_t must_uid_of_name(const char *name);
gid_t must_gid_of_name(const char *name);
uid_t must_uid_of_text(const char *text);
gid_t must_gid_of_text(const char *text);
