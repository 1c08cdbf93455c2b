// What the ip objects share: the netlink handle and its exchanges, flushing,
// the interface name cache, address parsing, name tables and argument errors.
#pragma once

#include <cstddef>
#include <cstdint>
// The C library's interface header first: the kernel's then adds only the
// flags the C library lacks (IFF_LOWER_UP and its kin).
#include <net/if.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

struct netlink_handle {
    int fd;
    struct sockaddr_nl local;
    uint32_t sequence;
    uint32_t dump_sequence;
};

struct net_prefix {
    uint8_t family;
    uint8_t byte_length;    // 0 for "default"/"all"/"any" as a prefix
    int16_t bit_length;     // -1: no prefix length given
    uint32_t data[4];       // network order
};

// A dump whose matching messages are queued as deletions instead of printed.
struct flush_state {
    char *buffer;
    int size;
    int fill;
    int queued;
    netlink_handle *handle;
};

// Process-wide settings from the global options.
extern int ip_family;        // 0 any, AF_INET, AF_INET6 or AF_PACKET
extern bool ip_oneline;
extern char ip_separator;    // newline, or a backslash in one-line mode
extern netlink_handle ip_handle;

using netlink_callback = int (*)(struct nlmsghdr *message, void *argument);

// ---- exchanges (all failures to open end the process) ----------------------
void netlink_open(netlink_handle *handle);
void netlink_dump_request(netlink_handle *handle, int family, int type);
// Sends a caller-built dump request (its sequence number is set here);
// false when sending failed.
bool netlink_send_dump(netlink_handle *handle, struct nlmsghdr *request);
// 0 at the end of the dump; every failure ends the process.
int netlink_dump_each(netlink_handle *handle, netlink_callback callback, void *argument);
// 0 on the acknowledgement or an answer (copied into answer, at most
// answer_size bytes), -1 after a message.
int netlink_talk(netlink_handle *handle, struct nlmsghdr *request, struct nlmsghdr *answer, size_t answer_size);
// Copies a reply into an answer buffer of size bytes; false (nothing
// copied) when the reply does not fit.
bool netlink_copy_reply(struct nlmsghdr *answer, size_t size, const struct nlmsghdr *reply);
// A request header for a body of body_size bytes; NLM_F_REQUEST is added.
void netlink_request_init(struct nlmsghdr *header, size_t body_size, int type, unsigned flags);
// -1 (nothing added) when the attribute does not fit in max_length bytes.
int netlink_add_u32(struct nlmsghdr *message, size_t max_length, int type, uint32_t value);
int netlink_add_data(struct nlmsghdr *message, size_t max_length, int type, const void *data, int length);
int attribute_add_u32(struct rtattr *outer, size_t max_length, int type, uint32_t value);
int attribute_add_data(struct rtattr *outer, size_t max_length, int type, const void *data, int length);
// table[0..max] gets the last attribute of each type.
void netlink_parse_attributes(struct rtattr **table, int max, struct rtattr *attribute, int length);
inline uint32_t attribute_u32(const struct rtattr *attribute) { return *(const uint32_t *)RTA_DATA(attribute); }

// ---- flushing ------------------------------------------------------------------
void flush_begin(flush_state *state, char *buffer, int size, netlink_handle *handle);
// Queues message as a deletion of type delete_type, sending the buffer first
// when it is full (a send failure ends the process).
void flush_queue(flush_state *state, struct nlmsghdr *message, int delete_type);
// Sends what is queued; false after "can't send flush request".
bool flush_send(flush_state *state);
// A kernel that keeps refusing deletions (no privilege, a route being
// re-added) would make the dump-and-delete loop spin for ever.
inline constexpr int FLUSH_MAX_ROUNDS = 10;
[[noreturn]] void flush_give_up(void);
// Dumps and queues deletions (printer calls flush_queue on state) until a
// dump finds nothing: 0, or 1 when the deletions could not be sent.
int flush_rounds(flush_state *state, int family, int dump_type, netlink_callback printer);

// ---- interface names -----------------------------------------------------------
void link_cache_fill(netlink_handle *handle);
// Stores a link message; -1 when it is shorter than a link message.
int link_cache_store(struct nlmsghdr *message, void *unused);
// "*" for 0, the cached name, or "if%d" (the last four stay valid).
const char *link_index_to_name(unsigned index);
// The cached hardware type of an interface, or -1.
int link_index_to_type(unsigned index);
// False when the interface is not in the cache.
bool link_index_to_flags(unsigned index, unsigned *flags);
unsigned must_link_name_to_index(const char *name);
// Colon-separated hex bytes (a dotted quad for 4-byte tunnel addresses).
const char *link_address_format(const unsigned char *bytes, int length, int type);
// The byte count, or -1 after "\"%s\" is invalid lladdr".
int link_address_parse(unsigned char *bytes, int size, const char *text);

// ---- addresses -------------------------------------------------------------------
// 0, or -1 when text is no address of the wanted family (0 any).
int parse_address(net_prefix *prefix, const char *text, int family);
void must_parse_address(net_prefix *prefix, const char *text, int family);
void must_parse_prefix(net_prefix *prefix, const char *text, int family);
uint32_t must_parse_ipv4(const char *text, const char *keyword);
bool prefix_matches(const net_prefix *a, const net_prefix *b, int bits);
// IPv4 or IPv6 text, "???" otherwise; the last four results stay valid.
const char *format_address(int family, const void *data);
long ip_clock_ticks(void);
// label and the address (with "/length" unless it is a host address), or
// label and "0/length" without an address; without either only label and
// none_text when that is given. A space follows.
void print_prefix_field(const char *label, const struct rtattr *attribute, int family, unsigned length,
                        const char *none_text);

// ---- name tables -----------------------------------------------------------------
enum ip_name_kind { NAMES_SCOPES, NAMES_REALMS, NAMES_DSFIELD, NAMES_TABLES, NAMES_PROTOS };
// 0 with *id set, or -1 when the word is neither a name nor a number <= 65535.
int name_to_id(ip_name_kind kind, const char *word, uint32_t *id);
// The name, or the number in decimal (the last four stay valid).
const char *id_to_name(ip_name_kind kind, unsigned id);
// The kernel's route type number, or -1.
int route_type_from_name(const char *word);
const char *route_type_name(unsigned type);

// ---- commands --------------------------------------------------------------------
// One row per command word: the request type and flags (for listings, 0 and
// whether it flushes).
struct ip_command {
    uint16_t type;
    uint16_t flags;
};
// The row of word's unique prefix in words; an unknown word ends the process.
const ip_command *ip_find_command(const char *words, const ip_command *rows, const char *word);

// ---- arguments -------------------------------------------------------------------
[[noreturn]] void ip_incomplete(void);
[[noreturn]] void ip_invalid_argument(const char *value, const char *keyword);
[[noreturn]] void ip_duplicate(const char *keyword, const char *value);
[[noreturn]] void ip_garbage(const char *keyword, const char *value);
// The next word, or the incomplete-command message.
char **ip_next_argument(char **argv);
// A whole-field number in any base up to highest, or the invalid-argument message.
uint32_t ip_parse_number(const char *text, const char *keyword, uint32_t highest);
// True for "on", false for "off", else the on/off message.
bool ip_parse_on_off(const char *text, const char *keyword);

int ip_route(char **argv);
int ip_address(char **argv);
int ip_link(char **argv);
int ip_neigh(char **argv);
int ip_rule(char **argv);
// The address listing with its flush; link show is this with family AF_PACKET.
int ip_address_list(char **argv, bool flush);
