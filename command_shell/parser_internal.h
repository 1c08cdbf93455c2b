// Private declarations shared by the shell's input sources, lexer and parser.
#pragma once

#include "command_shell/shell.h"

enum { END_OF_INPUT_CHAR = 256, END_OF_ALIAS = 257 };

// ---- input sources (input_sources.cpp) ---------------------------------------------
struct sh_pushed_string {
    sh_pushed_string *previous;
    const char *saved_next;
    int saved_left;
    void *alias;
    char *owned_text;   // heap text to free when done (re-read delimiter lines)
    int ends_in_blank;
};

struct sh_input_source {
    sh_input_source *previous;
    int line;
    int fd;
    int left_line;
    int left_buffer;
    const char *next;
    char *buffer;
    sh_pushed_string *strings;
    sh_pushed_string first;
    char *owned_string;
};

extern sh_input_source *sh_source;
extern int sh_lookup_mode;   // 1 aliases, 2 keywords, 4 skip newlines: for the next token
extern int sh_do_prompt;
void sh_push_alias_text(const char *text, void *alias, char *owned);
int sh_refill(void);

static inline int read_char(void)
{
    if (--sh_source->left_line >= 0)
        return (unsigned char)*sh_source->next++;
    int c = sh_refill();
    if (c >= END_OF_INPUT_CHAR)
        sh_source->next++;   // keeps unread_char exact
    return c;
}

static inline void unread_char(void)
{
    sh_source->left_line++;
    sh_source->next--;
}

// ---- lexer (lexer.cpp) --------------------------------------------------------------------
enum {
    T_EOF, T_NL, T_REDIR, T_WORD, T_SEMI, T_BG, T_AND, T_OR, T_PIPE, T_LP, T_RP, T_DSEMI, T_BQ,
    T_NOT, T_CASE, T_DO, T_DONE, T_ELIF, T_ELSE, T_ESAC, T_FI, T_FOR, T_FUNCTION, T_IF, T_IN,
    T_THEN, T_UNTIL, T_WHILE, T_BEGIN, T_END
};
extern const char *const sh_token_text[];

// A here-document whose body is read after the line that holds its `<<`.
struct sh_heredoc_record {
    sh_heredoc_record *next;
    node *redirection;
    char *delimiter;
    int strip_tabs;
};

// The token just read, for the parser.
extern int sh_token_line;
extern int sh_last_token;
extern int sh_token_pushed_back;
extern char *sh_word_text;
extern int sh_word_quoted;
extern node_list *sh_word_substitutions;
extern node *sh_last_redirection;
extern sh_heredoc_record *sh_heredoc_queue;
extern sh_heredoc_record *sh_heredoc_pending;   // made by the redirection just scanned
extern int sh_double_bracket;
extern int sh_dollar_paren_depth;   // $( being parsed around the current token
int sh_read_token(void);
[[noreturn]] void sh_syntax_error(const char *detail);
[[noreturn]] void sh_unexpected(int expected);

// ---- parser (parser.cpp) ------------------------------------------------------------------
enum { LIST_TOP, LIST_INNER, LIST_EMPTY_OK };
node *sh_parse_list(int mode);   // command substitutions in words
