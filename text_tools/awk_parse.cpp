// awk front end: the table-driven lexer and the parser that turns program
// texts into code_node chains before any input is read.
#include "text_tools/awk_internal.h"
#include "common/numbers.h"
#include "multicall/core.h"

#include <cstdlib>
#include <cstring>

// Turns awk source text into linked code nodes ready for the runtime to execute. awk_parse_program
// walks the rules and calls the statement parser, which calls the expression parser; both ask
// next_token for a token and pass the classes they can accept, and that set also settles
// ambiguities such as regex against division. Token details travel through the shared state, where
// one token can be pushed back. Statements are appended to the current chain, and jumps are made
// by relinking its nodes. The begin, main and end chains keep growing across calls, so several
// sources form one program.
enum : uint32_t {
    C_LPAREN = 1u << 0, C_RPAREN = 1u << 1, C_REGEX = 1u << 2, C_REDIR = 1u << 3,
    C_POSTFIX = 1u << 4, C_PREFIX = 1u << 5, C_BINARY = 1u << 6, C_IN = 1u << 7,
    C_COMMA = 1u << 8, C_PIPE_GETLINE = 1u << 9, C_UNARY = 1u << 10, C_RBRACKET = 1u << 11,
    C_LBRACE = 1u << 12, C_RBRACE = 1u << 13, C_SEMI = 1u << 14, C_NEWLINE = 1u << 15,
    C_KEYWORD = 1u << 16, C_WHILE = 1u << 17, C_ELSE = 1u << 18, C_BUILTIN = 1u << 19,
    C_LENGTH = 1u << 20, C_GETLINE = 1u << 21, C_FUNC = 1u << 22, C_BEGIN = 1u << 23,
    C_END = 1u << 24, C_EOF = 1u << 25, C_VARIABLE = 1u << 26, C_ARRAY = 1u << 27,
    C_FUNCNAME = 1u << 28, C_STRING = 1u << 29, C_NUMBER = 1u << 30,

    OPERAND = C_VARIABLE | C_ARRAY | C_FUNCNAME | C_STRING | C_NUMBER,
    OPERAND_START = OPERAND | C_LPAREN | C_PREFIX | C_UNARY | C_BUILTIN | C_LENGTH | C_GETLINE,
    // After one of these, a token that can start an operand means concatenation, as in a b or f(x)
    // y.
    OPERAND_END = C_RPAREN | C_POSTFIX | C_RBRACKET | C_VARIABLE | C_STRING | C_NUMBER,
    BINARY = C_BINARY | C_IN | C_COMMA | C_PIPE_GETLINE,
    // Tried even when the caller does not expect them, so a reserved word can never pass as a
    // variable name.
    WORD_CLASSES = C_IN | C_KEYWORD | C_WHILE | C_ELSE | C_BUILTIN | C_LENGTH | C_GETLINE | C_FUNC
                   | C_BEGIN | C_END,
    // A newline after one of these is dropped, so a statement may go on after a comma or &&, and
    // blank lines vanish.
    NEWLINE_ABSORBING = BINARY | C_LBRACE | C_RBRACE | C_SEMI | C_NEWLINE,
    // Leaves out C_REGEX, so a slash after an operand is division; operand starts are in because
    // juxtaposition concatenates.
    AFTER_OPERAND = OPERAND_START | C_LPAREN | C_PREFIX | C_BINARY | C_IN | C_COMMA | C_PIPE_GETLINE
                    | C_UNARY | C_POSTFIX,
    AFTER_GETLINE = OPERAND_START | C_LPAREN | C_PREFIX | C_BINARY | C_IN | C_COMMA | C_PIPE_GETLINE
                    | C_UNARY,
    STATEMENT_START = OPERAND_START | C_REGEX | C_LBRACE | C_SEMI | C_NEWLINE | C_KEYWORD | C_WHILE,
};

// Operation words in the layout the accessors decode. OPW_CONCAT 0x230f1500 has precedence 0x23,
// the flags 0x0f (evaluate both sides, as text) and opcode 0x15. A smaller precedence binds
// tighter.
enum : uint32_t {
    OPW_CONCAT = 0x230f1500, OPW_GETLINE_FILE = 0x250f1500, OPW_LESS = 0x27031402,
    OPW_QUESTION = 0x4001253f, OPW_COLON = 0x4300123a, OPW_SENTINEL = 0x7f000000,
    OPW_EXPRESSION = 0x00010200, OPW_JUMP = 0x0200, OPW_BRANCH = 0x00010700,
    OPW_FORIN_START = 0x00030600, OPW_FORIN_STEP = 0x00010e00, OPW_SOURCE = 0x0300,
    OPW_END = 0x2800, OPW_PATTERN = 0x0d00, OPW_PRINT = 0x0400, OPW_SUBSCRIPT = 0x000a0000,
};

// Each entry is a length byte and its text; 0xff ends a group. The group number is the bit of the
// token class, and the entry number indexes token_ops, so the three lists must change together.
// Order matters because the first match wins: == stands before =, and the binary group before the
// unary one makes a -1 a subtraction.
static const char token_texts[] =
    "\001(\377"
    "\001)\377"
    "\001/\377"
    "\002>>\001>\001|\377"
    "\002++\002--\377"
    "\002++\002--\001$\377"
    "\002==\001=\002+=\002-=\002*=\002/=\002%=\002^=\001+\001-\003**=\002**\001/\001%\001^\001*\002!=\002>=\002<=\001>\001<\002!~\001~\002&&\002||\001?\001:\377"
    "\002in\377"
    "\001,\377"
    "\001|\377"
    "\001+\001-\001!\377"
    "\001]\377"
    "\001{\377"
    "\001}\377"
    "\001;\377"
    "\001\n\377"
    "\002if\002do\003for\005break\010continue\006delete\005print\006printf\004next\010nextfile\006return\004exit\377"
    "\005while\377"
    "\004else\377"
    "\003and\005compl\006lshift\002or\006rshift\003xor\005close\006system\006fflush\005atan2\003cos\003exp\003int\003log\004rand\003sin\004sqrt\005srand\006gensub\004gsub\005index\005match\005split\007sprintf\003sub\006substr\007systime\010strftime\006mktime\007tolower\007toupper\377"
    "\006length\377"
    "\007getline\377"
    "\004func\010function\377"
    "\005BEGIN\377"
    "\003END\377"
    ;
static const uint32_t token_ops[] = {
    0x00000000, 0x00000000, 0x00002100, 0x000a0061, 0x000a0077, 0x000a007c, 0x09022670,
    0x0902266d, 0x09022650, 0x0902264d, 0x05021700, 0x27031405, 0x4a031f00, 0x4a13222b,
    0x4a13222d, 0x4a13222a, 0x4a13222f, 0x4a132225, 0x4a132226, 0x1d13102b, 0x1d13102d,
    0x4a132226, 0x0f131026, 0x1913102f, 0x19131025, 0x0f131026, 0x1913102a, 0x27031404,
    0x27031403, 0x27031400, 0x27031401, 0x27031402, 0x2d051e21, 0x2d051e7e, 0x37011c00,
    0x3b011d00, 0x4001253f, 0x4300123a, 0x31071b00, 0x500f1300, 0x25072000, 0x1302262b,
    0x1302262d, 0x13022621, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000,
    0x00003000, 0x00003100, 0x00003200, 0x00000800, 0x00000900, 0x00010100, 0x00000400,
    0x00000500, 0x00000b00, 0x00000c00, 0x00012300, 0x00110a00, 0x00003300, 0x00000000,
    0x8300110c, 0x4100110d, 0x8300110e, 0x8300110f, 0x83001110, 0x83001111, 0x0005160c,
    0x0005160a, 0x0005160b, 0x83001100, 0x00111602, 0x00111603, 0x00111600, 0x00111604,
    0x00001601, 0x00111605, 0x00111606, 0x00111607, 0xd6001109, 0xb600110a, 0x9b001101,
    0x89001102, 0x8b001103, 0x00002400, 0xb600110b, 0x8f001104, 0x00001608, 0x0b001105,
    0x0b001106, 0x49001107, 0x49001108, 0x00051609, 0x00071a00, 0x00000000, 0x00000000,
    0x00000000, 0x00000000,
};
static_assert(sizeof token_ops / sizeof *token_ops == 100);

// Holds the latest name only; awk->token_text points here, so callers must use a name before they
// read the next one.
static char *name_buffer;
static size_t name_capacity;
static int parse_depth;

[[noreturn]] static void syntax_error(const char *text)
{
    awk_error_at(awk->source, awk->token_line, text);
}

static bool is_word_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Unescapes a string literal in place; returns the position after its quote.
static char *read_string(char *p)
{
    // Output never overtakes input, since an escape of two or more characters yields one byte. The
    // closing NUL therefore lands on the quote at the latest.
    char *out = p;
    awk->token_text = out;
    for (;;) {
        char c = *p;
        if (!c || c == '\n')
            syntax_error("Unexpected end of string");
        if (c == '"') {
            *out = 0;
            return p + 1;
        }
        p++;
        if (c != '\\') {
            *out++ = c;
            continue;
        }
        if (!*p)
            continue;   // a final backslash is dropped; the loop then reports the end
        const char *q = p;
        int byte = decode_escape(&q);
        // decode_escape did not move, so the backslash is dropped and the character kept. An
        // escaped newline stays in the text and is counted here, since read_token will not see it.
        if (q == p) {
            if (*p == '\n')
                awk->line++;
            *out++ = *p++;
        } else {
            *out++ = (char)byte;
            p = (char *)q;
        }
    }
}

// A regex literal keeps unknown escapes for the regex compiler.
static char *read_regex(char *p)
{
    char *out = p;
    awk->token_text = out;
    for (;;) {
        char c = *p;
        if (!c || c == '\n')
            syntax_error("Unexpected end of string");
        if (c == '/') {
            *out = 0;
            return p + 1;
        }
        p++;
        if (c != '\\') {
            *out++ = c;
            continue;
        }
        if (!*p || *p == '\n')
            syntax_error("Unexpected end of string");
        // An escaped backslash stays two characters, because the regex compiler does its own
        // unescaping.
        if (*p == '\\') {
            *out++ = '\\';
            *out++ = '\\';
            p++;
            continue;
        }
        const char *q = p;
        int byte = decode_escape(&q);
        if (q == p) {
            *out++ = '\\';
            *out++ = *p++;
        } else {
            *out++ = (char)byte;
            p = (char *)q;
        }
    }
}

static char *read_name(char *p)
{
    char *start = p;
    while (is_word_char(*p))
        p++;
    size_t length = p - start;
    if (length + 1 > name_capacity) {
        name_capacity = length + 64;
        name_buffer = (char *)must_realloc(name_buffer, name_capacity);
    }
    memcpy(name_buffer, start, length);
    name_buffer[length] = 0;
    awk->token_text = name_buffer;
    return p;
}

// Reads one token into the current token state; returns its class.
static uint32_t read_token(uint32_t expected)
{
    awk_state &s = *awk;
    char *p = s.position;
    for (;;) {
        if (*p == ' ' || *p == '\t')
            p++;
        else if (*p == '\\' && p[1] == '\n') {
            p += 2;
            s.line++;
        } else
            break;
    }
    s.token_line = s.line;
    if (*p == '#')
        while (*p && *p != '\n')
            p++;
    s.token_op = 0;
    uint32_t cls;
    if (!*p) {
        cls = C_EOF;
    } else if (*p == '"') {
        p = read_string(p + 1);
        cls = C_STRING;
    } else if (*p == '/' && (expected & C_REGEX)) {
        p = read_regex(p + 1);
        cls = C_REGEX;
        s.token_op = OP_REGEX << 8;
    } else if (*p == '.' || (*p >= '0' && *p <= '9')) {
        char *end;
        // strtod would read hexadecimal; stopping at the x makes 0x1F the number 0 followed by the
        // name x1F.
        if (*p == '0' && (p[1] == 'x' || p[1] == 'X')) {
            s.token_number = 0;
            end = p + 1;
        } else {
            s.token_number = strtod(p, &end);
        }
        if (end == p || *end == '.')
            syntax_error("Unexpected token");
        p = end;
        cls = C_NUMBER;
    } else {
        const unsigned char *t = (const unsigned char *)token_texts;
        unsigned index = 0, class_number = 0;
        cls = 0;
        while (*t) {
            if (*t == 255) {
                class_number++;
                t++;
                continue;
            }
            unsigned length = *t;
            uint32_t bit = 1u << class_number;
            // In a print list "||" is the operator, never a "|" redirection.
            if (((expected | WORD_CLASSES | C_NEWLINE) & bit) && strncmp(p, (const char *)t + 1, length) == 0
                && !((bit & WORD_CLASSES) && is_word_char(p[length]))
                && !(bit == C_REDIR && p[0] == '|' && p[1] == '|')) {
                cls = bit;
                s.token_op = token_ops[index];
                if (bit == C_NEWLINE)
                    s.line++;
                p += length;
                break;
            }
            t += length + 1;
            index++;
        }
        if (!cls) {
            if (!(is_word_char(*p) && !(*p >= '0' && *p <= '9')))
                syntax_error("Unexpected token");
            p = read_name(p);
            if (!((expected & C_VARIABLE) && !(expected & C_ARRAY)))
                while (*p == ' ' || *p == '\t')
                    p++;
            // The parenthesis is left for the caller to read, while the bracket below is consumed,
            // so a C_ARRAY token is followed directly by its subscript.
            if (*p == '(') {
                cls = C_FUNCNAME;
            } else if (*p == '[') {
                cls = C_ARRAY;
                p++;
            } else {
                cls = C_VARIABLE;
            }
        }
    }
    s.position = p;
    return cls;
}

// Delivers a token in one of the expected classes or ends with a syntax error. For a b it reads b,
// hands out a concatenation operator first, and returns the saved b on the next call. The text and
// number of b stay valid in the state, as nothing is read in between. Concatenation is considered
// only where a binary operator is accepted, so the y in if (x) y starts a statement.
static uint32_t next_token(uint32_t expected)
{
    awk_state &s = *awk;
    if (s.pushed_back) {
        s.pushed_back = false;
    } else {
        uint32_t cls;
        if (s.concat_pending) {
            s.concat_pending = false;
            cls = s.pending_class;
            s.token_op = s.pending_op;
        } else {
            do
                cls = read_token(expected);
            while ((s.previous_class & NEWLINE_ABSORBING) && cls == C_NEWLINE);
        }
        if ((s.previous_class & OPERAND_END) && (cls & OPERAND_START) && (expected & BINARY)) {
            s.concat_pending = true;
            s.pending_class = cls;
            s.pending_op = s.token_op;
            s.token_op = OPW_CONCAT;
            cls = BINARY;
        }
        s.token_class = cls;
    }
    s.previous_class = s.token_class;
    if (s.token_class & expected)
        return s.token_class;
    if (s.token_class & (C_EOF | C_NEWLINE))
        syntax_error("Unexpected end of string");
    syntax_error("Unexpected token");
}

// One level only: the next call returns the same token again, checked against its own expected
// classes.
static void push_back(void)
{
    awk->pushed_back = true;
}

static code_node *new_node(uint32_t op)
{
    code_node *n = (code_node *)must_alloc_zeroed(sizeof(code_node));
    n->op = op;
    n->line_no = awk->token_line;
    return n;
}

static void init_chain(code_chain *chain)
{
    chain->first = chain->last = new_node(0);
}

// The last node of a chain is always a blank placeholder. A statement fills it and links a fresh
// one behind, so an address taken from chain->last is where the next statement will stand; the
// jumps rely on this.
static code_node *append_statement(uint32_t op)
{
    code_chain *chain = awk->chain;
    if (!chain->first)
        init_chain(chain);
    if (chain->source != awk->source) {
        // Set before the recursive call, which would otherwise never end. The marker precedes the
        // first statement from a new source.
        chain->source = awk->source;
        code_node *marker = append_statement(OPW_SOURCE);
        marker->left.text = must_strdup(awk->source);
    }
    code_node *n = chain->last;
    n->op = op;
    n->line_no = awk->token_line;
    code_node *end = new_node(OPW_END);
    n->link = end;
    chain->last = end;
    return n;
}

awk_regex *awk_compile_regex(const char *text)
{
    awk_regex *re = (awk_regex *)must_alloc_zeroed(sizeof(awk_regex));
    must_regcomp(&re->exact, text, REG_EXTENDED);
    re->text = must_strdup(text);
    return re;
}

const regex_t *awk_regex_variant(awk_regex *re)
{
    if (!awk->ignore_case)
        return &re->exact;
    if (!re->has_folded) {
        must_regcomp(&re->folded, re->text, REG_EXTENDED | REG_ICASE);
        re->has_folded = true;
    }
    return &re->folded;
}

void awk_free_regex(awk_regex *re)
{
    regfree(&re->exact);
    if (re->has_folded)
        regfree(&re->folded);
    free(re->text);
    free(re);
}

static void enter_nesting(void)
{
    // Each level costs stack in the recursive parser; stop long before it runs out.
    if (++parse_depth > 1000)
        syntax_error("Too deep nesting");
}

static code_node *parse_expression(uint32_t terminators);

// Reads a parenthesised expression, closing parenthesis included; empty parentheses, as in
// srand(), give null.
static code_node *parse_condition(void)
{
    next_token(C_LPAREN);
    return parse_expression(C_RPAREN);
}

// Builds the tree operator by operator, with link serving as parent pointer. A new operator climbs
// from the latest node past parents that bind tighter, takes the subtree found there as its
// operand and moves into its place. In 10-4-3 the second minus climbs past the first, since 0x1c <
// 0x1d, giving (10-4)-3; in a=b=1 the second = stays below, since 0x4a is not less than 0x4a. The
// terminator is consumed, and an empty expression gives null.
static code_node *parse_expression(uint32_t terminators)
{
    enter_nesting();
    code_node sentinel{};
    // Its precedence exceeds that of the operators, so climbing stops here; operands attach on the
    // right, which leaves the finished tree in right.
    sentinel.op = OPW_SENTINEL;
    code_node *current = &sentinel, *getline_node = nullptr;
    // "<" redirects getline only right after "getline" or "getline var"
    // ("var" being a name, an element or a field); elsewhere it compares.
    enum { AFTER_GETLINE_WORD, AFTER_DOLLAR, AFTER_TARGET } getline_state = AFTER_GETLINE_WORD;
    uint32_t expected = OPERAND_START | C_REGEX | terminators;
    for (;;) {
        uint32_t cls = next_token(expected);
        uint32_t op = awk->token_op;
        if (cls & terminators)
            break;
        if (getline_node && op != OPW_LESS) {
            if (getline_state == AFTER_GETLINE_WORD && (cls & (C_VARIABLE | C_ARRAY)))
                getline_state = AFTER_TARGET;
            else if (getline_state == AFTER_GETLINE_WORD && cls == C_PREFIX && awk_opcode(op) == OP_FIELD)
                getline_state = AFTER_DOLLAR;
            else if (getline_state == AFTER_DOLLAR && (cls & (OPERAND | C_LPAREN)))
                getline_state = AFTER_TARGET;
            else
                getline_node = nullptr;
        }
        if (getline_node && op == OPW_LESS && getline_state != AFTER_DOLLAR) {
            // The file name hangs below the getline on the left, any target on the right. At
            // precedence 0x25 this node takes in a concatenation (0x23) but not a comparison
            // (0x27): getline < "a" "b" > 0 reads the file ab and compares the result.
            code_node *g = new_node(OPW_GETLINE_FILE);
            getline_node->left.node = g;
            g->link = getline_node;
            current = g;
            getline_node = nullptr;
            expected = OPERAND_START;
            continue;
        }
        if (cls & (BINARY | C_POSTFIX)) {
            uint32_t precedence = awk_precedence(op);
            code_node *v = current;
            for (;;) {
                code_node *parent = v->link;
                if (!parent)
                    break;
                // Clearing the low bit lets operators of equal odd precedence climb, which groups
                // them to the left, while equal even ones group to the right. The second test
                // takes a further : past a finished c : d pair to the outer ?, as in a ? b ? c : d
                // : e.
                if ((awk_precedence(parent->op) & ~1u) < precedence
                    || (op == OPW_COLON && v->op == op && parent->link))
                    v = parent;
                else
                    break;
            }
            if (!v->link)
                syntax_error("Unexpected token");
            // The ? finds its place with precedence 0x40 but then sits at 0x46, so the following :
            // at 0x43 stays below it as its right child.
            if (op == OPW_QUESTION)
                op += 6u << 24;
            code_node *n = new_node(op);
            code_node *parent = v->link;
            if (parent->left.node == v && awk_opcode(parent->op) != OP_VARIABLE)
                parent->left.node = n;
            else
                parent->right.node = n;
            n->link = parent;
            v->link = n;
            if (cls & BINARY) {
                n->left.node = v;
                expected = OPERAND_START | C_REGEX;
                if (cls == C_PIPE_GETLINE) {
                    next_token(C_GETLINE);
                    // With precedence 0 a later operator climbs past this node, so in "cmd" |
                    // getline > 0 the comparison takes the whole getline as its left side.
                    n->op &= 0x00ffffff;
                    expected = AFTER_GETLINE | terminators;
                }
            } else {
                n->right.node = v;
                expected = AFTER_GETLINE | terminators;
            }
            current = n;
            continue;
        }
        code_node *n = new_node(op);
        current->right.node = n;
        n->link = current;
        current = n;
        expected = OPERAND_START | C_REGEX;
        if (cls & (C_PREFIX | C_UNARY))
            continue;
        expected = AFTER_OPERAND | terminators;
        switch (cls) {
        case C_VARIABLE:
        case C_ARRAY: {
            // A parameter hides a global variable of the same name; the number stored under its
            // name is its position in the call.
            awk_item *param = awk->in_function ? awk_hash_find(&awk->parameters, awk->token_text) : nullptr;
            if (param) {
                n->op = OP_PARAM << 8;
                n->left.index = (intptr_t)param->value.number;
            } else {
                n->op = OP_VARIABLE << 8;
                n->left.value = awk_variable(awk->token_text);
            }
            if (cls == C_ARRAY) {
                n->op |= OPW_SUBSCRIPT;
                n->right.node = parse_expression(C_RBRACKET);
                if (n->right.node)
                    n->right.node->link = nullptr;
            }
            break;
        }
        case C_STRING:
            n->op = OP_VARIABLE << 8;
            n->left.value = awk_new_constant_text(awk->token_text);
            break;
        case C_NUMBER:
            n->op = OP_VARIABLE << 8;
            n->left.value = awk_new_constant_number(awk->token_number);
            break;
        case C_REGEX:
            n->op = OP_REGEX << 8;
            n->left.regex = awk_compile_regex(awk->token_text);
            if (awk_is_plain_pattern(awk->token_text))
                n->right.text = must_strdup(awk->token_text);
            break;
        case C_FUNCNAME: {
            n->op = OP_CALL << 8;
            // Creates the entry if the definition comes later; parse_function then fills the same
            // payload this node points to.
            awk_item *item = awk_hash_get(&awk->functions, awk->token_text);
            n->right.function = (awk_function *)item->payload;
            n->left.node = parse_condition();
            break;
        }
        case C_LPAREN: {
            code_node *inner = parse_expression(C_RPAREN);
            if (!inner)
                syntax_error("Empty sequence");
            code_node *parent = n->link;
            // The placeholder n gives way to the finished group. Later operators start climbing
            // from its root, so they never reach inside the parentheses.
            parent->right.node = inner;
            inner->link = parent;
            current = inner;
            free(n);
            break;
        }
        case C_GETLINE:
            getline_node = n;
            getline_state = AFTER_GETLINE_WORD;
            expected = AFTER_GETLINE | terminators;
            break;
        case C_BUILTIN:
            n->left.node = parse_condition();
            break;
        case C_LENGTH:
            // Peeks for the optional parenthesis. The token is pushed back either way, as
            // parse_condition reads its own "(" and the enclosing parser needs the terminator.
            if (next_token(C_LPAREN | C_SEMI | C_NEWLINE | C_RBRACE) == C_LPAREN) {
                push_back();
                n->left.node = parse_condition();
            } else {
                push_back();
            }
            break;
        }
    }
    code_node *root = sentinel.right.node;
    // The link points at the sentinel in this stack frame and must not outlive it.
    if (root)
        root->link = nullptr;
    parse_depth--;
    return root;
}

static void parse_statement(void);

static void parse_simple(uint32_t op)
{
    code_node *n = append_statement(op);
    n->left.node = parse_expression(C_SEMI | C_NEWLINE | C_RBRACE);
    // The brace also closes the enclosing block, which has to see it; a semicolon or newline is
    // used up here.
    if (awk->token_class == C_RBRACE)
        push_back();
}

// Lays out test, body, increment and a link back to the test; callers fill in the condition
// afterwards. break and continue link to two jump nodes outside the chain, since the places they
// lead to are known only after the body is parsed. The outer loop's pair is restored at the end.
static code_node *parse_loop(code_node *increment)
{
    code_node *saved_break = awk->break_target, *saved_continue = awk->continue_target;
    code_node *n = append_statement(OPW_BRANCH);
    code_node *continue_node = new_node(OPW_JUMP), *break_node = new_node(OPW_JUMP);
    awk->continue_target = continue_node;
    awk->break_target = break_node;
    parse_statement();
    code_node *s = append_statement(OPW_EXPRESSION);
    s->left.node = increment;
    s->link = n;
    continue_node->link = s;
    break_node->link = awk->chain->last;
    // Taken when the test fails: the blank node that the statement after the loop will fill.
    n->right.node = awk->chain->last;
    awk->break_target = saved_break;
    awk->continue_target = saved_continue;
    return n;
}

static void parse_for(void)
{
    next_token(C_LPAREN);
    code_node *e = parse_expression(C_SEMI | C_RPAREN);
    if (awk->token_class == C_RPAREN) {
        if (!e || awk_opcode(e->op) != OP_IN)
            syntax_error("Unexpected token");
        // The header k in a parses as one OP_IN node. The start node gets both its sides; the step
        // node, reached again each round, gets the loop variable and keeps its exit in right.
        code_node *w = append_statement(OPW_FORIN_START);
        w->left = e->left;
        w->right = e->right;
        code_node *n = parse_loop(nullptr);
        n->op = OPW_FORIN_STEP;
        n->left = e->left;
        return;
    }
    code_node *s = append_statement(OPW_EXPRESSION);
    s->left.node = e;
    code_node *condition = parse_expression(C_SEMI);
    code_node *increment = parse_expression(C_RPAREN);
    code_node *n = parse_loop(increment);
    n->left.node = condition;
    if (!condition)
        n->op = OPW_JUMP;
}

static void parse_statement(void)
{
    enter_nesting();
    uint32_t cls;
    do
        cls = next_token(STATEMENT_START);
    while (cls == C_NEWLINE);
    if (cls == C_LBRACE) {
        for (;;) {
            cls = next_token(STATEMENT_START | C_RBRACE);
            if (cls == C_NEWLINE)
                continue;
            if (cls == C_RBRACE)
                break;
            push_back();
            parse_statement();
        }
        parse_depth--;
        return;
    }
    if (cls & (OPERAND_START | C_REGEX | C_SEMI)) {
        push_back();
        parse_simple(OPW_EXPRESSION);
        parse_depth--;
        return;
    }
    uint32_t op = awk->token_op;
    switch (awk_opcode(op)) {
    case OP_IF: {
        code_node *n = append_statement(OPW_BRANCH);
        n->left.node = parse_condition();
        parse_statement();
        // Ends the first branch. With an else it is relinked past the second branch; without one
        // it simply goes on to the next node, which is also where a false test leads.
        code_node *j = append_statement(OPW_JUMP);
        n->right.node = awk->chain->last;
        if (next_token(STATEMENT_START | C_RBRACE | C_ELSE) == C_ELSE) {
            parse_statement();
            j->link = awk->chain->last;
        } else {
            push_back();
        }
        break;
    }
    case OP_WHILE: {
        code_node *c = parse_condition();
        code_node *n = parse_loop(nullptr);
        n->left.node = c;
        break;
    }
    case OP_DO: {
        code_node *j = append_statement(OPW_JUMP);
        code_node *n = parse_loop(nullptr);
        // Enters the loop at the body's first node, so the body runs once before the test.
        j->link = n->link;
        next_token(C_WHILE);
        n->left.node = parse_condition();
        break;
    }
    case OP_FOR:
        parse_for();
        break;
    case OP_PRINT:
    case OP_PRINTF: {
        code_node *n = append_statement(op);
        n->left.node = parse_expression(C_REDIR | C_SEMI | C_NEWLINE | C_RBRACE);
        if (awk->token_class == C_REDIR) {
            // Adds the redirection's sub-code and right-operand flags: 0x0400 for print with
            // 0x000a0077 for > gives 0x000a0477, opcode unchanged.
            n->op |= awk->token_op;
            n->right.node = parse_expression(C_SEMI | C_NEWLINE | C_RBRACE);
        }
        if (awk->token_class == C_RBRACE)
            push_back();
        break;
    }
    case OP_BREAK:
    case OP_CONTINUE: {
        code_node *target = awk_opcode(op) == OP_BREAK ? awk->break_target : awk->continue_target;
        code_node *j = append_statement(OPW_JUMP);
        j->link = target;
        break;
    }
    default:
        parse_simple(op);
        break;
    }
    parse_depth--;
}

static void parse_function(void)
{
    next_token(C_FUNCNAME);
    awk_function *f = (awk_function *)awk_hash_get(&awk->functions, awk->token_text)->payload;
    next_token(C_LPAREN);
    f->parameter_count = 0;
    f->body = code_chain{};
    init_chain(&f->body);
    awk_hash_clear(&awk->parameters);
    for (;;) {
        if (next_token(C_VARIABLE | C_RPAREN) == C_RPAREN)
            break;
        awk_item *p = awk_hash_get(&awk->parameters, awk->token_text);
        p->value.number = f->parameter_count++;
        if (next_token(C_COMMA | C_RPAREN) == C_RPAREN)
            break;
    }
    awk->chain = &f->body;
    awk->in_function = true;
    parse_statement();
    awk->in_function = false;
    awk_hash_clear(&awk->parameters);
}

// Positions start anew for each source, but the chains are extended, not reset. Starting with
// C_NEWLINE as the previous class drops leading blank lines. A rule may end at the end of the text
// because the lexer never moves past the final NUL and so reports C_EOF again.
void awk_parse_program(char *text, const char *source)
{
    awk_state &s = *awk;
    s.position = text;
    s.line = 1;
    parse_depth = 0;
    s.source = source;
    s.previous_class = C_NEWLINE;
    s.pushed_back = s.concat_pending = false;
    code_chain *chains[] = {&s.begin_chain, &s.main_chain, &s.end_chain};
    for (code_chain *c : chains)
        if (!c->first)
            init_chain(c);
    for (;;) {
        uint32_t cls = next_token(OPERAND_START | C_REGEX | C_LBRACE | C_SEMI | C_NEWLINE | C_FUNC | C_BEGIN
                                  | C_END | C_EOF);
        if (cls == C_EOF)
            break;
        if (cls & (C_SEMI | C_NEWLINE))
            continue;
        if (cls == C_BEGIN || cls == C_END) {
            s.chain = cls == C_BEGIN ? &s.begin_chain : &s.end_chain;
            parse_statement();
        } else if (cls == C_FUNC) {
            parse_function();
        } else if (cls == C_LBRACE) {
            push_back();
            s.chain = &s.main_chain;
            parse_statement();
        } else {
            push_back();
            s.chain = &s.main_chain;
            code_node *n = append_statement(OPW_PATTERN);
            n->left.node = parse_expression(C_EOF | C_LBRACE | C_SEMI | C_NEWLINE);
            if (s.token_class == C_LBRACE) {
                push_back();
                parse_statement();
            } else {
                append_statement(OPW_PRINT);
            }
            // Where control goes when the pattern does not match: just behind the action.
            n->right.node = s.main_chain.last;
        }
    }
}

// String-literal escapes for -v values, -F and command-line assignments.
void awk_unescape_string(char *text)
{
    // Works in place, which is possible because the result is never longer than the input. A lone
    // backslash at the end is dropped.
    char *out = text, *p = text;
    while (*p) {
        char c = *p++;
        if (c != '\\') {
            *out++ = c;
            continue;
        }
        if (!*p)
            break;
        const char *q = p;
        int byte = decode_escape(&q);
        if (q == p)
            *out++ = *p++;
        else {
            *out++ = (char)byte;
            p = (char *)q;
        }
    }
    *out = 0;
}
