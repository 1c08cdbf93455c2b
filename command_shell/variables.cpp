// Shell variables with their attributes, positional parameters, function
// locals, the option table, and the built-ins that change them.
#include "command_shell/shell.h"

#include "multicall/core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

enum { BUCKETS = 39 };
static shell_variable *table[BUCKETS];
positional_parameters sh_positionals = {0, 1, -1, 0, nullptr};
char sh_options[OPTION_COUNT];
const char sh_option_letters[OPTION_COUNT + 1] = {'e', 'f', 'I', 'i', 'm', 'n', 's', 'x', 'v', 'C', 'a', 'b', 'u', ' ', ' ', 0};
static const char option_names[] =
    "errexit\0noglob\0ignoreeof\0interactive\0monitor\0noexec\0stdin\0xtrace\0verbose\0"
    "noclobber\0allexport\0notify\0nounset\0vi\0pipefail\0";
static int banner_shown;
// The interactive setting at the last options_changed, so signal handling is redone only when it
// flips.
static char last_interactive;

static const char *option_name(int index)
{
    const char *p = option_names;
    while (index--)
        p += strlen(p) + 1;
    return p;
}

// Stops at '=', so a bare name and a whole assignment land in the same bucket. For "A" or "A=1":
// 65 << 4 is 1040, plus 65 is 1105, and 1105 % 39 gives 13.
static unsigned hash_name(const char *p)
{
    unsigned h = (unsigned char)*p << 4;
    while (*p && *p != '=')
        h += (unsigned char)*p++;
    return h % BUCKETS;
}

// Either side may be a bare name or an assignment. "PS1=x" equals "PS1", but "PS1" and "PS10"
// differ because only one of them has ended.
static int names_equal(const char *a, const char *b)
{
    while (*a && *a != '=' && *a == *b) {
        a++;
        b++;
    }
    return (*a == 0 || *a == '=') && (*b == 0 || *b == '=');
}

static void optind_changed(const char *value)
{
    sh_positionals.optind = value ? (int)sh_parse_number_arg(value) : 1;
    sh_positionals.optoff = -1;
}

static void path_callback(const char *value)
{
    sh_path_changed(value);
}

static char ifs_text[] = "IFS= \t\n";
static char path_text[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
static char ps1_text[] = "PS1=\\w \\$ ";
static char ps2_text[] = "PS2=> ";
static char ps4_text[] = "PS4=+ ";
static char optind_text[] = "OPTIND=1";
static shell_variable initial_variables[6];

void sh_init_variables(char **envp)
{
    char *texts[] = {ifs_text, path_text, ps1_text, ps2_text, ps4_text, optind_text};
    for (int i = 0; i < 6; i++) {
        shell_variable *v = &initial_variables[i];
        v->flags = V_FIXED_RECORD | V_FIXED_TEXT;
        v->text = texts[i];
        v->callback = i == 1 ? path_callback : i == 5 ? optind_changed : nullptr;
        unsigned h = hash_name(v->text);
        v->next = table[h];
        table[h] = v;
    }
    for (char **e = envp; e && *e; e++) {
        const char *eq = strchr(*e, '=');
        if (!eq || eq == *e || sh_valid_name(*e) != eq - *e)
            continue;
        sh_set_assignment(*e, V_EXPORT | V_FIXED_TEXT);
    }
}

shell_variable *sh_find_variable(const char *name)
{
    for (shell_variable *v = table[hash_name(name)]; v; v = v->next)
        if (names_equal(v->text, name))
            return v;
    return nullptr;
}

const char *sh_lookup_value(const char *name)
{
    shell_variable *v = sh_find_variable(name);
    if (!v || (v->flags & V_UNSET))
        return nullptr;
    return strchr(v->text, '=') + 1;
}

const char *sh_lookup_value_for_builtin(const char *name)
{
    for (char **e = sh_command_environment; e && *e; e++)
        if (names_equal(*e, name) && strchr(*e, '='))
            return strchr(*e, '=') + 1;
    return sh_lookup_value(name);
}

void sh_set_assignment(const char *text, int flags)
{
    if (sh_options[OPT_ALLEXPORT])
        flags |= V_EXPORT;
    const char *eq = strchr(text, '=');
    shell_variable *v = sh_find_variable(text);
    if (v) {
        if (v->flags & V_READONLY) {
            int n = eq ? (int)(eq - text) : (int)strlen(text);
            // The name goes into the message before a handed-over text is freed.
            char *name = sh_stack_copy_bytes(text, n);
            if (flags & V_HANDED_OVER)
                free((void *)text);
            sh_error("%s: is read only", name);
        }
        if (flags & V_TEST_ONLY)
            return;
        sh_hold_interrupts();
        if (v->callback && !(flags & V_NO_CALLBACK))
            v->callback(eq ? eq + 1 : nullptr);
        if (!(v->flags & (V_FIXED_TEXT | V_ON_STACK)))
            free(v->text);
        int old = v->flags & ~(V_FIXED_TEXT | V_ON_STACK | V_UNSET | V_HANDED_OVER);
        flags = (flags | old) & ~(V_NO_CALLBACK | V_TEST_ONLY);
    } else {
        if (flags & V_TEST_ONLY)
            return;
        sh_hold_interrupts();
        v = (shell_variable *)must_alloc_zeroed(sizeof *v);
        unsigned h = hash_name(text);
        v->next = table[h];
        table[h] = v;
        flags &= ~(V_NO_CALLBACK | V_TEST_ONLY);
    }
    if (!eq)
        flags |= V_UNSET;
    if (!(flags & (V_FIXED_TEXT | V_ON_STACK | V_HANDED_OVER)))
        text = must_strdup(text);
    v->text = (char *)text;
    v->flags = flags & ~V_HANDED_OVER;
    sh_release_interrupts();
}

void sh_set_variable(const char *name, const char *value, int flags)
{
    int n = sh_valid_name(name);
    const char *eq = strchr(name, '=');
    size_t name_length = eq ? (size_t)(eq - name) : strlen(name);
    if (!n || (size_t)n != name_length)
        sh_error("%.*s: bad variable name", (int)name_length, name);
    size_t value_length = value ? strlen(value) : 0;
    char *text = (char *)must_alloc(name_length + value_length + 2);
    memcpy(text, name, name_length);
    if (value) {
        text[name_length] = '=';
        memcpy(text + name_length + 1, value, value_length + 1);
    } else {
        text[name_length] = 0;
    }
    sh_set_assignment(text, flags | V_HANDED_OVER);
}

int sh_unset_variable(const char *name)
{
    shell_variable **link = &table[hash_name(name)];
    for (; *link; link = &(*link)->next)
        if (names_equal((*link)->text, name))
            break;
    shell_variable *v = *link;
    if (!v)
        return 2;
    if (v->flags & V_READONLY)
        return 1;
    if ((v->flags & V_UNSET) && !(v->flags & V_EXPORT))
        return 0;
    sh_hold_interrupts();
    if (v->callback)
        v->callback(nullptr);
    if (v->flags & V_FIXED_RECORD) {
        size_t n = strchr(v->text, '=') ? (size_t)(strchr(v->text, '=') - v->text) : strlen(v->text);
        char *t = (char *)must_alloc(n + 1);
        memcpy(t, v->text, n);
        t[n] = 0;
        if (!(v->flags & (V_FIXED_TEXT | V_ON_STACK)))
            free(v->text);
        v->text = t;
        v->flags = (v->flags & ~(V_FIXED_TEXT | V_ON_STACK | V_EXPORT)) | V_UNSET;
    } else {
        *link = v->next;
        if (!(v->flags & (V_FIXED_TEXT | V_ON_STACK)))
            free(v->text);
        free(v);
    }
    sh_release_interrupts();
    return 0;
}

char **sh_list_variables(int on, int off)
{
    int count = 0;
    for (int i = 0; i < BUCKETS; i++)
        for (shell_variable *v = table[i]; v; v = v->next)
            if ((v->flags & on) == on && !(v->flags & off))
                count++;
    char **list = (char **)sh_stack_alloc((count + 1) * sizeof(char *));
    int n = 0;
    for (int i = 0; i < BUCKETS; i++)
        for (shell_variable *v = table[i]; v; v = v->next)
            if ((v->flags & on) == on && !(v->flags & off))
                list[n++] = v->text;
    list[n] = nullptr;
    return list;
}

char *sh_single_quote(const char *text)
{
    char *p = sh_grow_start();
    if (!*text)
        return sh_fix_string(sh_put_text("''", p));
    while (*text) {
        size_t run = strcspn(text, "'");
        if (run) {
            p = sh_put_char('\'', p);
            p = sh_put_bytes(text, run, p);
            p = sh_put_char('\'', p);
            text += run;
        }
        size_t quotes = strspn(text, "'");
        if (quotes) {
            p = sh_put_char('"', p);
            p = sh_put_bytes(text, quotes, p);
            p = sh_put_char('"', p);
            text += quotes;
        }
    }
    return sh_fix_string(p);
}

// Counts '=' as the end of the name, so "A=1" sorts before "A1=0"; by plain bytes '=' would come
// after '1'.
static int compare_texts(const void *a, const void *b)
{
    const unsigned char *x = *(const unsigned char *const *)a, *y = *(const unsigned char *const *)b;
    for (;; x++, y++) {
        int cx = *x == '=' ? 0 : *x, cy = *y == '=' ? 0 : *y;
        if (cx != cy || !cx)
            return cx - cy;
    }
}

static void print_variables(int on, int off, const char *prefix)
{
    char **list = sh_list_variables(on, off);
    int count = 0;
    while (list[count])
        count++;
    qsort(list, count, sizeof *list, compare_texts);
    for (int i = 0; i < count; i++) {
        const char *eq = strchr(list[i], '=');
        const char *value = eq ? sh_single_quote(eq + 1) : "";
        int n = eq ? (int)(eq - list[i] + 1) : (int)strlen(list[i]);
        printf("%s%s%.*s%s\n", prefix, *prefix ? " " : "", n, list[i], value);
    }
}

void sh_free_positional(positional_parameters *p)
{
    if (!p->owned)
        return;
    for (char **a = p->values; a && *a; a++)
        free(*a);
    free(p->values);
    p->values = nullptr;
    p->owned = 0;
}

static void set_positional(char **argv)
{
    int count = 0;
    while (argv[count])
        count++;
    char **values = (char **)must_alloc((count + 1) * sizeof(char *));
    for (int i = 0; i < count; i++)
        values[i] = must_strdup(argv[i]);
    values[count] = nullptr;
    sh_hold_interrupts();
    sh_free_positional(&sh_positionals);
    sh_positionals.values = values;
    sh_positionals.count = count;
    sh_positionals.owned = 1;
    sh_positionals.optind = 1;
    sh_positionals.optoff = -1;
    sh_release_interrupts();
}

static int find_option_name(const char *name)
{
    for (int i = 0; i < OPTION_COUNT; i++)
        if (!strcmp(option_name(i), name))
            return i;
    return -1;
}

static void list_options(int sign)
{
    for (int i = 0; i < OPTION_COUNT; i++) {
        if (sign == '-')
            printf("%-16s%s\n", option_name(i), sh_options[i] ? "on" : "off");
        else
            printf("set %co %s\n", sh_options[i] ? '-' : '+', option_name(i));
    }
}

// Returns bit 0 on a bad -o name, bit 1 when "--" ended the options.
int sh_parse_shell_options(char ***argvp, int from_command_line, int *command_string, int *given)
{
    char **argv = *argvp;
    int result = 0;
    if (command_string)
        *command_string = 0;
    while (*argv) {
        char *arg = *argv;
        int sign = arg[0];
        if (sign != '-' && sign != '+')
            break;
        if (!arg[1]) {
            argv++;
            if (!from_command_line && sign == '-') {
                sh_options[OPT_XTRACE] = 0;
                sh_options[OPT_VERBOSE] = 0;
            }
            if (from_command_line || sign == '-')
                break;
            continue;
        }
        if (sign == '-' && arg[1] == '-' && !arg[2]) {
            argv++;
            result |= 2;
            break;
        }
        if (from_command_line && !strcmp(arg, "--login")) {
            sh_login_shell = 1;
            argv++;
            continue;
        }
        argv++;
        for (char *p = arg + 1; *p; p++) {
            int on = sign == '-';
            if (*p == 'c' && from_command_line) {
                // +c marks a command string as -c does
                if (command_string)
                    *command_string = 1;
                continue;
            }
            if (*p == 'l' && from_command_line) {
                sh_login_shell = 1;
                continue;
            }
            if (*p == 'o') {
                if (!*argv) {
                    list_options(sign);
                    continue;
                }
                int i = find_option_name(*argv);
                if (i < 0) {
                    sh_warning("illegal option %co %s", sign, *argv);
                    argv++;
                    result |= 1;
                    continue;
                }
                sh_options[i] = on;
                if (given)
                    given[i] = 1;
                argv++;
                continue;
            }
            const char *letter = strchr(sh_option_letters, *p);
            if (!letter || *p == ' ')
                sh_error("illegal option %c%c", sign, *p);
            sh_options[letter - sh_option_letters] = on;
            if (given)
                given[letter - sh_option_letters] = 1;
        }
    }
    *argvp = argv;
    return result;
}

void sh_options_changed(void)
{
    if (last_interactive != sh_options[OPT_INTERACTIVE]) {
        last_interactive = sh_options[OPT_INTERACTIVE];
        sh_set_signal_handling(2);
        sh_set_signal_handling(3);
        sh_set_signal_handling(15);
        if (last_interactive && !banner_shown) {
            banner_shown = 1;
            printf("\n\n%s %s\n\n", "Corvane v1.25.1 ()", "built-in shell (ash)");
            fflush(stdout);
        }
    }
    sh_job_control(sh_options[OPT_MONITOR]);
    sh_options[OPT_VI] = 0;
}

// ---- locals --------------------------------------------------------------------------
struct local_record {
    local_record *next;
    // Null when the record holds the option table saved by "local -".
    shell_variable *var;
    // V_UNSET together with a null text marks a variable that did not exist before.
    int flags;
    // The outer text, owned by this record until it is restored, or a copy of shell_options when
    // var is null.
    char *text;
};
local_record *sh_local_list;

static void make_local(const char *arg)
{
    if (!sh_function_depth)
        sh_error("not in a function");
    sh_hold_interrupts();
    if (!strcmp(arg, "-")) {
        local_record *l = (local_record *)must_alloc_zeroed(sizeof *l);
        l->text = (char *)must_memdup(sh_options, OPTION_COUNT);
        l->next = sh_local_list;
        sh_local_list = l;
        sh_release_interrupts();
        return;
    }
    const char *eq = strchr(arg, '=');
    size_t name_length = eq ? (size_t)(eq - arg) : strlen(arg);
    int valid = sh_valid_name(arg);
    if (!valid || (size_t)valid != name_length) {
        sh_release_interrupts();
        sh_error("%.*s: bad variable name", (int)name_length, arg);
    }
    for (local_record *l = sh_local_list; l; l = l->next) {
        if (l->var && names_equal(l->var->text, arg)) {
            if (eq)
                sh_set_assignment(arg, 0);
            sh_release_interrupts();
            return;
        }
    }
    shell_variable *v = sh_find_variable(arg);
    local_record *l = (local_record *)must_alloc_zeroed(sizeof *l);
    if (v) {
        l->flags = v->flags;
        l->text = v->text;
        v->flags |= V_FIXED_RECORD | V_FIXED_TEXT;
        if (eq) {
            sh_set_assignment(arg, 0);
        } else {
            size_t n = strlen(arg);
            char *t = (char *)must_alloc(n + 1);
            memcpy(t, arg, n + 1);
            sh_set_assignment(t, V_HANDED_OVER);
        }
    } else {
        if (eq) {
            sh_set_assignment(arg, V_FIXED_RECORD);
        } else {
            sh_set_assignment(arg, V_FIXED_RECORD);
        }
        v = sh_find_variable(arg);
        l->flags = V_UNSET;
        l->text = nullptr;
    }
    l->var = v;
    l->next = sh_local_list;
    sh_local_list = l;
    sh_release_interrupts();
}

void sh_restore_locals(local_record *list)
{
    sh_hold_interrupts();
    while (list) {
        local_record *l = list;
        list = l->next;
        if (!l->var) {
            memcpy(sh_options, l->text, OPTION_COUNT);
            free(l->text);
            sh_options_changed();
        } else if ((l->flags & V_UNSET) && !l->text) {
            shell_variable *v = l->var;
            v->flags &= ~(V_FIXED_RECORD | V_READONLY);
            sh_unset_variable(v->text);
        } else {
            shell_variable *v = l->var;
            const char *eq = strchr(l->text, '=');
            if (v->callback)
                v->callback(eq ? eq + 1 : nullptr);
            if (!(v->flags & (V_FIXED_TEXT | V_ON_STACK)))
                free(v->text);
            v->flags = l->flags;
            v->text = l->text;
        }
        free(l);
    }
    sh_release_interrupts();
}

// ---- built-ins ----------------------------------------------------------------------------
int sh_set_builtin(int argc, char **argv)
{
    if (argc == 1) {
        print_variables(0, V_UNSET, "");
        return 0;
    }
    char **args = argv + 1;
    sh_hold_interrupts();
    int result = sh_parse_shell_options(&args, 0, nullptr, nullptr);
    if (!(result & 1)) {
        sh_options_changed();
        if (*args || (result & 2))
            set_positional(args);
    }
    sh_release_interrupts();
    return result & 1;
}

int sh_export_builtin(int argc, char **argv)
{
    int attribute = argv[0][0] == 'r' ? V_READONLY : V_EXPORT;
    int remove = 0;
    int c;
    while ((c = sh_next_builtin_option(attribute == V_EXPORT ? "np" : "p")))
        if (c == 'n')
            remove = 1;
    char **names = sh_builtin_argptr;
    if (!*names) {
        print_variables(attribute, 0, attribute == V_EXPORT ? "export" : "readonly");
        return 0;
    }
    for (; *names; names++) {
        const char *name = *names;
        if (strchr(name, '=')) {
            if (remove) {
                sh_set_variable(name, strchr(name, '=') + 1, 0);
                shell_variable *v = sh_find_variable(name);
                if (v)
                    v->flags &= ~V_EXPORT;
            } else {
                sh_set_variable(name, strchr(name, '=') + 1, attribute);
            }
            continue;
        }
        shell_variable *v = sh_find_variable(name);
        if (v) {
            if (remove)
                v->flags &= ~V_EXPORT;
            else
                v->flags |= attribute;
            continue;
        }
        if (!remove)
            sh_set_variable(name, nullptr, attribute);
    }
    return 0;
}

int sh_unset_builtin(int argc, char **argv)
{
    int functions = 0, variables_only = 0, c;
    while ((c = sh_next_builtin_option("vf"))) {
        functions = c == 'f';
        variables_only = c == 'v';
    }
    int status = 0;
    for (char **a = sh_builtin_argptr; *a; a++) {
        if (functions) {
            sh_unset_function(*a);
            continue;
        }
        int r = sh_unset_variable(*a);
        if (r == 1)
            status = 1;
        else if (r == 2 && !variables_only)
            sh_unset_function(*a);
    }
    return status;
}

int sh_local_builtin(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        make_local(argv[i]);
    return 0;
}

int sh_shift_builtin(int argc, char **argv)
{
    long n = argc > 1 ? sh_parse_number_arg(argv[1]) : 1;
    if (n > sh_positionals.count)
        return 0;
    sh_hold_interrupts();
    if (sh_positionals.owned)
        for (long i = 0; i < n; i++)
            free(sh_positionals.values[i]);
    char **p = sh_positionals.values;
    for (int i = n; i <= sh_positionals.count; i++)
        *p++ = sh_positionals.values[i];
    sh_positionals.count -= n;
    sh_positionals.optind = 1;
    sh_positionals.optoff = -1;
    sh_release_interrupts();
    return 0;
}
