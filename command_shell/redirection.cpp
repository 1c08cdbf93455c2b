// Shell redirections: applying them to the shell's descriptors with saved
// copies for restoring, no-clobber opens and here-documents through pipes.
#include "command_shell/shell.h"

#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The two markers are negative so they can't collide with a real descriptor, while SHELL_OWN is a
// flag bit added to a copy: 11 becomes 0x4000000B. Negative ints have that bit set too, so test
// for the markers before testing or masking the flag.
enum { FREE_ENTRY = -2, CLOSE_ON_RESTORE = -3, SHELL_OWN = 0x40000000 };

struct saved_fd {
    int fd;
    int copy;
};
// Allocated with extra room behind it, so entries really holds count elements. The empty_calls
// here is the outer level's counter, parked while this record is on top.
struct save_record {
    save_record *next;
    int empty_calls;
    int count;
    saved_fd entries[1];
};
static save_record *save_stack;
// Applications since the top record was pushed that pushed none of their own. Restores use these
// up before they pop a record.
static int empty_calls;

void sh_prepare_redirections(node *list)
{
    for (node *r = list; r; r = r->file.next) {
        switch (r->kind) {
        case N_TO_FILE:
        case N_TO_FILE_ERR:
        case N_CLOBBER:
        case N_FROM_FILE:
        case N_READ_WRITE:
        case N_APPEND:
            r->file.expanded = sh_expand_single(r->file.target, EX_REDIR | EX_TILDE);
            break;
        case N_DUP_OUT:
        case N_DUP_IN: {
            if (!r->file.target)
                break;
            field_list *head = nullptr;
            field_chain chain = {nullptr, &head};
            sh_expand_word(r->file.target, &chain, EX_SPLIT | EX_TILDE);
            if (!head)
                sh_error("redir error");
            const char *t = head->text;
            size_t n = strlen(t);
            int digits = n <= 9;
            for (size_t i = 0; digits && i < n; i++)
                if (t[i] < '0' || t[i] > '9')
                    digits = 0;
            if (digits) {
                if (!n)
                    sh_error("syntax error: %s", "bad fd number");
                r->file.target_fd = atoi(t);
            } else if (r->file.fd == 1) {
                r->kind = N_TO_FILE_ERR;
                r->file.expanded = head->text;
            } else {
                sh_error("redir error");
            }
            break;
        }
        default:
            break;
        }
    }
}

static int noclobber_open(const char *name)
{
    struct stat st;
    // O_EXCL makes the open fail if somebody creates the file between the stat and this call.
    if (stat(name, &st) < 0)
        return open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    int fd = open(name, O_WRONLY | O_CREAT, 0666);
    if (fd < 0)
        return fd;
    struct stat now;
    // The name may have been replaced since the stat, so the opened object must still be the same
    // non-regular one, by device and inode. The open above omits O_TRUNC so that a regular file
    // swapped in keeps its contents.
    if (fstat(fd, &now) < 0 || S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

static int open_heredoc(node *r)
{
    int fds[2];
    if (pipe(fds) < 0)
        sh_error("pipe call failed");
    node *doc = r->heredoc.document;
    const char *text = doc ? doc->word.text : "";
    if (r->kind == N_HEREDOC_LITERAL && strlen(text) <= 4096) {
        full_write(fds[1], text, strlen(text));
        close(fds[1]);
        return fds[0];
    }
    pid_t pid = sh_fork_child(nullptr, nullptr, FORK_NOJOB);
    if (pid == 0) {
        close(fds[0]);
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        signal(SIGPIPE, SIG_DFL);
        if (r->kind == N_HEREDOC_LITERAL) {
            full_write(fds[1], text, strlen(text));
        } else if (doc) {
            sh_heredoc_flush_fd = fds[1];
            char *body = sh_expand_heredoc_body(doc);
            full_write(fds[1], body, strlen(body));
        }
        _exit(0);
    }
    close(fds[1]);
    return fds[0];
}

static const char *error_text_for(int e, int reading)
{
    // When creating, a missing name is no error in itself, so ENOENT points to the directory part.
    if (e == ENOENT || e == ENOTDIR)
        return reading ? "no such file" : "nonexistent directory";
    return strerror(e);
}

static int open_redirection(node *r)
{
    const char *name = r->file.expanded;
    int fd;
    switch (r->kind) {
    case N_FROM_FILE:
        fd = open(name, O_RDONLY);
        if (fd < 0)
            sh_error("can't open %s: %s", name, error_text_for(errno, 1));
        return fd;
    case N_TO_FILE:
    case N_TO_FILE_ERR:
        if (sh_options[OPT_NOCLOBBER])
            fd = noclobber_open(name);
        else
            fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        break;
    case N_CLOBBER:
        fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        break;
    case N_READ_WRITE:
        fd = open(name, O_RDWR | O_CREAT, 0666);
        break;
    case N_APPEND:
        fd = open(name, O_WRONLY | O_CREAT | O_APPEND, 0666);
        break;
    default:
        return open_heredoc(r);
    }
    if (fd < 0)
        sh_error("can't create %s: %s", name, error_text_for(errno, 0));
    return fd;
}

static int is_shell_descriptor(int fd)
{
    return fd >= 10 && fd == sh_current_input_fd();
}

static void save_descriptor(save_record *rec, int fd, int new_fd, int target, int flags)
{
    for (int i = 0; i < rec->count; i++)
        if (rec->entries[i].fd == fd && rec->entries[i].copy != FREE_ENTRY)
            return;
    int slot = -1;
    for (int i = 0; i < rec->count; i++)
        if (rec->entries[i].copy == FREE_ENTRY) {
            slot = i;
            break;
        }
    if (slot < 0)
        return;
    int copy;
    if (new_fd == fd) {
        copy = CLOSE_ON_RESTORE;
    } else {
        int low = 10;
        if (target + 1 > low)
            low = target + 1;
        copy = fcntl(fd, F_DUPFD_CLOEXEC, low);
        if (copy < 0) {
            int e = errno;
            if (e == EBADF) {
                copy = CLOSE_ON_RESTORE;
            } else {
                if (new_fd >= 0 && new_fd != fd)
                    close(new_fd);
                sh_error("%d: %s", fd, strerror(e));
            }
        } else if (is_shell_descriptor(fd)) {
            copy |= SHELL_OWN;
        }
    }
    rec->entries[slot].fd = fd;
    rec->entries[slot].copy = copy;
    if (fd == 2 && (flags & REDIR_TRACE) && copy >= 0)
        sh_trace_fd = copy & ~SHELL_OWN;
}

void sh_apply_redirections(node *list, int flags)
{
    empty_calls++;
    if (!list)
        return;
    sh_hold_interrupts();
    save_record *rec = nullptr;
    if (flags & REDIR_SAVE) {
        int n = 0;
        for (node *r = list; r; r = r->file.next)
            n += r->kind == N_TO_FILE_ERR || r->kind == N_DUP_OUT ? 2 : 1;
        rec = (save_record *)must_alloc(sizeof(save_record) + n * sizeof(saved_fd));
        rec->count = n;
        for (int i = 0; i < n; i++) {
            rec->entries[i].fd = -1;
            rec->entries[i].copy = FREE_ENTRY;
        }
        rec->next = save_stack;
        save_stack = rec;
        rec->empty_calls = empty_calls - 1;
        empty_calls = 0;
    }
    for (node *r = list; r; r = r->file.next) {
        int fd = r->file.fd;
        if (r->kind == N_DUP_OUT || r->kind == N_DUP_IN) {
            int target = r->file.target_fd;
            if (fd == target)
                continue;
            if (target >= 0 && is_shell_descriptor(target))
                sh_error("%d: %s", target, strerror(EBADF));
            if (rec)
                save_descriptor(rec, fd, -1, target, flags);
            if (target < 0) {
                close(fd);
            } else if (dup2(target, fd) < 0) {
                sh_error("%d: %s", target, strerror(errno));
            }
            continue;
        }
        int new_fd = open_redirection(r);
        if (rec)
            save_descriptor(rec, fd, new_fd, -1, flags);
        if (new_fd != fd) {
            if (dup2(new_fd, fd) < 0) {
                int e = errno;
                close(new_fd);
                sh_error("%d: %s", fd, strerror(e));
            }
            close(new_fd);
        }
        if (r->kind == N_TO_FILE_ERR) {
            if (rec)
                save_descriptor(rec, 2, -1, 1, flags);
            dup2(1, 2);
        }
    }
    sh_release_interrupts();
}

// Tells the error handler whether apply_redirections was entered and so did its own counting.
// Being static, it keeps its value across the longjmp, unlike a changed non-volatile local.
static int applying;

// Preparation and application inside a handler for errors: every call is
// matched by one restore, also when preparing failed.
int sh_apply_redirections_safely(node *list, int flags)
{
    shell_handler handler;
    shell_handler *saved = sh_current_handler;
    int saved_held = sh_interrupts_held;
    applying = 0;
    sh_arith_failed = 0;
    if (setjmp(handler.context)) {
        sh_current_handler = saved;
        sh_interrupts_held = saved_held;
        // A failed redirection fails its command, but an arithmetic error
        // in the target is an expansion error as in any other word.
        if (sh_exception_kind != EXC_ERROR || sh_arith_failed)
            sh_throw_shell_exception(sh_exception_kind);
        if (!applying && (flags & REDIR_SAVE))
            empty_calls++;
        return 1;
    }
    sh_current_handler = &handler;
    sh_prepare_redirections(list);
    applying = 1;
    sh_apply_redirections(list, flags);
    sh_current_handler = saved;
    sh_interrupts_held = saved_held;
    return 0;
}

void sh_restore_redirections(int keep, int restore_own)
{
    if (empty_calls > 0) {
        empty_calls--;
        return;
    }
    save_record *rec = save_stack;
    if (!rec)
        return;
    sh_hold_interrupts();
    for (int i = 0; i < rec->count; i++) {
        int copy = rec->entries[i].copy;
        int fd = rec->entries[i].fd;
        if (copy == FREE_ENTRY)
            continue;
        if (copy == CLOSE_ON_RESTORE) {
            if (!keep)
                close(fd);
            continue;
        }
        int real = copy & ~SHELL_OWN;
        if (!keep || ((copy & SHELL_OWN) && restore_own))
            dup2(real, fd);
        close(real);
        if (fd == 2 && sh_trace_fd == real)
            sh_trace_fd = 2;
    }
    save_stack = rec->next;
    empty_calls = rec->empty_calls;
    free(rec);
    sh_release_interrupts();
}

void sh_drop_all_saved(int keep)
{
    while (save_stack) {
        empty_calls = 0;
        sh_restore_redirections(keep, 0);
    }
    empty_calls = 0;
}

void sh_reset_redirections(void)
{
    sh_drop_all_saved(0);
    sh_trace_fd = 2;
}
