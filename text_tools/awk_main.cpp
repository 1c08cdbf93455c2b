// The awk applet: command line, start-up state and the input loop.
#include "text_tools/awk_internal.h"
#include "common/options.h"
#include "multicall/core.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// Sets up the awk process and drives it from the command line to the last input record. Start-up
// fills the one shared state object behind awk, which the parser and the runtime both use, so
// awk_init_state comes first. awk_main then applies the options, has each program text parsed into
// the begin, main and end chains, builds ARGV and runs the begin chain. Records are read only when
// the main or end chain holds a statement, and control leaves through awk_finish, which does not
// return.
extern char **environ;
int awk_read_record(input_source *src, awk_value *target);
input_source *awk_next_input(void);

// A "*" after a name marks the variable before it as special.
static const char special_names[] =
    "CONVFMT\0OFMT\0FS\0*OFS\0ORS\0RS\0*RT\0FILENAME\0SUBSEP\0$\0*ARGIND\0ARGC\0ARGV\0ERRNO\0FNR\0NR\0NF\0*"
    "IGNORECASE\0*ENVIRON\0";
// Initial texts in the order of special_names, which must in turn match special_index. The 0xff
// byte ends them: it is met at ARGC, and from there on each variable starts as the number 0.
static const char special_texts[] = "%.6g\0%.6g\0 \0 \0\n\0\n\0\0\0\x1c\0\0\0\xff";

static void create_specials(void)
{
    const char *name = special_names, *text = special_texts;
    int index = 0;
    bool numbers = false;
    while (*name) {
        if (*name == '*') {
            // The star precedes the next name, so the flag lands on the variable created one round
            // earlier, after its initial value was stored.
            awk->special[index - 1]->flags |= V_SPECIAL;
            name++;
        }
        awk_value *v = awk_variable(name);
        awk->special[index++] = v;
        if (!numbers && (unsigned char)*text == 0xff)
            numbers = true;
        if (numbers) {
            awk_set_number(v, 0);
        } else {
            awk_set_text(v, must_strdup(text));
            text += strlen(text) + 1;
        }
        name += strlen(name) + 1;
    }
}

static void register_standard_file(const char *name, FILE *stream)
{
    input_source *entry = awk_file_entry(awk_hash_get(&awk->files, name));
    entry->stream = stream;
    entry->is_output = stream != stdin;
}

static void fill_environ(void)
{
    awk_hash *table = awk_as_array(awk->special[SV_ENVIRON]);
    // environ is null, not empty, after clearenv.
    for (char **e = environ; e && *e; e++) {
        const char *equals = strchr(*e, '=');
        if (!equals)
            continue;
        char *name = must_strndup(*e, equals - *e);
        awk_set_input_text(&awk_hash_get(table, name)->value, equals + 1);
        free(name);
    }
}

static char *read_program_file(const char *name)
{
    int fd = strcmp(name, "-") == 0 ? 0 : open(name, O_RDONLY);
    if (fd < 0)
        die_perror("%s", name);
    size_t length = 0, capacity = 4096;
    char *text = (char *)must_alloc(capacity);
    for (;;) {
        // Keeps room for a 4094-byte read plus the final NUL. After a full first read 4096 - 4094
        // = 2 bytes are left, so the buffer doubles to 8192 before reading again.
        if (capacity - length < 4095) {
            capacity *= 2;
            text = (char *)must_realloc(text, capacity);
        }
        ssize_t n = safe_read(fd, text + length, 4094);
        if (n < 0)
            die_perror("%s", name);
        if (n == 0)
            break;
        length += n;
    }
    text[length] = 0;
    if (fd)
        close(fd);
    return text;
}

// Places the floor below the current frame, counting on a stack that grows down and on at most 8
// MB of it. With 8 MB the margin is 2 MB and the floor lies 6 MB below; a limit of 256 KB or less
// leaves no allowance, so the floor is this very frame.
static void set_stack_floor(void)
{
    char here;
    struct rlimit limit;
    size_t size = 8u << 20;
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < size)
        size = limit.rlim_cur;
    size_t margin = size / 4 > (256u << 10) ? size / 4 : (256u << 10);
    awk->stack_floor = size > margin ? &here - (size - margin) : &here;
}

static void input_loop(void)
{
    awk_value *result = awk_temp_alloc(1);
    for (;;) {
        // A stream already open in main_input is read on before awk_next_input is asked for
        // another; null from there means the input is used up.
        input_source *src = awk->main_input.stream ? &awk->main_input : awk_next_input();
        if (!src)
            awk_finish(0);
        awk->next_file = false;
        for (;;) {
            int got = awk_read_record(src, awk->special[SV_RECORD]);
            if (got == 0)
                break;
            if (got < 0)
                awk_error_at(awk->run_source, awk->run_line, strerror((int)awk_to_number(awk->special[SV_ERRNO])));
            awk->next_record = false;
            awk_set_number(awk->special[SV_NR], awk_to_number(awk->special[SV_NR]) + 1);
            awk_set_number(awk->special[SV_FNR], awk_to_number(awk->special[SV_FNR]) + 1);
            awk_run_chain(&awk->main_chain, result);
            if (awk->next_file)
                break;
        }
        // The next round opens the next file.
        if (awk->main_input.stream && awk->main_input.stream != stdin)
            fclose(awk->main_input.stream);
        awk->main_input.stream = nullptr;
    }
}

void awk_init_state(void)
{
    awk = (awk_state *)must_alloc_zeroed(sizeof(awk_state));
    set_stack_floor();
    awk->seed = 1;
    // Must precede the first entry made in this table, because its payloads hold record pointers
    // rather than values.
    awk->files.raw_payload = true;
    create_specials();
    awk_make_separator(&awk->field_sep, " ");
    awk_make_separator(&awk->record_sep, "\n");
    register_standard_file("/dev/stdin", stdin);
    register_standard_file("/dev/stdout", stdout);
    register_standard_file("/dev/stderr", stderr);
    fill_environ();
}

int awk_main(int argc, char **argv)
{
    awk_init_state();

    char *separator = nullptr, *ignored = nullptr;
    string_list *assignments = nullptr, *files = nullptr, *texts = nullptr;
    option_rules = "v::f::e::";
    uint32_t options = parse_options(argv, "F:v:f:e:W:", &separator, &assignments, &files, &texts, &ignored);
    argv += optind;
    if (options & 16)
        report_error("warning: option -W is ignored");
    if (options & 1) {
        char *fs = must_strdup(separator);
        awk_unescape_string(fs);
        awk_set_text(awk->special[SV_FS], fs);
    }
    for (string_list *l = assignments; l; l = l->next)
        if (!awk_try_assignment(l->string))
            show_usage();
    // The -f files are parsed before the -e texts, whatever their order on the command line; each
    // adds to the same chains.
    for (string_list *l = files; l; l = l->next)
        awk_parse_program(read_program_file(l->string), l->string);
    for (string_list *l = texts; l; l = l->next)
        awk_parse_program(must_strdup(l->string), "cmd. line");
    if (!files && !texts) {
        if (!*argv)
            show_usage();
        awk_parse_program(must_strdup(*argv++), "cmd. line");
    }
    int operands = 0;
    awk_hash *args = awk_as_array(awk->special[SV_ARGV]);
    awk_set_input_text(&awk_hash_get(args, "0")->value, "awk");
    for (; argv[operands]; operands++) {
        char key[16];
        snprintf(key, sizeof key, "%d", operands + 1);
        awk_set_input_text(&awk_hash_get(args, key)->value, argv[operands]);
    }
    // Counts ARGV[0] too: operands a and b give ARGC 3, with ARGV[1] = a and ARGV[2] = b.
    awk_set_number(awk->special[SV_ARGC], operands + 1);

    awk_value *result = awk_temp_alloc(1);
    awk->run_source = "cmd. line";
    awk_run_chain(&awk->begin_chain, result);
    awk->next_record = false;
    // An empty chain still has its first node, with op 0, so a program of BEGIN rules alone ends
    // without reading input.
    if (awk->main_chain.first->op || awk->end_chain.first->op)
        input_loop();
    awk_finish(0);
}
