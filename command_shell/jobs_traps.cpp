// Shell jobs and process groups, waiting, signal dispositions, traps, and the
// job built-ins; also the one-line rendering of trees for job listings.
#include "command_shell/shell.h"

#include "common/signals.h"
#include "generated/applet_entries.h"
#include "multicall/core.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

struct sh_process_record {
    pid_t pid;
    int status;   // -1 while running
    char *text;
};

enum { JOB_RUNNING, JOB_STOPPED, JOB_DONE };
struct job {
    sh_process_record one;
    sh_process_record *procs;
    int stop_status;
    uint16_t count;      // processes recorded
    uint16_t room;       // processes it has room for
    uint8_t state;
    uint8_t sigint_killed, under_control, waited, in_use, changed;
    int previous;        // index of the next job in the current-job list, -1 at its end
};

static job *jobs;
static int job_room;
static int current_job = -1;
static int nojob_children;
int sh_job_control_active;
static int tty_fd = -1;
static pid_t initial_tty_pgrp;
pid_t sh_last_background_pid;
int sh_have_last_background;
static int stopped_warning;
static int children_may_exist;

char *sh_trap_actions[128];
static char **trap_listing;   // the copy kept by a trap-only command substitution
static volatile char signal_received[128];
static uint8_t signal_mode[128];
enum { MODE_UNKNOWN, MODE_DEFAULT, MODE_CAUGHT, MODE_IGNORED, MODE_IGNORED_FOREVER };
static char *command_text(node *n);

static sh_process_record *procs_of(job *j)
{
    return j->room > 1 ? j->procs : &j->one;
}

static int job_index(job *j)
{
    return j - jobs;
}

// ---- current-job list ------------------------------------------------------------------
static void unlink_job(int index)
{
    // link points at the index that leads to the current entry, so the head and later entries are
    // removed the same way. With the list 2, 0, 1, removing 0 stops at jobs[2].previous and stores
    // 1 there. An index not in the list changes nothing.
    int *link = &current_job;
    while (*link >= 0) {
        if (*link == index) {
            *link = jobs[index].previous;
            return;
        }
        link = &jobs[*link].previous;
    }
}

static void link_job_head(int index)
{
    // Unlinking first keeps a job from appearing twice, which would turn the list into a loop.
    unlink_job(index);
    jobs[index].previous = current_job;
    current_job = index;
}

// Keeps stopped jobs ahead of background ones as candidates for the current job. With 3 stopped
// and then 1 running, inserting 2 gives 3, 2, 1.
static void link_job_behind_stopped(int index)
{
    unlink_job(index);
    int *link = &current_job;
    while (*link >= 0 && jobs[*link].state == JOB_STOPPED)
        link = &jobs[*link].previous;
    jobs[index].previous = *link;
    *link = index;
}

static void free_job(job *j)
{
    sh_hold_interrupts();
    sh_process_record *p = procs_of(j);
    for (int i = 0; i < j->count; i++)
        if (p[i].text != sh_empty_string)
            free(p[i].text);
    if (j->room > 1)
        free(j->procs);
    unlink_job(job_index(j));
    memset(j, 0, sizeof *j);
    j->previous = -1;
    sh_release_interrupts();
}

job *sh_make_job(int count)
{
    sh_hold_interrupts();
    int i;
    for (i = 0; i < job_room; i++) {
        if (!jobs[i].in_use)
            break;
        if (jobs[i].state == JOB_DONE && jobs[i].waited && !sh_job_control_active) {
            free_job(&jobs[i]);
            break;
        }
    }
    if (i == job_room) {
        jobs = (job *)must_realloc(jobs, (job_room + 4) * sizeof(job));
        memset(jobs + job_room, 0, 4 * sizeof(job));
        for (int k = job_room; k < job_room + 4; k++)
            jobs[k].previous = -1;
        job_room += 4;
    }
    job *j = &jobs[i];
    memset(j, 0, sizeof *j);
    j->in_use = 1;
    j->under_control = sh_job_control_active;
    j->room = count < 1 ? 1 : count;
    if (j->room > 1)
        j->procs = (sh_process_record *)must_alloc_zeroed(j->room * sizeof(sh_process_record));
    j->previous = -1;
    link_job_head(i);
    sh_release_interrupts();
    return j;
}

// ---- signals -------------------------------------------------------------------------------
static void on_signal(int s)
{
    signal_received[s] = 1;
    if (s == SIGINT && !sh_trap_actions[SIGINT]) {
        if (!sh_interrupts_held) {
            sh_raise_interrupt();
        }
        sh_pending_interrupt = 1;
        return;
    }
    sh_pending_signal = s;
}

// Filled once, by the parent as a rule, so that a child setting its
// signals touches no more of the C library's code.
static const sigset_t *every_signal(void)
{
    static sigset_t set;
    static int filled;
    if (!filled) {
        sigfillset(&set);
        filled = 1;
    }
    return &set;
}

void sh_set_signal_handling(int s)
{
    int wanted = MODE_DEFAULT;
    if (sh_trap_actions[s])
        wanted = *sh_trap_actions[s] ? MODE_CAUGHT : MODE_IGNORED;
    else if (sh_subshell_level == 0) {
        switch (s) {
        case SIGINT:
            if (sh_options[OPT_INTERACTIVE] || !sh_options[OPT_STDIN])
                wanted = MODE_CAUGHT;
            break;
        case SIGQUIT:
            wanted = MODE_IGNORED;
            break;
        case SIGTERM:
            if (sh_options[OPT_INTERACTIVE])
                wanted = MODE_IGNORED;
            break;
        case SIGTSTP:
        case SIGTTOU:
            if (sh_options[OPT_MONITOR])
                wanted = MODE_IGNORED;
            break;
        }
    }
    if (signal_mode[s] == MODE_UNKNOWN) {
        struct sigaction old;
        if (sigaction(s, nullptr, &old) < 0)
            return;
        if (old.sa_handler == SIG_IGN) {
            if (sh_options[OPT_MONITOR] && (s == SIGTSTP || s == SIGTTIN || s == SIGTTOU))
                signal_mode[s] = MODE_IGNORED;
            else
                signal_mode[s] = MODE_IGNORED_FOREVER;
        } else {
            signal_mode[s] = MODE_DEFAULT;
        }
    }
    if (signal_mode[s] == MODE_IGNORED_FOREVER || signal_mode[s] == wanted)
        return;
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = wanted == MODE_CAUGHT ? on_signal : wanted == MODE_IGNORED ? SIG_IGN : SIG_DFL;
    act.sa_mask = *every_signal();
    sigaction(s, &act, nullptr);
    signal_mode[s] = wanted;
}

static void ignore_signal(int s)
{
    if (signal_mode[s] != MODE_IGNORED && signal_mode[s] != MODE_IGNORED_FOREVER)
        signal(s, SIG_IGN);
    signal_mode[s] = MODE_IGNORED_FOREVER;
}

void sh_init_signals(void)
{
    signal(SIGCHLD, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

// ---- job control -----------------------------------------------------------------------------
void sh_job_control(int on)
{
    if (on == sh_job_control_active || sh_subshell_level > 0)
        return;
    if (on) {
        int fd = open("/dev/tty", O_RDWR);
        if (fd < 0) {
            for (int i = 2; i >= 0; i--)
                if (isatty(i)) {
                    fd = dup(i);
                    break;
                }
        }
        if (fd < 0)
            goto fail;
        {
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
            close(fd);
            if (moved < 0)
                goto fail;
            tty_fd = moved;
        }
        for (;;) {
            pid_t pgrp = tcgetpgrp(tty_fd);
            if (pgrp < 0)
                goto fail_close;
            if (pgrp == getpgrp())
                break;
            killpg(0, SIGTTIN);
        }
        initial_tty_pgrp = getpgrp();
        sh_set_signal_handling(SIGTSTP);
        sh_set_signal_handling(SIGTTOU);
        sh_set_signal_handling(SIGTTIN);
        setpgid(0, sh_top_shell_pid);
        if (tcsetpgrp(tty_fd, sh_top_shell_pid) < 0) {
            sh_warning("can't set tty process group (%s)", strerror(errno));
        }
        sh_job_control_active = 1;
        return;
    fail_close:
        close(tty_fd);
        tty_fd = -1;
    fail:
        sh_warning("can't access tty; job control turned off");
        sh_options[OPT_MONITOR] = 0;
        return;
    }
    if (tty_fd >= 0) {
        tcsetpgrp(tty_fd, initial_tty_pgrp);
        setpgid(0, initial_tty_pgrp);
    }
    sh_job_control_active = 0;
    sh_set_signal_handling(SIGTSTP);
    sh_set_signal_handling(SIGTTOU);
    sh_set_signal_handling(SIGTTIN);
    if (tty_fd >= 0)
        close(tty_fd);
    tty_fd = -1;
}

// ---- forking ---------------------------------------------------------------------------------------
static int is_single_word_command(node *n, const char *word)
{
    // The text is compared before expansion, so a word produced by a variable does not match.
    // Assignments or redirections also rule the command out.
    return n && n->kind == N_SIMPLE && n->simple.args && !n->simple.args->word.next &&
           !strcmp(n->simple.args->word.text, word) && !n->simple.assigns && !n->simple.redirs;
}

static int starts_with_word(node *n, const char *word)
{
    return n && n->kind == N_SIMPLE && n->simple.args && !strcmp(n->simple.args->word.text, word);
}

static void clear_traps_for_child(void)
{
    for (int s = 0; s < 128; s++) {
        if (sh_trap_actions[s] && *sh_trap_actions[s]) {
            if (!trap_listing)
                free(sh_trap_actions[s]);
            sh_trap_actions[s] = nullptr;
            if (s)
                sh_set_signal_handling(s);
        }
    }
    sh_traps_ever_set = 0;
}

static void record_child(job *j, node *n, int mode, pid_t pid, pid_t group);

pid_t sh_fork_child(job *j, node *n, int mode)
{
    int was_control = sh_job_control_active;
    pid_t pgid = 0;
    if (j && j->count > 0)
        pgid = procs_of(j)[0].pid;
    if (mode == FORK_NOJOB && nojob_children > 0)
        sh_reap_without_waiting();
    pid_t pid = fork();
    if (pid < 0) {
        if (j)
            free_job(j);
        sh_error("can't fork");
    }
    if (pid > 0)
        children_may_exist = 1;
    if (pid == 0) {
        children_may_exist = 0;
        int top_child = sh_subshell_level == 0;
        sh_subshell_level++;
        sh_leave_input_sources_in_child();
        if (sh_current_input_fd() >= 10)
            close(sh_current_input_fd());
        // The redirections around the command that forked are the child's
        // for good: it never puts the parent's descriptors back.
        sh_drop_all_saved(1);
        if (mode == FORK_NOJOB && is_single_word_command(n, "trap")) {
            trap_listing = (char **)must_alloc(128 * sizeof(char *));
            memcpy(trap_listing, sh_trap_actions, 128 * sizeof(char *));
        }
        clear_traps_for_child();
        sh_job_control_active = 0;
        if (was_control && mode != FORK_NOJOB && top_child) {
            pid_t group = pgid ? pgid : getpid();
            setpgid(0, group);
            if (mode == FORK_FG && tty_fd >= 0)
                tcsetpgrp(tty_fd, group);
            signal(SIGTSTP, SIG_DFL);
            signal(SIGTTOU, SIG_DFL);
            signal_mode[SIGTSTP] = signal_mode[SIGTTOU] = MODE_DEFAULT;
        } else if (mode == FORK_BG && !was_control) {
            ignore_signal(SIGINT);
            ignore_signal(SIGQUIT);
            if (j && j->count == 0) {
                close(0);
                if (open("/dev/null", O_RDONLY) != 0)
                    sh_error("can't open '%s'", "/dev/null");
            }
        }
        if (top_child) {
            sh_set_signal_handling(SIGINT);
            sh_set_signal_handling(SIGTERM);
            sh_set_signal_handling(SIGQUIT);
        }
        if (tty_fd >= 0) {
            close(tty_fd);
            tty_fd = -1;
        }
        // The child keeps the parent's jobs only for "jobs | ...".
        if (!starts_with_word(n, "jobs")) {
            for (int i = 0; i < job_room; i++)
                if (jobs[i].in_use)
                    free_job(&jobs[i]);
        } else if (j) {
            free_job(j);
        }
        nojob_children = 0;
        return 0;
    }
    record_child(j, n, mode, pid, was_control ? (pgid ? pgid : pid) : 0);
    return pid;
}

// A simple command's program, started by vfork when the shell has no job
// control to hand to the child: nothing is copied, and the child writes only
// its own stack, reporting a failed exec itself as a forked child would.
// Until it execs or exits, it runs no handler of ours: every signal is
// blocked around the vfork, and those we catch go back to their defaults
// before the mask does.
pid_t sh_spawn_program(job *j, node *n, char **argv, char **envp, const char *path, int index)
{
    int top_child = sh_subshell_level == 0;
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    pid_t pid = vfork();
    if (pid == 0) {
        struct sigaction act;
        memset(&act, 0, sizeof act);
        act.sa_handler = SIG_DFL;
        for (int s = 1; s < 128; s++) {
            int trap_ignored = sh_trap_actions[s] && !*sh_trap_actions[s];
            if (signal_mode[s] == MODE_CAUGHT ||
                (top_child && signal_mode[s] == MODE_IGNORED && !trap_ignored &&
                 (s == SIGINT || s == SIGTERM || s == SIGQUIT)))
                sigaction(s, &act, nullptr);
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        int error = sh_try_exec_path(argv, envp, path, index);
        char message[512 + 4096];
        int n = sh_message_prefix(message);
        n += snprintf(message + n, sizeof message - n, "%s: %s\n", argv[0], sh_exec_failure_text(error));
        full_write(2, message, n < (int)sizeof message ? n : (int)sizeof message);
        _exit(sh_exec_failure_status(error));
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        free_job(j);
        sh_error("can't fork");
    }
    children_may_exist = 1;
    record_child(j, n, FORK_FG, pid, 0);
    return pid;
}

static void record_child(job *j, node *n, int mode, pid_t pid, pid_t group)
{
    if (!j) {
        nojob_children++;
        return;
    }
    if (group && mode != FORK_NOJOB && sh_subshell_level == 0)
        setpgid(pid, group);
    if (mode == FORK_BG) {
        sh_last_background_pid = pid;
        sh_have_last_background = 1;
        link_job_behind_stopped(job_index(j));
    }
    if (j->count < j->room) {
        sh_process_record *p = &procs_of(j)[j->count++];
        p->pid = pid;
        p->status = -1;
        p->text = sh_job_control_active && n && mode != FORK_NOJOB ? command_text(n) : sh_empty_string;
    }
}

// ---- reaping and waiting ----------------------------------------------------------------------
static void print_signal_death(int status)
{
    if (WIFSIGNALED(status)) {
        int s = WTERMSIG(status);
        // Deaths by SIGINT and SIGPIPE are routine, from the keyboard or a closed pipeline, so
        // they pass without a message.
        if (s != SIGINT && s != SIGPIPE) {
            fflush(stdout);
            fprintf(stderr, "%s%s\n", strsignal(s), WCOREDUMP(status) ? " (core dumped)" : "");
            fflush(stderr);
        }
    }
}

static pid_t reap(int block, job *waiting_for)
{
    int status;
    int flags = block ? 0 : WNOHANG;
    if (sh_job_control_active)
        flags |= WUNTRACED;
    pid_t pid = waitpid(-1, &status, flags);
    if (pid <= 0)
        return pid;
    for (int i = 0; i < job_room; i++) {
        job *j = &jobs[i];
        if (!j->in_use || j->state == JOB_DONE)
            continue;
        sh_process_record *p = procs_of(j);
        for (int k = 0; k < j->count; k++) {
            if (p[k].pid != pid)
                continue;
            p[k].status = status;
            int running = 0, stopped = 0;
            for (int m = 0; m < j->count; m++) {
                if (p[m].status == -1)
                    running = 1;
                else if (WIFSTOPPED(p[m].status))
                    stopped = 1;
            }
            int state = running ? JOB_RUNNING : stopped ? JOB_STOPPED : JOB_DONE;
            if (stopped && !running)
                j->stop_status = status;
            if (state != j->state) {
                j->state = state;
                j->changed = 1;
                if (state == JOB_STOPPED)
                    link_job_head(i);
            }
            if (j == waiting_for)
                print_signal_death(status);
            return pid;
        }
    }
    if (!WIFSTOPPED(status) && nojob_children > 0)
        nojob_children--;
    return pid;
}

// children_may_exist is set by every fork and cleared once waitpid reports no
// children left, so the reaping before each built-in is free without children.

void sh_reap_without_waiting(void)
{
    if (!children_may_exist)
        return;
    pid_t r;
    while ((r = reap(0, nullptr)) > 0)
        ;
    if (r < 0 && errno == ECHILD)
        children_may_exist = 0;
}

static int status_of_job(job *j)
{
    sh_process_record *p = procs_of(j);
    int status = 0;
    if (!j->count)
        return 0;
    int raw = p[j->count - 1].status;
    if (sh_options[OPT_PIPEFAIL]) {
        for (int k = j->count - 1; k >= 0; k--) {
            int s = p[k].status;
            if (!(WIFEXITED(s) && WEXITSTATUS(s) == 0)) {
                raw = s;
                break;
            }
        }
    }
    if (j->state == JOB_STOPPED)
        raw = j->stop_status;
    if (WIFEXITED(raw))
        status = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw)) {
        status = 128 + WTERMSIG(raw);
        if (WTERMSIG(raw) == SIGINT)
            j->sigint_killed = 1;
    } else if (WIFSTOPPED(raw)) {
        status = 128 + WSTOPSIG(raw);
    }
    return status;
}

int sh_wait_for_job(job *j)
{
    sh_hold_interrupts();
    while (j->state == JOB_RUNNING) {
        pid_t r = reap(1, j);
        if (r < 0 && errno == ECHILD)
            break;
    }
    int status = status_of_job(j);
    if (j->under_control && tty_fd >= 0) {
        tcsetpgrp(tty_fd, sh_top_shell_pid);
        if (j->sigint_killed)
            kill(getpid(), SIGINT);
    }
    if (j->state == JOB_DONE)
        free_job(j);
    sh_release_interrupts();
    return status;
}

// ---- listing -----------------------------------------------------------------------------------
static const char *state_text(job *j, char *buffer, size_t size)
{
    if (j->state == JOB_RUNNING)
        return "Running";
    // The last process speaks for a finished job, as in status_of_job without pipefail. An exit
    // status of 3 is shown as Done(3).
    int status = j->state == JOB_STOPPED ? j->stop_status : procs_of(j)[j->count - 1].status;
    if (WIFSTOPPED(status))
        return strsignal(WSTOPSIG(status));
    if (WIFSIGNALED(status)) {
        snprintf(buffer, size, "%s%s", strsignal(WTERMSIG(status)), WCOREDUMP(status) ? " (core dumped)" : "");
        return buffer;
    }
    if (WEXITSTATUS(status) == 0)
        return "Done";
    snprintf(buffer, size, "Done(%d)", WEXITSTATUS(status));
    return buffer;
}

enum { SHOW_PGID = 1, SHOW_PIDS = 2, SHOW_CHANGED = 4, SHOW_STDERR = 8 };

static void show_job(job *j, int mode)
{
    FILE *out = (mode & SHOW_STDERR) ? stderr : stdout;
    sh_process_record *p = procs_of(j);
    if (mode & SHOW_PGID) {
        fprintf(out, "%d\n", (int)p[0].pid);
        fflush(out);
        return;
    }
    int index = job_index(j);
    char head[64];
    int n = snprintf(head, sizeof head, "[%d]   ", index + 1);
    int bracket_end = strchr(head, ']') - head + 1;
    if (index == current_job)
        head[bracket_end] = '+';
    else if (current_job >= 0 && jobs[current_job].previous == index)
        head[bracket_end] = '-';
    if (mode & SHOW_PIDS)
        n += snprintf(head + n, sizeof head - n, "%d ", (int)p[0].pid);
    char buffer[80];
    const char *state = state_text(j, buffer, sizeof buffer);
    int column = n + (int)strlen(state);
    int pad = column < 33 ? 33 - column : 1;
    fprintf(out, "%s%s%*c%s", head, state, pad, ' ', p[0].text);
    for (int k = 1; k < j->count; k++) {
        if (mode & SHOW_PIDS)
            fprintf(out, "\n%*c%d | %s", bracket_end + 3, ' ', (int)p[k].pid, p[k].text);
        else
            fprintf(out, " | %s", p[k].text);
    }
    fputc('\n', out);
    fflush(out);
    j->changed = 0;
    if (j->state == JOB_DONE)
        free_job(j);
}

static void show_jobs(int mode)
{
    sh_reap_without_waiting();
    for (int i = 0; i < job_room; i++) {
        job *j = &jobs[i];
        if (!j->in_use)
            continue;
        if ((mode & SHOW_CHANGED) && !j->changed)
            continue;
        show_job(j, mode);
    }
}

void sh_show_changed_jobs(void)
{
    if (sh_job_control_active)
        show_jobs(SHOW_CHANGED | SHOW_STDERR);
}

int sh_stopped_jobs_warning(void)
{
    if (stopped_warning || current_job < 0 || jobs[current_job].state != JOB_STOPPED)
        return 0;
    fprintf(stderr, "You have stopped jobs.\n");
    fflush(stderr);
    stopped_warning = 2;
    return 1;
}

void sh_halve_stopped_warning(void)
{
    stopped_warning /= 2;
}

static job *get_job(const char *name, int need_control)
{
    if (name[0] != '%')
        sh_error("%s: no such job", name);
    job *found = nullptr;
    const char *rest = name + 1;
    if (!*rest || !strcmp(rest, "%") || !strcmp(rest, "+")) {
        if (current_job < 0)
            sh_error("No current job");
        found = &jobs[current_job];
    } else if (!strcmp(rest, "-")) {
        if (current_job < 0 || jobs[current_job].previous < 0)
            sh_error("No previous job");
        found = &jobs[jobs[current_job].previous];
    } else if (*rest >= '0' && *rest <= '9') {
        long n = strtol(rest, nullptr, 10);
        if (n < 1 || n > job_room || !jobs[n - 1].in_use || strspn(rest, "0123456789") != strlen(rest))
            sh_error("%s: no such job", name);
        found = &jobs[n - 1];
    } else {
        int contains = *rest == '?';
        const char *text = contains ? rest + 1 : rest;
        for (int i = 0; i < job_room; i++) {
            job *j = &jobs[i];
            if (!j->in_use || !j->count)
                continue;
            const char *t = procs_of(j)[0].text;
            int match = contains ? strstr(t, text) != nullptr : !strncmp(t, text, strlen(text));
            if (match) {
                if (found)
                    sh_error("%s: ambiguous", name);
                found = j;
            }
        }
        if (!found)
            sh_error("%s: no such job", name);
    }
    if (need_control && !found->under_control)
        sh_error("job %s not created under job control", name);
    return found;
}

// ---- built-ins -----------------------------------------------------------------------------------
int sh_jobs_builtin(int argc, char **argv)
{
    int mode = 0, c;
    while ((c = sh_next_builtin_option("lp")))
        mode = c == 'l' ? SHOW_PIDS : SHOW_PGID;
    if (!*sh_builtin_argptr) {
        show_jobs(mode);
        return 0;
    }
    for (char **a = sh_builtin_argptr; *a; a++)
        show_job(get_job(*a, 0), mode);
    return 0;
}

int sh_fg_builtin(int argc, char **argv)
{
    int foreground = argv[0][0] == 'f';
    sh_next_builtin_option("");
    char **names = sh_builtin_argptr;
    char *current[] = {(char *)"%%", nullptr};
    if (!*names)
        names = current;
    int status = 0;
    for (; *names; names++) {
        job *j = get_job(*names, 1);
        sh_process_record *p = procs_of(j);
        if (!foreground) {
            link_job_behind_stopped(job_index(j));
            printf("[%d] ", job_index(j) + 1);
        }
        for (int k = 0; k < j->count; k++)
            printf("%s%s", k ? " | " : "", p[k].text);
        printf("\n");
        fflush(stdout);
        if (j->state != JOB_DONE) {
            j->state = JOB_RUNNING;
            if (foreground && tty_fd >= 0)
                tcsetpgrp(tty_fd, p[0].pid);
            killpg(p[0].pid, SIGCONT);
            for (int k = 0; k < j->count; k++)
                if (p[k].status != -1 && WIFSTOPPED(p[k].status))
                    p[k].status = -1;
        }
        if (foreground)
            status = sh_wait_for_job(j);
    }
    return foreground ? status : 0;
}

static void check_pending_trap(void)
{
    if (sh_pending_signal) {
        sh_last_signal_raised = sh_pending_signal;
        sh_throw_shell_exception(EXC_SIGNAL);
    }
}

int sh_wait_builtin(int argc, char **argv)
{
    sh_next_builtin_option("");
    check_pending_trap();
    char **args = sh_builtin_argptr;
    if (!*args) {
        for (;;) {
            int running = 0;
            for (int i = 0; i < job_room; i++)
                if (jobs[i].in_use && jobs[i].state == JOB_RUNNING)
                    running = 1;
            if (!running)
                break;
            check_pending_trap();
            pid_t r = reap(1, nullptr);
            if (r < 0 && errno == EINTR)
                check_pending_trap();
            if (r < 0 && errno == ECHILD)
                break;
        }
        for (int i = 0; i < job_room; i++)
            if (jobs[i].in_use && jobs[i].state != JOB_RUNNING)
                jobs[i].waited = 1;
        // a signal that came with the last child still interrupts the wait
        check_pending_trap();
        return 0;
    }
    int status = 127;
    for (; *args; args++) {
        job *j = nullptr;
        if (**args == '%') {
            j = get_job(*args, 0);
        } else {
            pid_t pid = (pid_t)sh_parse_number_arg(*args);
            for (int i = 0; i < job_room && !j; i++)
                if (jobs[i].in_use && jobs[i].count && procs_of(&jobs[i])[jobs[i].count - 1].pid == pid)
                    j = &jobs[i];
            if (!j)
                continue;
        }
        while (j->state == JOB_RUNNING) {
            check_pending_trap();
            pid_t r = reap(1, j);
            if (r < 0 && errno == EINTR)
                check_pending_trap();
            if (r < 0 && errno == ECHILD)
                break;
        }
        j->waited = 1;
        status = status_of_job(j);
        if (j->state == JOB_DONE)
            free_job(j);
    }
    return status;
}

#ifdef APPLET_BUILT_kill_main
int sh_kill_builtin(int argc, char **argv)
{
    int count = 0;
    for (int i = 0; i < argc; i++) {
        if (argv[i][0] == '%' && i > 0) {
            job *j = get_job(argv[i], 0);
            count += j->count;
        } else {
            count++;
        }
    }
    char **args = (char **)sh_stack_alloc((count + 1) * sizeof(char *));
    int n = 0;
    for (int i = 0; i < argc; i++) {
        if (argv[i][0] == '%' && i > 0) {
            job *j = get_job(argv[i], 0);
            sh_process_record *p = procs_of(j);
            if (j->under_control) {
                char text[24];
                snprintf(text, sizeof text, " -%u", (unsigned)p[0].pid);
                args[n++] = sh_stack_copy_string(text);
            } else {
                for (int k = 0; k < j->count; k++) {
                    if (p[k].status != -1 && !WIFSTOPPED(p[k].status))
                        continue;
                    char text[24];
                    snprintf(text, sizeof text, " %u", (unsigned)p[k].pid);
                    args[n++] = sh_stack_copy_string(text);
                }
            }
        } else {
            args[n++] = argv[i];
        }
    }
    args[n] = nullptr;
    return kill_main(n, args);
}
#endif

// ---- traps ------------------------------------------------------------------------------------------
static int signal_from_text(const char *text)
{
    int s = signal_number(text);
    // The bounds keep the result inside the 128-entry tables as well as the platform's signal
    // range. 0 is accepted and stands for the exit trap.
    if (s < 0 || s > 127 || s >= NSIG)
        return -1;
    return s;
}

int sh_trap_builtin(int argc, char **argv)
{
    sh_next_builtin_option("");
    char **args = sh_builtin_argptr;
    if (!*args) {
        char **table = trap_listing ? trap_listing : sh_trap_actions;
        for (int s = 0; s < 128; s++) {
            if (!table[s])
                continue;
            printf("trap -- %s %s\n", sh_single_quote(table[s]), signal_name(s));
        }
        return 0;
    }
    const char *action = nullptr;
    // A first operand that is a number is a condition: all are reset.
    const char *d = args[0];
    while (*d >= '0' && *d <= '9')
        d++;
    int numeric = *d == 0 && d != args[0];
    if (args[1] && !numeric) {
        action = *args++;
        if (!strcmp(action, "-"))
            action = nullptr;
    } else if (!strcmp(args[0], "-")) {
        return 0;
    } else {
        // a lone operand resets that signal
    }
    int status = 0;
    for (; *args; args++) {
        int s = signal_from_text(*args);
        if (s < 0) {
            sh_warning("%s: invalid signal specification", *args);
            status = 1;
            continue;
        }
        sh_hold_interrupts();
        if (sh_trap_actions[s] && sh_trap_actions[s] != sh_empty_string)
            free(sh_trap_actions[s]);
        sh_trap_actions[s] = action ? must_strdup(action) : nullptr;
        if (action)
            sh_traps_ever_set = 1;
        if (s)
            sh_set_signal_handling(s);
        sh_release_interrupts();
    }
    return status;
}

void sh_run_pending_traps(void)
{
    sh_pending_signal = 0;
    int saved = sh_exit_status;
    for (int s = 1; s < 128; s++) {
        if (!signal_received[s])
            continue;
        if (s == SIGINT && !sh_trap_actions[SIGINT])
            continue;
        signal_received[s] = 0;
        if (sh_trap_actions[s] && *sh_trap_actions[s]) {
            char *action = must_strdup(sh_trap_actions[s]);
            int r = sh_run_string(action, SKIP_STOP);
            free(action);
            // errexit ending the shell in the action exits with its status
            if (r)
                sh_throw_shell_exception(EXC_EXIT);
            sh_exit_status = saved;
        }
    }
}

void sh_run_exit_trap(void)
{
    char *action = sh_trap_actions[0];
    if (!action)
        return;
    sh_trap_actions[0] = nullptr;
    sh_run_string(action, 0);
    free(action);
}

// ---- command text -----------------------------------------------------------------------------------
static char *text_out;

static void tput(const char *s)
{
    text_out = sh_put_text(s, text_out);
}

static void text_word(const char *p)
{
    int quoted = 0;
    int depth = 0;
    for (; *p; p++) {
        unsigned char c = *p;
        switch (c) {
        case M_ESCAPE:
            if (p[1])
                text_out = sh_put_char(*++p, text_out);
            continue;
        case M_QUOTE:
            tput("\"");
            quoted ^= 1;
            continue;
        case M_VAR: {
            int type = p[1] & VS_TYPE_MASK;
            int colon = p[1] & VS_COLON;
            tput(type == VS_LENGTH ? "${#" : "${");
            const char *name = p + 2;
            const char *eq = strchr(name, '=');
            text_out = sh_put_bytes(name, eq - name, text_out);
            static const char *const ops[] = {"", "", "-", "+", "?", "=", "%", "%%", "#", "##", "", "", ":", "/", "//"};
            if (colon)
                tput(":");
            tput(ops[type]);
            p = eq;
            if (type == VS_NORMAL)
                tput("}");
            else if (type != VS_LENGTH)
                depth++;
            continue;
        }
        case M_VAR_END:
            if (depth)
                depth--;
            tput(quoted ? "\"}" : "}");
            continue;
        case M_COMMAND:
            tput("$(...)");
            continue;
        case M_ARITH:
            tput("$((");
            continue;
        case M_ARITH_END:
            tput("))");
            continue;
        default:
            if (quoted && (c == '\'' || c == '\\' || c == '"' || c == '$'))
                text_out = sh_put_char('\\', text_out);
            text_out = sh_put_char(c, text_out);
        }
    }
    if (quoted)
        tput("\"");
}

static void text_node(node *n);

static void text_redirections(node *r)
{
    for (; r; r = r->file.next) {
        tput(" ");
        if (r->kind == N_HEREDOC || r->kind == N_HEREDOC_LITERAL) {
            tput("<<...");
            continue;
        }
        char number[16];
        snprintf(number, sizeof number, "%d", r->file.fd);
        tput(number);
        // Indexed by the distance from N_TO_FILE, so the order here must follow the order of the
        // redirection kinds.
        static const char *const ops[] = {">", ">&", ">|", "<", "<>", ">>", ">&", "<&"};
        tput(ops[r->kind - N_TO_FILE]);
        if ((r->kind == N_DUP_OUT || r->kind == N_DUP_IN) && !r->file.target) {
            snprintf(number, sizeof number, "%d", r->file.target_fd);
            // A fixed target prints as in 2>&1, and a negative one as a dash, as in 2>&-, which
            // closes the descriptor.
            tput(r->file.target_fd < 0 ? "-" : number);
        } else if (r->file.target) {
            text_word(r->file.target->word.text);
        }
    }
}

// Walks the tree recursively and writes it on one line. Null children print nothing, so callers
// need not test for missing parts.
static void text_node(node *n)
{
    if (!n)
        return;
    switch (n->kind) {
    case N_SIMPLE: {
        int first = 1;
        for (node *w = n->simple.args; w; w = w->word.next) {
            if (!first)
                tput(" ");
            first = 0;
            text_word(w->word.text);
        }
        text_redirections(n->simple.redirs);
        break;
    }
    case N_SUBSHELL:
        tput("(");
        text_node(n->redirected.body);
        tput(")");
        break;
    case N_AND:
    case N_OR:
    case N_SEQUENCE:
        text_node(n->binary.left);
        tput(n->kind == N_AND ? " && " : n->kind == N_OR ? " || " : "; ");
        text_node(n->binary.right);
        break;
    case N_NOT:
        tput("!");
        text_node(n->negate.command);
        break;
    case N_REDIRECTED:
    case N_BACKGROUND:
        text_node(n->redirected.body);
        break;
    case N_PIPELINE:
        for (node_list *l = n->pipeline.members; l; l = l->next) {
            text_node(l->n);
            if (l->next)
                tput(" | ");
        }
        break;
    case N_IF:
        tput("if ");
        text_node(n->if_clause.condition);
        tput("; then ");
        text_node(n->if_clause.then_part);
        if (n->if_clause.else_part) {
            tput("; else ");
            text_node(n->if_clause.else_part);
        }
        tput("; fi");
        break;
    case N_WHILE:
    case N_UNTIL:
        tput(n->kind == N_WHILE ? "while " : "until ");
        text_node(n->binary.left);
        tput("; do ");
        text_node(n->binary.right);
        tput("; done");
        break;
    case N_FOR:
        tput("for ");
        tput(n->for_loop.var);
        tput(" in");
        for (node *w = n->for_loop.words; w; w = w->word.next) {
            tput(" ");
            text_word(w->word.text);
        }
        tput("; do ");
        text_node(n->for_loop.body);
        tput("; done");
        break;
    case N_CASE:
        tput("case ");
        text_word(n->case_clause.subject->word.text);
        tput(" in ");
        for (node *item = n->case_clause.items; item; item = item->item.next) {
            // Only the first pattern of each branch is printed, which keeps the listing short.
            if (item->item.patterns)
                text_word(item->item.patterns->word.text);
            tput(") ");
            text_node(item->item.body);
            tput(";; ");
        }
        tput("esac");
        break;
    case N_FUNCTION:
        tput(n->function.name);
        // The body is elided, since a job line needs just enough to recognise the command.
        tput("() { ... }");
        break;
    default:
        break;
    }
}

static char *command_text(node *n)
{
    stack_mark m;
    sh_mark_stack(&m);
    text_out = sh_grow_start();
    text_node(n);
    text_out = sh_put_char(0, text_out);
    char *result = must_strdup(sh_grow_base());
    sh_release_to_mark(&m);
    return result;
}
