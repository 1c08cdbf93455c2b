// Reading, checking and making passwords for login and passwd.
#include "common/password.h"
#include "common/numbers.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <crypt.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>

// What a missing user or shadow entry is compared against: two characters,
// shorter than any crypt result, so nothing typed can ever match it.
static const char unmatchable_hash[] = "*!";

void print_login_prompt(void)
{
    char host[256];
    if (gethostname(host, sizeof host) != 0)
        host[0] = '\0';
    host[sizeof host - 1] = '\0';
    fputs(host, stdout);
    fputs(" login: ", stdout);
    fflush(stdout);
}

// Only there so that SIGINT and SIGALRM interrupt the read instead of
// ending the program.
static void interrupt_read(int)
{
}

char *ask_password(int fd, unsigned timeout, const char *prompt)
{
    tcflush(fd, TCIFLUSH);
    fputs(prompt, stdout);
    fflush(stdout);

    struct termios saved;
    bool have_terminal = tcgetattr(fd, &saved) == 0;
    if (have_terminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
        tcsetattr(fd, TCSANOW, &quiet);
    }
    struct sigaction action = {}, old_interrupt, old_alarm;
    action.sa_handler = interrupt_read;
    sigaction(SIGINT, &action, &old_interrupt);
    if (timeout) {
        sigaction(SIGALRM, &action, &old_alarm);
        alarm(timeout);
    }

    char *text = keep_recent_string((char *)must_alloc(128));
    int length = 0;
    for (;;) {
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got < 0 || (got == 0 && length == 0)) {
            explicit_bzero(text, length);
            text = nullptr;
            break;
        }
        if (got == 0 || c == '\r' || c == '\n')
            break;
        text[length++] = c;
        if (length == 127)
            break;
    }
    if (text)
        text[length] = '\0';

    if (timeout) {
        alarm(0);
        sigaction(SIGALRM, &old_alarm, nullptr);
    }
    sigaction(SIGINT, &old_interrupt, nullptr);
    if (have_terminal)
        tcsetattr(fd, TCSANOW, &saved);
    fputs("\n", stdout);
    fflush(stdout);
    return text;
}

char *ask_password_stdin(const char *prompt)
{
    return ask_password(0, 0, prompt);
}

// The hash to compare against, in an allocated copy (the shadow lookup's
// buffer would not outlive this call).
static char *stored_hash(const struct passwd *entry)
{
    if (!entry)
        return must_strdup(unmatchable_hash);
    const char *hash = entry->pw_passwd ? entry->pw_passwd : "";
    if (strcmp(hash, "x") != 0 && strcmp(hash, "*") != 0)
        return must_strdup(hash);
    struct spwd record, *found = nullptr;
    char buffer[1024];
    const char *shadow_hash = unmatchable_hash;
    if (getspnam_r(entry->pw_name, &record, buffer, sizeof buffer, &found) == 0 && found && found->sp_pwdp)
        shadow_hash = found->sp_pwdp;
    char *copy = must_strdup(shadow_hash);
    explicit_bzero(buffer, sizeof buffer);
    return copy;
}

int hash_matches(const char *text, const char *hash)
{
    char *computed = crypt_copy(text, hash);
    int same = *computed && strcmp(computed, hash) == 0;
    wipe_string(computed);
    free(computed);
    return same;
}

int password_matches(const struct passwd *entry, const char *text)
{
    char *hash = stored_hash(entry);
    int same = hash_matches(text, hash);
    wipe_string(hash);
    free(hash);
    return same;
}

int check_password(const struct passwd *entry, unsigned timeout, const char *prompt)
{
    char *hash = stored_hash(entry);
    int result = 1;
    if (*hash) {
        char *typed = ask_password(0, timeout, prompt);
        if (!typed) {
            result = -1;
        } else {
            result = hash_matches(typed, hash);
            wipe_string(typed);
        }
    }
    wipe_string(hash);
    free(hash);
    return result;
}

int check_password_prompt(const struct passwd *entry)
{
    return check_password(entry, 0, "Password: ");
}

// Fills buffer with random bytes from the kernel; the salt is the one
// secret-looking part of a hash that must not be guessable from the pid.
static void must_get_random(unsigned char *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = getrandom(buffer + done, size - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == ENOSYS) {
            int fd = must_open("/dev/urandom", O_RDONLY);
            if (full_read(fd, buffer + done, size - done) != (ssize_t)(size - done))
                die_perror("can't read '%s'", "/dev/urandom");
            close(fd);
            return;
        }
        if (got <= 0)
            die_perror("can't get random bytes");
        done += got;
    }
}

char *make_salt(char *buffer, const char *method)
{
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    char *random_part = buffer;
    unsigned count = 2;
    if (*method != 'd' && *method != 'D') {
        char digit = '1';
        count = 8;
        if (*method == 's' || *method == 'S') {
            digit = strcasecmp(method, "sha512") == 0 ? '6' : '5';
            count = 16;
        }
        buffer[0] = '$';
        buffer[1] = digit;
        buffer[2] = '$';
        random_part = buffer + 3;
    }
    unsigned char bytes[16];
    must_get_random(bytes, count);
    for (unsigned i = 0; i < count; i++)
        random_part[i] = alphabet[bytes[i] & 63];
    random_part[count] = '\0';
    return random_part;
}

#ifdef CORVANE_STATIC_LINK
static const char *system_crypt(const char *key, const char *salt)
{
    return crypt(key, salt);
}
#else
// The few applets that hash a password open libcrypt when they first do:
// every other start of the executable, and every fork of the shell, is
// spared the library's loading and mappings.
static const char *system_crypt(const char *key, const char *salt)
{
    typedef char *crypt_function(const char *, const char *);
    static crypt_function *found;
    if (!found) {
        void *library = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library)
            found = (crypt_function *)dlsym(library, "crypt");
        if (!found)
            return nullptr;
    }
    return found(key, salt);
}
#endif

char *crypt_copy(const char *key, const char *salt)
{
    // Failing crypt implementations return null or a "*0"-style token that
    // could otherwise end up stored as a hash.
    const char *result = system_crypt(key, salt);
    return must_strdup(result && *result != '*' ? result : "");
}

void wipe_string(char *text)
{
    if (text)
        explicit_bzero(text, strlen(text));
}

// On the monotonic clock: time() counts whole seconds, so waiting until it
// has advanced by 3 can take barely more than 2, and setting the clock
// back or forth would stretch or cut the delay.
void sleep_at_least(unsigned seconds)
{
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const long long wanted = seconds * 1000000000LL;
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long passed = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        if (passed >= wanted)
            return;
        long long left = wanted - passed;
        struct timespec pause = {(time_t)(left / 1000000000), (long)(left % 1000000000)};
        nanosleep(&pause, nullptr);
    }
}
