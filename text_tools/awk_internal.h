// Shared records of the awk applet: program nodes, values, hash tables and
// the process-wide state the front end and the runtime both use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <regex.h>

struct code_node;
struct awk_value;
struct awk_function;

// Operation word: precedence (or argument description) in the top byte,
// operand flags, opcode, sub-code.
constexpr uint32_t awk_precedence(uint32_t op) { return op >> 24; }
constexpr uint32_t awk_opcode(uint32_t op) { return (op >> 8) & 0xff; }
constexpr uint32_t awk_subcode(uint32_t op) { return op & 0xff; }
enum : uint32_t {
    AWK_EVAL_LEFT = 1u << 16,
    AWK_EVAL_RIGHT = 1u << 17,
    AWK_LEFT_TEXT = 1u << 18,
    AWK_RIGHT_TEXT = 1u << 19,
    AWK_LEFT_NUMBER = 1u << 20,
    AWK_RANGE_ACTIVE = 1u << 21,
};

enum : uint8_t {
    OP_NONE = 0x00, OP_DELETE = 0x01, OP_JUMP = 0x02, OP_SOURCE = 0x03, OP_PRINT = 0x04,
    OP_PRINTF = 0x05, OP_FORIN_START = 0x06, OP_BRANCH = 0x07, OP_BREAK = 0x08,
    OP_CONTINUE = 0x09, OP_EXIT = 0x0a, OP_NEXT = 0x0b, OP_NEXTFILE = 0x0c, OP_PATTERN = 0x0d,
    OP_FORIN_STEP = 0x0e, OP_ARITH = 0x10, OP_BUILTIN = 0x11, OP_COLON = 0x12, OP_COMMA = 0x13,
    OP_COMPARE = 0x14, OP_CONCAT = 0x15, OP_SIMPLE = 0x16, OP_FIELD = 0x17, OP_PARAM = 0x18,
    OP_CALL = 0x19, OP_GETLINE = 0x1a, OP_IN = 0x1b, OP_AND = 0x1c, OP_OR = 0x1d,
    OP_MATCH = 0x1e, OP_ASSIGN = 0x1f, OP_PIPE_GETLINE = 0x20, OP_REGEX = 0x21,
    OP_OP_ASSIGN = 0x22, OP_RETURN = 0x23, OP_SPRINTF = 0x24, OP_QUESTION = 0x25,
    OP_UNARY = 0x26, OP_VARIABLE = 0x27, OP_END = 0x28,
    OP_IF = 0x30, OP_DO = 0x31, OP_FOR = 0x32, OP_WHILE = 0x33,
};

// A regex literal or separator. The case-folding twin is compiled on first
// use under IGNORECASE: some valid patterns do not compile folded.
struct awk_regex {
    regex_t exact, folded;
    char *text;
    bool has_folded;
};

union node_slot {
    code_node *node;
    awk_value *value;
    intptr_t index;
    awk_regex *regex;
    awk_function *function;
    char *text;
};

struct code_node {
    uint32_t op;
    int line_no;
    node_slot left, right;
    code_node *link;
};

struct code_chain {
    code_node *first, *last;
    const char *source;
};

struct awk_function {
    int parameter_count;
    code_chain body;
};

enum : uint32_t {
    V_NUMBER = 0x0001,
    V_ARRAY = 0x0002,
    V_CACHE = 0x0100,
    V_NUMERIC_TEXT = 0x0200,
    V_SPECIAL = 0x0400,
    V_WALKING = 0x0800,
    V_BORROWED = 0x1000,
    V_ALIAS = 0x2000,
    V_ASSIGNED = 0x4000,
};

struct awk_value {
    uint32_t flags;
    double number;
    char *text;
    void *extra;
};

// Items carry a zero-filled payload big enough for a value or a function;
// the open-files table keeps a pointer to its record there.
struct awk_item {
    awk_item *next;
    unsigned hash;           // of the key, to skip most key comparisons
    union {
        awk_value value;
        unsigned char payload[sizeof(awk_value)];
    };
    char key[1];
};

// Big tables remember the item last found under each of a few hash values:
// a word count's frequent words then skip their chains.
struct awk_recent {
    unsigned hash;
    awk_item *item;
};

struct awk_hash {
    unsigned count, bucket_count, growth_step, key_bytes;
    awk_item **buckets;
    awk_recent *recent;
    bool raw_payload;        // payloads are not values (the open-files table)
};

struct input_source {
    FILE *stream;
    char *buffer;
    unsigned consumed, capacity, available, scan_from;
    uint8_t from_pipe, is_output, at_eof, read_error;
};
static_assert(sizeof(awk_function) <= sizeof(((awk_item *)0)->payload), "payload too small");

struct awk_separator {
    uint32_t op;            // 0 empty, a character, or OP_REGEX << 8
    awk_regex *regex;
};

enum special_index {
    SV_CONVFMT, SV_OFMT, SV_FS, SV_OFS, SV_ORS, SV_RS, SV_RT, SV_FILENAME, SV_SUBSEP,
    SV_RECORD, SV_ARGIND, SV_ARGC, SV_ARGV, SV_ERRNO, SV_FNR, SV_NR, SV_NF, SV_IGNORECASE,
    SV_ENVIRON, SV_COUNT
};

struct awk_state {
    awk_hash variables, files, functions, parameters;
    awk_value *special[SV_COUNT];
    code_chain begin_chain, main_chain, end_chain;
    // Front end
    char *position;
    int line, token_line;
    uint32_t token_op, token_class, previous_class, pending_op, pending_class;
    bool pushed_back, concat_pending, in_function;
    char *token_text;
    double token_number;
    code_chain *chain;
    code_node *break_target, *continue_target;
    const char *source;
    // Runtime
    const char *run_source;
    int run_line;
    awk_value *arguments;
    bool next_record, next_file, exiting, record_split, ignore_case, input_opened;
    input_source main_input;
    awk_separator field_sep, record_sep, scratch_sep;
    char *field_buffer;
    unsigned field_count;        // fields in use (not counting $0)
    awk_value **field_blocks;    // blocks of 64, never moved once made
    unsigned field_block_count;
    unsigned seed;
    char *stack_floor;           // deepest safe stack address
    bool pipes_open;
    char scratch[241];
};

extern awk_state *awk;

// Hash tables (find returns null when absent).
awk_item *awk_hash_find(awk_hash *table, const char *key);
awk_item *awk_hash_get(awk_hash *table, const char *key);
void awk_hash_remove(awk_hash *table, const char *key);
void awk_hash_clear(awk_hash *table);
void awk_hash_init(awk_hash *table);
void awk_hash_free(awk_hash *table);
// The record of an open-files item, made on first use.
input_source *awk_file_entry(awk_item *item);

// Values
void awk_clear_value(awk_value *v);
void awk_set_number(awk_value *v, double number);
void awk_set_text(awk_value *v, char *text);     // takes ownership
void awk_set_input_text(awk_value *v, const char *text);
void awk_copy_value(awk_value *to, const awk_value *from);
void awk_on_assign(awk_value *v);
double awk_to_number(awk_value *v);
const char *awk_to_string(awk_value *v);
bool awk_is_numeric(awk_value *v);
bool awk_is_true(awk_value *v);
awk_hash *awk_as_array(awk_value *v);
void awk_free_array_contents(awk_value *v);
awk_value *awk_new_constant_text(const char *text);
awk_value *awk_new_constant_number(double number);
awk_value *awk_variable(const char *name);
// Writes a number with a printf format; false when the conversion letter is
// not a number conversion.
int awk_format_number(char *buffer, unsigned size, const char *format, double number, bool integer_shortcut);
// The digits of fabs(number) as "%.Nf" writes them (at most 38 bytes and a
// NUL), or -1 for numbers it leaves to the C formatter (too big, inf, NaN).
int awk_format_fixed(char *buffer, double number, unsigned precision);
[[noreturn]] void awk_error_at(const char *source, int line, const char *text);
[[noreturn]] void awk_run_error(const char *text);
void awk_check_stack(void);

awk_value *awk_temp_alloc(unsigned n);
void awk_temp_free(awk_value *v);

// Start-up state: tables, special variables, separators, standard files.
void awk_init_state(void);

// Front end
void awk_parse_program(char *text, const char *source);
void awk_unescape_string(char *text);  // in place, string-literal rules
awk_regex *awk_compile_regex(const char *text);
const regex_t *awk_regex_variant(awk_regex *re);
void awk_free_regex(awk_regex *re);
// True for a non-empty pattern without regex special characters.
bool awk_is_plain_pattern(const char *text);

// Runtime
void awk_make_separator(awk_separator *sep, const char *text);
awk_value *awk_evaluate(code_node *node, awk_value *result);
void awk_run_chain(code_chain *chain, awk_value *result);
void awk_split_record(void);
void awk_resize_fields(unsigned n);
awk_value *awk_field(unsigned n);
int awk_field_index(const awk_value *v);  // -1 when not a field
void awk_rebuild_record(void);
bool awk_try_assignment(const char *text);
[[noreturn]] void awk_finish(int status);

// Mathematics (awk_math.cpp): libm's functions, loaded on first use.
double awk_atan2(double y, double x);
double awk_cos(double x);
double awk_exp(double x);
double awk_log(double x);
double awk_sin(double x);
double awk_sqrt(double x);
double awk_fmod(double a, double b);
double awk_pow(double a, double b);
double awk_trunc(double x);
