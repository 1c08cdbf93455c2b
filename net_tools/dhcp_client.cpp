// vovuri: the DHCP client. Obtains, renews, rebinds and releases an IPv4
// lease for one interface and reports each event to an event script.
#include "net_tools/dhcp.h"
#include "common/daemon_support.h"
#include "common/options.h"
#include "common/devices.h"
#include "common/descriptors.h"
#include "common/clocks.h"
#include "common/pid_file.h"
#include "common/signals.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <syslog.h>
#include <unistd.h>

enum {
    OPT_C = 1 << 0,
    OPT_V = 1 << 1,
    OPT_H = 1 << 2,
    OPT_h = 1 << 3,
    OPT_F = 1 << 4,
    OPT_i = 1 << 5,
    OPT_n = 1 << 6,
    OPT_p = 1 << 7,
    OPT_q = 1 << 8,
    OPT_R = 1 << 9,
    OPT_r = 1 << 10,
    OPT_s = 1 << 11,
    OPT_T = 1 << 12,
    OPT_t = 1 << 13,
    OPT_S = 1 << 14,
    OPT_A = 1 << 15,
    OPT_O = 1 << 16,
    OPT_o = 1 << 17,
    OPT_x = 1 << 18,
    OPT_f = 1 << 19,
    OPT_B = 1 << 20,
    OPT_b = 1 << 21,
};

enum dhcp_client_state : uint8_t {
    SELECTING,
    REQUESTING,
    BOUND,
    RENEWING,
    REBINDING,
    RENEW_REQUESTED,
    RELEASED,
};

enum receive_mode : uint8_t { RECEIVE_OFF, RECEIVE_UDP, RECEIVE_RAW };

static const uint8_t broadcast_hardware[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Configuration, fixed after start-up but for the interface's index and
// hardware address, which are read again as the loop runs.
static const char *interface_name;
static int interface_index;
static uint8_t hardware[6];
static const char *script_path;
static const char *pidfile_path;
static pid_t pidfile_owner;
static uint8_t *client_id, *vendor_class, *host_name, *fqdn;
static uint8_t request_set[32];
static dhcp_option_list *user_options;
static uint32_t options;
static int signal_pipe[2];
static unsigned discovers_reported;

// The state of the loop: its functions share it.
static dhcp_client_state state;
static receive_mode mode;
static int listen_fd = -1;
static uint32_t transaction_id, requested_address, server_address;
static int timeout, already_waited, packet_count;
static uint16_t first_time;
static int pause_seconds, retries, try_again_seconds;

static const char *dotted(uint32_t address)
{
    struct in_addr a;
    a.s_addr = address;
    return inet_ntoa(a);
}

// A transaction id others on the link cannot guess.
static uint32_t random_xid(void)
{
    uint32_t value;
    if (getrandom(&value, sizeof value, 0) == (ssize_t)sizeof value)
        return value;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && full_read(fd, &value, sizeof value) == (ssize_t)sizeof value) {
        close(fd);
        return value;
    }
    if (fd >= 0)
        close(fd);
    return (uint32_t)now_us() ^ (uint32_t)getpid() << 16;
}

// ---- the event script -------------------------------------------------------

static void run_script(const dhcp_packet *packet, const char *event)
{
    char **environment = dhcp_script_environment(packet, interface_name);
    for (char **e = environment; *e; e++)
        putenv(*e);
    char *argv[] = {(char *)script_path, (char *)event, nullptr};
    spawn_and_wait(argv);
    for (char **e = environment; *e; e++) {
        unset_env_entry(*e);
        free(*e);
    }
    free(environment);
}

// ---- messages -----------------------------------------------------------------

static void init_message(dhcp_packet *packet, int type, uint32_t xid)
{
    dhcp_init_header(packet, type);
    packet->xid = xid;
    uint16_t now = (uint16_t)time(nullptr);
    if (!first_time)
        first_time = now;
    packet->secs = htons((uint16_t)(now - first_time));
    memcpy(packet->chaddr, hardware, 6);
    if (client_id)
        dhcp_add_option_bytes(packet, client_id);
}

static void add_common_options(dhcp_packet *packet)
{
    dhcp_add_simple_option(packet, DHCP_MAX_SIZE, 576);
    uint8_t list[2 + 256];
    unsigned count = 0;
    for (unsigned code = 0; code < 256; code++)
        if (request_set[code / 8] & (1u << (code % 8)))
            list[2 + count++] = (uint8_t)code;
    if (count) {
        list[0] = DHCP_PARAMETER_REQUEST;
        list[1] = (uint8_t)count;
        dhcp_add_option_bytes(packet, list);
    }
    if (vendor_class)
        dhcp_add_option_bytes(packet, vendor_class);
    if (host_name)
        dhcp_add_option_bytes(packet, host_name);
    if (fqdn)
        dhcp_add_option_bytes(packet, fqdn);
    if ((options & OPT_B) && !packet->ciaddr)
        packet->flags |= htons(0x8000);
    for (dhcp_option_list *node = user_options; node; node = node->next)
        dhcp_add_option_bytes(packet, node->option);
}

static void broadcast(const dhcp_packet *packet, uint32_t source)
{
    dhcp_send_raw(packet, source, DHCP_CLIENT_PORT, INADDR_BROADCAST, DHCP_SERVER_PORT, broadcast_hardware,
                  interface_index);
}

static void send_discover(void)
{
    dhcp_packet packet;
    init_message(&packet, DHCPDISCOVER, transaction_id);
    if (requested_address)
        dhcp_add_simple_option(&packet, DHCP_REQUESTED_IP, requested_address);
    add_common_options(&packet);
    if (discovers_reported < 3) {
        discovers_reported++;
        report_error("sending %s", "discover");
    }
    broadcast(&packet, INADDR_ANY);
}

static void send_select(void)
{
    dhcp_packet packet;
    init_message(&packet, DHCPREQUEST, transaction_id);
    dhcp_add_simple_option(&packet, DHCP_REQUESTED_IP, requested_address);
    dhcp_add_simple_option(&packet, DHCP_SERVER_ID, server_address);
    add_common_options(&packet);
    report_error("sending select for %s", dotted(requested_address));
    broadcast(&packet, INADDR_ANY);
}

// To the server when one is known, else broadcast from our address.
static void send_from_lease(const dhcp_packet *packet, uint32_t server)
{
    if (server)
        dhcp_send_udp(packet, requested_address, DHCP_CLIENT_PORT, server, DHCP_SERVER_PORT);
    else
        broadcast(packet, requested_address);
}

static void send_renew(uint32_t server)
{
    dhcp_packet packet;
    init_message(&packet, DHCPREQUEST, transaction_id);
    packet.ciaddr = requested_address;
    add_common_options(&packet);
    report_error("sending %s", "renew");
    send_from_lease(&packet, server);
}

static void send_release(void)
{
    dhcp_packet packet;
    init_message(&packet, DHCPRELEASE, random_xid());
    packet.ciaddr = requested_address;
    dhcp_add_simple_option(&packet, DHCP_SERVER_ID, server_address);
    report_error("sending %s", "release");
    send_from_lease(&packet, server_address);
}

// ---- process steps --------------------------------------------------------------

static void set_receive_mode(receive_mode new_mode)
{
    if (listen_fd >= 0)
        close(listen_fd);
    listen_fd = -1;
    if (new_mode == RECEIVE_UDP)
        listen_fd = dhcp_udp_listen_socket(DHCP_CLIENT_PORT, interface_name);
    else if (new_mode == RECEIVE_RAW)
        listen_fd = dhcp_raw_listen_socket(interface_index);
    if (listen_fd >= 0)
        set_close_on_exec(listen_fd);
    mode = new_mode;
}

static void release_lease(void)
{
    if (state == BOUND || state == RENEWING || state == REBINDING) {
        char *requested = must_strdup(dotted(requested_address));
        report_error("unicasting a release of %s to %s", requested, dotted(server_address));
        free(requested);
        send_release();
        run_script(nullptr, "deconfig");
    }
    report_error("entering released state");
    set_receive_mode(RECEIVE_OFF);
    state = RELEASED;
}

// Every exit path but a failed start: the pid file goes with the process.
static void remove_own_pid_file(void)
{
    // Forked helpers that exit through stdio must not take it along.
    if (getpid() == pidfile_owner)
        remove_pid_file(pidfile_path);
}

[[noreturn]] static void client_exit(int status, bool may_release)
{
    if (may_release && (options & OPT_R))
        release_lease();
    exit(status);
}

static void go_background(void)
{
    daemonize(0);
    message_targets &= (uint8_t)~MESSAGE_TO_STDERR;
    options = (options | OPT_f) & ~OPT_b;
    pidfile_owner = getpid();
    write_pid_file(pidfile_path);
}

static void signal_to_pipe(int signal_number)
{
    int saved = errno;
    uint8_t byte = (uint8_t)signal_number;
    // Only async-safe calls here: a message without stdio.
    if (write(signal_pipe[1], &byte, 1) != 1 && (message_targets & MESSAGE_TO_STDERR)) {
        static const char text[] = "vovuri: can't send signal\n";
        if (write(2, text, sizeof text - 1) < 0) {
        }
    }
    errno = saved;
}

// ---- the state machine ------------------------------------------------------------

static void lease_failure(void)
{
    run_script(nullptr, "leasefail");
    if (options & OPT_b) {
        report_error("no lease, forking to background");
        go_background();
    } else if (options & OPT_n) {
        report_error("no lease, failing");
        client_exit(1, false);
    }
    timeout = try_again_seconds;
    already_waited = 0;
    packet_count = 0;
}

static void start_over(void)
{
    state = SELECTING;
    first_time = 0;
    timeout = already_waited = packet_count = 0;
}

// The renewing branch onwards: shared by timeouts and SIGUSR1.
static void renew_or_rebind(void)
{
    if ((state == RENEWING || state == RENEW_REQUESTED) && timeout > 60) {
        send_renew(server_address);
        timeout /= 2;
        already_waited = 0;
        return;
    }
    state = REBINDING;
    set_receive_mode(RECEIVE_RAW);
    if (timeout > 0) {
        send_renew(0);
        timeout /= 2;
        already_waited = 0;
        return;
    }
    report_error("lease lost, entering init state");
    run_script(nullptr, "deconfig");
    start_over();
}

static void handle_timeout(void)
{
    if (dhcp_read_interface(interface_name, &interface_index, nullptr, hardware) != 0)
        client_exit(0, true);
    if (client_id)
        memcpy(client_id + 3, hardware, 6);
    switch (state) {
    case SELECTING:
        if (retries == 0 || packet_count < retries) {
            if (packet_count == 0)
                transaction_id = random_xid();
            send_discover();
            timeout = pause_seconds;
            packet_count++;
            already_waited = 0;
        } else {
            lease_failure();
        }
        break;
    case REQUESTING:
        if (packet_count < 3) {
            send_select();
            timeout = pause_seconds;
            packet_count++;
            already_waited = 0;
        } else {
            set_receive_mode(RECEIVE_RAW);
            state = SELECTING;
            lease_failure();
        }
        break;
    case BOUND:
        state = RENEWING;
        first_time = 0;
        set_receive_mode(RECEIVE_UDP);
        renew_or_rebind();
        break;
    case RENEWING:
    case RENEW_REQUESTED:
    case REBINDING:
        renew_or_rebind();
        break;
    case RELEASED:
        timeout = INT_MAX;
        already_waited = 0;
        break;
    }
}

static void handle_signal(void)
{
    uint8_t number = 0;
    if (safe_read(signal_pipe[0], &number, 1) != 1)
        return;
    if (number == SIGUSR1) {
        first_time = 0;
        report_error("performing DHCP renew");
        switch (state) {
        case REQUESTING:
        case RENEW_REQUESTED:
        case RELEASED:
            set_receive_mode(RECEIVE_RAW);
            state = SELECTING;
            break;
        case RENEWING:
        case REBINDING:
            state = RENEW_REQUESTED;
            break;
        case BOUND:
            set_receive_mode(RECEIVE_UDP);
            state = RENEW_REQUESTED;
            break;
        case SELECTING:
            break;
        }
        if (state == RENEW_REQUESTED) {
            if (timeout > try_again_seconds)
                timeout = try_again_seconds;
            renew_or_rebind();
        } else {
            timeout = already_waited = packet_count = 0;
        }
    } else if (number == SIGUSR2) {
        release_lease();
        timeout = INT_MAX;
    } else if (number == SIGTERM) {
        report_error("received %s", "SIGTERM");
        client_exit(0, true);
    }
}

static bool server_id_is(const dhcp_packet *packet, uint32_t server)
{
    uint32_t id;
    return dhcp_find_u32(packet, DHCP_SERVER_ID, &id) && id == server;
}

static void accept_ack(const dhcp_packet *packet)
{
    uint32_t lease;
    if (dhcp_find_u32(packet, DHCP_LEASE_TIME, &lease)) {
        lease = ntohl(lease);
        if (lease < 16)
            lease = 16;
        if (lease > 0x0fffffff)
            lease = 0x0fffffff;
    } else {
        report_error("no lease time with ACK, using 1 hour lease");
        lease = 3600;
    }
    report_error("lease of %s obtained, lease time %u", dotted(packet->yiaddr), lease);
    requested_address = packet->yiaddr;
    time_t started = time(nullptr);
    run_script(packet, state == REQUESTING ? "bound" : "renew");
    int script_time = (int)(time(nullptr) - started);
    timeout = (int)(lease / 2);
    if (timeout < script_time)
        timeout = already_waited = 0;
    else
        already_waited = script_time;
    state = BOUND;
    set_receive_mode(RECEIVE_OFF);
    if (options & OPT_q)
        client_exit(0, true);
    options &= ~OPT_n;
    if (!(options & OPT_f))
        go_background();
}

static void accept_nak(const dhcp_packet *packet)
{
    report_error("received %s", "DHCP NAK");
    run_script(packet, "nak");
    if (state != REQUESTING)
        run_script(nullptr, "deconfig");
    set_receive_mode(RECEIVE_RAW);
    sleep(3);
    start_over();
    requested_address = 0;
}

static void handle_packet(time_t t0)
{
    dhcp_packet packet;
    int length = mode == RECEIVE_UDP ? dhcp_recv_udp(&packet, listen_fd) : dhcp_recv_raw(&packet, listen_fd);
    if (length == -1) {
        report_error("read error: %s, reopening socket", strerror(errno));
        sleep((unsigned)pause_seconds);
        set_receive_mode(mode);
    }
    already_waited += (int)(time(nullptr) - t0);
    if (length < 0)
        return;
    if (packet.xid != transaction_id || packet.hlen != 6 || memcmp(packet.chaddr, hardware, 6) != 0)
        return;
    const uint8_t *type = dhcp_find_option(&packet, DHCP_MESSAGE_TYPE);
    if (!type || type[-1] < 1) {
        report_error("no message type option, ignoring packet");
        return;
    }
    if (state == SELECTING) {
        if (*type != DHCPOFFER)
            return;
        uint32_t server;
        if (!dhcp_find_u32(&packet, DHCP_SERVER_ID, &server)) {
            report_error("no server ID, using 0.0.0.0");
            server = 0;
        }
        server_address = server;
        requested_address = packet.yiaddr;
        state = REQUESTING;
        timeout = already_waited = packet_count = 0;
        return;
    }
    if (state != REQUESTING && state != RENEWING && state != REBINDING && state != RENEW_REQUESTED)
        return;
    if (*type == DHCPACK) {
        // Anyone on the link can answer a renewal: only the server of the
        // lease may extend it.
        if (state != REQUESTING && server_address && !server_id_is(&packet, server_address))
            return;
        accept_ack(&packet);
    } else if (*type == DHCPNAK) {
        if (server_address && !server_id_is(&packet, server_address))
            return;
        accept_nak(&packet);
    }
}

[[noreturn]] static void run_client(void)
{
    for (;;) {
        dhcp_read_interface(interface_name, &interface_index, nullptr, hardware);
        struct pollfd waits[2] = {{signal_pipe[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
        unsigned count = listen_fd >= 0 ? 2 : 1;
        int remaining = timeout - already_waited;
        if (remaining <= 0) {
            handle_timeout();
            continue;
        }
        // Long waits (a released client waits for ever) go in slices that
        // poll's millisecond count can hold.
        int slice = remaining > 86400 ? 86400 : remaining;
        time_t t0 = time(nullptr);
        int ready = poll(waits, count, slice * 1000);
        if (ready < 0) {
            if (errno != EINTR)
                die_perror("select");
            already_waited += (int)(time(nullptr) - t0);
            continue;
        }
        if (ready == 0) {
            if (slice < remaining)
                already_waited += (int)(time(nullptr) - t0);
            else
                handle_timeout();
            continue;
        }
        if (waits[0].revents)
            handle_signal();
        else if (count == 2 && waits[1].revents)
            handle_packet(t0);
    }
}

// ---- start-up ---------------------------------------------------------------------

static uint8_t *encoded_option(uint8_t code, const char *text, size_t length, size_t prefix_zeros)
{
    uint8_t *option = (uint8_t *)must_alloc_zeroed(2 + prefix_zeros + length);
    option[0] = code;
    option[1] = (uint8_t)(prefix_zeros + length);
    memcpy(option + 2 + prefix_zeros, text, length);
    return option;
}

static void request_option(const char *text)
{
    char *end;
    errno = 0;
    unsigned long code = strtoul(text, &end, 0);
    if (*text < '0' || *text > '9' || *end || errno || code > 254)
        code = dhcp_option_table[dhcp_option_index(text)].code;
    request_set[code / 8] |= (uint8_t)(1u << (code % 8));
}

int vovuri_main(int argc, char **argv)
{
    const char *vendor = "vaziz 1.25.1", *name_h = nullptr, *fqdn_name = nullptr, *request_text = nullptr;
    string_list *requests = nullptr, *settings = nullptr;
    interface_name = "eth0";
    script_path = "/lib/lnkagent/default_script.lua";
    pause_seconds = 3;
    retries = 3;
    try_again_seconds = 20;
    long_options =
        "clientid-none\0" "\0" "C"
        "vendorclass\0" "\1" "V"
        "hostname\0" "\1" "H"
        "fqdn\0" "\1" "F"
        "interface\0" "\1" "i"
        "now\0" "\0" "n"
        "pidfile\0" "\1" "p"
        "quit\0" "\0" "q"
        "release\0" "\0" "R"
        "request\0" "\1" "r"
        "script\0" "\1" "s"
        "timeout\0" "\1" "T"
        "retries\0" "\1" "t"
        "syslog\0" "\0" "S"
        "tryagain\0" "\1" "A"
        "request-option\0" "\1" "O"
        "no-default-options\0" "\0" "o"
        "foreground\0" "\0" "f"
        "broadcast\0" "\0" "B"
        "background\0" "\0" "b";
    option_rules = "O::x::T+:t+:A+";
    options = parse_options(argv, "CV:H:h:F:i:np:qRr:s:T:t:SA:O:ox:fBbv", &vendor, &name_h, &name_h, &fqdn_name,
                            &interface_name, &pidfile_path, &request_text, &script_path, &pause_seconds, &retries,
                            &try_again_seconds, &requests, &settings);

    if (options & (OPT_H | OPT_h)) {
        report_error("option -h NAME is deprecated, use -x hostname:NAME");
        host_name = encoded_option(DHCP_HOST_NAME, name_h, strnlen(name_h, 255), 0);
    }
    if (options & OPT_F) {
        // The length byte counts three flag and code bytes too.
        size_t length = strlen(fqdn_name);
        if (length > 252)
            die("name for -F is longer than 252 bytes");
        fqdn = encoded_option(DHCP_FQDN, fqdn_name, length, 3);
        fqdn[2] = 1;
    }
    if (options & OPT_r) {
        struct in_addr address;
        if (!inet_aton(request_text, &address))
            die("bad address '%s'", request_text);
        requested_address = address.s_addr;
    }
    for (string_list *l = requests; l; l = l->next)
        request_option(l->string);
    if (!(options & OPT_o))
        for (int row = 0; dhcp_option_table[row].code; row++)
            if (dhcp_option_table[row].flags & DHCP_REQUESTED_BY_DEFAULT) {
                unsigned code = dhcp_option_table[row].code;
                request_set[code / 8] |= (uint8_t)(1u << (code % 8));
            }
    for (string_list *l = settings; l; l = l->next) {
        char *colon = strchr(l->string, ':');
        if (colon)
            *colon = ' ';
        dhcp_parse_option_setting(l->string, &user_options);
    }
    if (dhcp_read_interface(interface_name, &interface_index, nullptr, hardware) != 0)
        return 1;
    if (!(options & OPT_C) && !dhcp_list_find(user_options, DHCP_CLIENT_ID)) {
        client_id = encoded_option(DHCP_CLIENT_ID, (const char *)hardware, 6, 1);
        client_id[2] = 1;
    }
    if (*vendor) {
        size_t length = strlen(vendor);
        if (length > 255)
            die("vendor class for -V is longer than 255 bytes");
        vendor_class = encoded_option(DHCP_VENDOR, vendor, length, 0);
    }
    if (options & OPT_S) {
        openlog(current_applet, LOG_PID, LOG_DAEMON);
        message_targets |= MESSAGE_TO_SYSLOG;
    }
    redirect_to_dev_null();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (pidfile_path) {
        pidfile_owner = getpid();
        write_pid_file(pidfile_path);
        atexit(remove_own_pid_file);
    }
    report_error("started, v1.25.1");

    must_pipe(signal_pipe);
    set_close_on_exec(signal_pipe[0]);
    set_close_on_exec(signal_pipe[1]);
    set_nonblocking(signal_pipe[1]);
    set_signals(1u << SIGTERM | 1u << SIGUSR1 | 1u << SIGUSR2, signal_to_pipe);

    state = SELECTING;
    run_script(nullptr, "deconfig");
    set_receive_mode(RECEIVE_RAW);
    run_client();
}
