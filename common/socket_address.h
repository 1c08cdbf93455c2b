// Socket addresses from host[:port] text and back, port lookup, TCP
// connections that die on failure, socket options, and the route-style
// address texts of the interface and routing-table tools.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

// One heap block: the address length, then the address itself (longer than
// the union when the resolver gave a longer one). Free it with free().
struct socket_address {
    int32_t length;
    union {
        struct sockaddr sa;
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
    } u;
};

// Flag for text_to_socket_address: a failure ends the process. The other
// bits go to the resolver as its lookup flags (AI_NUMERICHOST and kin).
enum { SOCKET_ADDRESS_DIE = 2 };

// family is AF_UNSPEC, AF_INET or AF_INET6; default_port in host order.
// Reports "bad address '%s'" or "bad port spec '%s'" and then dies (with
// SOCKET_ADDRESS_DIE) or returns null.
socket_address *text_to_socket_address(const char *text, int default_port, int family, int flags);
// IPv4 only, no exit: option values given on the command line.
socket_address *ipv4_value_to_socket_address(const char *text);
// Any family, dies on failure.
socket_address *host_to_socket_address(const char *text, int default_port);
// The asked family, dies on failure.
socket_address *host_family_to_socket_address(const char *text, int default_port, int family);

// Allocated texts; null when the conversion fails. "host:port" (IPv6
// hosts holding a colon in brackets), or the host alone; by name or numeric.
char *socket_address_to_host_port_text(const struct sockaddr *address, socklen_t length);
char *socket_address_to_host_text(const struct sockaddr *address, socklen_t length);
char *socket_address_to_numeric_text(const struct sockaddr *address, socklen_t length);
char *socket_address_to_numeric_host(const struct sockaddr *address, socklen_t length);

// Host order. Null text gives the default; so does an unknown service.
// errno is kept.
unsigned port_from_text(const char *text, const char *protocol, unsigned default_port);

// Die "can't connect to remote host" on failure.
void must_connect(int fd, const struct sockaddr *address, socklen_t length);
int connect_stream(const socket_address *address);
int connect_stream_to(const char *text, int default_port);

// 0 on success; otherwise reports "can't bind to interface %s".
int bind_to_device(int fd, const char *interface_name);
// Allocated, or null when the kernel will not say.
socket_address *socket_local_address(int fd);
// port in network order; only IPv4 and IPv6 addresses change.
void set_socket_address_port(socket_address *address, uint16_t port);

// The setsockopt result; nothing is reported.
int set_socket_option(int fd, int level, int option, int value);
int set_socket_option_on(int fd, int level, int option);
int set_reuse_address(int fd);
int set_broadcast(int fd);
int set_keepalive(int fd);

// 1 for "default" (0.0.0.0), 0 for an address or resolved name, -1 otherwise.
int route_text_to_ipv4(const char *text, struct sockaddr_in *address);
// Allocated; null with errno EAFNOSUPPORT for another family. numeric: any
// of the low 12 bits; 0x8000 names 0.0.0.0 "default"; 0x4000 looks every
// address up as a host.
enum { ROUTE_NAME_DEFAULT = 0x8000, ROUTE_ALWAYS_HOST = 0x4000 };
char *route_ipv4_to_text(const struct sockaddr_in *address, int flags, uint32_t netmask);
// 0, or -1 after reporting "getaddrinfo: %s: %d".
int route_text_to_ipv6(const char *text, struct sockaddr_in6 *address);
// Allocated; as route_ipv4_to_text, the low 15 flag bits asking for numbers.
char *route_ipv6_to_text(const struct sockaddr_in6 *address, int flags);
