// Shell entry: global set-up, the command line, profile files, the main
// read-evaluate loop, error recovery and the exit path.
#include "command_shell/shell.h"

#include "multicall/core.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdio_ext.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

extern char **environ;

const char *sh_name = "sh";
const char *sh_script_name;
pid_t sh_top_shell_pid;
int sh_subshell_level;
int sh_login_shell;
static int startup_stage;
char sh_empty_string[1];

static shell_handler main_handler;
static stack_mark main_mark;
static const char *command_string;
[[noreturn]] static void exit_shell(void);

int sh_main_loop(int top)
{
    int end_count = 0;
    for (;;) {
        stack_mark mark;
        sh_mark_stack(&mark);
        if (sh_job_control_active)
            sh_show_changed_jobs();
        int interactive = sh_options[OPT_INTERACTIVE] && top;
        node *n = sh_parse_next_command(interactive);
        if (n == END_OF_INPUT) {
            sh_release_to_mark(&mark);
            if (!top || ++end_count >= 50)
                return 0;
            if (sh_stopped_jobs_warning())
                continue;
            if (!sh_options[OPT_IGNOREEOF])
                return 0;
            write_str_stderr("\nUse \"exit\" to leave shell.\n");
            sh_clear_end_of_input();
            continue;
        }
        if (n && !sh_options[OPT_NOEXEC]) {
            sh_halve_stopped_warning();
            sh_run_tree(n, 0);
        }
        end_count = 0;
        sh_release_to_mark(&mark);
        if (sh_skip_state) {
            int stop = sh_skip_state & SKIP_STOP;
            sh_skip_state = 0;
            return stop;
        }
    }
}

static void read_profile(const char *path)
{
    if (sh_open_script_input(path, 1 | 2) < 0)
        return;
    const char *saved = sh_script_name;
    sh_script_name = path;
    int stopped = sh_main_loop(0);
    sh_script_name = saved;
    sh_pop_input_source();
    if (stopped)
        exit_shell();
}

[[noreturn]] static void exit_shell(void)
{
    static int status;
    static pid_t trap_runner;
    status = sh_exit_status;
    shell_handler handler;
    if (setjmp(handler.context)) {
        // A subshell forked by the EXIT trap ends as any subshell does, with
        // its own errors and its own EXIT trap.
        if (trap_runner && getpid() != trap_runner) {
            sh_current_handler = &main_handler;
            sh_throw_shell_exception(sh_exception_kind);
        }
        status = sh_exit_status;
    } else {
        sh_current_handler = &handler;
        // Only a trap can bring us back above; without one, every child
        // leaving a command substitution is spared the system call.
        trap_runner = 0;
        if (sh_trap_actions[0]) {
            trap_runner = getpid();
            sh_run_exit_trap();
        }
    }
    // A flush of nothing still writes the C library's pages, which every
    // child leaving a command substitution would have to copy.
    if (__fpending(stdout))
        fflush(stdout);
    if (sh_subshell_level == 0)
        sh_job_control(0);
    _exit(status & 0xff);
}

static void set_stack_limit(char *base)
{
    struct rlimit r;
    size_t size = 8u << 20;
    if (getrlimit(RLIMIT_STACK, &r) == 0 && r.rlim_cur != RLIM_INFINITY && r.rlim_cur < size)
        size = r.rlim_cur;
    size_t margin = 256u << 10;
    size_t budget = size > 2 * margin ? size - margin : size / 2;
    sh_stack_limit_low = base - budget;
}

static void import_startup_variables(void)
{
    char number[24];
    snprintf(number, sizeof number, "%d", (int)getppid());
    sh_set_variable("PPID", number, 0);
    const char *level = sh_lookup_value("SHLVL");
    long n = level ? strtol(level, nullptr, 10) : 0;
    snprintf(number, sizeof number, "%ld", n + 1);
    sh_set_variable("SHLVL", number, V_EXPORT);
    if (!sh_lookup_value("HOSTNAME")) {
        struct utsname u;
        if (uname(&u) == 0)
            sh_set_variable("HOSTNAME", u.nodename, 0);
    }
    sh_init_directory();
}

int ash_main(int argc, char **argv)
{
    char base;
    set_stack_limit(&base);
    sh_top_shell_pid = getpid();
    sh_name = argv[0];
    sh_init_signals();
    sh_init_variables(environ);
    sh_mark_stack(&main_mark);

    if (setjmp(main_handler.context)) {
        sh_current_handler = &main_handler;
        int kind = sh_exception_kind;
        sh_skip_state = 0;
        sh_loop_depth = 0;
        sh_pop_all_input_sources();
        sh_reset_parser();
        sh_reset_redirections();
        if (kind == EXC_ERROR)
            sh_exit_status = 2;
        if (kind == EXC_EXIT || startup_stage == 0 || !sh_options[OPT_INTERACTIVE] || sh_subshell_level > 0)
            exit_shell();
        if (kind == EXC_INTERRUPT)
            write_str_stderr("\n");
        sh_release_to_mark(&main_mark);
        sh_mark_stack(&main_mark);
        sh_force_release_interrupts();
        goto resume;
    }
    sh_current_handler = &main_handler;

    import_startup_variables();
    {
        char **args = argv + 1;
        int cflag = 0;
        int given[OPTION_COUNT] = {};
        sh_parse_shell_options(&args, 1, &cflag, given);
        if (!*args) {
            if (cflag)
                sh_error("%s requires an argument", "-c");
            sh_options[OPT_STDIN] = 1;
        }
        if (!given[OPT_INTERACTIVE])
            sh_options[OPT_INTERACTIVE] = sh_options[OPT_STDIN] && isatty(0) && isatty(1);
        if (!given[OPT_MONITOR])
            sh_options[OPT_MONITOR] = sh_options[OPT_INTERACTIVE];
        if (cflag) {
            command_string = *args++;
            if (*args) {
                sh_name = sh_script_name = *args++;
            }
        } else if (!sh_options[OPT_STDIN]) {
            sh_open_script_input(*args, 0);
            sh_name = sh_script_name = *args++;
        }
        sh_positionals.count = 0;
        sh_positionals.values = args;
        while (args[sh_positionals.count])
            sh_positionals.count++;
        sh_positionals.owned = 0;
        sh_positionals.optind = 1;
        sh_positionals.optoff = -1;
        if (argv[0][0] == '-')
            sh_login_shell = 1;
        sh_set_signal_handling(SIGINT);
        sh_set_signal_handling(SIGQUIT);
        sh_set_signal_handling(SIGTERM);
        sh_options_changed();
        startup_stage = 1;
    }

resume:
    switch (startup_stage) {
    case 1:
        startup_stage = 2;
        if (sh_login_shell)
            read_profile("/etc/profile");
        [[fallthrough]];
    case 2:
        startup_stage = 3;
        if (sh_login_shell) {
            const char *home = sh_lookup_value("HOME");
            if (home) {
                char *path = must_asprintf("%s/.profile", home);
                read_profile(path);
            }
        }
        [[fallthrough]];
    case 3:
        startup_stage = 4;
        if (sh_options[OPT_INTERACTIVE]) {
            const char *env = sh_lookup_value("ENV");
            if (env && *env)
                read_profile(env);
        }
        if (command_string) {
            const char *text = command_string;
            command_string = nullptr;
            sh_run_string(text, 0);
            if (!sh_options[OPT_STDIN])
                exit_shell();
        }
        [[fallthrough]];
    default:
        startup_stage = 4;
        sh_main_loop(1);
        exit_shell();
    }
}

// Parses a text as a script without running it: 0 when it parsed, 1 after a
// syntax error. Used to check the parser against arbitrary input.
int sh_parse_text(const char *text)
{
    static int ready;
    if (!ready) {
        ready = 1;
        char base;
        set_stack_limit(&base);
        sh_top_shell_pid = getpid();
        sh_name = "sh";
        sh_init_variables(nullptr);
        sh_options[OPT_NOEXEC] = 1;
    }
    static int failed;
    failed = 0;
    static stack_mark mark;
    sh_mark_stack(&mark);
    shell_handler handler;
    shell_handler *saved = sh_current_handler;
    if (setjmp(handler.context)) {
        failed = 1;
    } else {
        sh_current_handler = &handler;
        sh_push_string_input(text);
        while (sh_parse_next_command(0) != END_OF_INPUT)
            ;
    }
    sh_current_handler = saved;
    sh_pop_all_input_sources();
    sh_reset_parser();
    sh_interrupts_held = 0;
    sh_release_to_mark(&mark);
    return failed;
}
