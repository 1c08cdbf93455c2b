// What the downloader's HTTP and FTP halves share: the run record, the
// buffered peer connection and its line reader, and the guarded connect.
#pragma once

#include <cstdint>
#include <sys/types.h>

struct socket_address;

// Bytes from one peer pass through this buffer, so that the reply lines and
// the body that arrived with them are read from the same place.
struct wget_connection {
    int fd;
    pid_t tunnel;   // the openssl child behind fd, or 0
    unsigned start, end;
    bool received;   // anything at all came from the peer
    char buffer[4096];
};

struct wget_url {
    char *allocated;
    const char *scheme;   // "http", "https" or "ftp"
    char *host;           // with the port text, if any
    char *path;           // without its leading "/"
    char *user;           // percent-decoded, or null
    unsigned port;        // the scheme's default
};

struct wget_state {
    const char *output_name, *directory, *proxy_switch, *user_agent, *post_data;
    char *extra_headers;
    int timeout;
    unsigned replaced_headers;
    bool quiet, spider, insecure;
    int output_fd;
    int open_flags;
    unsigned long long content_length, resume_offset, transferred;
    bool length_known, chunked;
    // Progress display: sizes in bytes, times in milliseconds.
    unsigned long long shown_size;
    uint64_t last_display, last_change, start_time;
    const char *shown_name;
    char line[4096];
};

extern wget_state *wget_run;

// Connection set-up over a descriptor; the buffer starts empty.
void wget_attach(wget_connection *connection, int fd);
void wget_close(wget_connection *connection);
// One line, cut at its first newline and then at its first carriage return,
// in wget_run->line; the rest of an overlong line is read and dropped. Ends
// the process at end of stream or when the timeout fires.
char *wget_read_line(wget_connection *connection);
// Up to size bytes, the buffered ones first; read(2)'s result otherwise.
ssize_t wget_receive(wget_connection *connection, char *data, size_t size);
// The text without its control characters, in a buffer that the next call
// reuses: server text is shown to a terminal.
const char *wget_visible(const char *text);
// Reports "restart failed" and rewinds the output: the download starts over.
void wget_drop_resume(void);
// A TCP connection to the address, ending the process on failure or timeout.
int wget_connect(const socket_address *address);

// The FTP exchange up to the data transfer: logs in, asks for the size
// (setting the content length), handles the resume offset and starts RETR.
// Returns the data connection's descriptor; ends the process on failure.
int wget_ftp_start(wget_connection *control, const wget_url *target, const socket_address *server);
// After the data: the final reply must be 226.
void wget_ftp_finish(wget_connection *control);
