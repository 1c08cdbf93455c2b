// Shell entry: global set-up, the command line, profile files, the main
// read-evaluate loop, error recovery and the exit path.
#include "command_shell/shell.h"

#include "multicall/core.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

extern char **environ;

const char *shell_name = "sh";
const char *script_name;
pid_t top_shell_pid;
int subshell_level;
int login_shell;
int startup_stage;
char empty_string[1];

// Static, like the mark below, so that both keep their contents across the longjmp back into
// ash_main.
static shell_handler main_handler;
static stack_mark main_mark;
static const char *command_string;

int main_loop(int top)
{
    // Counts ends of input in a row, and any parsed command resets it. With ignoreeof set, 49 ends
    // are answered with the message and the 50th leaves the loop, so a closed terminal cannot keep
    // it spinning.
    int end_count = 0;
    for (;;) {
        stack_mark mark;
        // Taken anew each round, so the parse tree and everything allocated while running it are
        // dropped before the next command.
        mark_stack(&mark);
        if (job_control_active)
            show_changed_jobs();
        // Worked out each round because the command just run may have changed the option.
        int interactive = shell_options[OPT_INTERACTIVE] && top;
        node *n = parse_next_command(interactive);
        if (n == END_OF_INPUT) {
            release_to_mark(&mark);
            if (!top || ++end_count >= 50)
                return 0;
            if (stopped_jobs_warning())
                continue;
            if (!shell_options[OPT_IGNOREEOF])
                return 0;
            write_str_stderr("\nUse \"exit\" to leave shell.\n");
            extern void clear_end_of_input(void);
            clear_end_of_input();
            continue;
        }
        if (n && !shell_options[OPT_NOEXEC]) {
            halve_stopped_warning();
            run_tree(n, 0);
        }
        end_count = 0;
        release_to_mark(&mark);
        if (skip_state) {
            int stop = skip_state & SKIP_STOP;
            // Cleared before returning, or the next loop to run would stop after its first
            // command.
            skip_state = 0;
            return stop;
        }
    }
}

static void read_profile(const char *path)
{
    if (open_script_input(path, 1 | 2) < 0)
        return;
    const char *saved = script_name;
    // Error messages name script_name, so during the profile it has to be the profile's path.
    script_name = path;
    int stopped = main_loop(0);
    script_name = saved;
    pop_input_source();
    if (stopped)
        exit_shell();
}

[[noreturn]] void exit_shell(void)
{
    // Static because an automatic variable changed between setjmp and longjmp has no defined value
    // afterwards.
    static int status;
    status = exit_status;
    shell_handler handler;
    if (setjmp(handler.context)) {
        // Reached when the exit trap throws, for example by calling exit itself. The status it
        // left then replaces the one saved above.
        status = exit_status;
    } else {
        // Without a handler of its own, a throw from the trap would land in the main handler,
        // which could call exit_shell again.
        current_handler = &handler;
        if (trap_actions[0]) {
            run_exit_trap();
            status = status;
        }
    }
    // _exit does not flush stdio, so buffered output would be lost without this.
    fflush(stdout);
    if (subshell_level == 0)
        job_control(0);
    // Only the low byte is passed on: 300 becomes 44 and 256 becomes 0.
    _exit(status & 0xff);
}

static void set_stack_limit(char *base)
{
    struct rlimit r;
    size_t size = 8u << 20;
    // The limit can only lower the 8 MiB assumed above. A larger or unlimited stack still counts
    // as 8 MiB.
    if (getrlimit(RLIMIT_STACK, &r) == 0 && r.rlim_cur != RLIM_INFINITY && r.rlim_cur < size)
        size = r.rlim_cur;
    size_t margin = 256u << 10;
    // Leaves 256 KiB for the error path and for calls that do no depth check: 8 MiB gives 7.75
    // MiB. At 512 KiB or less half is used, so 256 KiB gives 128 KiB.
    size_t budget = size > 2 * margin ? size - margin : size / 2;
    stack_limit_low = base - budget;
}

static void import_startup_variables(void)
{
    char number[24];
    snprintf(number, sizeof number, "%d", (int)getppid());
    set_variable("PPID", number, 0);
    const char *level = lookup_value("SHLVL");
    // A missing or non-numeric level counts as 0, so the first shell gets 1, and an inherited "3"
    // becomes "4".
    long n = level ? strtol(level, nullptr, 10) : 0;
    snprintf(number, sizeof number, "%ld", n + 1);
    set_variable("SHLVL", number, V_EXPORT);
    if (!lookup_value("HOSTNAME")) {
        struct utsname u;
        if (uname(&u) == 0)
            set_variable("HOSTNAME", u.nodename, 0);
    }
    init_directory();
}

int ash_main(int argc, char **argv)
{
    char base;
    set_stack_limit(&base);
    top_shell_pid = getpid();
    shell_name = argv[0];
    init_signals();
    init_variables(environ);
    mark_stack(&main_mark);

    if (setjmp(main_handler.context)) {
        // The throw may have come through another handler whose frame is now gone, so the main one
        // is installed again before any cleanup.
        current_handler = &main_handler;
        int kind = exception_kind;
        skip_state = 0;
        loop_depth = 0;
        pop_all_input_sources();
        reset_parser();
        reset_redirections();
        if (kind == EXC_ERROR)
            exit_status = 2;
        // Only an interactive top shell that got past option handling carries on. Scripts,
        // subshells and early failures end here.
        if (kind == EXC_EXIT || startup_stage == 0 || !shell_options[OPT_INTERACTIVE] || subshell_level > 0)
            exit_shell();
        if (kind == EXC_INTERRUPT)
            write_str_stderr("\n");
        release_to_mark(&main_mark);
        mark_stack(&main_mark);
        // Undoes the hold added by the throw and any left by abandoned code. A pending interrupt
        // throws from here, back to the setjmp above.
        force_release_interrupts();
        goto resume;
    }
    current_handler = &main_handler;

    import_startup_variables();
    {
        // This scope ends before the resume label because C++ does not allow a goto past
        // initialised variables.
        char **args = argv + 1;
        int cflag = 0;
        int given[OPTION_COUNT] = {};
        parse_shell_options(&args, 1, &cflag, given);
        if (!*args) {
            if (cflag)
                shell_error("%s requires an argument", "-c");
            shell_options[OPT_STDIN] = 1;
        }
        if (!given[OPT_INTERACTIVE])
            shell_options[OPT_INTERACTIVE] = shell_options[OPT_STDIN] && isatty(0) && isatty(1);
        // Must follow the line that settles interactive mode, whose result is the default here.
        if (!given[OPT_MONITOR])
            shell_options[OPT_MONITOR] = shell_options[OPT_INTERACTIVE];
        if (cflag) {
            // For sh -c 'echo $1' name a, the text is taken first, name becomes the shell and
            // script name, and a is the first positional parameter.
            command_string = *args++;
            if (*args) {
                shell_name = script_name = *args++;
            }
        } else if (!shell_options[OPT_STDIN]) {
            open_script_input(*args, 0);
            shell_name = script_name = *args++;
        }
        positionals.count = 0;
        positionals.values = args;
        while (args[positionals.count])
            positionals.count++;
        positionals.owned = 0;
        positionals.optind = 1;
        positionals.optoff = -1;
        if (argv[0][0] == '-')
            login_shell = 1;
        set_signal_handling(SIGINT);
        set_signal_handling(SIGQUIT);
        set_signal_handling(SIGTERM);
        options_changed();
        startup_stage = 1;
    }

resume:
    switch (startup_stage) {
    case 1:
        // The stage moves on before the profile is read. If /etc/profile fails in an interactive
        // shell, recovery jumps to case 2 and reads ~/.profile instead of repeating the failure.
        startup_stage = 2;
        if (login_shell)
            read_profile("/etc/profile");
        [[fallthrough]];
    case 2:
        startup_stage = 3;
        if (login_shell) {
            const char *home = lookup_value("HOME");
            if (home) {
                char *path = must_asprintf("%s/.profile", home);
                read_profile(path);
            }
        }
        [[fallthrough]];
    case 3:
        startup_stage = 4;
        if (shell_options[OPT_INTERACTIVE]) {
            const char *env = lookup_value("ENV");
            if (env && *env)
                read_profile(env);
        }
        if (command_string) {
            const char *text = command_string;
            command_string = nullptr;
            run_string(text, 0);
            // With -s as well as -c, the shell goes on to read standard input after the string.
            if (!shell_options[OPT_STDIN])
                exit_shell();
        }
        [[fallthrough]];
    default:
        startup_stage = 4;
        main_loop(1);
        exit_shell();
    }
}

// Parses a text as a script without running it: 0 when it parsed, 1 after a
// syntax error. Used to check the parser against arbitrary input.
int ash_parse_text(const char *text)
{
    // Set-up happens once per process, so the stack limit is measured from the depth of the first
    // call.
    static int ready;
    if (!ready) {
        ready = 1;
        char base;
        set_stack_limit(&base);
        top_shell_pid = getpid();
        shell_name = "sh";
        init_variables(nullptr);
        shell_options[OPT_NOEXEC] = 1;
    }
    static int failed;
    failed = 0;
    static stack_mark mark;
    mark_stack(&mark);
    shell_handler handler;
    shell_handler *saved = current_handler;
    if (setjmp(handler.context)) {
        failed = 1;
    } else {
        current_handler = &handler;
        push_string_input(text);
        while (parse_next_command(0) != END_OF_INPUT)
            ;
    }
    // The local handler dies with this frame, so the caller's is put back before the cleanup, on
    // both paths.
    current_handler = saved;
    pop_all_input_sources();
    reset_parser();
    // Drops the hold left by a throw. Setting the count directly, unlike force_release_interrupts,
    // does not raise a pending interrupt at this point.
    interrupts_held = 0;
    release_to_mark(&mark);
    return failed;
}
