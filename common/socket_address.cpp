// Socket addresses from host[:port] text and back, port lookup, TCP
// connections that die on failure, socket options, and route-style texts.
#include "common/socket_address.h"
#include "common/strings.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

// Turns host text into heap blocks holding an address and its length, and turns addresses back
// into text. Parsing starts in text_to_socket_address, which splits off the port; resolve_host
// then tries the numeric forms before asking the resolver, and the port is stored last because the
// lookup leaves it 0. The wrappers around it fix the family and whether a failure ends the
// process. In the other direction address_text builds the host and port texts, while
// route_ipv4_to_text keeps a list of earlier answers that its calls share without a lock.
static socket_address *make_socket_address(const void *address, socklen_t length)
{
    // The block is never smaller than the struct, so reading u.sin6 stays inside it even for a
    // short address. An IPv4 address gives 4 + 16 = 20 bytes, raised to 32, while length still
    // records 16.
    size_t size = offsetof(socket_address, u) + length;
    if (size < sizeof(socket_address))
        size = sizeof(socket_address);
    socket_address *result = (socket_address *)must_alloc_zeroed(size);
    result->length = (int32_t)length;
    memcpy(&result->u, address, length);
    return result;
}

// The family must be set beforehand, since it decides which union member takes the port.
void set_socket_address_port(socket_address *address, uint16_t port)
{
    if (address->u.sa.sa_family == AF_INET)
        address->u.sin.sin_port = port;
    else if (address->u.sa.sa_family == AF_INET6)
        address->u.sin6.sin6_port = port;
}

// A whole-field decimal port, 0 to 65535; -1 otherwise.
static int whole_port(const char *text)
{
    // Without this test "host:" would pass as port 0 instead of being a bad port spec.
    if (!*text)
        return -1;
    unsigned value = 0;
    for (; *text; text++) {
        if (*text < '0' || *text > '9')
            return -1;
        value = value * 10 + (unsigned)(*text - '0');
        // Testing after each digit stops a long number from wrapping round to a valid port:
        // "65536" goes from 6553 to 65536 and is refused there.
        if (value > 65535)
            return -1;
    }
    return (int)value;
}

// Returns a block with port 0, or null when nothing matches. Numeric text of an allowed family is
// settled without a resolver call.
static socket_address *resolve_host(const char *host, int family, int flags)
{
    if (family != AF_INET6) {
        struct sockaddr_in in4 = {};
        if (inet_aton(host, &in4.sin_addr)) {
            in4.sin_family = AF_INET;
            return make_socket_address(&in4, sizeof in4);
        }
    }
    if (family != AF_INET) {
        struct sockaddr_in6 in6 = {};
        if (inet_pton(AF_INET6, host, &in6.sin6_addr) == 1) {
            in6.sin6_family = AF_INET6;
            return make_socket_address(&in6, sizeof in6);
        }
    }
    struct addrinfo hints = {};
    hints.ai_family = family;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    // The private bit is removed because getaddrinfo would read it as one of its own flags.
    hints.ai_flags = flags & ~SOCKET_ADDRESS_DIE;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return nullptr;
    // The first IPv4 result wins wherever it stands in the list; with none, the resolver's first
    // entry is used.
    struct addrinfo *chosen = found;
    for (struct addrinfo *a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
    }
    socket_address *result = make_socket_address(chosen->ai_addr, chosen->ai_addrlen);
    freeaddrinfo(found);
    return result;
}

static socket_address *address_failure(const char *format, const char *text, int flags)
{
    if (flags & SOCKET_ADDRESS_DIE)
        die(format, text);
    report_error(format, text);
    return nullptr;
}

// An unbracketed text has a port only when it holds exactly one colon: "host:80" splits, while
// "::1" is all host and takes default_port. An IPv6 address with a port therefore needs brackets,
// as in "[::1]:80".
socket_address *text_to_socket_address(const char *text, int default_port, int family, int flags)
{
    const char *host_start = text;
    const char *host_end;
    const char *port_text = nullptr;
    if (*text == '[') {
        host_start = text + 1;
        host_end = strchr(host_start, ']');
        // After "]" only the end of the text or ":" may follow, so "[::1]80" is refused.
        if (!host_end || (host_end[1] && host_end[1] != ':'))
            return address_failure("bad address '%s'", text, flags);
        if (host_end[1] == ':')
            port_text = host_end + 2;
    } else {
        const char *colon = strchr(text, ':');
        host_end = text + strlen(text);
        if (colon && !strchr(colon + 1, ':')) {
            host_end = colon;
            port_text = colon + 1;
        }
    }
    int port = default_port;
    if (port_text) {
        port = whole_port(port_text);
        if (port < 0)
            return address_failure("bad port spec '%s'", text, flags);
    }
    // The host ends inside the caller's text, so it needs a terminated copy for the lookup.
    char *host = must_strndup(host_start, (size_t)(host_end - host_start));
    socket_address *result = resolve_host(host, family, flags);
    free(host);
    if (!result)
        return address_failure("bad address '%s'", text, flags);
    set_socket_address_port(result, htons((uint16_t)port));
    return result;
}

socket_address *ipv4_value_to_socket_address(const char *text)
{
    return text_to_socket_address(text, 0, AF_INET, 0);
}

socket_address *host_to_socket_address(const char *text, int default_port)
{
    return text_to_socket_address(text, default_port, AF_UNSPEC, SOCKET_ADDRESS_DIE);
}

socket_address *host_family_to_socket_address(const char *text, int default_port, int family)
{
    return text_to_socket_address(text, default_port, family, SOCKET_ADDRESS_DIE);
}

// Gives null when getnameinfo fails. The port is printed as a number in both modes; numeric only
// decides whether the host is looked up by name.
static char *address_text(const struct sockaddr *address, socklen_t length, bool numeric, bool with_port)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    int flags = NI_NUMERICSERV | (numeric ? NI_NUMERICHOST : 0);
    if (getnameinfo(address, length, host, sizeof host, service, sizeof service, flags) != 0)
        return nullptr;
    if (!with_port)
        return must_strdup(host);
    // Brackets depend on the text, not just the family: an IPv6 address that resolved to a name
    // has no colon and is printed as name:port.
    if (address->sa_family == AF_INET6 && strchr(host, ':'))
        return must_asprintf("[%s]:%s", host, service);
    return must_asprintf("%s:%s", host, service);
}

char *socket_address_to_host_port_text(const struct sockaddr *address, socklen_t length)
{
    return address_text(address, length, false, true);
}

char *socket_address_to_host_text(const struct sockaddr *address, socklen_t length)
{
    return address_text(address, length, false, false);
}

char *socket_address_to_numeric_text(const struct sockaddr *address, socklen_t length)
{
    return address_text(address, length, true, true);
}

char *socket_address_to_numeric_host(const struct sockaddr *address, socklen_t length)
{
    return address_text(address, length, true, false);
}

unsigned port_from_text(const char *text, const char *protocol, unsigned default_port)
{
    if (!text)
        return default_port;
    // The service lookup may change errno, so the caller's value is put back on both paths.
    int saved_errno = errno;
    int port = whole_port(text);
    unsigned result = default_port;
    if (port >= 0) {
        result = (unsigned)port;
    } else {
        // Everything whole_port refuses is tried as a service name, so "70000" also ends up as
        // default_port unless a service has that name.
        struct servent *service = getservbyname(text, protocol);
        if (service)
            result = ntohs((uint16_t)service->s_port);
    }
    errno = saved_errno;
    return result;
}

void must_connect(int fd, const struct sockaddr *address, socklen_t length)
{
    if (connect(fd, address, length) == 0)
        return;
    if (address->sa_family == AF_INET) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &((const struct sockaddr_in *)address)->sin_addr, dotted, sizeof dotted);
        die_perror("%s (%s)", "can't connect to remote host", dotted);
    }
    die_perror("can't connect to remote host");
}

// The address stays the caller's; the returned descriptor is connected, since must_connect does
// not come back on failure.
int connect_stream(const socket_address *address)
{
    int fd = must_socket(address->u.sa.sa_family, SOCK_STREAM, 0);
    must_connect(fd, &address->u.sa, (socklen_t)address->length);
    return fd;
}

int connect_stream_to(const char *text, int default_port)
{
    socket_address *address = host_to_socket_address(text, default_port);
    int fd = must_socket(address->u.sa.sa_family, SOCK_STREAM, 0);
    // This has to come before the connect, which is when the kernel picks the local port.
    set_reuse_address(fd);
    must_connect(fd, &address->u.sa, (socklen_t)address->length);
    free(address);
    return fd;
}

int bind_to_device(int fd, const char *interface_name)
{
    struct ifreq request = {};
    // The zeroed request and the bounded copy keep the name terminated; a longer name is cut to
    // fit the field.
    copy_string_bounded(request.ifr_name, interface_name, sizeof request.ifr_name);
    int result = setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &request, sizeof request);
    if (result != 0)
        report_perror("can't bind to interface %s", interface_name);
    return result;
}

socket_address *socket_local_address(int fd)
{
    union {
        struct sockaddr sa;
        struct sockaddr_in6 sin6;
    } first;
    // getsockname cuts an address that does not fit but still reports its full length, so one call
    // on a small buffer shows whether a larger one is needed.
    socklen_t length = sizeof first;
    if (getsockname(fd, &first.sa, &length) != 0)
        return nullptr;
    if (length <= sizeof first)
        return make_socket_address(&first, length);
    socklen_t size = length;
    socket_address *result = (socket_address *)must_alloc_zeroed(offsetof(socket_address, u) + size);
    // The address is read again into a block of the reported size. A result that has grown since
    // then would be cut, so it counts as a failure.
    if (getsockname(fd, &result->u.sa, &length) != 0 || length > size) {
        free(result);
        return nullptr;
    }
    result->length = (int32_t)length;
    return result;
}

int set_socket_option(int fd, int level, int option, int value)
{
    return setsockopt(fd, level, option, &value, sizeof value);
}

int set_socket_option_on(int fd, int level, int option)
{
    return set_socket_option(fd, level, option, 1);
}

int set_reuse_address(int fd)
{
    return set_socket_option_on(fd, SOL_SOCKET, SO_REUSEADDR);
}

int set_broadcast(int fd)
{
    return set_socket_option_on(fd, SOL_SOCKET, SO_BROADCAST);
}

int set_keepalive(int fd)
{
    return set_socket_option_on(fd, SOL_SOCKET, SO_KEEPALIVE);
}

// ---- route-style texts -------------------------------------------------------

int route_text_to_ipv4(const char *text, struct sockaddr_in *address)
{
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    if (strcmp(text, "default") == 0)
        return 1;
    if (inet_aton(text, &address->sin_addr))
        return 0;
    struct hostent *host = gethostbyname(text);
    if (!host || host->h_addrtype != AF_INET || !host->h_addr_list[0])
        return -1;
    // The hostent belongs to the library and later lookups may overwrite it, so the address is
    // copied out.
    memcpy(&address->sin_addr, host->h_addr_list[0], sizeof address->sin_addr);
    return 0;
}

// Route listings ask for the same few gateways on every line.
struct route_name {
    route_name *next;
    uint32_t address;
    // Part of the key: the same address can be cached once as a host name and once as a plain
    // network number.
    bool is_host;
    char *text;
};
// Newest first; entries are added by route_ipv4_to_text and stay for the life of the process.
static route_name *route_names;

char *route_ipv4_to_text(const struct sockaddr_in *address, int flags, uint32_t netmask)
{
    if (address->sin_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    uint32_t ip = address->sin_addr.s_addr;
    if (flags & 0x0fff) {
        char dotted[INET_ADDRSTRLEN];
        return must_strdup(inet_ntop(AF_INET, &address->sin_addr, dotted, sizeof dotted));
    }
    // Handled before the cache, because the text depends on a flag that is not part of the key.
    if (ip == 0)
        return must_strdup(flags & ROUTE_NAME_DEFAULT ? "default" : "*");
    bool is_host = (ip & ~netmask) != 0 || (flags & ROUTE_ALWAYS_HOST);
    for (route_name *n = route_names; n; n = n->next)
        if (n->address == ip && n->is_host == is_host)
            return must_strdup(n->text);
    char text[NI_MAXHOST];
    // NI_NAMEREQD makes the lookup fail when there is no name, and the dotted form is then cached
    // too, which spares repeating a fruitless lookup.
    if (!is_host || getnameinfo((const struct sockaddr *)address, sizeof *address, text, sizeof text,
                                nullptr, 0, NI_NAMEREQD) != 0)
        inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    route_name *n = (route_name *)must_alloc(sizeof *n);
    *n = {route_names, ip, is_host, must_strdup(text)};
    route_names = n;
    // The caller gets its own copy, so freeing it leaves the cached text intact.
    return must_strdup(text);
}

int route_text_to_ipv6(const char *text, struct sockaddr_in6 *address)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_INET6;
    struct addrinfo *found = nullptr;
    int error = getaddrinfo(text, nullptr, &hints, &found);
    if (error != 0 || !found) {
        report_error("getaddrinfo: %s: %d", text, error);
        return -1;
    }
    memcpy(address, found->ai_addr, sizeof *address);
    freeaddrinfo(found);
    return 0;
}

char *route_ipv6_to_text(const struct sockaddr_in6 *address, int flags)
{
    if (address->sin6_family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    // Asking for numbers skips this, so the unspecified address then prints as "::".
    if (!(flags & 0x7fff) && IN6_IS_ADDR_UNSPECIFIED(&address->sin6_addr))
        return must_strdup(flags & ROUTE_NAME_DEFAULT ? "default" : "*");
    return address_text((const struct sockaddr *)address, sizeof *address, (flags & 0x7fff) != 0, false);
}
