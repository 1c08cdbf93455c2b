// The DHCP wire layer shared by the client's files: the message record, the
// option table, building and reading options, the script's environment
// strings, user option settings, the domain-name codec and both transports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/ip.h>
#include <netinet/udp.h>

enum {
    DHCP_CLIENT_PORT = 68,
    DHCP_SERVER_PORT = 67,
    DHCP_COOKIE = 0x63825363,
    DHCP_OPTIONS_RECEIVED = 388,
    DHCP_OPTIONS_SENT = 308,   // END must lie at offset 307 or earlier
};

enum {
    DHCP_PAD = 0,
    DHCP_SUBNET = 1,
    DHCP_HOST_NAME = 12,
    DHCP_REQUESTED_IP = 50,
    DHCP_LEASE_TIME = 51,
    DHCP_OVERLOAD = 52,
    DHCP_MESSAGE_TYPE = 53,
    DHCP_SERVER_ID = 54,
    DHCP_PARAMETER_REQUEST = 55,
    DHCP_MAX_SIZE = 57,
    DHCP_VENDOR = 60,
    DHCP_CLIENT_ID = 61,
    DHCP_FQDN = 81,
    DHCP_END = 255,
};

enum {
    DHCPDISCOVER = 1,
    DHCPOFFER = 2,
    DHCPREQUEST = 3,
    DHCPACK = 5,
    DHCPNAK = 6,
    DHCPRELEASE = 7,
};

// Multi-byte fields in network byte order.
struct dhcp_packet {
    uint8_t op;
    uint8_t htype;
    uint8_t hlen;
    uint8_t hops;
    uint32_t xid;
    uint16_t secs;
    uint16_t flags;
    uint32_t ciaddr;
    uint32_t yiaddr;
    uint32_t siaddr;
    uint32_t giaddr;
    uint8_t chaddr[16];
    uint8_t sname[64];
    uint8_t file[128];
    uint32_t cookie;
    uint8_t options[DHCP_OPTIONS_RECEIVED];
};
static_assert(sizeof(dhcp_packet) == 628);
static_assert(offsetof(dhcp_packet, cookie) == 236 && offsetof(dhcp_packet, options) == 240);

struct dhcp_ip_frame {
    struct iphdr ip;
    struct udphdr udp;
    dhcp_packet data;
};
static_assert(sizeof(dhcp_ip_frame) == 656);

enum dhcp_option_kind : uint8_t {
    DHCP_KIND_IPV4 = 1,
    DHCP_KIND_IPV4_PAIR,
    DHCP_KIND_TEXT,
    DHCP_KIND_HOST_TEXT,
    DHCP_KIND_U8,
    DHCP_KIND_U16,
    DHCP_KIND_U32,
    DHCP_KIND_S32,
    DHCP_KIND_RAW_BYTES,
    DHCP_KIND_STATIC_ROUTES,
    DHCP_KIND_SIXRD,
    DHCP_KIND_DOMAIN_LIST,
    DHCP_KIND_SIP_SERVERS,
};
constexpr uint8_t DHCP_KIND_MASK = 0x0f;
constexpr uint8_t DHCP_REQUESTED_BY_DEFAULT = 0x10;
constexpr uint8_t DHCP_REPEATABLE = 0x20;

struct dhcp_option_row {
    uint8_t flags;   // kind, DHCP_REQUESTED_BY_DEFAULT, DHCP_REPEATABLE
    uint8_t code;
};
// Ends with a row of code 0; the first DHCP_NAMED_OPTIONS rows have names.
extern const dhcp_option_row dhcp_option_table[];
enum { DHCP_NAMED_OPTIONS = 34 };
// NUL-separated, one per named row, ending with an empty name.
extern const char dhcp_option_names[];
// Row of code among all rows, or -1.
int dhcp_row_of_code(unsigned code);

// The user's options to send: ascending codes, one node per code, each
// holding a whole encoded option.
struct dhcp_option_list {
    dhcp_option_list *next;
    uint8_t *option;   // code, length, data
};

void dhcp_init_header(dhcp_packet *packet, int type);
unsigned dhcp_end_offset(const uint8_t *options);
// Reports "option 0x%02x did not fit into the packet" and leaves the packet
// alone when it would not fit.
void dhcp_add_option_bytes(dhcp_packet *packet, const uint8_t *option);
// value: the data in network order, as many bytes as the code's kind holds.
void dhcp_add_simple_option(dhcp_packet *packet, uint8_t code, uint32_t value);
// The option's data (its length is the byte before), or null. A malformed
// option area reports "bad packet, malformed option field" unless quiet.
const uint8_t *dhcp_find_option(const dhcp_packet *packet, unsigned code, bool quiet = false);
// An option of at least want bytes copied into *value, or false.
bool dhcp_find_u32(const dhcp_packet *packet, unsigned code, uint32_t *value);
// Dies listing the known names for an unknown one.
int dhcp_option_index(const char *name);
// text is split in place. 0 when a value does not convert or none is given.
int dhcp_parse_option_setting(char *text, dhcp_option_list **list);
void dhcp_list_add(dhcp_option_list **list, uint8_t code, uint8_t flags, const void *value, size_t length);
dhcp_option_list *dhcp_list_find(dhcp_option_list *list, unsigned code);
// Allocated "NAME=VALUE".
char *dhcp_option_env_string(const uint8_t *data, int kind, const char *name);
// Allocated, null-terminated list of allocated strings.
char **dhcp_script_environment(const dhcp_packet *packet, const char *interface_name);
// Allocated prefix followed by the names separated by spaces, or null.
char *domain_list_decode(const uint8_t *data, int length, const char *prefix);
// Allocated labels ending with a zero byte; null with *length 0 when the
// name does not encode.
uint8_t *domain_name_encode(const char *name, int *length);

// Addresses in network order, ports in host order. -1 after a message.
int dhcp_send_raw(const dhcp_packet *packet, uint32_t source, int source_port, uint32_t destination,
                  int destination_port, const uint8_t *destination_hardware, int interface_index);
int dhcp_send_udp(const dhcp_packet *packet, uint32_t source, int source_port, uint32_t destination,
                  int destination_port);
// DHCP payload length; -1 socket error; -2 datagram discarded.
int dhcp_recv_raw(dhcp_packet *packet, int fd);
int dhcp_recv_udp(dhcp_packet *packet, int fd);
// Die on failure.
int dhcp_raw_listen_socket(int interface_index);
int dhcp_udp_listen_socket(int port, const char *interface_name);
// Null outputs are not asked for. 0, or -1 after a message.
int dhcp_read_interface(const char *interface_name, int *index, uint32_t *address, uint8_t *hardware);
uint16_t internet_checksum(const void *data, size_t length);
