// telnet: an interactive TELNET client with the negotiation for echo,
// suppress-go-ahead, terminal type, window size and automatic login, and a
// console escape menu.
#include "common/options.h"
#include "common/signals.h"
#include "common/socket_address.h"
#include "common/terminal.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

// Relays bytes between the terminal and one TELNET connection, answering option requests on the
// way. telnet_main connects, moves the socket to NET and polls both sides. Keystrokes pass through
// send_terminal_input, which expands some bytes; network data passes through
// process_network_input, a state machine that strips commands out of data_buffer in place. Replies
// collect in negotiation and leave together when room runs out or a read has been worked through.
// flags and charmode record what was agreed about echo and so choose between raw and saved
// terminal settings. Both directions share data_buffer, so one read must be handled before the
// next.
enum : unsigned char {
    IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254,
    OPT_ECHO = 1, OPT_SGA = 3, OPT_TTYPE = 24, OPT_NAWS = 31, OPT_NEW_ENVIRON = 39,
    SUB_IS = 0, SUB_VAR = 0, SUB_VALUE = 1,
};

enum { NET = 3, DATA_SIZE = 128, NEGOTIATION_SIZE = 128 };
enum receive_state { TS_NORMAL, TS_COPY, TS_IAC, TS_OPTION, TS_SUB, TS_SUB_IAC, TS_CR };
enum character_mode { CHARMODE_TRY, CHARMODE_ON, CHARMODE_OFF };
enum { FLAG_ECHO = 1, FLAG_SGA = 2 };

static unsigned char data_buffer[DATA_SIZE];
static unsigned char negotiation[NEGOTIATION_SIZE];
static int negotiation_length;
// Outlives a call of process_network_input, because a command can be split between two reads: an
// IAC that ends one read is completed by the first byte of the next.
static int state = TS_NORMAL;
static unsigned char last_verb;
// TRY lets an echo agreement switch to character mode. OFF, set on entering line mode, makes
// answer_option refuse the server's echo until the menu's c command puts TRY back.
static int charmode = CHARMODE_TRY;
static unsigned flags;
// Stays false when standard input is not a terminal; the two mode switches then do nothing.
static bool have_terminal;
static termios saved_terminal, raw_terminal;
static const char *terminal_type;
static const char *login_user;
static unsigned window_width, window_height;

static void write_terminal(const char *text)
{
    full_write(1, text, strlen(text));
}

static void restore_terminal(void)
{
    if (have_terminal)
        tcsetattr(0, TCSADRAIN, &saved_terminal);
}

static void raw_terminal_mode(void)
{
    if (have_terminal)
        tcsetattr(0, TCSADRAIN, &raw_terminal);
}

[[noreturn]] static void finish(int status)
{
    // Terminal settings outlast the process, so a raw terminal left behind would spoil the shell
    // that follows.
    restore_terminal();
    exit(status);
}

static void flush_negotiation(void)
{
    if (negotiation_length)
        full_write(NET, negotiation, (size_t)negotiation_length);
    negotiation_length = 0;
}

// Room for `size` more bytes, flushing first when they would not fit.
static void reserve_negotiation(int size)
{
    // A flush empties the buffer, so the promise of room holds for a size of at most
    // NEGOTIATION_SIZE.
    if (negotiation_length + size > NEGOTIATION_SIZE)
        flush_negotiation();
}

static void put_byte(unsigned char c)
{
    // No bounds check here: the caller must have reserved the whole sequence first.
    negotiation[negotiation_length++] = c;
}

static void put_option(unsigned char verb, unsigned char option)
{
    reserve_negotiation(3);
    put_byte(IAC);
    put_byte(verb);
    put_byte(option);
}

// A subnegotiation whose text is cut to what one buffer holds.
static void put_subnegotiation(unsigned char option, const unsigned char *head, int head_length, const char *text)
{
    // Three bytes open the sequence and two close it. The one-byte head of the terminal type
    // leaves 128 - 3 - 1 - 2 = 122 bytes of text, the seven-byte head of the user name 116.
    int room = NEGOTIATION_SIZE - 3 - head_length - 2;
    int length = (int)strnlen(text, (size_t)room);
    reserve_negotiation(3 + head_length + length + 2);
    put_byte(IAC);
    put_byte(SB);
    put_byte(option);
    for (int i = 0; i < head_length; i++)
        put_byte(head[i]);
    memcpy(negotiation + negotiation_length, text, (size_t)length);
    negotiation_length += length;
    put_byte(IAC);
    put_byte(SE);
}

// A size byte of 255 is doubled, or the peer would read a command.
static void put_size_byte(unsigned value)
{
    put_byte((unsigned char)value);
    if ((unsigned char)value == IAC)
        put_byte(IAC);
}

static void put_window_size(void)
{
    // The worst case: three bytes for WILL, three to open, four size bytes each doubled, two to
    // close, 16 together.
    reserve_negotiation(3 + 3 + 8 + 2);
    put_byte(IAC);
    put_byte(WILL);
    put_byte(OPT_NAWS);
    put_byte(IAC);
    put_byte(SB);
    put_byte(OPT_NAWS);
    // High byte first: a width of 80 goes out as 0, 80 and a width of 511 as 1, 255, 255.
    put_size_byte(window_width >> 8);
    put_size_byte(window_width & 0xff);
    put_size_byte(window_height >> 8);
    put_size_byte(window_height & 0xff);
    put_byte(IAC);
    put_byte(SE);
}

static void announce_mode(const char *mode, char escape)
{
    char text[96];
    snprintf(text, sizeof(text), "\r\nEntering %s mode\r\nEscape character is '^%c'.\r\n", mode, escape);
    write_terminal(text);
}

// Character mode is entered from TRY alone, and line mode only when charmode is not yet OFF, so a
// repeated call with unchanged flags does nothing. The escape key differs because raw mode
// delivers Ctrl-C as plain data, while in line mode it raises SIGINT.
static void update_console_mode(void)
{
    if ((flags & FLAG_ECHO) && charmode == CHARMODE_TRY) {
        charmode = CHARMODE_ON;
        announce_mode("character", ']');
        raw_terminal_mode();
    } else if (!(flags & FLAG_ECHO) && charmode != CHARMODE_OFF) {
        charmode = CHARMODE_OFF;
        announce_mode("line", 'C');
        restore_terminal();
    }
}

// True when the verb asks for what the flag already says.
static bool verb_matches(unsigned flag)
{
    // WILL counts as on, any other verb as off. A request that matches the flag gets no reply,
    // which keeps the two ends from answering each other without end.
    return (last_verb == WILL) == !!(flags & flag);
}

static void answer_option(unsigned char option)
{
    switch (option) {
    case OPT_ECHO:
        // DO asks this client to echo what the server sends, which it refuses in either mode.
        if (last_verb == DO) {
            put_option(WONT, OPT_ECHO);
            return;
        }
        if (last_verb == DONT || verb_matches(FLAG_ECHO))
            return;
        // In line mode the flag stays clear, so an offer of WILL is answered DONT. Otherwise the
        // flag flips first and the reply states its new value: clear plus WILL gives DO.
        if (charmode != CHARMODE_OFF)
            flags ^= FLAG_ECHO;
        put_option(flags & FLAG_ECHO ? DO : DONT, OPT_ECHO);
        update_console_mode();
        write_terminal("\r\n");
        return;
    case OPT_SGA:
        if (verb_matches(FLAG_SGA))
            return;
        flags ^= FLAG_SGA;
        put_option(flags & FLAG_SGA ? DO : DONT, OPT_SGA);
        return;
    case OPT_TTYPE:
        // Without TERM there would be no name to send in the subnegotiation, so the option is
        // refused.
        put_option(terminal_type ? WILL : WONT, OPT_TTYPE);
        return;
    case OPT_NEW_ENVIRON:
        put_option(login_user ? WILL : WONT, OPT_NEW_ENVIRON);
        return;
    case OPT_NAWS:
        put_window_size();
        return;
    default:
        // Other options are refused. WONT and DONT already mean off and get no reply.
        if (last_verb == WILL)
            put_option(DONT, option);
        else if (last_verb == DO)
            put_option(WONT, option);
    }
}

static void answer_subnegotiation(unsigned char option)
{
    if (option == OPT_TTYPE && terminal_type) {
        static const unsigned char head[] = {SUB_IS};
        put_subnegotiation(OPT_TTYPE, head, sizeof(head), terminal_type);
    } else if (option == OPT_NEW_ENVIRON && login_user) {
        static const unsigned char head[] = {SUB_IS, SUB_VAR, 'U', 'S', 'E', 'R', SUB_VALUE};
        put_subnegotiation(OPT_NEW_ENVIRON, head, sizeof(head), login_user);
    }
}

// In TS_NORMAL bytes stay where they are. The first IAC or CR sets copy, the write position, and
// from then on kept bytes move down over dropped ones; copy does not pass the byte being read. A
// read that begins inside a command starts with copy at 0.
static void process_network_input(int length)
{
    int copy = 0;
    for (int i = 0; i < length; i++) {
        unsigned char c = data_buffer[i];
        switch (state) {
        case TS_NORMAL:
            if (c == IAC) {
                copy = i;
                state = TS_IAC;
            } else if (c == '\r') {
                // The CR is kept, so writing resumes after it. For the bytes a, CR, NUL, b, copy
                // becomes 2, the NUL is dropped and b lands at index 2: three bytes are printed.
                copy = i + 1;
                state = TS_CR;
            }
            break;
        case TS_CR:
            state = TS_COPY;
            if (c == '\0')
                break;
            [[fallthrough]];
        case TS_COPY:
            if (c == IAC) {
                state = TS_IAC;
                break;
            }
            data_buffer[copy++] = c;
            if (c == '\r')
                state = TS_CR;
            break;
        case TS_IAC:
            // A doubled IAC stands for one data byte of 255.
            if (c == IAC) {
                data_buffer[copy++] = c;
                state = TS_COPY;
            } else if (c == SB) {
                state = TS_SUB;
            } else if (c == WILL || c == WONT || c == DO || c == DONT) {
                last_verb = c;
                state = TS_OPTION;
            } else {
                state = TS_COPY;
            }
            break;
        case TS_OPTION:
            answer_option(c);
            state = TS_COPY;
            break;
        case TS_SUB:
            if (c == IAC)
                state = TS_SUB_IAC;
            else
                answer_subnegotiation(c);
            break;
        case TS_SUB_IAC:
            state = c == SE ? TS_COPY : TS_SUB;
            break;
        }
    }
    // Replies arise only after TS_NORMAL has been left, and the loop does not return to it, so a
    // pass that ends there has nothing to flush or shorten. An unfinished state other than TS_COPY
    // is kept for the next read.
    if (state != TS_NORMAL) {
        flush_negotiation();
        if (state == TS_COPY)
            state = TS_NORMAL;
        length = copy;
    }
    if (length)
        full_write(1, data_buffer, (size_t)length);
}

static void console_escape(void)
{
    // Raw mode turns off the signal keys, so SIGINT is taken to mean line mode and any other entry
    // character mode. The l command is accepted only from character mode and c only from line
    // mode. Coming from line mode, the terminal goes raw so that one key answers without Enter.
    bool from_signal = last_signal == SIGINT;
    if (from_signal)
        raw_terminal_mode();
    write_terminal("\r\nConsole escape. Commands are:\r\n\n"
                   " l\tgo to line mode\r\n"
                   " c\tgo to character mode\r\n"
                   " z\tsuspend telnet\r\n"
                   " e\texit telnet\r\n");
    unsigned char c;
    if (safe_read(0, &c, 1) <= 0)
        finish(1);
    if (c == 'l' && !from_signal) {
        charmode = CHARMODE_TRY;
        flags &= ~(FLAG_ECHO | FLAG_SGA);
        update_console_mode();
        put_option(DONT, OPT_ECHO);
        put_option(DONT, OPT_SGA);
        flush_negotiation();
    } else if (c == 'c' && from_signal) {
        // Line mode left charmode at OFF, from which update_console_mode would not enter character
        // mode.
        charmode = CHARMODE_TRY;
        flags |= FLAG_ECHO | FLAG_SGA;
        update_console_mode();
        // The flags are set before asking, so a server that answers WILL matches them and triggers
        // no further reply.
        put_option(DO, OPT_ECHO);
        put_option(DO, OPT_SGA);
        flush_negotiation();
    } else if (c == 'z') {
        restore_terminal();
        // Process 0 means the whole process group, so a pipeline around telnet stops as a unit.
        // The saved settings go back first, for the shell.
        kill(0, SIGTSTP);
        raw_terminal_mode();
    } else if (c == 'e') {
        finish(0);
    } else {
        write_terminal("continuing...\r\n");
        if (from_signal)
            restore_terminal();
    }
    // Without this reset telnet_main would open the menu again at once.
    last_signal = 0;
}

// Every input byte can double (IAC, CR, LF), so the output has twice the room.
static void send_terminal_input(int length)
{
    unsigned char out[2 * DATA_SIZE];
    int n = 0;
    for (int i = 0; i < length; i++) {
        unsigned char c = data_buffer[i];
        if (c == 29) {
            // What came before the escape key still goes out.
            if (n)
                full_write(NET, out, (size_t)n);
            console_escape();
            return;
        }
        if (c == IAC) {
            out[n++] = IAC;
            out[n++] = IAC;
        } else if (c == '\r' || c == '\n') {
            // Enter arrives as LF in line mode and as CR in raw mode; the server gets CR LF for
            // both.
            out[n++] = '\r';
            out[n++] = '\n';
        } else {
            out[n++] = c;
        }
    }
    if (n)
        full_write(NET, out, (size_t)n);
}

int telnet_main(int argc, char **argv)
{
    get_terminal_size(0, &window_width, &window_height);
    terminal_type = getenv("TERM");
    if (tcgetattr(0, &saved_terminal) == 0) {
        have_terminal = true;
        raw_terminal = saved_terminal;
        cfmakeraw(&raw_terminal);
    }
    const char *user = nullptr;
    uint32_t options = parse_options(argv, "al:", &user);
    if (options & 1)
        login_user = getenv("USER");
    // Applied after -a, so a name given with -l wins over USER.
    if (options & 2)
        login_user = user;
    if (argc - optind < 1 || argc - optind > 2)
        show_usage();
    unsigned port = port_from_text(argv[optind + 1], "tcp", 23);
    int fd = connect_stream_to(argv[optind], (int)port);
    // The other functions write to the constant NET, so the connection must sit at descriptor 3
    // before they run.
    if (fd != NET)
        must_move_fd(fd, NET);
    set_keepalive(NET);
    struct sigaction action = {};
    action.sa_handler = record_signal;
    sigaction(SIGINT, &action, nullptr);

    pollfd watched[2] = {{0, POLLIN, 0}, {NET, POLLIN, 0}};
    for (;;) {
        // A SIGINT caught outside the wait would otherwise wait for the next input.
        if (last_signal == SIGINT) {
            console_escape();
            continue;
        }
        // A signal makes poll fail. After SIGINT the menu opens; for other errors the one-second
        // sleep keeps a lasting failure from spinning.
        if (poll(watched, 2, -1) < 0) {
            if (last_signal == SIGINT)
                console_escape();
            else
                sleep(1);
            continue;
        }
        // Any event counts, not just POLLIN: a hang-up or an error then shows in the result of the
        // read.
        if (watched[0].revents) {
            ssize_t n = safe_read(0, data_buffer, DATA_SIZE);
            if (n <= 0)
                finish(0);
            send_terminal_input((int)n);
        }
        if (watched[1].revents) {
            ssize_t n = safe_read(NET, data_buffer, DATA_SIZE);
            if (n <= 0) {
                write_terminal("Connection closed by foreign host\r\n");
                finish(1);
            }
            process_network_input((int)n);
        }
    }
}
