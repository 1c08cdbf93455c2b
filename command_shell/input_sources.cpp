// Shell input sources: strings, alias texts and files pushed on a stack,
// the line buffer with its read-ahead, and the prompt.
#include "command_shell/parser_internal.h"

#include "common/line_editor.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// Hands the lexer its characters from a stack of sources, each a string or a descriptor, with
// alias texts stacked inside a source. Readers take characters through next and left_line; when
// left_line runs below zero, sh_refill resumes the text under a finished alias, takes the next
// buffered line, or has fill_buffer read more. The pushes and pops change the shared sh_source
// with interrupts held. The base source at the bottom is static and is never popped or freed.
static sh_input_source base_source = {nullptr, 1, 0, 0, 0, nullptr, nullptr, nullptr, {}, nullptr};
sh_input_source *sh_source = &base_source;
int sh_lookup_mode;
int sh_need_prompt;
int sh_do_prompt;
static const char *prompt_text = "";
static char *prompt_heap;
static int prompt_kind;   // the last chosen prompt: 2 while a command continues
line_editor_options *sh_line_editor;

// Gives -1 while the current source is a string, since only sources with a descriptor can be read
// again.
int sh_current_input_fd(void)
{
    return sh_source->fd;
}

void sh_push_string_input(const char *text)
{
    sh_hold_interrupts();
    // Zeroing matters: the null strings and buffer and the zero left_buffer are what sh_refill and
    // pop_source rely on for a source that never reads.
    sh_input_source *s = (sh_input_source *)must_alloc_zeroed(sizeof *s);
    s->previous = sh_source;
    s->line = 1;
    s->fd = -1;
    s->owned_string = must_strdup(text);
    s->next = s->owned_string;
    s->left_line = strlen(text);
    sh_source = s;
    sh_release_interrupts();
}

static void pop_pushed_string(sh_input_source *s)
{
    sh_pushed_string *p = s->strings;
    s->next = p->saved_next;
    s->left_line = p->saved_left;
    s->strings = p->previous;
    if (p->alias) {
        // A blank at the end of an alias text makes the next word a candidate for alias lookup
        // too, so the flag is set as reading returns to the outer text.
        if (p->ends_in_blank)
            sh_lookup_mode |= 1;
        sh_alias_done(p->alias);
    }
    free(p->owned_text);
    // The bottom entry is the one embedded in the source, so it must not be freed.
    if (p != &s->first)
        free(p);
}

static void pop_source(int release)
{
    if (sh_source == &base_source)
        return;
    sh_hold_interrupts();
    sh_input_source *s = sh_source;
    while (s->strings)
        pop_pushed_string(s);
    if (s->fd >= 0)
        close(s->fd);
    sh_source = s->previous;
    if (release) {
        free(s->buffer);
        free(s->owned_string);
        free(s);
    }
    sh_release_interrupts();
}

void sh_pop_input_source(void)
{
    pop_source(1);
}

// A forked child leaves its sources without giving their memory back: the
// frees would write heap pages that it otherwise shares with the parent.
void sh_leave_input_sources_in_child(void)
{
    while (sh_source != &base_source)
        pop_source(0);
    // Only the base source remains here, so this unwinds its pushed strings and, in an interactive
    // shell, drops its buffered input.
    sh_pop_all_input_sources();
}

void sh_pop_all_input_sources(void)
{
    while (sh_source != &base_source)
        sh_pop_input_source();
    // This must precede the reset below, because each pop restores a saved left_line and would
    // overwrite the zero.
    while (base_source.strings)
        pop_pushed_string(&base_source);
    // Buffered input of the base source is dropped with the failed command only
    // when it is a terminal; a script keeps reading where it was.
    if (sh_options[OPT_INTERACTIVE] && base_source.fd == 0) {
        base_source.left_line = 0;
        base_source.left_buffer = 0;
    }
}

// Flag bit 1 stacks a new source for the file, otherwise the current source switches to it; bit 2
// makes a failed open return -1 instead of reporting an error.
int sh_open_script_input(const char *path, int flags)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    // A directory opens for reading without complaint, so it is turned into a failed open here.
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        if (flags & 2)
            return -1;
        sh_error("can't open '%s'", path);
    }
    // Descriptors below 10 are left for the script's own redirections. If open gives 3, the
    // duplicate lands on 10 or the next free number above, and 3 is closed.
    if (fd < 10) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        close(fd);
        if (moved < 0)
            sh_error("out of file descriptors");
        fd = moved;
    }
    sh_hold_interrupts();
    if (flags & 1) {
        sh_input_source *s = (sh_input_source *)must_alloc_zeroed(sizeof *s);
        s->previous = sh_source;
        sh_source = s;
    } else if (sh_source->fd > 0) {
        close(sh_source->fd);
    }
    sh_source->fd = fd;
    sh_source->line = 1;
    sh_source->left_line = 0;
    sh_source->left_buffer = 0;
    sh_release_interrupts();
    return fd;
}

// The text is not copied, so it must outlive its reading; owned is freed when the entry is popped
// and may be null.
void sh_push_alias_text(const char *text, void *alias, char *owned)
{
    sh_hold_interrupts();
    sh_pushed_string *p = sh_source->strings ? (sh_pushed_string *)must_alloc(sizeof *p) : &sh_source->first;
    p->previous = sh_source->strings;
    p->saved_next = sh_source->next;
    p->saved_left = sh_source->left_line;
    p->alias = alias;
    p->owned_text = owned;
    size_t n = strlen(text);
    p->ends_in_blank = n && (text[n - 1] == ' ' || text[n - 1] == '\t');
    sh_source->strings = p;
    sh_source->next = text;
    sh_source->left_line = n;
    sh_release_interrupts();
}

static int fill_buffer(void)
{
    sh_input_source *s = sh_source;
    if (!s->buffer)
        s->buffer = (char *)must_alloc(512);
    for (;;) {
        ssize_t n;
        if (s->left_buffer > 0) {
            memmove(s->buffer, s->next, s->left_buffer);
            n = s->left_buffer;
            s->left_buffer = 0;
        } else {
            fflush(stdout);
            if (s->fd == 0 && sh_options[OPT_INTERACTIVE]) {
                if (!sh_line_editor)
                    sh_line_editor = line_editor_new(0x13);
                sh_line_editor->path_value = sh_lookup_value("PATH");
                if (prompt_kind == 2)
                    sh_line_editor->flags |= LINE_EDITOR_CONTINUATION;
                else
                    sh_line_editor->flags &= ~LINE_EDITOR_CONTINUATION;
                n = line_editor_read(sh_line_editor, prompt_text, s->buffer, 512, -1);
                sh_need_prompt = 0;
                // Zero from the line editor is not end of input, unlike zero from read. Without a
                // trap action for signal 2 the prompt is simply shown again; with one, an empty
                // line is supplied and the signal is sent so the trap can run.
                if (n == 0) {
                    if (!sh_trap_actions[2])
                        continue;
                    s->buffer[0] = '\n';
                    n = 1;
                    kill(getpid(), 2);
                }
            } else {
                n = read(s->fd, s->buffer, 511);
            }
            if (n < 0 && errno == EINTR) {
                if (sh_pending_interrupt && !sh_interrupts_held)
                    sh_raise_interrupt();
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                // A non-blocking descriptor with no data is waited on here, so the loop does not
                // spin.
                struct pollfd p = {s->fd, POLLIN, 0};
                poll(&p, 1, -1);
                continue;
            }
            if (n <= 0) {
                // The value sits far below the -90 test in sh_refill, so end of input sticks even
                // if readers keep decrementing.
                s->left_line = -99;
                return END_OF_INPUT_CHAR;
            }
            // NUL bytes never reach the lexer.
            char *w = s->buffer;
            for (ssize_t i = 0; i < n; i++)
                if (s->buffer[i])
                    *w++ = s->buffer[i];
            n = w - s->buffer;
            // A chunk of nothing but NUL bytes leaves no character to return, so another read is
            // needed.
            if (!n)
                continue;
        }
        // Only one line is released at a time. For "ls\npwd\n" line_length is 3 and left_buffer 4;
        // returning 'l' leaves left_line at 2.
        char *nl = (char *)memchr(s->buffer, '\n', n);
        int line_length = nl ? (int)(nl - s->buffer) + 1 : (int)n;
        s->next = s->buffer;
        s->left_line = line_length;
        s->left_buffer = n - line_length;
        if (sh_options[OPT_VERBOSE])
            full_write(2, s->buffer, line_length);
        s->left_line--;
        return (unsigned char)*s->next++;
    }
}

int sh_refill(void)
{
    sh_input_source *s = sh_source;
    while (s->strings) {
        sh_pushed_string *p = s->strings;
        // The end of an alias without a trailing blank is reported before its entry is popped.
        // left_line stays at -1, so the pop happens once a further read has decremented it.
        if (s->left_line == -1 && p->alias && !p->ends_in_blank)
            return END_OF_ALIAS;
        pop_pushed_string(s);
        // The saved count is spent like any other: 4 becomes 3 and yields a character, while 0
        // becomes -1 and the loop tries the next outer text.
        if (--s->left_line >= 0)
            return (unsigned char)*s->next++;
    }
    if (s->left_line < -90 || s->fd < 0) {
        s->left_line = -99;
        return END_OF_INPUT_CHAR;
    }
    if (s->left_buffer > 0) {
        const char *rest = s->next;
        const char *nl = (const char *)memchr(rest, '\n', s->left_buffer);
        int line_length = nl ? (int)(nl - rest) + 1 : s->left_buffer;
        s->left_line = line_length;
        s->left_buffer -= line_length;
        if (sh_options[OPT_VERBOSE])
            full_write(2, rest, line_length);
        s->left_line--;
        return (unsigned char)*s->next++;
    }
    return fill_buffer();
}

void sh_set_prompt_text(int which)
{
    sh_need_prompt = 0;
    prompt_kind = which;
    const char *value = which == 1 ? sh_lookup_value("PS1") : which == 2 ? sh_lookup_value("PS2") : "";
    if (!value)
        value = "";
    stack_mark mark;
    sh_mark_stack(&mark);
    // PS2 is chosen in the middle of a word whose text is still growing at
    // the top of the stack: the expansion must work above it.
    sh_stack_alloc(sh_stack_bytes_left());
    char *expanded = which == 1 || which == 2 ? sh_expand_prompt_text(value) : (char *)value;
    free(prompt_heap);
    // The copy is made before the mark is released, since the expanded text may lie in the stack
    // memory given back there.
    prompt_heap = must_strdup(expanded);
    prompt_text = prompt_heap;
    sh_release_to_mark(&mark);
}

void sh_clear_end_of_input(void)
{
    // With the count at 0 the next read goes back to the descriptor, so a terminal can continue
    // after an end of input. A string source just reports its end again.
    if (sh_source->left_line < -90)
        sh_source->left_line = 0;
}

