// The shell's recursive-descent parser: lists, pipelines, compound and
// simple commands, built as a tree on the scratch stack.
#include "command_shell/parser_internal.h"

#include <cstring>

node sh_end_of_input_node;

static const unsigned ends_list_bits = (1u << T_EOF) | (1u << T_RP) | (1u << T_DSEMI) |
                                       (1u << T_BQ) | (1u << T_DO) | (1u << T_DONE) |
                                       (1u << T_ELIF) | (1u << T_ELSE) | (1u << T_ESAC) |
                                       (1u << T_FI) | (1u << T_THEN) | (1u << T_END);

static int peek_token(void)
{
    int t = sh_read_token();
    sh_token_pushed_back = 1;
    return t;
}

static node *new_node(int kind, size_t size)
{
    node *n = (node *)sh_stack_zalloc(size);
    n->kind = kind;
    return n;
}

static node *make_word(void)
{
    node *w = new_node(N_WORD, sizeof(node_word));
    w->word.text = sh_word_text;
    w->word.substitutions = sh_word_substitutions;
    return w;
}

static void parse_redirection_target(node *r)
{
    sh_heredoc_record *h = sh_heredoc_pending;
    sh_heredoc_pending = nullptr;
    if (sh_read_token() != T_WORD)
        sh_unexpected(T_WORD);
    if (r->kind == N_HEREDOC_LITERAL) {
        if (!sh_word_quoted)
            r->kind = N_HEREDOC;
        char *text = sh_word_text;
        char *w = text;
        int bad = 0;
        for (char *p = text; *p; p++) {
            unsigned char c = *p;
            if (c == M_QUOTE)
                continue;
            if (c == M_ESCAPE) {
                if (p[1])
                    *w++ = *++p;
                continue;
            }
            if (c >= 0x81 && c <= 0x88)
                bad = 1;
            *w++ = (char)c;
        }
        *w = 0;
        size_t n = w - text;
        if (bad || n < 1 || n > 79)
            sh_syntax_error("illegal eof marker for << redirection");
        h->delimiter = text;
        sh_heredoc_record **tail = &sh_heredoc_queue;
        while (*tail)
            tail = &(*tail)->next;
        *tail = h;
        return;
    }
    if (r->kind == N_DUP_OUT || r->kind == N_DUP_IN) {
        const char *t = sh_word_text;
        if (!strcmp(t, "-")) {
            r->file.target_fd = -1;
            r->file.target = nullptr;
            return;
        }
        int digits = *t != 0;
        long value = 0;
        for (const char *p = t; *p; p++) {
            if (*p < '0' || *p > '9' || value > 100000000) {
                digits = 0;
                break;
            }
            value = value * 10 + (*p - '0');
        }
        if (digits) {
            r->file.target_fd = (int)value;
            r->file.target = nullptr;
            return;
        }
    }
    r->file.target = make_word();
}

static node *parse_command(void);

static node *parse_pipeline(void)
{
    int negate = 0;
    if (sh_read_token() == T_NOT) {
        negate = 1;
        sh_lookup_mode = 3;
    } else {
        sh_token_pushed_back = 1;
    }
    node *n = parse_command();
    if (sh_read_token() == T_PIPE) {
        node *p = new_node(N_PIPELINE, sizeof(node_pipeline));
        node_list *first = (node_list *)sh_stack_zalloc(sizeof(node_list));
        first->n = n;
        p->pipeline.members = first;
        node_list *last = first;
        do {
            sh_lookup_mode = 7;
            node_list *e = (node_list *)sh_stack_zalloc(sizeof(node_list));
            e->n = parse_command();
            last->next = e;
            last = e;
        } while (sh_read_token() == T_PIPE);
        n = p;
    }
    sh_token_pushed_back = 1;
    if (negate) {
        node *x = new_node(N_NOT, sizeof(node_not));
        x->negate.command = n;
        n = x;
    }
    return n;
}

static node *parse_and_or(void)
{
    node *n = parse_pipeline();
    for (;;) {
        int t = sh_read_token();
        if (t != T_AND && t != T_OR) {
            sh_token_pushed_back = 1;
            return n;
        }
        sh_lookup_mode = 7;
        node *right = parse_pipeline();
        node *b = new_node(t == T_AND ? N_AND : N_OR, sizeof(node_binary));
        b->binary.left = n;
        b->binary.right = right;
        n = b;
    }
}

node *sh_parse_list(int mode)
{
    sh_check_depth();
    node *result = nullptr;
    int separated = 0;
    for (;;) {
        if (mode == LIST_TOP) {
            int t = sh_read_token();
            if (t == T_EOF)
                return result ? result : END_OF_INPUT;
            if (t == T_NL)
                return result;
            sh_token_pushed_back = 1;
        }
        sh_lookup_mode = 7;
        int t = peek_token();
        if (t == T_EOF)
            return mode == LIST_TOP && !result ? END_OF_INPUT : result;
        if (((mode == LIST_EMPTY_OK && !result && !separated) || (mode != LIST_TOP && separated)) &&
            (ends_list_bits >> t & 1))
            return result;
        node *n = parse_and_or();
        t = sh_read_token();
        if (t == T_BG) {
            if (n->kind == N_PIPELINE) {
                n->pipeline.background = 1;
            } else if (n->kind == N_REDIRECTED) {
                n->kind = N_BACKGROUND;
            } else {
                node *b = new_node(N_BACKGROUND, sizeof(node_redirected));
                b->redirected.body = n;
                n = b;
            }
        }
        if (!result) {
            result = n;
        } else {
            node *s = new_node(N_SEQUENCE, sizeof(node_binary));
            s->binary.left = result;
            s->binary.right = n;
            result = s;
        }
        if (t == T_SEMI || t == T_BG || (t == T_NL && mode != LIST_TOP)) {
            separated = 1;
            continue;
        }
        if (mode == LIST_TOP) {
            if (t == T_NL || t == T_EOF) {
                sh_token_pushed_back = 1;
                continue;
            }
            sh_unexpected(-1);
        }
        sh_token_pushed_back = 1;
        return result;
    }
}

static void expect(int kind)
{
    if (sh_read_token() != kind)
        sh_unexpected(kind);
}

static node *parse_simple(void);

static node *parse_command(void)
{
    sh_check_depth();
    node *n;
    int t = sh_read_token();
    switch (t) {
    case T_IF: {
        n = new_node(N_IF, sizeof(node_if));
        node *current = n;
        current->if_clause.condition = sh_parse_list(LIST_INNER);
        expect(T_THEN);
        current->if_clause.then_part = sh_parse_list(LIST_INNER);
        while ((t = sh_read_token()) == T_ELIF) {
            node *e = new_node(N_IF, sizeof(node_if));
            current->if_clause.else_part = e;
            current = e;
            current->if_clause.condition = sh_parse_list(LIST_INNER);
            expect(T_THEN);
            current->if_clause.then_part = sh_parse_list(LIST_INNER);
        }
        if (t == T_ELSE) {
            current->if_clause.else_part = sh_parse_list(LIST_INNER);
            t = sh_read_token();
        }
        if (t != T_FI)
            sh_unexpected(T_FI);
        break;
    }
    case T_WHILE:
    case T_UNTIL:
        n = new_node(t == T_WHILE ? N_WHILE : N_UNTIL, sizeof(node_binary));
        n->binary.left = sh_parse_list(LIST_INNER);
        expect(T_DO);
        n->binary.right = sh_parse_list(LIST_INNER);
        expect(T_DONE);
        break;
    case T_FOR: {
        n = new_node(N_FOR, sizeof(node_for));
        n->for_loop.line = sh_token_line;
        if (sh_read_token() != T_WORD || sh_word_quoted || sh_valid_name(sh_word_text) != (int)strlen(sh_word_text))
            sh_syntax_error("bad for loop variable");
        n->for_loop.var = sh_word_text;
        sh_lookup_mode = 7;
        t = sh_read_token();
        if (t == T_IN) {
            node **tail = &n->for_loop.words;
            while ((t = sh_read_token()) == T_WORD) {
                *tail = make_word();
                tail = &(*tail)->word.next;
            }
            if (t != T_NL && t != T_SEMI)
                sh_unexpected(-1);
        } else {
            static const char all_parameters[] = {(char)M_QUOTE, (char)M_VAR, VS_NORMAL, '@', '=', (char)M_QUOTE, 0};
            node *w = new_node(N_WORD, sizeof(node_word));
            w->word.text = (char *)all_parameters;
            n->for_loop.words = w;
            if (t != T_SEMI)
                sh_token_pushed_back = 1;
        }
        sh_lookup_mode = 7;
        expect(T_DO);
        n->for_loop.body = sh_parse_list(LIST_INNER);
        expect(T_DONE);
        break;
    }
    case T_CASE: {
        n = new_node(N_CASE, sizeof(node_case));
        n->case_clause.line = sh_token_line;
        if (sh_read_token() != T_WORD)
            sh_unexpected(T_WORD);
        n->case_clause.subject = make_word();
        sh_lookup_mode = 7;
        expect(T_IN);
        node **tail = &n->case_clause.items;
        for (;;) {
            sh_lookup_mode = 6;
            t = sh_read_token();
            if (t == T_ESAC)
                break;
            node *item = new_node(N_CASE_ITEM, sizeof(node_case_item));
            *tail = item;
            tail = &item->item.next;
            if (t == T_LP)
                t = sh_read_token();
            node **ptail = &item->item.patterns;
            for (;;) {
                if (t >= T_NOT) {
                    sh_word_text = sh_stack_copy_string(sh_token_text[t]);
                    sh_word_substitutions = nullptr;
                } else if (t != T_WORD) {
                    sh_unexpected(T_WORD);
                }
                *ptail = make_word();
                ptail = &(*ptail)->word.next;
                t = sh_read_token();
                if (t != T_PIPE)
                    break;
                t = sh_read_token();
            }
            if (t != T_RP)
                sh_unexpected(T_RP);
            item->item.body = sh_parse_list(LIST_EMPTY_OK);
            t = sh_read_token();
            if (t == T_ESAC)
                break;
            if (t != T_DSEMI)
                sh_unexpected(T_DSEMI);
        }
        break;
    }
    case T_LP:
        n = new_node(N_SUBSHELL, sizeof(node_redirected));
        n->redirected.body = sh_parse_list(LIST_INNER);
        expect(T_RP);
        break;
    case T_BEGIN:
        n = sh_parse_list(LIST_INNER);
        expect(T_END);
        break;
    case T_WORD:
    case T_REDIR:
    case T_FUNCTION:
        sh_token_pushed_back = 1;
        return parse_simple();
    default:
        sh_unexpected(-1);
    }
    // Redirections after a compound command.
    node *redirs = nullptr;
    node **rtail = &redirs;
    for (;;) {
        sh_lookup_mode = 3;
        t = sh_read_token();
        if (t != T_REDIR)
            break;
        node *r = sh_last_redirection;
        parse_redirection_target(r);
        *rtail = r;
        rtail = &r->file.next;
    }
    sh_token_pushed_back = 1;
    if (redirs) {
        if (n && n->kind == N_SUBSHELL) {
            n->redirected.redirs = redirs;
        } else {
            node *r = new_node(N_REDIRECTED, sizeof(node_redirected));
            r->redirected.body = n;
            r->redirected.redirs = redirs;
            n = r;
        }
    }
    return n;
}

static int is_assignment_word(const char *text)
{
    int n = sh_valid_name(text);
    return n && text[n] == '=';
}

static node *make_function(const char *name)
{
    if (sh_valid_name(name) != (int)strlen(name) || sh_is_special_builtin_name(name))
        sh_syntax_error("bad function name");
    node *f = new_node(N_FUNCTION, sizeof(node_function));
    f->function.name = (char *)name;
    sh_lookup_mode = 7;
    f->function.body = parse_command();
    return f;
}

static node *parse_simple(void)
{
    node *n = new_node(N_SIMPLE, sizeof(node_simple));
    n->simple.line = sh_token_line;
    node **atail = &n->simple.assigns, **wtail = &n->simple.args, **rtail = &n->simple.redirs;
    int argument_count = 0;
    int saw_assign = 0, saw_redir = 0;
    sh_double_bracket = 0;
    int first = 1;
    for (;;) {
        if (!argument_count)
            sh_lookup_mode |= 1;
        int t = sh_read_token();
        if (first && t == T_FUNCTION) {
            first = 0;
            if (sh_read_token() != T_WORD)
                sh_unexpected(T_WORD);
            char *name = sh_word_text;
            sh_lookup_mode = 2;
            t = sh_read_token();
            if (t == T_LP) {
                expect(T_RP);
            } else if (t == T_CASE || t == T_FOR || t == T_IF || t == T_UNTIL || t == T_WHILE ||
                       t == T_BEGIN || (t == T_WORD && !strcmp(sh_word_text, "[["))) {
                sh_token_pushed_back = 1;
            } else {
                sh_unexpected(-1);
            }
            return make_function(name);
        }
        first = 0;
        if (t == T_WORD) {
            if (!argument_count && is_assignment_word(sh_word_text)) {
                *atail = make_word();
                atail = &(*atail)->word.next;
                saw_assign = 1;
                continue;
            }
            if (!sh_word_quoted) {
                if (!strcmp(sh_word_text, "[["))
                    sh_double_bracket = 1;
                else if (!strcmp(sh_word_text, "]]"))
                    sh_double_bracket = 0;
            }
            *wtail = make_word();
            wtail = &(*wtail)->word.next;
            argument_count++;
            continue;
        }
        if (t == T_REDIR) {
            node *r = sh_last_redirection;
            parse_redirection_target(r);
            *rtail = r;
            rtail = &r->file.next;
            saw_redir = 1;
            continue;
        }
        if ((t == T_AND || t == T_OR) && sh_double_bracket) {
            sh_word_text = sh_stack_copy_string(t == T_AND ? "-a" : "-o");
            sh_word_substitutions = nullptr;
            *wtail = make_word();
            wtail = &(*wtail)->word.next;
            argument_count++;
            continue;
        }
        if (t == T_LP && argument_count == 1 && !saw_assign && !saw_redir) {
            expect(T_RP);
            const char *name = n->simple.args->word.text;
            return make_function(name);
        }
        if (t == T_LP)
            sh_unexpected(-1);
        sh_token_pushed_back = 1;
        break;
    }
    sh_double_bracket = 0;
    return n;
}

void sh_reset_parser(void)
{
    sh_token_pushed_back = 0;
    sh_lookup_mode = 0;
    sh_heredoc_queue = nullptr;
    sh_heredoc_pending = nullptr;
    sh_double_bracket = 0;
    sh_dollar_paren_depth = 0;
}

node *sh_parse_next_command(int interactive)
{
    sh_reset_parser();
    sh_do_prompt = interactive;
    if (interactive)
        sh_set_prompt_text(1);
    return sh_parse_list(LIST_TOP);
}

