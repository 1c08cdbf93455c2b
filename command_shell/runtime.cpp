// Shell runtime core: the scratch stack, non-local error exits, held
// interrupts and the shell's message form.
#include "command_shell/shell.h"

#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

// ---- scratch stack --------------------------------------------------------------
struct stack_block {
    // The blocks form a chain from newest to oldest. The link of the static first block is null,
    // so it is the bottom of the chain.
    stack_block *previous;
    char data[8];   // really as long as the allocation
};

enum { FIRST_BLOCK_BYTES = 504 };
struct first_stack_block {
    stack_block *previous;
    alignas(8) char data[FIRST_BLOCK_BYTES];
};
static first_stack_block first_block;
static stack_block *current_block = (stack_block *)&first_block;
static char *next_free = first_block.data;
static size_t bytes_left = FIRST_BLOCK_BYTES;
int sh_heredoc_flush_fd = -1;

static void new_block(size_t size, size_t keep, const char *keep_from)
{
    if (size < FIRST_BLOCK_BYTES)
        size = FIRST_BLOCK_BYTES;
    // A request this large is a runaway, on 32-bit and 64-bit alike.
    if (size > SIZE_MAX / 4)
        sh_error("out of memory");
    // A multiple of 8, as sh_stack_alloc rounds: a growing string that fits
    // the block then still fits when sh_fix_string allocates it in place.
    size = (size + 7) & ~(size_t)7;
    sh_hold_interrupts();
    stack_block *b = (stack_block *)must_alloc(offsetof(stack_block, data) + size);
    b->previous = current_block;
    if (keep)
        memcpy(b->data, keep_from, keep);
    current_block = b;
    next_free = b->data;
    bytes_left = size;
    sh_release_interrupts();
}

void *sh_stack_alloc(size_t n)
{
    n = (n + 7) & ~(size_t)7;
    if (n > bytes_left)
        new_block(n, 0, nullptr);
    char *p = next_free;
    next_free += n;
    bytes_left -= n;
    return p;
}

void *sh_stack_zalloc(size_t n)
{
    void *p = sh_stack_alloc(n);
    memset(p, 0, n);
    return p;
}

char *sh_stack_copy_bytes(const char *s, size_t n)
{
    char *p = (char *)sh_stack_alloc(n + 1);
    memcpy(p, s, n);
    p[n] = 0;
    return p;
}

char *sh_stack_copy_string(const char *s)
{
    return sh_stack_copy_bytes(s, strlen(s));
}

void sh_mark_stack(stack_mark *mark)
{
    mark->block = current_block;
    mark->next_free = next_free;
    mark->left = bytes_left;
}

void sh_release_to_mark(stack_mark *mark)
{
    if (!mark->block)
        return;
    // Marks are not chained: a mark lives in the frame that made it, and an
    // error exit may already have unwound the frames of later marks.
    sh_hold_interrupts();
    while (current_block != mark->block) {
        stack_block *b = current_block;
        current_block = b->previous;
        free(b);
    }
    next_free = mark->next_free;
    bytes_left = mark->left;
    sh_release_interrupts();
}

size_t sh_stack_bytes_left(void)
{
    return bytes_left;
}

char *sh_grow_start(void)
{
    return next_free;
}

char *sh_grow_base(void)
{
    return next_free;
}

size_t sh_grow_offset(char *position)
{
    return position - next_free;
}

char *sh_ensure_room(size_t len, char *position)
{
    size_t used = position - next_free;
    if (used + len <= bytes_left)
        return position;
    size_t size = bytes_left * 2;
    if (size < 128)
        size += 128;
    if (size < used + len + 128)
        size = used + len + 128;
    new_block(size, used, next_free);
    return next_free + used;
}

char *sh_put_char(int c, char *position)
{
    if (position >= next_free + bytes_left)
        position = sh_ensure_room(1, position);
    *position++ = (char)c;
    return position;
}

char *sh_put_bytes(const char *s, size_t n, char *position)
{
    position = sh_ensure_room(n, position);
    memcpy(position, s, n);
    return position + n;
}

char *sh_put_text(const char *s, char *position)
{
    return sh_put_bytes(s, strlen(s), position);
}

char *sh_fix_string(char *position)
{
    position = sh_put_char(0, position);
    size_t n = position - next_free;
    return (char *)sh_stack_alloc(n);
}

// ---- errors and interrupts ----------------------------------------------------------
shell_handler *sh_current_handler;
int sh_interrupts_held;
volatile int sh_pending_interrupt;
volatile int sh_pending_signal;
int sh_exception_kind;
char *sh_stack_limit_low;

void sh_hold_interrupts(void)
{
    sh_interrupts_held++;
}

void sh_release_interrupts(void)
{
    if (--sh_interrupts_held <= 0) {
        sh_interrupts_held = 0;
        if (sh_pending_interrupt)
            sh_raise_interrupt();
    }
}

void sh_force_release_interrupts(void)
{
    sh_interrupts_held = 0;
    if (sh_pending_interrupt)
        sh_raise_interrupt();
}

[[noreturn]] void sh_throw_shell_exception(int kind)
{
    sh_interrupts_held++;
    sh_exception_kind = kind;
    if (!sh_current_handler)
        _exit(2);
    longjmp(sh_current_handler->context, 1);
}

[[noreturn]] void sh_raise_interrupt(void)
{
    sh_pending_interrupt = 0;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (sh_trap_actions[SIGINT])
        sh_throw_shell_exception(EXC_SIGNAL);
    if (!(sh_subshell_level == 0 && sh_options[OPT_INTERACTIVE])) {
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
        _exit(130);
    }
    sh_throw_shell_exception(EXC_INTERRUPT);
}

// The "sh: script: line N: " that starts a message, into prefix[512]; it
// writes nothing else, so a vfork child can use it.
int sh_message_prefix(char *prefix)
{
    const int size = 512;
    int n = snprintf(prefix, size, "%s: ", sh_name);
    if (sh_script_name && n < size) {
        if (strcmp(sh_script_name, sh_name) != 0)
            n += snprintf(prefix + n, size - n, "%s: ", sh_script_name);
        if (n < size && (!sh_options[OPT_INTERACTIVE] || sh_current_input_fd() > 0))
            n += snprintf(prefix + n, size - n, "line %d: ", sh_current_line());
    }
    return n > size - 1 ? size - 1 : n;
}

static void shell_vmessage(const char *format, va_list args)
{
    fflush(stdout);
    char prefix[512];
    int n = sh_message_prefix(prefix);
    char *text = nullptr;
    int len = vasprintf(&text, format, args);
    if (len < 0)
        return;
    char *whole = (char *)malloc(n + len + 2);
    if (whole) {
        memcpy(whole, prefix, n);
        memcpy(whole + n, text, len);
        whole[n + len] = '\n';
        full_write(2, whole, n + len + 1);
        free(whole);
    }
    free(text);
}

void sh_warning(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    shell_vmessage(format, args);
    va_end(args);
}

[[noreturn]] void sh_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    shell_vmessage(format, args);
    va_end(args);
    sh_throw_shell_exception(EXC_ERROR);
}

[[noreturn]] void sh_raise_exec_failure(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    shell_vmessage(format, args);
    va_end(args);
    sh_throw_shell_exception(EXC_EXEC);
}

long sh_parse_number_arg(const char *text)
{
    const char *p = text;
    if (!*p)
        sh_error("Illegal number: %s", text);
    long value = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            sh_error("Illegal number: %s", text);
        if (value > (0x7fffffffL - (*p - '0')) / 10)
            sh_error("Illegal number: %s", text);
        value = value * 10 + (*p - '0');
    }
    return value;
}

// Recursion on input (nesting in the parser, function calls, variables that
// hold expressions) is bounded by the room left on the C stack, so a hostile
// script gets an error instead of a crash.
void sh_check_depth(void)
{
    char probe;
    if (sh_stack_limit_low && &probe < sh_stack_limit_low)
        sh_error("nesting too deep");
}
