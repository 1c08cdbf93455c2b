// The shell's lexer: syntax classes, tokens and the word reader with its
// encoding of quotes, expansions and here-documents.
#include "command_shell/parser_internal.h"

#include "common/numbers.h"
#include "multicall/core.h"

#include <cstdio>
#include <cstring>

int sh_token_line = 1;
int sh_last_token;
int sh_token_pushed_back;
char *sh_word_text;
int sh_word_quoted;
node_list *sh_word_substitutions;
node *sh_last_redirection;
sh_heredoc_record *sh_heredoc_queue;
sh_heredoc_record *sh_heredoc_pending;   // made by the redirection just scanned
int sh_double_bracket;
int sh_dollar_paren_depth;

int sh_current_line(void)
{
    return sh_token_line;
}

static int read_char_skip_alias_end(void)
{
    int c;
    do
        c = read_char();
    while (c == END_OF_ALIAS);
    return c;
}

// ---- syntax classes -------------------------------------------------------------------
enum {
    C_WORD, C_NEWLINE, C_BACKSLASH, C_SQUOTE, C_DQUOTE, C_ENDQUOTE, C_BACKQUOTE, C_DOLLAR,
    C_ENDVAR, C_LPAREN, C_RPAREN, C_EOF, C_MARKER, C_SPECIAL, C_IGNORE
};
enum { SY_BASE, SY_DQUOTE, SY_SQUOTE, SY_ARITH };

static constexpr unsigned char class_of(int c, int syntax)
{
    if (c == '\n')
        return C_NEWLINE;
    if (c == END_OF_INPUT_CHAR)
        return C_EOF;
    if (c == END_OF_ALIAS)
        return syntax == SY_BASE ? C_SPECIAL : C_IGNORE;
    if (c >= 0x81 && c <= 0x88)
        return C_MARKER;
    switch (c) {
    case ' ': case '\t': case '&': case ';': case '<': case '>': case '|':
        return syntax == SY_BASE ? C_SPECIAL : C_WORD;
    case '(':
        return syntax == SY_BASE ? C_SPECIAL : syntax == SY_ARITH ? C_LPAREN : C_WORD;
    case ')':
        return syntax == SY_BASE ? C_SPECIAL : syntax == SY_ARITH ? C_RPAREN : C_WORD;
    case '!': case '*': case '-': case '/': case ':': case '=': case '?': case '[': case ']': case '~':
        return syntax == SY_DQUOTE || syntax == SY_SQUOTE ? C_MARKER : C_WORD;
    case '"':
        return syntax == SY_BASE ? C_DQUOTE : syntax == SY_DQUOTE ? C_ENDQUOTE : C_WORD;
    case '\'':
        return syntax == SY_BASE ? C_SQUOTE : syntax == SY_SQUOTE ? C_ENDQUOTE : C_WORD;
    case '$':
        return syntax == SY_SQUOTE ? C_WORD : C_DOLLAR;
    case '\\':
        return syntax == SY_SQUOTE ? C_MARKER : C_BACKSLASH;
    case '`':
        return syntax == SY_SQUOTE ? C_WORD : C_BACKQUOTE;
    case '}':
        return syntax == SY_SQUOTE ? C_WORD : C_ENDVAR;
    default:
        return C_WORD;
    }
}

struct class_tables {
    unsigned char t[4][258];
};
static constexpr class_tables make_class_tables()
{
    class_tables r{};
    for (int s = 0; s < 4; s++)
        for (int c = 0; c < 258; c++)
            r.t[s][c] = class_of(c, s);
    return r;
}
static constexpr class_tables classes = make_class_tables();

int sh_syntax_class_of(int c, int syntax)
{
    return classes.t[syntax][c & 0xff];
}

// ---- tokens ------------------------------------------------------------------------------
const char *const sh_token_text[] = {
    "end of file", "newline", "redirection", "word", ";", "&", "&&", "||", "|", "(", ")", ";;",
    "`", "!", "case", "do", "done", "elif", "else", "esac", "fi", "for", "function", "if", "in",
    "then", "until", "while", "{", "}"};
static_assert(sizeof sh_token_text / sizeof *sh_token_text == T_END + 1);
int sh_is_keyword(const char *text)
{
    // every keyword starts with one of these
    if (!strchr("!cdefituw{}", text[0]) || !text[0])
        return 0;
    int low = T_NOT, high = T_END;
    while (low <= high) {
        int mid = (low + high) / 2;
        int c = strcmp(text, sh_token_text[mid]);
        if (!c)
            return mid;
        if (c < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    return 0;
}

int sh_valid_name(const char *text)
{
    const char *p = text;
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_'))
        return 0;
    for (p++; (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_'; p++)
        ;
    return p - text;
}

[[noreturn]] void sh_syntax_error(const char *detail)
{
    sh_error("syntax error: %s", detail);
}

[[noreturn]] void sh_unexpected(int expected)
{
    char text[96];
    const char *form = sh_last_token > T_WORD ? "unexpected \"%s\"" : "unexpected %s";
    int n = snprintf(text, sizeof text, form, sh_token_text[sh_last_token]);
    if (expected >= 0)
        snprintf(text + n, sizeof text - n, expected > T_WORD ? " (expecting \"%s\")" : " (expecting %s)",
                 sh_token_text[expected]);
    sh_syntax_error(text);
}

static void show_ps2_if_needed(void)
{
    if (sh_need_prompt && sh_do_prompt)
        sh_set_prompt_text(2);
}

// ---- word reader ------------------------------------------------------------------------
enum { WR_HEREDOC = 1, WR_PROMPT = 2 };

// Records a parsed command substitution and starts the word again with the
// text read before it (parsing used the growing string), then its marker.
static char *add_substitution(node *tree, const char *saved, size_t keep, node_list ***sub_tail)
{
    node_list *entry = (node_list *)sh_stack_alloc(sizeof *entry);
    entry->next = nullptr;
    entry->n = tree;
    **sub_tail = entry;
    *sub_tail = &entry->next;
    char *out = sh_grow_start();
    out = sh_put_bytes(saved, keep, out);
    return sh_put_char(M_COMMAND, out);
}

static char *parse_backquote(char *out, int in_dquote, node_list ***sub_tail)
{
    // Collect the text up to the closing backquote, then parse it as a string.
    size_t keep = sh_grow_offset(out);
    char *saved = sh_stack_copy_bytes(sh_grow_base(), keep);
    char *p = sh_grow_start();
    for (;;) {
        int c = read_char_skip_alias_end();
        if (c == '`')
            break;
        if (c == END_OF_INPUT_CHAR)
            sh_syntax_error("EOF in backquote substitution");
        if (c == '\\') {
            c = read_char_skip_alias_end();
            if (c == '\n') {
                sh_source->line++;
                sh_need_prompt = sh_do_prompt;
                show_ps2_if_needed();
                continue;
            }
            if (c == END_OF_INPUT_CHAR)
                sh_syntax_error("EOF in backquote substitution");
            if (!(c == '$' || c == '\\' || c == '`' || (in_dquote && c == '"')))
                p = sh_put_char('\\', p);
        }
        if (c == '\n') {
            sh_source->line++;
            sh_need_prompt = sh_do_prompt;
            show_ps2_if_needed();
        }
        p = sh_put_char(c, p);
    }
    char *text = sh_fix_string(p);
    int saved_do_prompt = sh_do_prompt;
    // The text is a source of its own: here-documents pending on the outer
    // line are not read from it.
    sh_heredoc_record *saved_queue = sh_heredoc_queue;
    int saved_bracket = sh_double_bracket;
    sh_heredoc_queue = nullptr;
    int saved_paren_depth = sh_dollar_paren_depth;
    sh_dollar_paren_depth = 0;
    sh_push_string_input(text);
    sh_do_prompt = 0;
    node *tree = sh_parse_list(LIST_EMPTY_OK);
    if (sh_read_token() != T_EOF)
        sh_unexpected(-1);
    sh_dollar_paren_depth = saved_paren_depth;
    sh_pop_input_source();
    sh_do_prompt = saved_do_prompt;
    sh_heredoc_queue = saved_queue;
    sh_double_bracket = saved_bracket;
    return add_substitution(tree, saved, keep, sub_tail);
}

static char *parse_dollar_paren(char *out, node_list ***sub_tail)
{
    size_t keep = sh_grow_offset(out);
    char *saved = sh_stack_copy_bytes(sh_grow_base(), keep);
    int saved_token = sh_last_token;
    int saved_bracket = sh_double_bracket;
    sh_dollar_paren_depth++;
    node *tree = sh_parse_list(LIST_EMPTY_OK);
    if (sh_read_token() != T_RP)
        sh_unexpected(T_RP);
    sh_dollar_paren_depth--;
    sh_last_token = saved_token;
    sh_double_bracket = saved_bracket;
    return add_substitution(tree, saved, keep, sub_tail);
}

static int is_special_parameter(int c)
{
    return c == '!' || c == '#' || c == '$' || c == '*' || c == '-' || c == '?' || c == '@' ||
           (c >= '0' && c <= '9');
}

static int check_delimiter(const char *delimiter, int strip_tabs)
{
    int c = read_char();
    if (strip_tabs)
        while (c == '\t')
            c = read_char();
    if (c != (unsigned char)delimiter[0]) {
        if (c != END_OF_INPUT_CHAR)
            unread_char();
        return 0;
    }
    char buffer[84];
    int n = 0;
    buffer[n++] = (char)c;
    while (n < 81) {
        c = read_char();
        if (c == END_OF_INPUT_CHAR || c == END_OF_ALIAS)
            break;
        buffer[n++] = (char)c;
        if (c == '\n')
            break;
    }
    buffer[n] = 0;
    size_t dl = strlen(delimiter);
    if ((size_t)n >= dl && !memcmp(buffer, delimiter, dl)) {
        if ((size_t)n == dl + 1 && buffer[dl] == '\n') {
            sh_source->line++;
            return 1;
        }
        // The delimiter also ends the body as the last line of the input, or
        // of a $(...) that closes right after it.
        if ((size_t)n == dl && c == END_OF_INPUT_CHAR) {
            unread_char();
            return 1;
        }
        if ((size_t)n > dl && buffer[dl] == ')' && sh_dollar_paren_depth) {
            char *rest = must_strdup(buffer + dl);
            if (c == END_OF_INPUT_CHAR)
                unread_char();
            sh_push_alias_text(rest, nullptr, rest);
            return 1;
        }
    }
    char *copy = must_strdup(buffer);
    sh_push_alias_text(copy, nullptr, copy);
    return 0;
}

// A newline inside a word: count the line, and either check the next line
// of a here-document body for its delimiter (true when it ends the body) or
// prompt for the continuation.
static bool next_line_ends_body(bool heredoc, const char *delimiter, int strip_tabs)
{
    sh_source->line++;
    sh_need_prompt = sh_do_prompt;
    if (heredoc && delimiter)
        return check_delimiter(delimiter, strip_tabs);
    show_ps2_if_needed();
    return false;
}

// One word being read: its growing text and the quotes, ${ and $(( it is in.
struct sh_word_reader {
    char *out;
    int syntax;
    int dq;                 // inside double quotes
    int var_depth;
    uint64_t var_dq_bits;   // bit n: the n-th open ${ began inside double quotes
    uint64_t var_inner_bits;   // bit n: its word is inside a quoted part of its own
    int arith_depth, arith_saved_syntax;
    int dollar_single;      // inside $'...'
    int prompt;
    node_list **sub_tail;
};

static void put(sh_word_reader *w, int c)
{
    w->out = sh_put_char(c, w->out);
}

// After ${name: the operator, as a VS_ type.
static int read_parameter_operator(int c)
{
    if (c == '}')
        return VS_NORMAL;
    if (c == '%' || c == '#') {
        int d = read_char();
        if (d == c)
            return c == '%' ? VS_TRIM_RIGHT_MAX : VS_TRIM_LEFT_MAX;
        if (d != END_OF_INPUT_CHAR)
            unread_char();
        return c == '%' ? VS_TRIM_RIGHT : VS_TRIM_LEFT;
    }
    if (c == '/') {
        int d = read_char();
        if (d == '/')
            return VS_REPLACE_ALL;
        if (d != END_OF_INPUT_CHAR)
            unread_char();
        return VS_REPLACE;
    }
    if (c == ':') {
        int d = read_char();
        if (d == ':' || d == '$' || (d >= '0' && d <= '9')) {
            unread_char();
            return VS_SUBSTRING;
        }
        if (d == '-' || d == '+' || d == '?' || d == '=')
            return (d == '-' ? VS_MINUS : d == '+' ? VS_PLUS : d == '?' ? VS_QUESTION : VS_ASSIGN) | VS_COLON;
        sh_syntax_error("bad substitution");
    }
    if (c == '-' || c == '+' || c == '?' || c == '=')
        return c == '-' ? VS_MINUS : c == '+' ? VS_PLUS : c == '?' ? VS_QUESTION : VS_ASSIGN;
    sh_syntax_error("bad substitution");
}

// The parameter's name: a name, a run of digits or a special parameter.
// Returns the character after it.
static int read_parameter_name(sh_word_reader *w, int c)
{
    if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        while (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            put(w, c);
            c = read_char();
        }
    } else if (c >= '0' && c <= '9') {
        while (c >= '0' && c <= '9') {
            put(w, c);
            c = read_char();
        }
    } else if (is_special_parameter(c) && c != END_OF_INPUT_CHAR) {
        put(w, c);
        c = read_char();
    } else {
        sh_syntax_error("bad substitution");
    }
    return c;
}

// $name, $1, $@ and ${...}: M_VAR, a type byte set once the operator is
// known, the name and '='. A ${ with an operator word stays open until its }.
static void read_parameter(sh_word_reader *w, int c)
{
    put(w, M_VAR);
    size_t type_at = sh_grow_offset(w->out);
    put(w, VS_NORMAL);
    int braced = c == '{';
    int type = VS_NORMAL;
    if (braced) {
        c = read_char();
        if (c == '#') {
            c = read_char();
            if (c == '}') {
                // ${#}: the count of positional parameters
                put(w, '#');
                put(w, '=');
                return;
            }
            type = VS_LENGTH;
        }
    }
    c = read_parameter_name(w, c);
    put(w, '=');
    if (!braced) {
        if (c != END_OF_INPUT_CHAR)
            unread_char();
        return;
    }
    if (type == VS_LENGTH) {
        if (c != '}')
            sh_syntax_error("bad substitution");
    } else {
        type = read_parameter_operator(c);
    }
    sh_grow_base()[type_at] = (char)type;
    if (type == VS_NORMAL)
        return;
    if (w->var_depth >= 63)
        sh_syntax_error("bad substitution");
    if (w->dq)
        w->var_dq_bits |= (uint64_t)1 << w->var_depth;
    else
        w->var_dq_bits &= ~((uint64_t)1 << w->var_depth);
    w->var_inner_bits &= ~((uint64_t)1 << w->var_depth);
    w->var_depth++;
    if (type == VS_LENGTH) {
        // the length form has an empty word: close it at once
        w->var_depth--;
        put(w, M_VAR_END);
    }
}

// After a `$`: $((, $(, a parameter, the start of $'...' or a plain dollar sign.
static void read_dollar(sh_word_reader *w)
{
    int c = read_char();
    if (c == '(') {
        c = read_char();
        if (c == '(') {
            if (++w->arith_depth == 1) {
                w->arith_saved_syntax = w->syntax;
                w->syntax = SY_ARITH;
            }
            put(w, M_ARITH);
        } else {
            if (c != END_OF_INPUT_CHAR)
                unread_char();
            w->out = parse_dollar_paren(w->out, &w->sub_tail);
        }
        return;
    }
    if (c == '{' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_special_parameter(c)) {
        read_parameter(w, c);
        return;
    }
    if (c == '\'' && w->syntax == SY_BASE && !w->prompt) {
        w->dollar_single = 1;
        unread_char();
        return;
    }
    put(w, '$');
    unread_char();
}

// A backslash inside $'...': the C escapes, \' and \" decoded; any other
// character keeps its backslash.
static void read_dollar_single_escape(sh_word_reader *w)
{
    int d = read_char();
    if (d == '\'' || d == '"') {
        put(w, M_ESCAPE);
        put(w, d);
        return;
    }
    if (strchr("nrbtfav\\", d) || (d >= '0' && d <= '7') || d == 'x') {
        char escape[8];
        int n = 0;
        escape[n++] = (char)d;
        if (d == 'x') {
            for (int i = 0; i < 2; i++) {
                int h = read_char();
                if ((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))
                    escape[n++] = (char)h;
                else {
                    unread_char();
                    break;
                }
            }
            if (n == 1) {
                put(w, M_ESCAPE);
                put(w, '\\');
                put(w, 'x');
                return;
            }
        } else if (d >= '0' && d <= '7') {
            for (int i = 0; i < 2; i++) {
                int o = read_char();
                if (o >= '0' && o <= '7')
                    escape[n++] = (char)o;
                else {
                    unread_char();
                    break;
                }
            }
        }
        escape[n] = 0;
        const char *ep = escape;
        int value = decode_escape(&ep);
        put(w, M_ESCAPE);
        put(w, value);
        return;
    }
    put(w, M_ESCAPE);
    put(w, '\\');
    if (d == END_OF_INPUT_CHAR) {
        unread_char();
        return;
    }
    // the character after the backslash is taken as it is
    if (classes.t[w->syntax][d] == C_ENDQUOTE) {
        unread_char();
        return;
    }
    if (d >= 0x81 && d <= 0x88)
        put(w, M_ESCAPE);
    put(w, d);
}

// The operator after an IO number (or nothing) and < or >, as a redirection
// node; a here-document is queued for its body.
static node *read_redirection(int c, int fd, int and_greater)
{
    node *r = (node *)sh_stack_zalloc(sizeof(node_file) > sizeof(node_heredoc) ? sizeof(node_file) : sizeof(node_heredoc));
    r->file.target_fd = -1;
    if (and_greater) {
        r->kind = N_TO_FILE_ERR;
        fd = 1;
    } else if (c == '>') {
        int d = read_char();
        if (d == '>')
            r->kind = N_APPEND;
        else if (d == '|')
            r->kind = N_CLOBBER;
        else if (d == '&')
            r->kind = N_DUP_OUT;
        else {
            r->kind = N_TO_FILE;
            unread_char();
        }
        if (fd < 0)
            fd = 1;
    } else {
        int d = read_char();
        if (d == '<') {
            r->kind = N_HEREDOC_LITERAL;
            sh_heredoc_record *h = (sh_heredoc_record *)sh_stack_zalloc(sizeof *h);
            h->redirection = r;
            int e = read_char();
            if (e == '-')
                h->strip_tabs = 1;
            else
                unread_char();
            sh_heredoc_pending = h;
        } else if (d == '>') {
            r->kind = N_READ_WRITE;
        } else if (d == '&') {
            r->kind = N_DUP_IN;
        } else {
            r->kind = N_FROM_FILE;
            unread_char();
        }
        if (fd < 0)
            fd = 0;
    }
    r->file.fd = fd;
    return r;
}

// Read one word starting with character c. Returns the terminating token kind:
// T_WORD, or T_REDIR when the word was an IO number or empty before < or >.
static int read_word(int c, int syntax, const char *delimiter, int strip_tabs, int flags, node **document)
{
    sh_word_reader w{};
    w.out = sh_grow_start();
    w.syntax = syntax;
    w.dq = syntax == SY_DQUOTE;
    w.arith_saved_syntax = SY_BASE;
    w.prompt = flags & WR_PROMPT;
    int paren_depth = 0;
    int quoted = 0;
    int heredoc = flags & WR_HEREDOC;
    node_list *subs = nullptr;
    w.sub_tail = &subs;
    int start_syntax = syntax;

    if (delimiter && heredoc) {
        unread_char();
        if (check_delimiter(delimiter, strip_tabs))
            goto done;
        c = read_char();
    }
    for (;; c = read_char()) {
        int cls = classes.t[w.syntax][c];
        switch (cls) {
        case C_WORD:
            put(&w, c);
            continue;
        case C_NEWLINE:
            if (w.syntax == SY_BASE && !w.var_depth)
                goto end_word;
            put(&w, c);
            if (next_line_ends_body(heredoc, delimiter, strip_tabs))
                goto done;
            continue;
        case C_BACKSLASH: {
            c = read_char_skip_alias_end();
            if (c == END_OF_INPUT_CHAR) {
                put(&w, M_ESCAPE);
                put(&w, '\\');
                unread_char();
                continue;
            }
            if (c == '\n') {
                if (next_line_ends_body(heredoc, delimiter, strip_tabs))
                    goto done;
                continue;
            }
            if (c == '$') {
                if (w.prompt) {
                    put(&w, M_ESCAPE);
                    put(&w, '\\');
                }
                put(&w, M_ESCAPE);
                put(&w, '$');
                quoted = 1;
                continue;
            }
            if (w.syntax == SY_DQUOTE && c != '\\' && c != '`' && !(c == '"' && !heredoc) &&
                !(c == '}' && w.var_depth)) {
                put(&w, M_ESCAPE);
                put(&w, '\\');
            }
            put(&w, M_ESCAPE);
            put(&w, c);
            quoted = 1;
            continue;
        }
        case C_SQUOTE:
            w.syntax = SY_SQUOTE;
            if (!heredoc)
                put(&w, M_QUOTE);
            quoted = 1;
            continue;
        case C_DQUOTE:
            w.syntax = SY_DQUOTE;
            w.dq = 1;
            if (!heredoc)
                put(&w, M_QUOTE);
            quoted = 1;
            continue;
        case C_ENDQUOTE:
            if (heredoc && !w.var_depth) {
                put(&w, c);
                continue;
            }
            w.dollar_single = 0;
            quoted = 1;
            if (!(w.var_depth && (w.var_dq_bits >> (w.var_depth - 1) & 1))) {
                w.syntax = SY_BASE;
                w.dq = 0;
            } else if (c == '"') {
                // A quoted part in the word of a double-quoted ${...}: its }
                // is text, not the end.
                w.var_inner_bits ^= (uint64_t)1 << (w.var_depth - 1);
            }
            if (!heredoc)
                put(&w, M_QUOTE);
            continue;
        case C_BACKQUOTE:
            w.out = parse_backquote(w.out, w.dq, &w.sub_tail);
            continue;
        case C_DOLLAR:
            read_dollar(&w);
            continue;
        case C_ENDVAR:
            if (w.var_depth && !(w.var_inner_bits >> (w.var_depth - 1) & 1)) {
                w.var_depth--;
                put(&w, M_VAR_END);
            } else {
                put(&w, '}');
            }
            continue;
        case C_LPAREN:
            paren_depth++;
            put(&w, '(');
            continue;
        case C_RPAREN:
            if (paren_depth) {
                paren_depth--;
                put(&w, ')');
                continue;
            }
            c = read_char();
            if (c == ')') {
                put(&w, M_ARITH_END);
                if (--w.arith_depth == 0)
                    w.syntax = w.arith_saved_syntax;
            } else {
                unread_char();
                put(&w, ')');
            }
            continue;
        case C_MARKER:
            if (w.dollar_single && c == '\\') {
                read_dollar_single_escape(&w);
                continue;
            }
            if (!(heredoc && w.syntax == SY_SQUOTE))
                put(&w, M_ESCAPE);
            put(&w, c);
            continue;
        case C_IGNORE:
            continue;
        case C_SPECIAL:
            if (w.var_depth) {
                if (c != END_OF_ALIAS)
                    put(&w, c);
                continue;
            }
            goto end_word;
        case C_EOF:
        default:
            goto end_word;
        }
    }
end_word:
    if (w.syntax == SY_ARITH)
        sh_syntax_error("missing '))'");
    if ((w.syntax == SY_DQUOTE || w.syntax == SY_SQUOTE) && !heredoc && !w.prompt && start_syntax == SY_BASE)
        sh_syntax_error("unterminated quoted string");
    if (w.var_depth) {
        sh_token_line = sh_source->line;
        sh_syntax_error("missing '}'");
    }
    if (!heredoc && !w.prompt) {
        int redirect = 0;
        if (c == '<' || c == '>')
            redirect = 1;
        int and_greater = 0;
        if (c == '&') {
            int d = read_char();
            if (d == '>') {
                redirect = 1;
                and_greater = 1;
            } else {
                unread_char();
            }
        }
        size_t length = sh_grow_offset(w.out);
        const char *text = sh_grow_base();
        int digits_only = length <= 9 && !quoted;
        for (size_t i = 0; digits_only && i < length; i++)
            if (text[i] < '0' || text[i] > '9')
                digits_only = 0;
        if (redirect && digits_only && !(and_greater && length)) {
            int fd = -1;
            if (length) {
                fd = 0;
                for (size_t i = 0; i < length; i++)
                    fd = fd * 10 + (text[i] - '0');
            }
            sh_last_redirection = read_redirection(c, fd, and_greater);
            return T_REDIR;
        }
        if (and_greater) {
            // a word directly before &>: the operator is read again next
            sh_push_alias_text("&>", nullptr, nullptr);
        } else if (c == '&') {
            // one character of look-ahead was used already
            sh_push_alias_text("&", nullptr, nullptr);
        } else {
            unread_char();
        }
    }
done:
    sh_word_text = sh_fix_string(w.out);
    sh_word_quoted = quoted;
    sh_word_substitutions = subs;
    if (document) {
        node *d = (node *)sh_stack_zalloc(sizeof(node_word));
        d->kind = N_WORD;
        d->word.text = sh_word_text;
        d->word.substitutions = subs;
        *document = d;
    }
    return T_WORD;
}

static void read_heredoc_bodies(void)
{
    sh_heredoc_record *h = sh_heredoc_queue;
    sh_heredoc_queue = nullptr;
    for (; h; h = h->next) {
        show_ps2_if_needed();
        int literal = h->redirection->kind == N_HEREDOC_LITERAL;
        node *doc = nullptr;
        int c = read_char();
        read_word(c, literal ? SY_SQUOTE : SY_DQUOTE, h->delimiter, h->strip_tabs, WR_HEREDOC, &doc);
        h->redirection->heredoc.document = doc;
    }
}

static int scan_token(void)
{
    int c;
    for (;;) {
        show_ps2_if_needed();
        c = read_char();
        if (c == ' ' || c == '\t' || c == END_OF_ALIAS)
            continue;
        if (c == '#') {
            while ((c = read_char()) != '\n' && c != END_OF_INPUT_CHAR)
                ;
            unread_char();
            continue;
        }
        if (c == '\\') {
            int d = read_char();
            if (d == '\n') {
                sh_source->line++;
                sh_need_prompt = sh_do_prompt;
                continue;
            }
            unread_char();
        }
        break;
    }
    sh_token_line = sh_source->line;
    switch (c) {
    case '\n':
        sh_source->line++;
        sh_need_prompt = sh_do_prompt;
        if (sh_heredoc_queue)
            read_heredoc_bodies();
        return T_NL;
    case END_OF_INPUT_CHAR:
        if (sh_heredoc_queue)
            read_heredoc_bodies();
        return T_EOF;
    case '(':
        return T_LP;
    case ')':
        return T_RP;
    case '&': {
        int d = read_char();
        if (d == '&')
            return T_AND;
        unread_char();
        if (d == '>')
            break;
        return T_BG;
    }
    case '|': {
        int d = read_char();
        if (d == '|')
            return T_OR;
        unread_char();
        return T_PIPE;
    }
    case ';': {
        int d = read_char();
        if (d == ';')
            return T_DSEMI;
        unread_char();
        return T_SEMI;
    }
    default:
        break;
    }
    return read_word(c, SY_BASE, nullptr, 0, 0, nullptr);
}

int sh_read_token(void)
{
    int t;
    int mode = sh_lookup_mode;
top:
    if (sh_token_pushed_back) {
        sh_token_pushed_back = 0;
        t = sh_last_token;
    } else {
        t = scan_token();
        sh_last_token = t;
    }
    if (mode & 4) {
        while (t == T_NL) {
            t = scan_token();
            sh_last_token = t;
        }
    }
    mode |= sh_lookup_mode;
    sh_lookup_mode = 0;
    if (t == T_WORD && !sh_word_quoted) {
        if (mode & 2) {
            int k = sh_is_keyword(sh_word_text);
            if (k) {
                sh_last_token = k;
                return k;
            }
        }
        if (mode & 1) {
            const char *value;
            void *entry;
            if (sh_lookup_alias_for_parser(sh_word_text, &value, &entry)) {
                if (*value)
                    sh_push_alias_text(value, entry, nullptr);
                else
                    sh_alias_done(entry);
                // The first word of the value is looked up as the alias name
                // was: it may be a keyword or another alias.
                mode |= sh_lookup_mode;
                sh_lookup_mode = 0;
                goto top;
            }
        }
    }
    return t;
}

// Prompt text: the value read as a double-quoted word, then expanded.
char *sh_read_prompt_word(const char *text)
{
    sh_push_string_input(text);
    int saved_do_prompt = sh_do_prompt;
    sh_do_prompt = 0;
    int c = read_char();
    node *doc = nullptr;
    read_word(c, SY_DQUOTE, "", 0, WR_PROMPT | WR_HEREDOC, &doc);
    sh_pop_input_source();
    sh_do_prompt = saved_do_prompt;
    return (char *)doc;
}

