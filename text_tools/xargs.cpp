// xargs: run a command with as many words from standard input as fit.
#include "multicall/core.h"
#include "common/numbers.h"
#include "common/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Builds command lines from the words on standard input and runs them one batch at a time, waiting
// for each run before reading more. The main loop has a reader fill one fixed buffer, appends
// pointers to the finished words after the command's own words, and spawns the result. A batch
// ends at the word limit, a full buffer or the end of input. A word cut off by a full buffer is
// moved to the buffer's start and continued on the next pass, so both readers and the loop share
// this state through X.
enum : uint32_t {
    OPT_t = 0x001, OPT_r = 0x002, OPT_n = 0x004, OPT_s = 0x008, OPT_e = 0x010, OPT_E = 0x020,
    OPT_p = 0x040, OPT_x = 0x080, OPT_0 = 0x100,
};

enum class read_state : char { normal, quoted, escaped };

// The entries of args after the command's own words point into buffer, so they hold only until the
// loop moves the unfinished word down.
struct xargs_state {
    char **args;
    int arg_count, capacity;
    const char *eof_string;
    char *buffer;
    size_t buffer_size;       // bytes for words; the buffer has one more
    size_t filled;            // bytes of the unfinished word at the buffer's start
    bool in_word;
    read_state state;
    char quote;
    bool input_done;
    size_t position;          // where the last read stopped
};

xargs_state X;

void add_word(char *word)
{
    // Growing one slot early keeps room for the null that ends the list.
    if (X.arg_count + 1 >= X.capacity) {
        X.capacity += 256;
        X.args = (char **)must_realloc(X.args, sizeof(char *) * X.capacity);
    }
    X.args[X.arg_count++] = word;
}

void discard_input(void)
{
    // Reads the rest of the input without storing it, so nothing after the end-of-input word
    // reaches a command.
    while (getchar_unlocked() != EOF) {
    }
    X.input_done = true;
}

// Ends the word that starts at start and runs to pos; false when it is the
// end-of-input word.
bool finish_word(size_t start, size_t *pos)
{
    X.buffer[(*pos)++] = 0;
    X.in_word = false;
    char *word = X.buffer + start;
    // The comparison sees the word after quotes and backslashes are removed. A match is never
    // added to args.
    if (X.eof_string && !strcmp(word, X.eof_string)) {
        discard_input();
        return false;
    }
    add_word(word);
    return true;
}

// Reads words up to the limit, blank-separated with quotes and backslashes,
// or NUL-terminated and taken as they are. Returns where the unfinished
// word begins (the position reached when there is none).
size_t xargs_read_words(unsigned word_limit, bool nul_terminated)
{
    size_t pos = X.filled, start = 0;
    unsigned words = 0;
    // A word is in progress once it has a character: quotes alone make none.
    auto store = [&](int c) {
        if (!X.in_word) {
            X.in_word = true;
            start = pos;
        }
        X.buffer[pos++] = (char)c;
    };
    while (!X.input_done && words < word_limit) {
        if (pos >= X.buffer_size)
            break;
        int c = getchar_unlocked();
        if (c == EOF) {
            X.input_done = true;
            if (!X.in_word)
                break;
            if (X.state == read_state::quoted)
                die("unmatched %s quote", X.quote == '\'' ? "single" : "double");
            finish_word(start, &pos);
            break;
        }
        if (nul_terminated) {
            if (c) {
                store(c);
                continue;
            }
            // Two NULs in a row end an empty word.
            if (!X.in_word)
                start = pos;
            finish_word(start, &pos);
            words++;
            continue;
        }
        if (X.state == read_state::escaped) {
            store(c);
            X.state = read_state::normal;
            continue;
        }
        if (X.state == read_state::quoted) {
            if (c == X.quote)
                X.state = read_state::normal;
            else
                store(c);
            continue;
        }
        if (c == ' ' || (c >= '\t' && c <= '\r')) {
            if (X.in_word) {
                if (!finish_word(start, &pos))
                    break;
                words++;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            X.state = read_state::quoted;
            X.quote = (char)c;
        } else if (c == '\\') {
            X.state = read_state::escaped;
        } else {
            store(c);
        }
    }
    X.buffer[pos] = 0;
    X.position = pos;
    return X.in_word ? start : pos;
}

// The answer comes from the terminal because standard input supplies the words. Only the first
// character counts; end of file means no.
bool ask_to_run(void)
{
    FILE *tty = must_fopen_for_read("/dev/tty");
    fputs(" ?...", stderr);
    fflush(nullptr);
    int c = getc(tty);
    int next = c;
    while (next != EOF && next != '\n')
        next = getc(tty);
    fclose(tty);
    return c == 'y' || c == 'Y';
}

}   // namespace

int xargs_main(int argc, char **argv)
{
    memset(&X, 0, sizeof X);
    const char *max_words_text = nullptr, *size_text = nullptr, *eof_e = nullptr, *eof_E = nullptr;
    uint32_t opts = parse_options(argv, "+trn:s:e::E:px0", &max_words_text, &size_text, &eof_e, &eof_E);
    if (opts & OPT_e)
        X.eof_string = eof_e;
    if (opts & OPT_E)
        X.eof_string = eof_E && *eof_E ? eof_E : nullptr;
    if (opts & OPT_0)
        X.eof_string = nullptr;     // NUL-terminated words are data, never an end marker
    if (opts & OPT_p)
        opts |= OPT_t;
    static char *echo_only[] = {(char *)"echo", nullptr};
    char **command = argv[optind] ? argv + optind : echo_only;
    int command_words = 0;
    long size = opts & OPT_s ? (long)must_parse_uint_range(size_text, 10, 1, INT_MAX) : 30720;
    for (; command[command_words]; command_words++)
        size -= strlen(command[command_words]) + 1;
    if (size <= 0)
        die("can't fit single argument within argument list size limit");
    unsigned word_limit = opts & OPT_n ? must_parse_uint_range(max_words_text, 10, 1, INT_MAX) : (unsigned)size;
    X.buffer_size = size;
    X.buffer = (char *)must_alloc_zeroed(size + 1);
    X.capacity = (command_words + 256) / 256 * 256;
    X.args = (char **)must_alloc(sizeof(char *) * X.capacity);
    memcpy(X.args, command, sizeof(char *) * command_words);

    int status = 0;
    for (bool first = true;; first = false) {
        X.arg_count = command_words;
        size_t unfinished = xargs_read_words(word_limit, opts & OPT_0);
        add_word(nullptr);
        X.arg_count--;
        if (X.arg_count == command_words) {
            if (X.in_word)
                die("argument line too long");
            if ((opts & OPT_r) || !first)
                return status;
        }
        bool run = true;
        if (opts & OPT_t) {
            for (int i = 0; i < X.arg_count; i++)
                fprintf(stderr, i ? " %s" : "%s", X.args[i]);
            if (opts & OPT_p)
                run = ask_to_run();
            else
                fputc('\n', stderr);
        }
        if (run) {
            int result = spawn_and_wait(X.args);
            if (result < 0) {
                report_perror_text(X.args[0]);
                return errno == ENOENT ? 127 : 126;
            }
            if (result == 255) {
                report_error("%s: exited with status 255; aborting", X.args[0]);
                return 124;
            }
            if (result >= 384) {
                report_error("'%s' terminated by signal %d", X.args[0], result - 384);
                return 125;
            }
            // One failed run fails the whole job, whatever runs after it.
            if (result)
                status = 123;
        }
        if (X.input_done && !X.in_word)
            return status;
        X.filled = X.in_word ? X.position - unfinished : 0;
        memmove(X.buffer, X.buffer + unfinished, X.filled);
    }
    (void)argc;
}
