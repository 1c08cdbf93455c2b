// Shell arithmetic: an operator-precedence evaluator over signed 64-bit
// integers with variables, assignments and the conditional operator.
#include "command_shell/shell.h"

#include "multicall/core.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns expression text into one value with two stacks, one for waiting operators and one for
// operands. sh_arith_evaluate starts evaluate, which scans the text, pushes what it finds and
// calls apply when the operator on top of the stack has to go before the one just read. A variable
// stays a name on the operand stack until read_operand looks it up, and that lookup may run
// evaluate again on the variable's value. Errors travel as a message in the shared arith_state,
// which callers must test before using a result; sh_arith_evaluate raises it as a shell error at
// the end.
struct arith_op {
    char text[4];
    unsigned char code;
};
// The scan takes the first row that matches, so longer operators must stand before their prefixes:
// '<<=' before '<<' before '<'. With '<' first, 'a<<1' would be read as two '<'.
static constexpr arith_op operators[] = {
    {"<<=", 0xc2}, {">>=", 0xe2}, {"<<", 0x0c}, {">>", 0x2c}, {"||", 0x05}, {"&&", 0x06},
    {"!=", 0x2a},  {"<=", 0x6b},  {">=", 0x4b}, {"==", 0x0a}, {"|=", 0x42}, {"&=", 0x22},
    {"*=", 0x03},  {"/=", 0x23},  {"%=", 0x43}, {"+=", 0x82}, {"-=", 0xa2}, {"--", 0x33},
    {"^=", 0x62},  {"++", 0x13},  {"**", 0x2f}, {"!", 0x30},  {"<", 0x0b},  {">", 0x2b},
    {"=", 0x02},   {"|", 0x07},   {"&", 0x09},  {"*", 0x0e},  {"/", 0x2e},  {"%", 0x4e},
    {"+", 0x0d},   {"-", 0x2d},   {"^", 0x08},  {"~", 0x10},  {",", 0x01},  {"?", 0x04},
    {":", 0x24},   {")", 0x34},   {"(", 0x00},
};
// The low five bits are the precedence, the upper three only tell operators of one level apart:
// 0x0c and 0x2c both give 12. Unary plus and minus and the prefix forms have no row in the table,
// since evaluate derives them from context.
enum : unsigned char {
    OP_LPAREN = 0x00, OP_RPAREN = 0x34, OP_UPLUS = 0x31, OP_UMINUS = 0x11, OP_PREINC = 0x12,
    OP_PREDEC = 0x32, OP_POSTINC = 0x13, OP_POSTDEC = 0x33, OP_NOT = 0x30, OP_BNOT = 0x10,
    OP_COMMA = 0x01, OP_QUESTION = 0x04, OP_COLON = 0x24, OP_ASSIGN = 0x02,
    OP_SHL_ASSIGN = 0xc2, OP_SHR_ASSIGN = 0xe2, OP_OR_ASSIGN = 0x42, OP_AND_ASSIGN = 0x22,
    OP_MUL_ASSIGN = 0x03, OP_DIV_ASSIGN = 0x23, OP_MOD_ASSIGN = 0x43, OP_ADD_ASSIGN = 0x82,
    OP_SUB_ASSIGN = 0xa2, OP_XOR_ASSIGN = 0x62, OP_SHL = 0x0c, OP_SHR = 0x2c, OP_LOR = 0x05,
    OP_LAND = 0x06, OP_NE = 0x2a, OP_LE = 0x6b, OP_GE = 0x4b, OP_EQ = 0x0a, OP_POWER = 0x2f,
    OP_LT = 0x0b, OP_GT = 0x2b, OP_BOR = 0x07, OP_BAND = 0x09, OP_MUL = 0x0e, OP_DIV = 0x2e,
    OP_MOD = 0x4e, OP_ADD = 0x0d, OP_SUB = 0x2d, OP_XOR = 0x08
};

// A higher level binds tighter. apply and evaluate test levels as plain numbers (0 for '(', 2 and
// 3 for assignments, 4 for ?:, 16 to 19 for unary operators), so a changed code must keep its
// level.
static inline int precedence(unsigned char code)
{
    return code & 0x1f;
}

// While name is set, value holds no result yet and read_operand must be used; an applied operator
// leaves name null and its result in value. has_second marks the pair built by ':', with value for
// the true branch and second for the false one.
struct number_entry {
    int64_t value;
    int64_t second;
    int has_second;
    const char *name;   // points into the expression text; null for a plain number
    int name_length;
};

// One link per variable whose value is being evaluated. Link and name both live in the
// read_operand frame that made them, so a link must be off the list before that frame ends.
struct recursion_link {
    recursion_link *next;
    const char *name;
    int length;
};
static recursion_link *evaluating;

static const char *const message_syntax = "arithmetic syntax error";
static const char *const message_ternary = "malformed ?: operator";

struct arith_state {
    const char *error;
};

static int64_t evaluate(arith_state *st, const char *text);

// An unset variable counts as 0, and a set one has its text evaluated as an expression. Since -1
// is also a valid result, callers must look at st->error and not at the return value.
static int64_t read_operand(arith_state *st, number_entry *e)
{
    if (!e->name)
        return e->value;
    char name[256];
    if (e->name_length >= (int)sizeof name) {
        st->error = message_syntax;
        return -1;
    }
    memcpy(name, e->name, e->name_length);
    name[e->name_length] = 0;
    const char *value = sh_lookup_value(name);
    if (!value)
        return 0;
    // A plain decimal value needs no parsing as an expression.
    {
        const char *q = value;
        int negative = *q == '-';
        if (negative)
            q++;
        // At most eighteen digits fit in 64 bits without an overflow check. A number with a
        // leading 0 is left to the full scan, where 010 is octal and gives 8.
        if (*q >= '1' && *q <= '9' && strlen(q) <= 18) {
            int64_t v = 0;
            for (; *q >= '0' && *q <= '9'; q++)
                v = v * 10 + (*q - '0');
            if (!*q)
                return negative ? -v : v;
        } else if (q[0] == '0' && !q[1]) {
            return 0;
        }
    }
    // With a='b' and b='a', reading a evaluates b, which meets a again: the name is already on the
    // list and the descent stops with an error.
    for (recursion_link *r = evaluating; r; r = r->next)
        if (r->length == e->name_length && !memcmp(r->name, name, r->length)) {
            st->error = "expression recursion loop detected";
            return -1;
        }
    recursion_link link = {evaluating, name, e->name_length};
    evaluating = &link;
    int64_t v = evaluate(st, value);
    evaluating = link.next;
    return v;
}

static void assign(number_entry *e, int64_t value)
{
    char name[256];
    memcpy(name, e->name, e->name_length);
    name[e->name_length] = 0;
    char number[24];
    snprintf(number, sizeof number, "%lld", (long long)value);
    sh_set_variable(name, number, 0);
}

// Square and multiply on unsigned numbers, so overflow wraps instead of being undefined. For 3 to
// the 5th, the bits 101 multiply in 3 and then 81, giving 243. The exponent must not be negative:
// the shift would settle at -1 and the loop never end, so binary refuses such input first.
static int64_t power(int64_t base, int64_t exponent)
{
    uint64_t result = 1, b = (uint64_t)base;
    while (exponent) {
        if (exponent & 1)
            result *= b;
        b *= b;
        exponent >>= 1;
    }
    return (int64_t)result;
}

static int64_t binary(arith_state *st, unsigned char op, int64_t a, int64_t b)
{
    uint64_t ua = (uint64_t)a, ub = (uint64_t)b;
    switch (op) {
    case OP_ADD: case OP_ADD_ASSIGN: return (int64_t)(ua + ub);
    case OP_SUB: case OP_SUB_ASSIGN: return (int64_t)(ua - ub);
    case OP_MUL: case OP_MUL_ASSIGN: return (int64_t)(ua * ub);
    case OP_DIV: case OP_DIV_ASSIGN:
    case OP_MOD: case OP_MOD_ASSIGN:
        if (b == 0) {
            st->error = "divide by zero";
            return -1;
        }
        // The smallest 64-bit number divided by -1 has no signed result, so this case is worked
        // out by an unsigned negation and a remainder of 0.
        if (b == -1)
            return (op == OP_DIV || op == OP_DIV_ASSIGN) ? (int64_t)(0 - ua) : 0;
        return (op == OP_DIV || op == OP_DIV_ASSIGN) ? a / b : a % b;
    case OP_SHL: case OP_SHL_ASSIGN:
        // C++ leaves shifts by a negative count or by 64 and more undefined, so they get fixed
        // results: 0 here, the sign fill (-1 or 0) for the right shift.
        return (b < 0 || b >= 64) ? 0 : (int64_t)(ua << b);
    case OP_SHR: case OP_SHR_ASSIGN:
        if (b < 0 || b >= 64)
            return a < 0 ? -1 : 0;
        return a >> b;
    case OP_BAND: case OP_AND_ASSIGN: return a & b;
    case OP_BOR: case OP_OR_ASSIGN: return a | b;
    case OP_XOR: case OP_XOR_ASSIGN: return a ^ b;
    case OP_LAND: return a && b;
    case OP_LOR: return a || b;
    case OP_EQ: return a == b;
    case OP_NE: return a != b;
    case OP_LT: return a < b;
    case OP_GT: return a > b;
    case OP_LE: return a <= b;
    case OP_GE: return a >= b;
    case OP_POWER:
        if (b < 0) {
            st->error = "exponent less than 0";
            return -1;
        }
        return power(a, b);
    case OP_COMMA: return b;
    }
    st->error = message_syntax;
    return -1;
}

static int is_assignment_op(unsigned char op)
{
    return op == OP_ASSIGN || op == OP_SHL_ASSIGN || op == OP_SHR_ASSIGN || op == OP_OR_ASSIGN ||
           op == OP_AND_ASSIGN || op == OP_MUL_ASSIGN || op == OP_DIV_ASSIGN || op == OP_MOD_ASSIGN ||
           op == OP_ADD_ASSIGN || op == OP_SUB_ASSIGN || op == OP_XOR_ASSIGN;
}

// Apply one operator to the top of the number stack; returns the new depth or -1.
static int apply(arith_state *st, unsigned char op, number_entry *numbers, int depth)
{
    int prec = precedence(op);
    if (prec >= 16 && prec <= 19) {
        if (depth < 1) {
            st->error = message_syntax;
            return -1;
        }
        number_entry *e = &numbers[depth - 1];
        if (op == OP_PREINC || op == OP_PREDEC || op == OP_POSTINC || op == OP_POSTDEC) {
            if (!e->name) {
                st->error = message_syntax;
                return -1;
            }
            int64_t old = read_operand(st, e);
            if (st->error)
                return -1;
            int64_t updated = (int64_t)((uint64_t)old + ((op == OP_PREINC || op == OP_POSTINC) ? 1 : (uint64_t)-1));
            assign(e, updated);
            e->value = (op == OP_POSTINC || op == OP_POSTDEC) ? old : updated;
        } else {
            int64_t v = read_operand(st, e);
            if (st->error)
                return -1;
            e->value = op == OP_UMINUS ? (int64_t)(0 - (uint64_t)v) : op == OP_UPLUS ? v : op == OP_NOT ? !v : ~v;
        }
        // From here on the entry is a plain number: the variable is not looked up again, and a
        // second ++ or an assignment to it is refused.
        e->name = nullptr;
        e->has_second = 0;
        return depth;
    }
    if (depth < 2) {
        st->error = message_syntax;
        return -1;
    }
    number_entry *left = &numbers[depth - 2];
    number_entry *right = &numbers[depth - 1];
    if (right->has_second && op != OP_QUESTION) {
        st->error = message_ternary;
        return -1;
    }
    int64_t rv = read_operand(st, right);
    if (st->error)
        return -1;
    // For '1 ? 2 : 3' the stack holds 1, 2, 3. The colon folds 2 and 3 into one pair, leaving 1
    // and {2, 3}; the question mark then picks 2. Fewer than three entries means there is no
    // condition below the branches.
    if (op == OP_COLON) {
        if (depth < 3) {
            st->error = message_ternary;
            return -1;
        }
        int64_t lv = read_operand(st, left);
        if (st->error)
            return -1;
        left->value = lv;
        left->name = nullptr;
        left->second = rv;
        left->has_second = 1;
        return depth - 1;
    }
    if (op == OP_QUESTION) {
        if (!right->has_second) {
            st->error = message_ternary;
            return -1;
        }
        int64_t cond = read_operand(st, left);
        if (st->error)
            return -1;
        left->value = cond ? right->value : right->second;
        left->name = nullptr;
        left->has_second = 0;
        return depth - 1;
    }
    // The target must still be a name, which refuses '3=4'. Plain '=' does not read the old value,
    // so that value need not be a valid expression.
    if (is_assignment_op(op)) {
        if (!left->name) {
            st->error = message_syntax;
            return -1;
        }
        int64_t value = rv;
        if (op != OP_ASSIGN) {
            int64_t lv = read_operand(st, left);
            if (st->error)
                return -1;
            // Computed before anything is stored, so 'a/=0' leaves a unchanged.
            value = binary(st, op, lv, rv);
            if (st->error)
                return -1;
        }
        assign(left, value);
        left->value = value;
        left->name = nullptr;
        left->has_second = 0;
        return depth - 1;
    }
    int64_t lv = read_operand(st, left);
    if (st->error)
        return -1;
    left->value = binary(st, op, lv, rv);
    if (st->error)
        return -1;
    left->name = nullptr;
    left->has_second = 0;
    return depth - 1;
}

// At equal levels these group from the right: a=b=3 assigns b first, and 2**3**2 is 2**9, or 512.
static int right_associative(int prec)
{
    return prec == 2 || prec == 3 || prec == 4 || prec == 15;
}

static inline int is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static int64_t evaluate(arith_state *st, const char *text)
{
    sh_check_depth();
    while (is_space(*text))
        text++;
    if (!*text)
        return 0;
    size_t length = strlen(text);
    // Short expressions (nearly all) use fixed buffers; longer ones get heap
    // stacks, so the C stack never grows with the text.
    number_entry small_numbers[34];
    // The fixed sizes fit the longest text kept off the heap, 64 characters: 64/2+2 is 34 operands
    // and 64+3 is 67 operators, which covers one per character plus the parenthesis pushed first.
    unsigned char small_ops[67];
    int on_heap = length > 64;
    number_entry *numbers = on_heap ? (number_entry *)must_alloc((length / 2 + 2) * sizeof(number_entry)) : small_numbers;
    unsigned char *ops = on_heap ? (unsigned char *)must_alloc(length + 3) : small_ops;
    int depth = 0, op_depth = 0;
    // The whole text is treated as if it stood in parentheses. The matching ')' is supplied at the
    // end of the text, so the code for ')' also applies whatever operators are left.
    ops[op_depth++] = OP_LPAREN;
    int last_number = 0;
    int64_t result = -1;
    const char *p = text;
    int closed = 0;
    for (;;) {
        while (is_space(*p))
            p++;
        unsigned char op;
        if (!*p) {
            if (closed)
                break;
            closed = 1;
            op = OP_RPAREN;
            goto have_operator;
        }
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_' || (*p >= '0' && *p <= '9')) {
            // Operands can follow each other with no operator between them, as in '1a 1a', and so
            // outnumber half the characters. Such text fails the final depth check, but the array
            // must not overflow before that.
            if (depth >= (int)(length / 2 + 2)) {
                st->error = message_syntax;
                goto out;
            }
            number_entry *e = &numbers[depth++];
            e->has_second = 0;
            if (*p >= '0' && *p <= '9') {
                char *end;
                errno = 0;
                // Base 0 takes 0x as hexadecimal and a leading 0 as octal. A number beyond 64
                // unsigned bits counts as 0.
                unsigned long long v = strtoull(p, &end, 0);
                if (errno == ERANGE)
                    v = 0;
                e->value = (int64_t)v;
                e->name = nullptr;
                p = end;
            } else {
                const char *start = p;
                while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_' || (*p >= '0' && *p <= '9'))
                    p++;
                e->name = start;
                e->name_length = p - start;
                e->value = 0;
            }
            last_number = 1;
            continue;
        }
        {
            const arith_op *found = nullptr;
            for (const arith_op &o : operators) {
                if (o.text[0] != *p || (o.text[1] && o.text[1] != p[1]) || (o.text[1] && o.text[2] && o.text[2] != p[2]))
                    continue;
                {
                    found = &o;
                    break;
                }
            }
            if (!found) {
                st->error = message_syntax;
                goto out;
            }
            p += strlen(found->text);
            op = found->code;
            // With no operand before it, a sign is unary and ++ or -- is a prefix: in 'a - -b' the
            // second minus becomes OP_UMINUS.
            if (!last_number) {
                if (op == OP_ADD)
                    op = OP_UPLUS;
                else if (op == OP_SUB)
                    op = OP_UMINUS;
                else if (op == OP_POSTINC)
                    op = OP_PREINC;
                else if (op == OP_POSTDEC)
                    op = OP_PREDEC;
            }
        }
    have_operator: {
        int prec = precedence(op);
        if (prec == 0 || (prec >= 16 && prec <= 19)) {
            ops[op_depth++] = op;
            last_number = op == OP_POSTINC || op == OP_POSTDEC;
            continue;
        }
        if (!last_number) {
            st->error = message_syntax;
            goto out;
        }
        if (op == OP_RPAREN) {
            for (;;) {
                // In '1)' the written ')' uses up the outer parenthesis, so the one added at the
                // end finds the stack empty.
                if (!op_depth) {
                    st->error = message_syntax;
                    goto out;
                }
                unsigned char top = ops[--op_depth];
                if (top == OP_LPAREN)
                    break;
                depth = apply(st, top, numbers, depth);
                if (depth < 0)
                    goto out;
            }
            last_number = 1;
            continue;
        }
        int cmp = prec == 3 ? 2 : prec;
        // A ':' closes the middle operand of the nearest open '?': everything
        // above it is applied first, a nested ?: and assignments included.
        while (op == OP_COLON && op_depth) {
            unsigned char top = ops[op_depth - 1];
            if (top == OP_LPAREN || top == OP_QUESTION)
                break;
            op_depth--;
            depth = apply(st, top, numbers, depth);
            if (depth < 0)
                goto out;
            // The popped colon completes a nested conditional, so its '?' is applied at once. In
            // 'a ? b ? 1 : 2 : 3' the second ':' settles the inner choice and stops at the outer
            // '?'.
            if (top == OP_COLON && op_depth && ops[op_depth - 1] == OP_QUESTION) {
                op_depth--;
                depth = apply(st, OP_QUESTION, numbers, depth);
                if (depth < 0)
                    goto out;
            }
        }
        while (op_depth) {
            unsigned char top = ops[op_depth - 1];
            int tp = precedence(top);
            if (tp == 0)
                break;
            int tcmp = tp == 3 ? 2 : tp;
            // An assignment may be the middle operand of ?:.
            if (top == OP_QUESTION && cmp == 2)
                break;
            // Applies what binds tighter, or equally tight when grouping from the left: in 8-3-2
            // the second minus finds the first and makes 5 before it is pushed.
            if (tcmp > cmp || (tcmp == cmp && !right_associative(cmp))) {
                op_depth--;
                depth = apply(st, top, numbers, depth);
                if (depth < 0)
                    goto out;
                continue;
            }
            break;
        }
        ops[op_depth++] = op;
        last_number = 0;
    }
    }
    // Leftovers mean bad text: two operands as in '1 2', or an unclosed '(' that took the added
    // ')' and left the outer one open.
    if (depth != 1 || op_depth != 0) {
        st->error = message_syntax;
        goto out;
    }
    result = read_operand(st, &numbers[0]);
out:
    if (on_heap) {
        free(numbers);
        free(ops);
    }
    if (st->error)
        return -1;
    return result;
}

int sh_arith_failed;

// Lower levels only record an error and return, so each nested evaluate can free its heap stacks
// first. The flag is set before sh_error because control does not come back from there.
long long sh_arith_evaluate(const char *text)
{
    arith_state st = {nullptr};
    recursion_link *saved = evaluating;
    int64_t v = evaluate(&st, text);
    evaluating = saved;
    if (st.error) {
        sh_arith_failed = 1;
        sh_error("%s", st.error);
    }
    return v;
}

// The last value decides the status, the shell way round: 'let 0' returns 1 and 'let 5' returns 0.
int sh_let_builtin(int argc, char **argv)
{
    if (argc < 2)
        sh_error("expression expected");
    long long v = 0;
    for (int i = 1; i < argc; i++)
        v = sh_arith_evaluate(argv[i]);
    return v == 0;
}
