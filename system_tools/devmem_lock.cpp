// devmem and lock: one value of physical memory, and advisory file locks
// held by a background process for shell scripts.
#include "common/numbers.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Parses a number in base 0; false when the text is not one.
static bool devmem_number(const char *text, unsigned long long *value)
{
    *value = text_to_ull(text, nullptr, 0);
    return errno == 0;
}

int devmem_main(int argc, char **argv)
{
    if (!argv[1])
        show_usage();
    unsigned long long address, value = 0;
    bool good = devmem_number(argv[1], &address);
    unsigned width = 32;
    bool writing = false;
    if (good && argv[2]) {
        const char *text = argv[2];
        if ((*text >= '0' && *text <= '9') || text[1]) {
            width = must_parse_uint(text);
        } else {
            switch (*text | 0x20) {
            case 'b': width = 8; break;
            case 'h': width = 16; break;
            case 'w':
            case 'l': width = 32; break;
            default: width = 0;
            }
        }
        if (argv[3]) {
            writing = true;
            good = devmem_number(argv[3], &value);
        }
    }
    if (!good)
        show_usage();

    int fd = must_open("/dev/mem", (writing ? O_RDWR : O_RDONLY) | O_SYNC);
    unsigned long page = (unsigned long)getpagesize();
    unsigned long long base = address & ~(unsigned long long)(page - 1);
    size_t offset = address - base;
    size_t length = offset + width / 8 > page ? 2 * page : page;
    void *map = mmap(nullptr, length, PROT_READ | (writing ? PROT_WRITE : 0), MAP_SHARED, fd, (off_t)base);
    if (map == MAP_FAILED)
        die_perror("mmap");
    volatile unsigned char *at = (unsigned char *)map + offset;
    // A 64-bit value goes as two 32-bit accesses, the low half first.
    constexpr int low = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 1;
    volatile uint32_t *halves = (volatile uint32_t *)at;
    if (writing) {
        switch (width) {
        case 8: *at = (uint8_t)value; break;
        case 16: *(volatile uint16_t *)at = (uint16_t)value; break;
        case 32: *(volatile uint32_t *)at = (uint32_t)value; break;
        case 64:
            halves[low] = (uint32_t)value;
            halves[1 - low] = (uint32_t)(value >> 32);
            break;
        default: die("bad width");
        }
        return 0;
    }
    switch (width) {
    case 8: value = *at; break;
    case 16: value = *(volatile uint16_t *)at; break;
    case 32: value = *(volatile uint32_t *)at; break;
    case 64:
        value = halves[low];
        value |= (unsigned long long)halves[1 - low] << 32;
        break;
    default: die("bad width");
    }
    printf("0x%0*llX\n", (int)(width / 4), value);
    return 0;
}

static int lock_fd;

static void lock_release(int signal_number)
{
    flock(lock_fd, LOCK_UN);
    _exit(0);
}

// The pid in a lock file may be stale and reused: it is only the holder when
// one of its descriptors is this very file and carries a flock.
static bool lock_is_held_by(pid_t pid, const struct stat *file)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", (int)pid);
    DIR *dir = opendir(path);
    if (!dir)
        return false;
    bool held = false;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        struct stat status;
        snprintf(path, sizeof path, "/proc/%d/fd/%.20s", (int)pid, entry->d_name);
        if (stat(path, &status) != 0 || status.st_dev != file->st_dev || status.st_ino != file->st_ino)
            continue;
        snprintf(path, sizeof path, "/proc/%d/fdinfo/%.20s", (int)pid, entry->d_name);
        FILE *info = fopen(path, "r");
        if (!info)
            continue;
        char line[256];
        while (!held && fgets(line, sizeof line, info))
            held = strncmp(line, "lock:", 5) == 0 && strstr(line, " FLOCK ");
        fclose(info);
        if (held)
            break;
    }
    closedir(dir);
    return held;
}

// Opens the lock file without following a link; only a regular file will do.
static int lock_open(const char *file, int flags)
{
    int fd = open(file, flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0700);
    struct stat status;
    if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

static int lock_unlock(const char *file)
{
    int fd = lock_open(file, O_RDONLY);
    if (fd < 0)
        return 0;
    struct stat status;
    fstat(fd, &status);
    char text[32] = "";
    ssize_t got = read(fd, text, sizeof text - 1);
    text[got > 0 ? got : 0] = '\0';
    int pid = atoi(text);
    if (pid > 0 && lock_is_held_by(pid, &status) && kill(pid, SIGTERM) == 0) {
        // The holder lets go in its own time; a script's next "lock -n"
        // must find the file free, so wait for that (a stopped holder is
        // given up on after ten seconds).
        for (int tries = 0; tries < 1000 && lock_is_held_by(pid, &status); tries++)
            usleep(10000);
    }
    close(fd);
    return 0;
}

int lock_main(int argc, char **argv)
{
    bool no_wait = false, shared = false, unlock = false, wait_only = false;
    int i = 1;
    for (; argv[i] && argv[i][0] == '-'; i++) {
        for (const char *letter = argv[i] + 1; *letter; letter++) {
            switch (*letter) {
            case 'n': no_wait = true; break;
            case 's': shared = true; break;
            case 'u': unlock = true; break;
            case 'w': wait_only = true; break;
            }
        }
    }
    if (argc - i != 1) {
        fprintf(stderr,
                "Usage: %s [-suw] <filename>\n\t-s\tUse shared locking\n\t-u\tUnlock\n\t-w\tWait for the lock to "
                "become free, don't acquire lock\n\t-n\tDon't wait for the lock to become free. Fail with exit "
                "code\n\n",
                argv[0]);
        return 1;
    }
    const char *file = argv[i];
    if (unlock)
        return lock_unlock(file);
    int fd = lock_open(file, O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0)
        fd = lock_open(file, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "Can't open %s\n", file);
        return 1;
    }
    if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | (no_wait ? LOCK_NB : 0)) != 0) {
        fprintf(stderr, "Can't lock %s\n", file);
        return 1;
    }
    // A background process releasing the lock after we return would leave
    // the caller's next "lock -n" to a race: the lock is free when we end.
    if (wait_only) {
        flock(fd, LOCK_UN);
        close(fd);
        return 0;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0)
        return 255;
    if (child == 0) {
        lock_fd = fd;
        signal(SIGTERM, lock_release);
        signal(SIGINT, lock_release);
        signal(SIGKILL, lock_release);   // refused by the system; harmless
        // The holder outlives the command: it must not keep the caller's
        // pipes (a command substitution, a log pipe) open.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            if (null_fd > 2)
                close(null_fd);
        }
        for (;;)
            sleep(1);
    }
    char text[32];
    int length = snprintf(text, sizeof text, "%d\n", (int)child);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, length, 0) != length) {
        fprintf(stderr, "Can't write %s\n", file);
        kill(child, SIGTERM);
        return 1;
    }
    close(fd);
    return 0;
}
