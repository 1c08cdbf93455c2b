// Fuzz target: arbitrary bytes as keys, through read_key from a pipe and
// through the whole editing loop on a pseudo-terminal. The first byte picks
// how many of the next bytes form the prompt. It must never crash or hang.
#include "common/line_editor.h"
#include "common/terminal.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

static int master_fd = -1;
static int scratch_fd = -1;     // completion looks here; the fuzzer's own paths are relative
static line_editor_options *options;

static void set_up(void)
{
    int slave;
    struct winsize size = {10, 20, 0, 0};
    if (openpty(&master_fd, &slave, nullptr, nullptr, &size) != 0)
        abort();
    struct termios t;
    tcgetattr(slave, &t);
    // Raw from the start, so that bytes queued before a read are neither
    // echoed nor turned into signals.
    t.c_lflag &= ~(ISIG | ICANON | ECHO | ECHONL);
    tcsetattr(slave, TCSANOW, &t);
    dup2(slave, 0);
    close(slave);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
    char directory[] = "/tmp/corvane-fuzz-editor-XXXXXX";
    int home = open(".", O_RDONLY | O_DIRECTORY);
    if (!mkdtemp(directory) || chdir(directory) != 0)
        abort();
    for (const char *name : {"alpha", "alpine", "b c", "dir/"}) {
        if (name[strlen(name) - 1] == '/')
            mkdir(name, 0755);
        else
            close(open(name, O_CREAT | O_WRONLY, 0644));
    }
    scratch_fd = open(".", O_RDONLY | O_DIRECTORY);
    if (fchdir(home) != 0)
        abort();
    close(home);
    options = line_editor_new(LINE_EDITOR_HISTORY | LINE_EDITOR_COMPLETION | LINE_EDITOR_OWN_PATH);
    options->path_value = ".";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1024)
        return 0;
    if (master_fd < 0)
        set_up();

    int fds[2];
    if (pipe(fds) == 0) {
        if (write(fds[1], data, size) != (ssize_t)size)
            abort();
        close(fds[1]);
        char pending[KEY_PENDING_SIZE] = {0};
        for (int keys = 0; keys < 2048 && read_key(fds[0], pending, 0) != -1; keys++) {
        }
        close(fds[0]);
    }

    char prompt[40] = "";
    if (size) {
        size_t n = data[0] % 32;
        if (n > size - 1)
            n = size - 1;
        memcpy(prompt, data + 1, n);
        prompt[n] = '\0';
        data += 1 + n;
        size -= 1 + n;
    }
    tcflush(0, TCIFLUSH);
    if (size && write(master_fd, data, size) != (ssize_t)size)
        abort();
    int home = open(".", O_RDONLY | O_DIRECTORY);
    if (fchdir(scratch_fd) != 0)
        abort();
    char buffer[512];
    // Each read ends with the input (a timeout of 0), or earlier with Enter,
    // Ctrl-C or Ctrl-D; bounded in case a bug made no progress.
    for (int reads = 0; reads <= (int)size; reads++) {
        int n = line_editor_read(options, prompt, buffer, sizeof buffer, 0);
        if (n > 0 && (buffer[n - 1] != '\n' || strlen(buffer) != (size_t)n))
            abort();
        if (n < 0)
            break;
    }
    if (fchdir(home) != 0)
        abort();
    close(home);
    return 0;
}
