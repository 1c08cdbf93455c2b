// wget's FTP exchange: login, binary type, SIZE, passive data connection,
// REST for resumption and RETR; the final reply after the data.
#include "net_tools/wget_private.h"

#include "common/numbers.h"
#include "common/socket_address.h"
#include "multicall/core.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#define W wget_run

// Sends "command argument" and reads reply lines up to the last one of the
// reply (three digits and a space); returns its code, the text in the line.
static int ftp_command(wget_connection *control, const char *command, const char *argument)
{
    if (command) {
        char *text = must_asprintf("%s%s\r\n", command, argument ? argument : "");
        if (full_write(control->fd, text, strlen(text)) != (ssize_t)strlen(text))
            die_perror("error sending request");
        free(text);
    }
    for (;;) {
        char *line = wget_read_line(control);
        if (line[0] >= '0' && line[0] <= '9' && strlen(line) >= 4 && line[3] == ' ')
            return atoi(line);
    }
}

[[noreturn]] static void bad_response(const char *command)
{
    die("bad response to %s: %s", command, wget_visible(W->line));
}

static void log_in(wget_connection *control, const wget_url *target)
{
    char *user = must_strdup(target->user ? target->user : "anonymous:corvane@");
    char *colon = strchr(user, ':');
    const char *password = "";
    if (colon) {
        *colon = '\0';
        password = colon + 1;
    }
    int code = ftp_command(control, "USER ", user);
    if (code == 331)
        code = ftp_command(control, "PASS ", password);
    if (code != 230)
        die("ftp login: %s", wget_visible(W->line));
    free(user);
}

int wget_ftp_start(wget_connection *control, const wget_url *target, const socket_address *server)
{
    wget_attach(control, wget_connect(server));
    if (ftp_command(control, nullptr, nullptr) != 220)
        die("%s", wget_visible(W->line));
    log_in(control, target);
    ftp_command(control, "TYPE I", nullptr);
    if (ftp_command(control, "SIZE ", target->path) == 213) {
        char *end;
        errno = 0;
        long long size = text_to_ll(W->line + 4, &end, 10);
        if (errno || size < 0)
            die("SIZE value is garbage");
        W->content_length = (unsigned long long)size;
        W->length_known = true;
    }
    if (ftp_command(control, "PASV", nullptr) != 227)
        bad_response("PASV");
    char *close_paren = strrchr(W->line, ')');
    if (close_paren)
        *close_paren = '\0';
    char *last = strrchr(W->line, ',');
    if (!last)
        bad_response("PASV");
    *last = '\0';
    char *previous = strrchr(W->line, ',');
    if (!previous)
        bad_response("PASV");
    unsigned low = must_parse_uint_range(last + 1, 0, 255);
    unsigned high = must_parse_uint_range(previous + 1, 0, 255);

    // The data connection goes where the control connection went: the
    // address in the reply could point anywhere.
    socket_address *data_address = (socket_address *)must_memdup(server, sizeof server->length + (size_t)server->length);
    set_socket_address_port(data_address, htons((uint16_t)(high << 8 | low)));
    int data = wget_connect(data_address);
    free(data_address);

    if (W->resume_offset) {
        char offset[24];
        snprintf(offset, sizeof offset, "%llu", W->resume_offset);
        if (ftp_command(control, "REST ", offset) != 350)
            wget_drop_resume();
        else if (W->length_known)
            W->content_length = W->content_length > W->resume_offset ? W->content_length - W->resume_offset : 0;
    }
    if (ftp_command(control, "RETR ", target->path) > 150)
        bad_response("RETR");
    return data;
}

void wget_ftp_finish(wget_connection *control)
{
    if (ftp_command(control, nullptr, nullptr) != 226)
        die("ftp error: %s", wget_visible(W->line));
}
