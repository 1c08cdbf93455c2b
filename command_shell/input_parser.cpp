// Shell input sources, the lexer with its word encoding, here-document
// collection and the recursive-descent parser.
#include "command_shell/shell.h"

#include "common/line_editor.h"
#include "common/numbers.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <poll.h>
#include <unistd.h>

// Turns shell text into a command tree. Bytes come from a stack of input sources through
// read_char, scan_token groups them into tokens, read_word encodes words with marker bytes, and
// read_token adds keyword and alias lookup before the mutually recursive parse functions build
// nodes. The stages share file-level state: the current source, one pushed-back token, the last
// word's text and the queue of here-documents waiting for a newline. Token details sit in those
// statics, so a caller must use them before asking for another token.
enum { END_OF_INPUT_CHAR = 256, END_OF_ALIAS = 257 };

// ---- input sources ----------------------------------------------------------------
struct pushed_string {
    pushed_string *previous;
    // Read position of the text underneath, put back by pop_pushed_string once this string is used
    // up.
    const char *saved_next;
    int saved_left;
    // Alias entry this text came from, handed to sh_alias_done on popping. It is null for text
    // that was merely put back, and then no END_OF_ALIAS is reported.
    void *alias;
    char *owned_text;   // heap text to free when done (re-read delimiter lines)
    // Set when the text ends in a space or tab. Popping such an alias turns on alias lookup for
    // the word that follows it.
    int ends_in_blank;
};

struct sh_input_source {
    sh_input_source *previous;
    int line;
    // Descriptor to read from, or -1 for a string source, which refill treats as ended once its
    // text is used up.
    int fd;
    // Characters left in the current line or pushed string. It drops below zero when they run out,
    // and -99 marks end of input; tests use "< -90" because unread_char can raise the mark to -98.
    int left_line;
    // Bytes already read that lie beyond the current line. For a read of "ab\ncd\n", left_line
    // starts at 3 and left_buffer is 3.
    int left_buffer;
    const char *next;
    char *buffer;
    pushed_string *strings;
    // Storage for the outermost pushed string, which spares a heap allocation in the common case.
    // It must not be passed to free.
    pushed_string first;
    char *owned_string;
};

static sh_input_source base_source = {nullptr, 1, 0, 0, 0, nullptr, nullptr, nullptr, {}, nullptr};
static sh_input_source *source = &base_source;
// One-shot request to the next read_token: 1 allows alias lookup, 2 allows keyword lookup, 4 skips
// newlines. read_token clears it, so a caller sets it again before each token that needs it.
static int lookup_mode;
int sh_need_prompt;
// Whether the parse in progress may prompt. It is copied into sh_need_prompt after a newline, and
// is forced to 0 while text from a string is parsed.
static int do_prompt;
static int token_line = 1;
static const char *prompt_text = "";
static char *prompt_heap;
line_editor_options *sh_line_editor;

// Gives the line on which the latest token started, not the line the reader has reached, so a word
// that spans several lines is reported at its beginning.
int sh_current_line(void)
{
    return token_line;
}

int sh_current_input_fd(void)
{
    return source->fd;
}

// The text is copied, so the caller may free or change its own string at once. Pair each call with
// sh_pop_input_source, because reaching the end of the string does not return to the previous
// source by itself.
void sh_push_string_input(const char *text)
{
    // The new source is allocated and linked with interrupts held, so that an interrupt cannot
    // leak it or leave the stack half changed.
    sh_hold_interrupts();
    sh_input_source *s = (sh_input_source *)must_alloc_zeroed(sizeof *s);
    s->previous = source;
    s->line = 1;
    s->fd = -1;
    s->owned_string = must_strdup(text);
    s->next = s->owned_string;
    s->left_line = strlen(text);
    source = s;
    sh_release_interrupts();
}

// Returns reading to the text below the innermost pushed string. The caller must make sure that
// s->strings is not null.
static void pop_pushed_string(sh_input_source *s)
{
    pushed_string *p = s->strings;
    s->next = p->saved_next;
    s->left_line = p->saved_left;
    s->strings = p->previous;
    // The alias is released only here, after its text has been read, so the entry stays in use
    // while its characters are still being scanned.
    if (p->alias) {
        if (p->ends_in_blank)
            lookup_mode |= 1;
        sh_alias_done(p->alias);
    }
    free(p->owned_text);
    if (p != &s->first)
        free(p);
}

// Frees the top source with its pushed strings, descriptor and buffers. The base source is static
// and is never popped, so an extra call at the bottom does nothing.
void sh_pop_input_source(void)
{
    if (source == &base_source)
        return;
    sh_hold_interrupts();
    sh_input_source *s = source;
    // Pushed strings go first because popping them writes to the source and may release aliases;
    // both need the source to be alive.
    while (s->strings)
        pop_pushed_string(s);
    if (s->fd >= 0)
        close(s->fd);
    free(s->buffer);
    free(s->owned_string);
    source = s->previous;
    free(s);
    sh_release_interrupts();
}

// Unwinds to the base source whatever the nesting, for use when a command is abandoned. The base
// source's own pushed strings need a loop of their own because sh_pop_input_source leaves that
// source alone.
void sh_pop_all_input_sources(void)
{
    while (source != &base_source)
        sh_pop_input_source();
    while (base_source.strings)
        pop_pushed_string(&base_source);
    // Buffered input of the base source is dropped with the failed command only
    // when it is a terminal; a script keeps reading where it was.
    if (sh_options[OPT_INTERACTIVE] && base_source.fd == 0) {
        base_source.left_line = 0;
        base_source.left_buffer = 0;
    }
}

// Flag 1 stacks the script on top of the current source; without it the script takes the current
// source's place. Flag 2 makes a failed open return -1 instead of raising an error.
int sh_open_script_input(const char *path, int flags)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (flags & 2)
            return -1;
        sh_error("can't open '%s'", path);
    }
    // The descriptor is moved to 10 or above so that the low numbers stay free for redirections
    // written in the script. The original is closed before the check, so a failed move leaves
    // nothing open.
    if (fd < 10) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        close(fd);
        if (moved < 0)
            sh_error("out of file descriptors");
        fd = moved;
    }
    sh_hold_interrupts();
    if (flags & 1) {
        sh_input_source *s = (sh_input_source *)must_alloc_zeroed(sizeof *s);
        s->previous = source;
        // Replacing a source closes its old descriptor, except for 0, so that standard input stays
        // open.
        source = s;
    } else if (source->fd > 0) {
        close(source->fd);
    }
    source->fd = fd;
    source->line = 1;
    source->left_line = 0;
    source->left_buffer = 0;
    sh_release_interrupts();
    return fd;
}

// Makes text the next input and remembers the position to resume at. If owned is set, the string
// is freed on popping; otherwise text must outlive its use, as literals and alias values held by
// their entry do.
static void push_alias_text(const char *text, void *alias, char *owned)
{
    sh_hold_interrupts();
    // The embedded slot can be used only when no string is active, since an active one may occupy
    // it. Deeper levels come from the heap.
    pushed_string *p = source->strings ? (pushed_string *)must_alloc(sizeof *p) : &source->first;
    if (!source->strings && p == &source->first && source->first.saved_next && false)
        p = (pushed_string *)must_alloc(sizeof *p);
    p->previous = source->strings;
    p->saved_next = source->next;
    p->saved_left = source->left_line;
    p->alias = alias;
    p->owned_text = owned;
    size_t n = strlen(text);
    p->ends_in_blank = n && (text[n - 1] == ' ' || text[n - 1] == '\t');
    source->strings = p;
    source->next = text;
    source->left_line = n;
    sh_release_interrupts();
}

// Reads a fresh block, exposes its first line and returns that line's first character, or
// END_OF_INPUT_CHAR on end of file or an unrecoverable read error.
static int fill_buffer(void)
{
    sh_input_source *s = source;
    if (!s->buffer)
        s->buffer = (char *)must_alloc(512);
    for (;;) {
        ssize_t n;
        if (s->left_buffer > 0) {
            memmove(s->buffer, s->next, s->left_buffer);
            n = s->left_buffer;
            s->left_buffer = 0;
        } else {
            // Output still buffered must appear before a read that may block.
            fflush(stdout);
            if (s->fd == 0 && sh_options[OPT_INTERACTIVE]) {
                if (!sh_line_editor)
                    sh_line_editor = line_editor_new(0x13);
                // Refreshed before every read because the variable may have changed since the
                // previous line.
                sh_line_editor->path_value = sh_lookup_value("PATH");
                n = line_editor_read(sh_line_editor, prompt_text, s->buffer, 512, -1);
                sh_need_prompt = 0;
                // An empty result from the editor stands for an interrupted line. With no trap
                // action for signal 2 the prompt is simply shown again; with one, the shell
                // signals itself and hands the parser a bare newline so that the line ends and the
                // trap can run.
                if (n == 0) {
                    if (!sh_trap_actions[2])
                        continue;
                    s->buffer[0] = '\n';
                    n = 1;
                    kill(getpid(), 2);
                }
            } else {
                n = read(s->fd, s->buffer, 511);
            }
            // A signal cut the read short. The interrupt is raised at once unless interrupts are
            // held, in which case it stays pending and the read is repeated.
            if (n < 0 && errno == EINTR) {
                if (sh_pending_interrupt && !sh_interrupts_held)
                    sh_raise_interrupt();
                continue;
            }
            // The descriptor is in non-blocking mode. Waiting for input here keeps a temporary
            // lack of data from being taken for end of file.
            if (n < 0 && errno == EAGAIN) {
                struct pollfd p = {s->fd, POLLIN, 0};
                poll(&p, 1, -1);
                continue;
            }
            if (n <= 0) {
                // Makes the end sticky: later reads find a value below -90 and report the end
                // again without touching the descriptor, until sh_clear_end_of_input resets it.
                s->left_line = -99;
                return END_OF_INPUT_CHAR;
            }
            // NUL bytes never reach the lexer.
            char *w = s->buffer;
            for (ssize_t i = 0; i < n; i++)
                if (s->buffer[i])
                    *w++ = s->buffer[i];
            n = w - s->buffer;
            // A block made up entirely of NUL bytes is not the end of input, so read again.
            if (!n)
                continue;
        }
        // Only one line is exposed at a time, which lets verbose mode echo a line when it is
        // reached rather than a whole block in advance. A block without a newline is exposed in
        // full.
        char *nl = (char *)memchr(s->buffer, '\n', n);
        int line_length = nl ? (int)(nl - s->buffer) + 1 : (int)n;
        s->next = s->buffer;
        s->left_line = line_length;
        s->left_buffer = n - line_length;
        if (sh_options[OPT_VERBOSE])
            full_write(2, s->buffer, line_length);
        s->left_line--;
        return (unsigned char)*s->next++;
    }
}

// Called when left_line has gone negative. It tries the sources of text in order: the strings
// below the current one, the rest of the buffer, then a new read.
static int refill(void)
{
    sh_input_source *s = source;
    while (s->strings) {
        pushed_string *p = s->strings;
        // The end of an alias is reported once as a pseudo character, so a word cannot run on into
        // the text behind the alias. The next read sees -2 instead of -1 and pops the string. An
        // alias ending in a blank needs no such mark, as the blank already separates.
        if (s->left_line == -1 && p->alias && !p->ends_in_blank)
            return END_OF_ALIAS;
        pop_pushed_string(s);
        // The text underneath may be used up as well, so its count is tested before a character is
        // taken and the loop goes on with the next string down.
        if (--s->left_line >= 0)
            return (unsigned char)*s->next++;
    }
    if (s->left_line < -90 || s->fd < 0) {
        s->left_line = -99;
        return END_OF_INPUT_CHAR;
    }
    // The next line is already in the buffer, directly behind the previous one, so s->next is in
    // place and only the counts change.
    if (s->left_buffer > 0) {
        const char *rest = s->next;
        const char *nl = (const char *)memchr(rest, '\n', s->left_buffer);
        int line_length = nl ? (int)(nl - rest) + 1 : s->left_buffer;
        s->left_line = line_length;
        s->left_buffer -= line_length;
        if (sh_options[OPT_VERBOSE])
            full_write(2, rest, line_length);
        s->left_line--;
        return (unsigned char)*s->next++;
    }
    return fill_buffer();
}

// Returns a byte from 0 to 255, END_OF_INPUT_CHAR or END_OF_ALIAS. Results have to be kept in an
// int for the last two to stay distinct.
static inline int read_char(void)
{
    if (--source->left_line >= 0)
        return (unsigned char)*source->next++;
    int c = refill();
    if (c >= END_OF_INPUT_CHAR)
        source->next++;   // keeps unread_char exact
    return c;
}

// Steps back over the character just read, pseudo characters included. One step is the limit: a
// further step could cross into text that has since been popped or replaced.
static void unread_char(void)
{
    source->left_line++;
    source->next--;
}

// Used after a backslash and inside backquotes, where the end of an alias must not separate the
// characters on either side.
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
// These values pick the row of the class table, so they must stay in step with its first
// dimension.
enum { SY_BASE, SY_DQUOTE, SY_SQUOTE, SY_ARITH };

// Decides what a character means in one syntax. The C_MARKER class covers characters that need
// M_ESCAPE in front to stay literal: pattern and similar characters within quotes, and bytes that
// would otherwise be mistaken for the encoding's own markers.
static constexpr unsigned char class_of(int c, int syntax)
{
    if (c == '\n')
        return C_NEWLINE;
    if (c == END_OF_INPUT_CHAR)
        return C_EOF;
    // Outside quotes the end of an alias finishes the word; within quotes or arithmetic it is
    // skipped, so a construct opened in an alias may be closed in the text behind it.
    if (c == END_OF_ALIAS)
        return syntax == SY_BASE ? C_SPECIAL : C_IGNORE;
    // Tested ahead of the switch so that these bytes get the same class in each syntax.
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
    // One row per syntax; 258 columns hold the 256 byte values plus the two pseudo characters 256
    // and 257.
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
// Built at compile time, so classifying a character costs one lookup while scanning.
static constexpr class_tables classes = make_class_tables();

// The mask limits callers to real byte values and also makes a negative char usable as an index.
// The pseudo characters cannot be looked up through this function.
int sh_syntax_class_of(int c, int syntax)
{
    return classes.t[syntax][c & 0xff];
}

// ---- tokens ------------------------------------------------------------------------------
enum {
    // The numbering carries meaning. Tokens above T_WORD are quoted in error messages, those from
    // T_NOT on are keywords, and the values index token_text and the bits of ends_list_bits, so
    // they must stay below 32.
    T_EOF, T_NL, T_REDIR, T_WORD, T_SEMI, T_BG, T_AND, T_OR, T_PIPE, T_LP, T_RP, T_DSEMI, T_BQ,
    T_NOT, T_CASE, T_DO, T_DONE, T_ELIF, T_ELSE, T_ESAC, T_FI, T_FOR, T_FUNCTION, T_IF, T_IN,
    T_THEN, T_UNTIL, T_WHILE, T_BEGIN, T_END
};
// Indexed by token number. From "!" to "}" the entries must also be in strcmp order, because
// sh_is_keyword runs a binary search over them.
static const char *const token_text[] = {
    "end of file", "newline", "redirection", "word", ";", "&", "&&", "||", "|", "(", ")", ";;",
    "`", "!", "case", "do", "done", "elif", "else", "esac", "fi", "for", "function", "if", "in",
    "then", "until", "while", "{", "}"};
static_assert(sizeof token_text / sizeof *token_text == T_END + 1);
// Tokens that may close a list. parse_list tests a token with one shift and leaves it for the
// caller, which checks that it is the right closer.
static const unsigned ends_list_bits = (1u << T_EOF) | (1u << T_RP) | (1u << T_DSEMI) |
                                       (1u << T_BQ) | (1u << T_DO) | (1u << T_DONE) |
                                       (1u << T_ELIF) | (1u << T_ELSE) | (1u << T_ESAC) |
                                       (1u << T_FI) | (1u << T_THEN) | (1u << T_END);

// Returns the keyword's token number, or 0 when there is no match; 0 is T_EOF, which no word
// stands for. For "do" the search tries "for", "done", "case" and then "do", giving T_DO.
int sh_is_keyword(const char *text)
{
    // every keyword starts with one of these
    if (!strchr("!cdefituw{}", text[0]) || !text[0])
        return 0;
    int low = T_NOT, high = T_END;
    while (low <= high) {
        int mid = (low + high) / 2;
        int c = strcmp(text, token_text[mid]);
        if (!c)
            return mid;
        if (c < 0)
            high = mid - 1;
        else
            low = mid + 1;
    }
    return 0;
}

// Returns the length of the leading name, or 0 if there is none: "ab=1" gives 2. To require that
// the whole string is a name, compare the result with strlen; to find an assignment, look at the
// character at that offset.
int sh_valid_name(const char *text)
{
    const char *p = text;
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_'))
        return 0;
    for (p++; (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_'; p++)
        ;
    return p - text;
}


struct heredoc_record {
    heredoc_record *next;
    node *redirection;
    // Quote-free delimiter text, set by parse_redirection_target once the word after the operator
    // has been read.
    char *delimiter;
    int strip_tabs;
};

static int last_token;
// Makes the next read_token return last_token again. There is room for one token, and its
// word_text, word_quoted and word_substitutions must still be unchanged at that point.
static int token_pushed_back;
static char *word_text;
// Set when any part of the word was quoted. Such a word is not taken for a keyword or alias, and
// as a here-document delimiter it makes the body literal.
static int word_quoted;
static node_list *word_substitutions;
static node *last_redirection;
// Here-documents whose operator and delimiter have been parsed but whose bodies have not been
// read, in the order they appeared.
static heredoc_record *heredoc_queue;
static heredoc_record *heredoc_pending;   // made by the redirection just scanned
// Nonzero between "[[" and "]]" in a simple command, where && and || are turned into arguments
// instead of ending the command.
static int double_bracket;
node sh_end_of_input_node;

static int read_token(void);

[[noreturn]] static void syntax_error(const char *detail)
{
    sh_error("syntax error: %s", detail);
}

// Reports last_token as the offender. Pass -1 when there is no single token to name as expected.
[[noreturn]] static void unexpected(int expected)
{
    char text[96];
    const char *form = last_token > T_WORD ? "unexpected \"%s\"" : "unexpected %s";
    int n = snprintf(text, sizeof text, form, token_text[last_token]);
    if (expected >= 0)
        snprintf(text + n, sizeof text - n, expected > T_WORD ? " (expecting \"%s\")" : " (expecting %s)",
                 token_text[expected]);
    syntax_error(text);
}

// Chooses PS1 for 1, PS2 for 2 and an empty prompt for other values. An unset variable gives an
// empty prompt too.
void sh_set_prompt_text(int which)
{
    sh_need_prompt = 0;
    const char *value = which == 1 ? sh_lookup_value("PS1") : which == 2 ? sh_lookup_value("PS2") : "";
    if (!value)
        value = "";
    stack_mark mark;
    sh_mark_stack(&mark);
    char *expanded = which == 1 || which == 2 ? sh_expand_prompt_text(value) : (char *)value;
    free(prompt_heap);
    // The expansion lives in stack memory that is released below, so the prompt is kept as a heap
    // copy until the next call replaces it.
    prompt_heap = must_strdup(expanded);
    prompt_text = prompt_heap;
    sh_release_to_mark(&mark);
}

// Prepares the continuation prompt after a newline inside an unfinished command. The text is shown
// by the next terminal read, and sh_set_prompt_text clears the request so that it is expanded once
// per line.
static void show_ps2_if_needed(void)
{
    if (sh_need_prompt && do_prompt)
        sh_set_prompt_text(2);
}

// ---- word reader ------------------------------------------------------------------------
enum { WR_HEREDOC = 1, WR_PROMPT = 2 };

static node *parse_list(int mode);
enum { LIST_TOP, LIST_INNER, LIST_EMPTY_OK };

static char *parse_backquote(char *out, int in_dquote, node_list ***sub_tail)
{
    // Collect the text up to the closing backquote, then parse it as a string.
    size_t keep = sh_grow_offset(out);
    // The unfinished word sits in the growing area that the nested scan also uses. Its bytes are
    // copied aside here and put back in front of M_COMMAND at the end.
    char *saved = sh_stack_copy_bytes(sh_grow_base(), keep);
    char *p = sh_grow_start();
    for (;;) {
        int c = read_char_skip_alias_end();
        if (c == '`')
            break;
        if (c == END_OF_INPUT_CHAR)
            syntax_error("EOF in backquote substitution");
        if (c == '\\') {
            c = read_char_skip_alias_end();
            // A backslash-newline pair disappears from the collected text, but it still counts as
            // a line of the outer source.
            if (c == '\n') {
                source->line++;
                sh_need_prompt = do_prompt;
                show_ps2_if_needed();
                continue;
            }
            if (c == END_OF_INPUT_CHAR)
                syntax_error("EOF in backquote substitution");
            // A backslash is dropped only where it escapes something at this level: \$ becomes $,
            // while \n keeps both characters for the nested parse to interpret.
            if (!(c == '$' || c == '\\' || c == '`' || (in_dquote && c == '"')))
                p = sh_put_char('\\', p);
        }
        if (c == '\n') {
            source->line++;
            sh_need_prompt = do_prompt;
            show_ps2_if_needed();
        }
        p = sh_put_char(c, p);
    }
    char *text = sh_fix_string(p);
    int saved_do_prompt = do_prompt;
    // The text is a source of its own: here-documents pending on the outer
    // line are not read from it.
    heredoc_record *saved_queue = heredoc_queue;
    int saved_bracket = double_bracket;
    heredoc_queue = nullptr;
    sh_push_string_input(text);
    // The text is complete already, so newlines in it must not bring up a continuation prompt.
    do_prompt = 0;
    node *tree = parse_list(LIST_EMPTY_OK);
    // The list has to use up the whole string. A token left over, such as a stray ")", is an
    // error.
    if (read_token() != T_EOF)
        unexpected(-1);
    sh_pop_input_source();
    do_prompt = saved_do_prompt;
    heredoc_queue = saved_queue;
    double_bracket = saved_bracket;
    node_list *entry = (node_list *)sh_stack_alloc(sizeof *entry);
    entry->next = nullptr;
    // Entries are appended in the same order as the M_COMMAND markers are written, which is what
    // ties each marker to its command tree. An empty substitution has a null tree.
    entry->n = tree;
    **sub_tail = entry;
    *sub_tail = &entry->next;
    out = sh_grow_start();
    out = sh_put_bytes(saved, keep, out);
    return sh_put_char(M_COMMAND, out);
}

// Parses $(...) directly from the current input, with no text collected first, so the closing
// parenthesis is found by the grammar and not by counting. A ")" inside quotes or a case pattern
// therefore does not end it.
static char *parse_dollar_paren(char *out, node_list ***sub_tail)
{
    size_t keep = sh_grow_offset(out);
    char *saved = sh_stack_copy_bytes(sh_grow_base(), keep);
    int saved_token = last_token;
    int saved_bracket = double_bracket;
    node *tree = parse_list(LIST_EMPTY_OK);
    if (read_token() != T_RP)
        unexpected(T_RP);
    // The nested commands overwrote both values. Without restoring double_bracket, the && in "[[
    // $(cmd) && x ]]" would end the command.
    last_token = saved_token;
    double_bracket = saved_bracket;
    node_list *entry = (node_list *)sh_stack_alloc(sizeof *entry);
    entry->next = nullptr;
    entry->n = tree;
    **sub_tail = entry;
    *sub_tail = &entry->next;
    out = sh_grow_start();
    out = sh_put_bytes(saved, keep, out);
    return sh_put_char(M_COMMAND, out);
}

static int is_special_parameter(int c)
{
    return c == '!' || c == '#' || c == '$' || c == '*' || c == '-' || c == '?' || c == '@' ||
           (c >= '0' && c <= '9');
}

// Tests at the start of a line whether it is the closing delimiter. Returns 1 with the line
// consumed; otherwise returns 0 with the text still to be read, minus any leading tabs that were
// stripped.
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
    // The delimiter has at most 79 characters, so with its newline it fits within these 81 bytes.
    // Longer lines are cut here, and the rest stays in the input.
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
    // The delimiter must be followed directly by a newline: for "EOF" the buffer has to hold
    // exactly the four bytes "EOF\n", so "EOFX" and "EOF " are body text.
    if ((size_t)n == dl + 1 && !memcmp(buffer, delimiter, dl) && buffer[dl] == '\n') {
        source->line++;
        return 1;
    }
    // More than one character was read, too many for unread_char. A heap copy is pushed back and
    // freed by pop_pushed_string after it has been read again.
    char *copy = must_strdup(buffer);
    push_alias_text(copy, nullptr, copy);
    return 0;
}

// Read one word starting with character c. Returns the terminating token kind:
// T_WORD, or T_REDIR when the word was an IO number or empty before < or >.
static int read_word(int c, int syntax, const char *delimiter, int strip_tabs, int flags, node **document)
{
    // The loop classifies a character under the current syntax and either appends to the growing
    // word or changes syntax. Quotes, ${ and $(( are tracked in local variables, while command
    // substitutions recurse into the parser. The result is left in word_text, word_quoted and
    // word_substitutions, or in last_redirection for T_REDIR.
    char *out = sh_grow_start();
    int dq = syntax == SY_DQUOTE;
    int var_depth = 0;
    uint64_t var_dq_bits = 0;   // bit n: the n-th open ${ began inside double quotes
    // Only the outermost $(( saves the syntax to return to; nested ones just raise the depth.
    int arith_depth = 0, paren_depth = 0, arith_saved_syntax = SY_BASE;
    int dollar_single = 0;
    int quoted = 0;
    int heredoc = flags & WR_HEREDOC;
    int prompt = flags & WR_PROMPT;
    node_list *subs = nullptr;
    node_list **sub_tail = &subs;
    // Kept because syntax changes during the loop. The check for an open quote applies only to
    // words that began unquoted.
    int start_syntax = syntax;

    // The caller has already taken the first character. It is put back so that the delimiter test
    // sees the whole first line, which is how an empty here-document ends at once.
    if (delimiter && heredoc) {
        unread_char();
        if (check_delimiter(delimiter, strip_tabs))
            goto done;
        c = read_char();
    }
    for (;; c = read_char()) {
        int cls = classes.t[syntax][c];
        switch (cls) {
        case C_WORD:
            out = sh_put_char(c, out);
            continue;
        case C_NEWLINE:
            // A newline ends an unquoted word, but inside quotes or ${...} it is part of the text.
            if (syntax == SY_BASE && !var_depth)
                goto end_word;
            out = sh_put_char(c, out);
            source->line++;
            sh_need_prompt = do_prompt;
            // The delimiter can only stand at the start of a line, so the test runs after each
            // newline in the body.
            if (heredoc && delimiter) {
                if (check_delimiter(delimiter, strip_tabs))
                    goto done;
            } else {
                show_ps2_if_needed();
            }
            continue;
        case C_BACKSLASH: {
            c = read_char_skip_alias_end();
            if (c == END_OF_INPUT_CHAR) {
                out = sh_put_char(M_ESCAPE, out);
                out = sh_put_char('\\', out);
                unread_char();
                continue;
            }
            // A continued line adds nothing to the word. In a here-document the line that follows
            // is still checked for the delimiter.
            if (c == '\n') {
                source->line++;
                sh_need_prompt = do_prompt;
                if (heredoc && delimiter) {
                    if (check_delimiter(delimiter, strip_tabs))
                        goto done;
                } else {
                    show_ps2_if_needed();
                }
                continue;
            }
            // The dollar sign is stored as an escaped literal. Prompt text keeps the backslash as
            // well, so both characters reach the prompt's expansion.
            if (c == '$') {
                if (prompt) {
                    out = sh_put_char(M_ESCAPE, out);
                    out = sh_put_char('\\', out);
                }
                out = sh_put_char(M_ESCAPE, out);
                out = sh_put_char('$', out);
                quoted = 1;
                continue;
            }
            // Within double quotes a backslash stays in the text unless it precedes a character
            // that it can escape there: "a\b" keeps all three characters, whereas "a\\b" yields a
            // single backslash.
            if (syntax == SY_DQUOTE && c != '\\' && c != '`' && !(c == '"' && !heredoc) &&
                !(c == '}' && var_depth)) {
                out = sh_put_char(M_ESCAPE, out);
                out = sh_put_char('\\', out);
            }
            if (syntax == SY_DQUOTE && c == '"' && heredoc) {
                out = sh_put_char(M_ESCAPE, out);
                out = sh_put_char('\\', out);
            }
            out = sh_put_char(M_ESCAPE, out);
            out = sh_put_char(c, out);
            quoted = 1;
            continue;
        }
        case C_SQUOTE:
            syntax = SY_SQUOTE;
            if (!heredoc)
                out = sh_put_char(M_QUOTE, out);
            quoted = 1;
            continue;
        case C_DQUOTE:
            syntax = SY_DQUOTE;
            dq = 1;
            if (!heredoc)
                out = sh_put_char(M_QUOTE, out);
            quoted = 1;
            continue;
        case C_ENDQUOTE:
            // In a here-document body the quote character is ordinary text and does not end
            // anything.
            if (heredoc && !var_depth) {
                out = sh_put_char(c, out);
                continue;
            }
            dollar_single = 0;
            quoted = 1;
            // A quote inside a ${ that itself began within double quotes does not return to
            // unquoted syntax. In "${x:-"a"}" the text after the inner quotes is still treated as
            // double-quoted.
            if (!(var_depth && (var_dq_bits >> (var_depth - 1) & 1))) {
                syntax = SY_BASE;
                dq = 0;
            }
            if (!heredoc)
                out = sh_put_char(M_QUOTE, out);
            continue;
        case C_BACKQUOTE:
            out = parse_backquote(out, dq, &sub_tail);
            continue;
        case C_DOLLAR: {
            c = read_char();
            if (c == '(') {
                c = read_char();
                if (c == '(') {
                    // The syntax is saved at the first level only. Saving it again for a nested
                    // $(( would replace the outer syntax with SY_ARITH, and the word could never
                    // leave arithmetic.
                    if (++arith_depth == 1) {
                        arith_saved_syntax = syntax;
                        syntax = SY_ARITH;
                    }
                    out = sh_put_char(M_ARITH, out);
                } else {
                    if (c != END_OF_INPUT_CHAR)
                        unread_char();
                    out = parse_dollar_paren(out, &sub_tail);
                }
                continue;
            }
            // A parameter is encoded as M_VAR, a type byte, the name and "=". Types other than
            // VS_NORMAL are followed by a word and M_VAR_END: ${x:-y} becomes M_VAR,
            // VS_MINUS|VS_COLON, "x=", "y", M_VAR_END.
            if (c == '{' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                is_special_parameter(c)) {
                out = sh_put_char(M_VAR, out);
                // The type is known only after the name has been read. An offset is remembered,
                // not a pointer, because the growing word may move.
                size_t type_at = sh_grow_offset(out);
                out = sh_put_char(VS_NORMAL, out);
                int braced = c == '{';
                int type = VS_NORMAL;
                if (braced) {
                    c = read_char();
                    if (c == '#') {
                        c = read_char();
                        // ${#} is the parameter named #, whereas a # followed by anything else
                        // asks for a length.
                        if (c == '}') {
                            out = sh_put_char('#', out);
                            out = sh_put_char('=', out);
                            goto have_type;
                        }
                        type = VS_LENGTH;
                    }
                }
                if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                    while (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
                        out = sh_put_char(c, out);
                        c = read_char();
                    }
                } else if (c >= '0' && c <= '9') {
                    // Without braces a positional parameter is one digit: $12 is $1 followed by
                    // "2", while ${12} is parameter twelve.
                    if (braced || type == VS_LENGTH) {
                        while (c >= '0' && c <= '9') {
                            out = sh_put_char(c, out);
                            c = read_char();
                        }
                    } else {
                        out = sh_put_char(c, out);
                        c = read_char();
                    }
                } else if (is_special_parameter(c) && c != END_OF_INPUT_CHAR) {
                    out = sh_put_char(c, out);
                    c = read_char();
                } else {
                    syntax_error("bad substitution");
                }
                out = sh_put_char('=', out);
                // One character past the name has been read, and it belongs to the rest of the
                // word.
                if (!braced) {
                    if (c != END_OF_INPUT_CHAR)
                        unread_char();
                    continue;
                }
                if (type == VS_LENGTH) {
                    if (c != '}')
                        syntax_error("bad substitution");
                } else if (c == '}') {
                    type = VS_NORMAL;
                } else if (c == '%' || c == '#') {
                    // A second look-ahead character separates the doubled operators from the
                    // single ones, as in ${x%%y} against ${x%y}. If it differs, it is the first
                    // character of the pattern and is put back.
                    int d = read_char();
                    if (d == c)
                        type = c == '%' ? VS_TRIM_RIGHT_MAX : VS_TRIM_LEFT_MAX;
                    else {
                        type = c == '%' ? VS_TRIM_RIGHT : VS_TRIM_LEFT;
                        if (d != END_OF_INPUT_CHAR)
                            unread_char();
                    }
                } else if (c == '/') {
                    int d = read_char();
                    if (d == '/')
                        type = VS_REPLACE_ALL;
                    else {
                        type = VS_REPLACE;
                        if (d != END_OF_INPUT_CHAR)
                            unread_char();
                    }
                } else if (c == ':') {
                    int d = read_char();
                    // A digit, "$" or ":" after the colon starts a substring offset and is put
                    // back as part of the word. The signs - + ? = select the default-value forms
                    // with VS_COLON added.
                    if (d == ':' || d == '$' || (d >= '0' && d <= '9')) {
                        type = VS_SUBSTRING;
                        unread_char();
                    } else if (d == '-' || d == '+' || d == '?' || d == '=') {
                        type = (d == '-' ? VS_MINUS : d == '+' ? VS_PLUS : d == '?' ? VS_QUESTION : VS_ASSIGN) | VS_COLON;
                    } else {
                        syntax_error("bad substitution");
                    }
                } else if (c == '-' || c == '+' || c == '?' || c == '=') {
                    type = c == '-' ? VS_MINUS : c == '+' ? VS_PLUS : c == '?' ? VS_QUESTION : VS_ASSIGN;
                } else {
                    syntax_error("bad substitution");
                }
            have_type:
                sh_grow_base()[type_at] = (char)type;
                if (type != VS_NORMAL) {
                    // The depth limit keeps each open ${ within the 64 bits of var_dq_bits, which
                    // would otherwise be shifted out of range.
                    if (var_depth >= 63)
                        syntax_error("bad substitution");
                    // Records the quoting in force where this ${ opened. The bit is cleared
                    // explicitly because an earlier ${ at the same depth may have left it set.
                    if (dq)
                        var_dq_bits |= (uint64_t)1 << var_depth;
                    else
                        var_dq_bits &= ~((uint64_t)1 << var_depth);
                    var_depth++;
                    if (type == VS_LENGTH) {
                        // the length form has an empty word: close it at once
                        var_depth--;
                        out = sh_put_char(M_VAR_END, out);
                    }
                }
                continue;
            }
            // For $'...' the quote is put back, so the next round opens an ordinary single-quoted
            // string. dollar_single then makes backslashes in it act as escapes until the closing
            // quote.
            if (c == '\'' && syntax == SY_BASE && !prompt) {
                dollar_single = 1;
                unread_char();
                continue;
            }
            out = sh_put_char('$', out);
            if (c != END_OF_INPUT_CHAR)
                unread_char();
            else
                unread_char();
            continue;
        }
        case C_ENDVAR:
            // The brace closes the innermost open ${; with none open it is a plain character.
            if (var_depth) {
                var_depth--;
                out = sh_put_char(M_VAR_END, out);
            } else {
                out = sh_put_char('}', out);
            }
            continue;
        case C_LPAREN:
            // Parentheses within the expression are counted so that their closers are not taken
            // for the end. In $(((1+2)*3)) the ")" after 2 only lowers the count.
            paren_depth++;
            out = sh_put_char('(', out);
            continue;
        case C_RPAREN:
            if (paren_depth) {
                paren_depth--;
                out = sh_put_char(')', out);
                continue;
            }
            c = read_char();
            // With no inner parenthesis open, two closers in a row end the expression. A single
            // one is kept as text.
            if (c == ')') {
                out = sh_put_char(M_ARITH_END, out);
                if (--arith_depth == 0)
                    syntax = arith_saved_syntax;
            } else {
                if (c != END_OF_INPUT_CHAR)
                    unread_char();
                else
                    unread_char();
                out = sh_put_char(')', out);
            }
            continue;
        case C_MARKER:
            if (dollar_single && c == '\\') {
                int d = read_char();
                if (d == '\'' || d == '"') {
                    out = sh_put_char(M_ESCAPE, out);
                    out = sh_put_char(d, out);
                    continue;
                }
                if (strchr("nrbtfav\\", d) || (d >= '0' && d <= '7') || d == 'x') {
                    char escape[8];
                    int n = 0;
                    escape[n++] = (char)d;
                    // \x takes up to two hexadecimal digits. With none, as in \xz, the backslash
                    // and the x are kept literally.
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
                            out = sh_put_char(M_ESCAPE, out);
                            out = sh_put_char('\\', out);
                            out = sh_put_char('x', out);
                            continue;
                        }
                    } else if (d >= '0' && d <= '7') {
                        // The first octal digit is already stored, so at most two more are taken:
                        // \1012 yields the character for 101 followed by "2".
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
                    // The decoded character is escaped so that a value equal to a marker or
                    // pattern character stays literal.
                    out = sh_put_char(M_ESCAPE, out);
                    out = sh_put_char(value, out);
                    continue;
                }
                out = sh_put_char(M_ESCAPE, out);
                out = sh_put_char('\\', out);
                if (d == END_OF_INPUT_CHAR) {
                    unread_char();
                    continue;
                }
                c = d;
                // the character after the backslash is taken as it is
                if (classes.t[syntax][c] == C_ENDQUOTE) {
                    unread_char();
                    continue;
                }
                if (c >= 0x81 && c <= 0x88)
                    out = sh_put_char(M_ESCAPE, out);
                out = sh_put_char(c, out);
                continue;
            }
            // The body of a here-document with a quoted delimiter is stored exactly as read, with
            // no escape bytes added.
            if (!(heredoc && syntax == SY_SQUOTE))
                out = sh_put_char(M_ESCAPE, out);
            out = sh_put_char(c, out);
            continue;
        case C_IGNORE:
            continue;
        case C_SPECIAL:
            // Blanks and operators inside ${...} belong to its word, as in ${x:-a b}. The end of
            // an alias has no text of its own and is dropped.
            if (var_depth) {
                if (c != END_OF_ALIAS)
                    out = sh_put_char(c, out);
                continue;
            }
            goto end_word;
        case C_EOF:
        default:
            goto end_word;
        }
    }
end_word:
    // The loop has ended; what follows rejects constructs left open and decides whether the text
    // is a word or the start of a redirection.
    if (syntax == SY_ARITH)
        syntax_error("missing '))'");
    if ((syntax == SY_DQUOTE || syntax == SY_SQUOTE) && !heredoc && !prompt && start_syntax == SY_BASE)
        syntax_error("unterminated quoted string");
    if (var_depth) {
        // Moves the reported line to the place where input ran out, since the word may have begun
        // many lines earlier.
        token_line = source->line;
        syntax_error("missing '}'");
    }
    if (!heredoc && !prompt) {
        int redirect = 0;
        if (c == '<' || c == '>')
            redirect = 1;
        int and_greater = 0;
        // A second character is needed to tell "&>" from "&" or "&&". Which of the two was found
        // decides how the input is restored further down.
        if (c == '&') {
            int d = read_char();
            if (d == '>') {
                redirect = 1;
                and_greater = 1;
            } else {
                unread_char();
            }
        }
        size_t length = sh_grow_offset(out);
        const char *text = sh_grow_base();
        // An empty word counts as digits, which is how a plain ">" gets here. Nine digits is the
        // most that fits an int for certain, and a quoted number is an ordinary word.
        int digits_only = length <= 9 && !quoted;
        for (size_t i = 0; digits_only && i < length; i++)
            if (text[i] < '0' || text[i] > '9')
                digits_only = 0;
        // Digits before "&>" are not a descriptor number: "2&>f" gives the word "2" and then the
        // redirection.
        if (redirect && digits_only && !(and_greater && length)) {
            int fd = -1;
            if (length) {
                fd = 0;
                // For "12>f" the value goes from 1 to 1*10+2 = 12.
                for (size_t i = 0; i < length; i++)
                    fd = fd * 10 + (text[i] - '0');
            }
            // The kind is not settled yet, so the node is made large enough for both the file and
            // the here-document layout.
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
                // Output operators default to descriptor 1, and the input operators below default
                // to 0.
                if (fd < 0)
                    fd = 1;
            } else {
                int d = read_char();
                if (d == '<') {
                    // Provisional: parse_redirection_target changes this to N_HEREDOC if the
                    // delimiter turns out to be unquoted.
                    r->kind = N_HEREDOC_LITERAL;
                    heredoc_record *h = (heredoc_record *)sh_stack_zalloc(sizeof *h);
                    h->redirection = r;
                    int e = read_char();
                    if (e == '-')
                        h->strip_tabs = 1;
                    else
                        unread_char();
                    heredoc_pending = h;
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
            last_redirection = r;
            return T_REDIR;
        }
        // Two characters have been read past the word, and unread_char can restore just one. The
        // operator is pushed back as text, and the next scan starts a fresh, empty word with it.
        if (and_greater) {
            // a word directly before &>: the operator is read again next
            push_alias_text("&>", nullptr, nullptr);
        } else if (c == '&') {
            // one character of look-ahead was used already
            push_alias_text("&", nullptr, nullptr);
        } else {
            unread_char();
        }
    }
done:
    word_text = sh_fix_string(out);
    word_quoted = quoted;
    word_substitutions = subs;
    if (document) {
        node *w = (node *)sh_stack_zalloc(sizeof(node_word));
        w->kind = N_WORD;
        w->word.text = word_text;
        w->word.substitutions = subs;
        *document = w;
    }
    return T_WORD;
}

// Reads all waiting bodies in the order of their operators. It must run right after the newline
// has been consumed, when the input stands at the first body line.
static void read_heredoc_bodies(void)
{
    heredoc_record *h = heredoc_queue;
    // The queue is detached first. A body may contain a command substitution that scans newlines
    // of its own, and that must not start reading these same bodies again.
    heredoc_queue = nullptr;
    for (; h; h = h->next) {
        show_ps2_if_needed();
        int literal = h->redirection->kind == N_HEREDOC_LITERAL;
        node *doc = nullptr;
        int c = read_char();
        // A quoted delimiter gives single-quote syntax, in which nothing is expanded. Otherwise
        // the body is read like a double-quoted string.
        read_word(c, literal ? SY_SQUOTE : SY_DQUOTE, h->delimiter, h->strip_tabs, WR_HEREDOC, &doc);
        h->redirection->heredoc.document = doc;
    }
}

// Skips blanks, comments and continued lines, then recognises operators by looking one character
// ahead. Everything else, including < and > and descriptor numbers, goes to read_word.
static int scan_token(void)
{
    int c;
    for (;;) {
        show_ps2_if_needed();
        c = read_char();
        if (c == ' ' || c == '\t' || c == END_OF_ALIAS)
            continue;
        // A # starts a comment only where a token could begin; within a word such as a#b it never
        // gets here. The newline is put back so that it still yields T_NL.
        if (c == '#') {
            while ((c = read_char()) != '\n' && c != END_OF_INPUT_CHAR)
                ;
            unread_char();
            continue;
        }
        if (c == '\\') {
            int d = read_char();
            if (d == '\n') {
                source->line++;
                sh_need_prompt = do_prompt;
                continue;
            }
            unread_char();
        }
        break;
    }
    // Taken before the token is read, so that a token spanning lines is reported where it starts.
    token_line = source->line;
    switch (c) {
    case '\n':
        source->line++;
        sh_need_prompt = do_prompt;
        if (heredoc_queue)
            read_heredoc_bodies();
        return T_NL;
    case END_OF_INPUT_CHAR:
        // Input ended before the bodies began. Reading them anyway gives each redirection a
        // document node, even if it is empty.
        if (heredoc_queue)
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
        // "&>" is a redirection, so it leaves the switch and read_word handles it with an empty
        // word.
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

// Applies the lookups requested in lookup_mode to the next token. A word that was pushed back is
// examined again with the new request, so a word first read plainly can still turn out to be a
// keyword.
static int read_token(void)
{
    int t;
    int mode = lookup_mode;
top:
    if (token_pushed_back) {
        token_pushed_back = 0;
        t = last_token;
    } else {
        t = scan_token();
        last_token = t;
    }
    if (mode & 4) {
        while (t == T_NL) {
            t = scan_token();
            last_token = t;
        }
    }
    // Scanning can itself set lookup_mode when an alias ending in a blank is popped. Merging it
    // here lets that request act on the word just read.
    mode |= lookup_mode;
    lookup_mode = 0;
    if (t == T_WORD && !word_quoted) {
        if (mode & 2) {
            int k = sh_is_keyword(word_text);
            if (k) {
                // Stored so that pushing the token back returns the keyword and not the plain
                // word.
                last_token = k;
                return k;
            }
        }
        if (mode & 1) {
            const char *value;
            void *entry;
            if (sh_lookup_alias_for_parser(word_text, &value, &entry)) {
                // The entry must reach sh_alias_done exactly once: through pop_pushed_string for
                // text, or directly when there is no text to push.
                if (*value)
                    push_alias_text(value, entry, nullptr);
                else
                    sh_alias_done(entry);
                // Alias lookup is switched off for the first word of the replacement, so an alias
                // such as ls='ls -l' does not expand itself forever. Keyword lookup stays on, so
                // an alias may supply a keyword.
                mode &= ~1;
                mode |= lookup_mode;
                lookup_mode = 0;
                goto top;
            }
        }
    }
    return t;
}

// Any lookup_mode set by the caller is used up here; the following read_token returns the token as
// already classified.
static int peek_token(void)
{
    int t = read_token();
    token_pushed_back = 1;
    return t;
}

// ---- parser -----------------------------------------------------------------------------
static node *new_node(int kind, size_t size)
{
    node *n = (node *)sh_stack_zalloc(size);
    n->kind = kind;
    return n;
}

static node *make_word(void)
{
    node *w = new_node(N_WORD, sizeof(node_word));
    w->word.text = word_text;
    w->word.substitutions = word_substitutions;
    return w;
}

static void parse_redirection_target(node *r)
{
    // Taken before the next token is read, because that word may hold a command substitution with
    // a here-document of its own, which would overwrite heredoc_pending.
    heredoc_record *h = heredoc_pending;
    heredoc_pending = nullptr;
    if (read_token() != T_WORD)
        unexpected(T_WORD);
    if (r->kind == N_HEREDOC_LITERAL) {
        if (!word_quoted)
            r->kind = N_HEREDOC;
        char *text = word_text;
        char *w = text;
        int bad = 0;
        // Removes the quoting marks in place, which works because the text can only get shorter:
        // 'EOF' leaves EOF. Any other marker means an expansion, which a delimiter may not
        // contain.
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
        // The upper limit of 79 keeps the delimiter within the fixed buffer of check_delimiter.
        if (bad || n < 1 || n > 79)
            syntax_error("illegal eof marker for << redirection");
        h->delimiter = text;
        // Appended at the tail because the bodies follow in the input in the order of their
        // operators.
        heredoc_record **tail = &heredoc_queue;
        while (*tail)
            tail = &(*tail)->next;
        *tail = h;
        return;
    }
    if (r->kind == N_DUP_OUT || r->kind == N_DUP_IN) {
        const char *t = word_text;
        // "-" is recorded as target_fd -1 with no target word.
        if (!strcmp(t, "-")) {
            r->file.target_fd = -1;
            r->file.target = nullptr;
            return;
        }
        int digits = *t != 0;
        long value = 0;
        for (const char *p = t; *p; p++) {
            // The limit is tested before the multiplication, so the largest result is 1000000009,
            // which still fits an int. Text that is not a plain number, such as $fd, is kept as a
            // word.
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

// A single command is returned as it is, without a pipeline node. "!" covers the whole pipeline:
// "! a | b" becomes N_NOT around the pipeline of a and b.
static node *parse_pipeline(void)
{
    int negate = 0;
    // "!" is recognised here because the caller asked for keyword lookup, either by peeking or by
    // setting lookup_mode.
    if (read_token() == T_NOT) {
        negate = 1;
        lookup_mode = 3;
    } else {
        token_pushed_back = 1;
    }
    node *n = parse_command();
    if (read_token() == T_PIPE) {
        node *p = new_node(N_PIPELINE, sizeof(node_pipeline));
        node_list *first = (node_list *)sh_stack_zalloc(sizeof(node_list));
        first->n = n;
        p->pipeline.members = first;
        node_list *last = first;
        do {
            // After "|" the next command may start on a new line and may begin with a keyword or
            // an alias.
            lookup_mode = 7;
            node_list *e = (node_list *)sh_stack_zalloc(sizeof(node_list));
            e->n = parse_command();
            last->next = e;
            last = e;
        } while (read_token() == T_PIPE);
        n = p;
    }
    token_pushed_back = 1;
    if (negate) {
        node *x = new_node(N_NOT, sizeof(node_not));
        x->negate.command = n;
        n = x;
    }
    return n;
}

// && and || have equal precedence and group to the left: "a && b || c" becomes N_OR with N_AND(a,
// b) on its left.
static node *parse_and_or(void)
{
    node *n = parse_pipeline();
    for (;;) {
        int t = read_token();
        if (t != T_AND && t != T_OR) {
            token_pushed_back = 1;
            return n;
        }
        lookup_mode = 7;
        node *right = parse_pipeline();
        node *b = new_node(t == T_AND ? N_AND : N_OR, sizeof(node_binary));
        b->binary.left = n;
        b->binary.right = right;
        n = b;
    }
}

// LIST_TOP returns at the end of one line, with null for a blank line and END_OF_INPUT when
// nothing is left. The other modes treat newlines as separators and leave the closing token pushed
// back for the caller. LIST_INNER needs at least one command, while LIST_EMPTY_OK does not.
static node *parse_list(int mode)
{
    sh_check_depth();
    node *result = nullptr;
    int separated = 0;
    for (;;) {
        if (mode == LIST_TOP) {
            // Read without newline skipping, so that a blank line returns to the caller at once
            // instead of waiting for another line.
            int t = read_token();
            if (t == T_EOF)
                return result ? result : END_OF_INPUT;
            if (t == T_NL)
                return result;
            token_pushed_back = 1;
        }
        lookup_mode = 7;
        int t = peek_token();
        if (t == T_EOF)
            return mode == LIST_TOP && !result ? END_OF_INPUT : result;
        // A closer is accepted after a separator, as in "a; }", or at the start when an empty list
        // is allowed. Elsewhere it goes on to parse_command, which rejects it.
        if (((mode == LIST_EMPTY_OK && !result && !separated) || (mode != LIST_TOP && separated)) &&
            (ends_list_bits >> t & 1))
            return result;
        node *n = parse_and_or();
        t = read_token();
        if (t == T_BG) {
            // Pipelines carry their own flag, and a redirected command shares its layout with
            // N_BACKGROUND, so its kind is changed in place. Other commands get a wrapper node.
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
            // Sequences nest to the left: "a; b; c" becomes the pair (a, b) followed by c.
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
                // The newline or end of input is pushed back so that the check at the top of the
                // loop can return the finished result.
                token_pushed_back = 1;
                continue;
            }
            unexpected(-1);
        }
        token_pushed_back = 1;
        return result;
    }
}

static void expect(int kind)
{
    if (read_token() != kind)
        unexpected(kind);
}

static node *parse_simple(void);

static node *parse_command(void)
{
    // Nested commands recurse through here and parse_list, and both check the depth on entry.
    sh_check_depth();
    node *n;
    int t = read_token();
    switch (t) {
    case T_IF: {
        n = new_node(N_IF, sizeof(node_if));
        node *current = n;
        current->if_clause.condition = parse_list(LIST_INNER);
        expect(T_THEN);
        current->if_clause.then_part = parse_list(LIST_INNER);
        // Every elif becomes an N_IF in the else part of the one before it, and the single "fi"
        // closes the whole chain.
        while ((t = read_token()) == T_ELIF) {
            node *e = new_node(N_IF, sizeof(node_if));
            current->if_clause.else_part = e;
            current = e;
            current->if_clause.condition = parse_list(LIST_INNER);
            expect(T_THEN);
            current->if_clause.then_part = parse_list(LIST_INNER);
        }
        if (t == T_ELSE) {
            current->if_clause.else_part = parse_list(LIST_INNER);
            t = read_token();
        }
        if (t != T_FI)
            unexpected(T_FI);
        break;
    }
    case T_WHILE:
    case T_UNTIL:
        n = new_node(t == T_WHILE ? N_WHILE : N_UNTIL, sizeof(node_binary));
        n->binary.left = parse_list(LIST_INNER);
        expect(T_DO);
        n->binary.right = parse_list(LIST_INNER);
        expect(T_DONE);
        break;
    case T_FOR: {
        n = new_node(N_FOR, sizeof(node_for));
        n->for_loop.line = token_line;
        // The variable must be an unquoted word that consists entirely of a valid name.
        if (read_token() != T_WORD || word_quoted || sh_valid_name(word_text) != (int)strlen(word_text))
            syntax_error("bad for loop variable");
        n->for_loop.var = word_text;
        lookup_mode = 7;
        t = read_token();
        if (t == T_IN) {
            node **tail = &n->for_loop.words;
            // No lookup is requested, so keywords and aliases are plain words in this list: "for i
            // in do done; do" loops over "do" and "done".
            while ((t = read_token()) == T_WORD) {
                *tail = make_word();
                tail = &(*tail)->word.next;
            }
            if (t != T_NL && t != T_SEMI)
                unexpected(-1);
        } else {
            // Without "in" the loop runs over "$@", written here in the encoding read_word would
            // produce. The array is constant and shared by all such loops, so the word's text must
            // not be changed in place.
            static const char all_parameters[] = {(char)M_QUOTE, (char)M_VAR, VS_NORMAL, '@', '=', (char)M_QUOTE, 0};
            node *w = new_node(N_WORD, sizeof(node_word));
            w->word.text = (char *)all_parameters;
            n->for_loop.words = w;
            if (t != T_SEMI)
                token_pushed_back = 1;
        }
        lookup_mode = 7;
        expect(T_DO);
        n->for_loop.body = parse_list(LIST_INNER);
        expect(T_DONE);
        break;
    }
    case T_CASE: {
        n = new_node(N_CASE, sizeof(node_case));
        n->case_clause.line = token_line;
        if (read_token() != T_WORD)
            unexpected(T_WORD);
        n->case_clause.subject = make_word();
        lookup_mode = 7;
        expect(T_IN);
        node **tail = &n->case_clause.items;
        for (;;) {
            // Keyword lookup finds "esac" and newlines are skipped, but aliases stay off so that a
            // pattern is not replaced by an alias value.
            lookup_mode = 6;
            t = read_token();
            if (t == T_ESAC)
                break;
            node *item = new_node(N_CASE_ITEM, sizeof(node_case_item));
            *tail = item;
            tail = &item->item.next;
            if (t == T_LP)
                t = read_token();
            node **ptail = &item->item.patterns;
            for (;;) {
                // A keyword in pattern position is just text, as in "if) ...". Its token is turned
                // back into a word.
                if (t >= T_NOT) {
                    word_text = sh_stack_copy_string(token_text[t]);
                    word_substitutions = nullptr;
                } else if (t != T_WORD) {
                    unexpected(T_WORD);
                }
                *ptail = make_word();
                ptail = &(*ptail)->word.next;
                t = read_token();
                if (t != T_PIPE)
                    break;
                t = read_token();
            }
            if (t != T_RP)
                unexpected(T_RP);
            item->item.body = parse_list(LIST_EMPTY_OK);
            t = read_token();
            // The last item may leave out its ";;".
            if (t == T_ESAC)
                break;
            if (t != T_DSEMI)
                unexpected(T_DSEMI);
        }
        break;
    }
    case T_LP:
        n = new_node(N_SUBSHELL, sizeof(node_redirected));
        n->redirected.body = parse_list(LIST_INNER);
        expect(T_RP);
        break;
    case T_BEGIN:
        // Braces only group, so the inner list is returned without a node of its own.
        n = parse_list(LIST_INNER);
        expect(T_END);
        break;
    case T_WORD:
    case T_REDIR:
    case T_FUNCTION:
        token_pushed_back = 1;
        return parse_simple();
    default:
        unexpected(-1);
    }
    // Redirections after a compound command.
    node *redirs = nullptr;
    node **rtail = &redirs;
    for (;;) {
        // Keyword lookup lets a closer follow directly, as in "{ { a; } }", where the second "}"
        // would otherwise be read as an ordinary word.
        lookup_mode = 3;
        t = read_token();
        if (t != T_REDIR)
            break;
        node *r = last_redirection;
        parse_redirection_target(r);
        *rtail = r;
        rtail = &r->file.next;
    }
    token_pushed_back = 1;
    if (redirs) {
        // A subshell node has room for redirections itself; other compound commands are wrapped in
        // N_REDIRECTED.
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

// The name must be a complete valid name and must not be that of a special builtin. The body may
// be any command and may start on a later line.
static node *make_function(const char *name)
{
    if (sh_valid_name(name) != (int)strlen(name) || sh_is_special_builtin_name(name))
        syntax_error("bad function name");
    node *f = new_node(N_FUNCTION, sizeof(node_function));
    f->function.name = (char *)name;
    lookup_mode = 7;
    f->function.body = parse_command();
    return f;
}

// Collects assignments, arguments and redirections into three separate lists, so their order
// relative to one another is not kept. It also handles both forms of function definition, as these
// begin like a simple command.
static node *parse_simple(void)
{
    node *n = new_node(N_SIMPLE, sizeof(node_simple));
    n->simple.line = token_line;
    node **atail = &n->simple.assigns, **wtail = &n->simple.args, **rtail = &n->simple.redirs;
    int argument_count = 0;
    int saw_assign = 0, saw_redir = 0;
    double_bracket = 0;
    int first = 1;
    for (;;) {
        // Aliases apply until the command name has been found, so the name is still looked up
        // after assignments or redirections. Or-ing keeps any bits already requested.
        if (!argument_count)
            lookup_mode |= 1;
        int t = read_token();
        if (first && t == T_FUNCTION) {
            first = 0;
            if (read_token() != T_WORD)
                unexpected(T_WORD);
            char *name = word_text;
            // Keyword lookup allows the body to follow the name without parentheses, as in
            // "function f {".
            lookup_mode = 2;
            t = read_token();
            if (t == T_LP) {
                expect(T_RP);
            } else if (t == T_CASE || t == T_FOR || t == T_IF || t == T_UNTIL || t == T_WHILE ||
                       t == T_BEGIN || (t == T_WORD && !strcmp(word_text, "[["))) {
                token_pushed_back = 1;
            } else {
                unexpected(-1);
            }
            return make_function(name);
        }
        first = 0;
        if (t == T_WORD) {
            // Assignments count only ahead of the command name: in "a=1 cmd b=2" the text b=2 is
            // an argument.
            if (!argument_count && is_assignment_word(word_text)) {
                *atail = make_word();
                atail = &(*atail)->word.next;
                saw_assign = 1;
                continue;
            }
            if (!word_quoted) {
                if (!strcmp(word_text, "[["))
                    double_bracket = 1;
                else if (!strcmp(word_text, "]]"))
                    double_bracket = 0;
            }
            *wtail = make_word();
            wtail = &(*wtail)->word.next;
            argument_count++;
            continue;
        }
        if (t == T_REDIR) {
            node *r = last_redirection;
            parse_redirection_target(r);
            *rtail = r;
            rtail = &r->file.next;
            saw_redir = 1;
            continue;
        }
        // Inside double brackets the operators become arguments: "[[ a && b ]]" is passed on as
        // the words [[ a -a b ]].
        if ((t == T_AND || t == T_OR) && double_bracket) {
            word_text = sh_stack_copy_string(t == T_AND ? "-a" : "-o");
            word_substitutions = nullptr;
            *wtail = make_word();
            wtail = &(*wtail)->word.next;
            argument_count++;
            continue;
        }
        // A parenthesis right after a lone first word makes it a function definition. Earlier
        // assignments or redirections rule that out.
        if (t == T_LP && argument_count == 1 && !saw_assign && !saw_redir) {
            expect(T_RP);
            const char *name = n->simple.args->word.text;
            return make_function(name);
        }
        if (t == T_LP)
            unexpected(-1);
        // The token that ends the command, such as ";" or a newline, belongs to the caller.
        token_pushed_back = 1;
        break;
    }
    double_bracket = 0;
    return n;
}

// Forgets what an abandoned parse may have left behind, above all a pushed-back token and pointers
// to here-document records. Input sources are not touched.
void sh_reset_parser(void)
{
    token_pushed_back = 0;
    lookup_mode = 0;
    heredoc_queue = nullptr;
    heredoc_pending = nullptr;
    double_bracket = 0;
}

// Returns a tree, null for a blank line, or END_OF_INPUT. An error inside does not come back
// through this return value, and the reset at the start clears whatever such a parse left.
node *sh_parse_next_command(int interactive)
{
    sh_reset_parser();
    do_prompt = interactive;
    if (interactive)
        sh_set_prompt_text(1);
    return parse_list(LIST_TOP);
}

// Prompt text: the value read as a double-quoted word, then expanded.
char *sh_read_prompt_word(const char *text)
{
    sh_push_string_input(text);
    int saved_do_prompt = do_prompt;
    // Reading the prompt must not itself request a continuation prompt.
    do_prompt = 0;
    int c = read_char();
    node *doc = nullptr;
    read_word(c, SY_DQUOTE, "", 0, WR_PROMPT | WR_HEREDOC, &doc);
    sh_pop_input_source();
    do_prompt = saved_do_prompt;
    // The pointer returned is the N_WORD node cast to char *, not its text, so the caller has to
    // convert it back to a node.
    return (char *)doc;
}

// Lifts the sticky end mark so that the next read tries the descriptor again, for instance after
// end of file was typed at a terminal. A string source without text left reports its end again.
void sh_clear_end_of_input(void)
{
    if (source->left_line < -90)
        source->left_line = 0;
}
