// Private declarations shared by the units of the command shell.
#pragma once

#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <unistd.h>

// Bound when the executable starts, not on the first call: a forked child
// (a command substitution, a subshell) calls these on its way out, and a
// binding made in a child dies with it, so every child would bind them
// again, paging in the loader's code and the C library's symbol tables and
// copying the page of the table it writes. The start pays a few lookups.
#if !defined(CORVANE_STATIC_LINK) && __has_attribute(noplt)
extern "C" {
__typeof__(_exit) _exit __attribute__((noplt));
__typeof__(dup2) dup2 __attribute__((noplt));
__typeof__(fflush) fflush __attribute__((noplt));
__typeof__(longjmp) longjmp __attribute__((noplt));
}
#endif

// ---- scratch stack and growing strings (runtime.cpp) ------------------------
struct stack_block;
// A snapshot of the scratch stack's position. Releasing it frees everything allocated since, so
// marks must be released in reverse order, and a mark is useless once an older one has been
// released.
struct stack_mark {
    stack_block *block;
    char *next_free;
    size_t left;
};

void *sh_stack_alloc(size_t n);
void *sh_stack_zalloc(size_t n);
char *sh_stack_copy_string(const char *s);
char *sh_stack_copy_bytes(const char *s, size_t n);
void sh_mark_stack(stack_mark *mark);
void sh_release_to_mark(stack_mark *mark);
char *sh_grow_start(void);
char *sh_ensure_room(size_t len, char *position);
char *sh_put_char(int c, char *position);
char *sh_put_bytes(const char *s, size_t n, char *position);
char *sh_put_text(const char *s, char *position);
char *sh_fix_string(char *position);        // allocates start..position, NUL-terminated
size_t sh_grow_offset(char *position);     // bytes from the growing start
char *sh_grow_base(void);
size_t sh_stack_bytes_left(void);   // room in the current block above the growing start
extern int sh_heredoc_flush_fd;

// ---- errors and interrupts ----------------------------------------------------
enum { EXC_INTERRUPT = 0, EXC_ERROR = 1, EXC_EXEC = 3, EXC_EXIT = 4, EXC_SIGNAL = 5 };
struct shell_handler {
    jmp_buf context;
};
extern shell_handler *sh_current_handler;
extern int sh_interrupts_held;
extern volatile int sh_pending_interrupt;
extern volatile int sh_pending_signal;
extern int sh_exception_kind;

void sh_hold_interrupts(void);
void sh_release_interrupts(void);
void sh_force_release_interrupts(void);
[[noreturn]] void sh_raise_interrupt(void);
[[noreturn]] void sh_throw_shell_exception(int kind);
[[noreturn]] void sh_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void sh_raise_exec_failure(const char *format, ...) __attribute__((format(printf, 1, 2)));
void sh_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
long sh_parse_number_arg(const char *text);
void sh_check_depth(void);   // ends in a shell error when nesting is too deep
extern char *sh_stack_limit_low;

// ---- global state -------------------------------------------------------------
enum {
    // These values index shell_options, so OPTION_COUNT has to stay last. A new option also needs
    // its place in option_letters, which follows the same size.
    OPT_ERREXIT, OPT_NOGLOB, OPT_IGNOREEOF, OPT_INTERACTIVE, OPT_MONITOR, OPT_NOEXEC,
    OPT_STDIN, OPT_XTRACE, OPT_VERBOSE, OPT_NOCLOBBER, OPT_ALLEXPORT, OPT_NOTIFY,
    OPT_NOUNSET, OPT_VI, OPT_PIPEFAIL, OPTION_COUNT
};
extern char sh_options[OPTION_COUNT];
extern const char sh_option_letters[OPTION_COUNT + 1];
extern const char *sh_name;        // $0 and the first part of messages
extern const char *sh_script_name;       // null when none
extern pid_t sh_top_shell_pid;
extern int sh_subshell_level;
extern int sh_exit_status;
extern int sh_back_status;
extern int sh_login_shell;
extern char sh_empty_string[];

// ---- parse tree ---------------------------------------------------------------
enum node_kind {
    N_SIMPLE, N_PIPELINE, N_REDIRECTED, N_BACKGROUND, N_SUBSHELL, N_AND, N_OR, N_SEQUENCE,
    N_IF, N_WHILE, N_UNTIL, N_FOR, N_CASE, N_CASE_ITEM, N_FUNCTION, N_WORD,
    N_TO_FILE, N_TO_FILE_ERR, N_CLOBBER, N_FROM_FILE, N_READ_WRITE, N_APPEND, N_DUP_OUT,
    N_DUP_IN, N_HEREDOC_LITERAL, N_HEREDOC, N_NOT
};

union node;
struct node_list {
    node_list *next;
    node *n;
};
struct node_simple { int kind; int line; node *assigns, *args, *redirs; };
struct node_pipeline { int kind; int background; node_list *members; };
struct node_redirected { int kind; int line; node *body, *redirs; };
struct node_binary { int kind; node *left, *right; };
struct node_if { int kind; node *condition, *then_part, *else_part; };
struct node_for { int kind; int line; node *words, *body; char *var; };
struct node_case { int kind; int line; node *subject, *items; };
struct node_case_item { int kind; node *next, *patterns, *body; };
struct node_function { int kind; node *body; char *name; };
struct node_word { int kind; node *next; char *text; node_list *substitutions; };
struct node_file { int kind; node *next; int fd; int target_fd; node *target; char *expanded; };
struct node_heredoc { int kind; node *next; int fd; node *document; };
struct node_not { int kind; node *command; };
union node {
    int kind;
    node_simple simple;
    node_pipeline pipeline;
    node_redirected redirected;
    node_binary binary;
    node_if if_clause;
    node_for for_loop;
    node_case case_clause;
    node_case_item item;
    node_function function;
    node_word word;
    node_file file;
    node_heredoc heredoc;
    node_not negate;
};
extern node sh_end_of_input_node;
#define END_OF_INPUT (&sh_end_of_input_node)

// Word encoding markers.
enum : unsigned char {
    // The markers lie above ASCII. Where plain char is signed, a stored 0x81 reads back as -127,
    // so convert to unsigned char before comparing.
    M_ESCAPE = 0x81, M_VAR = 0x82, M_VAR_END = 0x83, M_COMMAND = 0x84, M_RESERVED = 0x85,
    M_ARITH = 0x86, M_ARITH_END = 0x87, M_QUOTE = 0x88
};
// The operator fills the low four bits and the colon is a separate flag: VS_MINUS | VS_COLON is
// 0x12, and masking with 0x0f gives back 2. New operators must stay within 15.
enum { VS_NORMAL = 1, VS_MINUS, VS_PLUS, VS_QUESTION, VS_ASSIGN, VS_TRIM_RIGHT, VS_TRIM_RIGHT_MAX,
       VS_TRIM_LEFT, VS_TRIM_LEFT_MAX, VS_LENGTH, VS_SUBSTRING = 12, VS_REPLACE, VS_REPLACE_ALL,
       VS_TYPE_MASK = 0x0f, VS_COLON = 0x10 };

// ---- input, lexer and parser (input_sources.cpp, lexer.cpp, parser.cpp) --------
int sh_current_line(void);
int sh_current_input_fd(void);
void sh_push_string_input(const char *text);
void sh_pop_input_source(void);
void sh_pop_all_input_sources(void);
void sh_leave_input_sources_in_child(void);
int sh_open_script_input(const char *path, int flags);
node *sh_parse_next_command(int interactive);
void sh_reset_parser(void);
int sh_is_keyword(const char *text);
int sh_valid_name(const char *text);   // length of a name at the start, 0 if none
struct line_editor_options;
extern line_editor_options *sh_line_editor;
int sh_syntax_class_of(int c, int syntax);   // for expansion escapes
enum { CLASS_MARKER = 12 };
extern int sh_need_prompt;
void sh_set_prompt_text(int which);
char *sh_read_prompt_word(const char *text);   // the prompt as a here-document word node
void sh_clear_end_of_input(void);

// ---- evaluation (evaluation.cpp) --------------------------------------------------
enum { EV_EXIT = 1, EV_TESTED = 2 };
enum { SKIP_BREAK = 1, SKIP_CONTINUE = 2, SKIP_RETURN = 4, SKIP_FILE = 8, SKIP_STOP = 0x10 };
extern int sh_skip_state;
extern int sh_skip_count;
extern int sh_loop_depth;
extern int sh_function_depth;
extern int sh_trace_fd;
extern char **sh_command_environment;
extern int sh_traps_ever_set;
extern int sh_last_signal_raised;
void sh_run_tree(node *n, int flags);
int sh_run_string(const char *text, int skip_mask);
struct function_block;
struct builtin_entry {
    const char *name;   // leading flag digit
    int (*run)(int argc, char **argv);
};
enum { BI_SPECIAL = 1, BI_REGULAR = 2, BI_ASSIGN = 4 };
struct command_description {
    int kind;    // 0 program, 1 function, 2 built-in, 255 not found
    int index;
    const builtin_entry *builtin;
    function_block *function;
};
enum { CMD_PROGRAM = 0, CMD_FUNCTION = 1, CMD_BUILTIN = 2, CMD_UNKNOWN = 255 };
[[noreturn]] void sh_exec_from_path(char **argv, const char *path, int index);
int sh_try_exec_path(char **argv, char **envp, const char *path, int index);
int sh_exec_failure_status(int error);
const char *sh_exec_failure_text(int error);
int sh_message_prefix(char *prefix);
void sh_path_changed(const char *new_value);
void sh_hash_mark_rehash(void);
int sh_hash_builtin(int argc, char **argv);
int sh_unset_function(const char *name);
int sh_describe_name(const char *name, const char *path, int verbose);
const char *sh_next_path_entry(const char **path, char *buffer, size_t size, const char **option);
int sh_is_special_builtin_name(const char *name);
const builtin_entry *sh_find_builtin(const char *name);
int sh_builtin_flags(const builtin_entry *b);

// ---- expansion (expansion.cpp) --------------------------------------------------
enum {
    // Each mode is a bit of its own, so callers can combine them with |. The next free one is
    // 0x400.
    EX_SPLIT = 0x1, EX_TILDE = 0x2, EX_ASSIGN_TILDES = 0x4, EX_REDIR = 0x8, EX_PATTERN = 0x10,
    EX_QUOTED_PATTERN = 0x20, EX_PAST_EQUALS = 0x40, EX_OPERATOR_WORD = 0x80, EX_QUOTED = 0x100,
    EX_INNER_QUOTES = 0x200
};
struct field_list {
    field_list *next;
    char *text;
};
struct field_chain {
    field_list *head;
    field_list **tail;
};
void sh_expand_word(node *word, field_chain *fields, int mode);
char *sh_expand_single(node *word, int mode);   // one text, quote removal done
char *sh_expand_for_pattern(node *word);        // markers turned into backslash escapes
char *sh_expand_heredoc_body(node *word);
char *sh_expand_prompt_text(const char *text);
void sh_set_earlier_assignments(field_list *list);
int sh_case_match(const char *pattern, const char *subject);

// ---- variables (variables.cpp) ---------------------------------------------------
enum {
    // Independent bits kept together in shell_variable::flags, so test them with & rather than ==.
    V_EXPORT = 0x1, V_READONLY = 0x2, V_FIXED_RECORD = 0x4, V_FIXED_TEXT = 0x8, V_ON_STACK = 0x10,
    V_UNSET = 0x20, V_NO_CALLBACK = 0x40, V_TEST_ONLY = 0x80, V_HANDED_OVER = 0x100
};
struct shell_variable {
    shell_variable *next;
    int flags;
    char *text;
    void (*callback)(const char *value);
};
struct positional_parameters {
    int count;
    int optind;
    int optoff;
    int owned;
    char **values;
};
struct local_record;
extern positional_parameters sh_positionals;
extern local_record *sh_local_list;
void sh_init_variables(char **envp);
const char *sh_lookup_value(const char *name);
const char *sh_lookup_value_for_builtin(const char *name);
shell_variable *sh_find_variable(const char *name);
void sh_set_variable(const char *name, const char *value, int flags);
void sh_set_assignment(const char *text, int flags);
int sh_unset_variable(const char *name);
char **sh_list_variables(int on, int off);
void sh_free_positional(positional_parameters *p);
int sh_parse_shell_options(char ***argvp, int from_command_line, int *command_string, int *explicit_flags);
void sh_options_changed(void);
char *sh_single_quote(const char *text);
void sh_restore_locals(local_record *saved);
int sh_set_builtin(int argc, char **argv);
int sh_export_builtin(int argc, char **argv);
int sh_unset_builtin(int argc, char **argv);
int sh_local_builtin(int argc, char **argv);
int sh_shift_builtin(int argc, char **argv);

// ---- redirection (redirection.cpp) ------------------------------------------------
void sh_prepare_redirections(node *list);
void sh_apply_redirections(node *list, int flags);
int sh_apply_redirections_safely(node *list, int flags);
void sh_restore_redirections(int keep, int restore_own);
void sh_drop_all_saved(int keep);
void sh_reset_redirections(void);
enum { REDIR_SAVE = 1, REDIR_TRACE = 2 };

// ---- jobs and traps (jobs_traps.cpp) ------------------------------------------------
struct job;
job *sh_make_job(int count);
pid_t sh_fork_child(job *j, node *n, int mode);
pid_t sh_spawn_program(job *j, node *n, char **argv, char **envp, const char *path, int index);
enum { FORK_FG = 0, FORK_BG = 1, FORK_NOJOB = 2 };
int sh_wait_for_job(job *j);
void sh_reap_without_waiting(void);
void sh_set_signal_handling(int signo);
void sh_job_control(int on);
void sh_run_pending_traps(void);
void sh_show_changed_jobs(void);
int sh_stopped_jobs_warning(void);
void sh_halve_stopped_warning(void);
void sh_init_signals(void);
extern int sh_job_control_active;
extern char *sh_trap_actions[128];
extern pid_t sh_last_background_pid;
extern int sh_have_last_background;
int sh_jobs_builtin(int argc, char **argv);
int sh_fg_builtin(int argc, char **argv);
int sh_wait_builtin(int argc, char **argv);
int sh_kill_builtin(int argc, char **argv);
int sh_trap_builtin(int argc, char **argv);
void sh_run_exit_trap(void);

// ---- built-ins (builtins.cpp) ----------------------------------------------------------
extern const builtin_entry sh_no_word_builtin;
extern char **sh_builtin_argptr;
void sh_reset_builtin_options(char **argv);
int sh_next_builtin_option(const char *optstring);
int sh_alias_value_for_describe(const char *name, const char **value);
int sh_lookup_alias_for_parser(const char *name, const char **value, void **entry);
void sh_alias_done(void *entry);
void sh_init_directory(void);

// ---- arithmetic (arithmetic.cpp) --------------------------------------------------------
long long sh_arith_evaluate(const char *text);   // shell errors on failure
extern int sh_arith_failed;   // set when sh_arith_evaluate raises its error
int sh_let_builtin(int argc, char **argv);

// ---- start-up (startup.cpp) --------------------------------------------------------------
int sh_main_loop(int top);
