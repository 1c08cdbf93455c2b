// DHCP options: the table of known options, building and reading options,
// the event script's environment strings, user option settings and the
// domain-name codec.
#include "net_tools/dhcp.h"
#include "common/strings.h"
#include "common/socket_address.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr uint8_t DEF = DHCP_REQUESTED_BY_DEFAULT;
static constexpr uint8_t REP = DHCP_REPEATABLE;

// The order is also the order of the script's environment strings.
const dhcp_option_row dhcp_option_table[] = {
    {DHCP_KIND_IPV4 | DEF, 1},
    {DHCP_KIND_S32, 2},
    {DHCP_KIND_IPV4 | DEF | REP, 3},
    {DHCP_KIND_IPV4 | DEF | REP, 6},
    {DHCP_KIND_IPV4 | REP, 9},
    {DHCP_KIND_HOST_TEXT | DEF, 12},
    {DHCP_KIND_U16, 13},
    {DHCP_KIND_HOST_TEXT | DEF, 15},
    {DHCP_KIND_IPV4, 16},
    {DHCP_KIND_TEXT, 17},
    {DHCP_KIND_U8, 23},
    {DHCP_KIND_U16, 26},
    {DHCP_KIND_IPV4 | DEF, 28},
    {DHCP_KIND_IPV4_PAIR | REP, 33},
    {DHCP_KIND_HOST_TEXT, 40},
    {DHCP_KIND_IPV4 | REP, 41},
    {DHCP_KIND_IPV4 | DEF | REP, 42},
    {DHCP_KIND_TEXT | DEF, 43},
    {DHCP_KIND_IPV4 | REP, 44},
    {DHCP_KIND_U32, 51},
    {DHCP_KIND_IPV4, 54},
    {DHCP_KIND_TEXT, 56},
    {DHCP_KIND_HOST_TEXT, 66},
    {DHCP_KIND_TEXT, 67},
    {DHCP_KIND_DOMAIN_LIST | REP, 119},
    {DHCP_KIND_SIP_SERVERS, 120},
    {DHCP_KIND_STATIC_ROUTES | REP, 121},
    {DHCP_KIND_U16, 132},
    {DHCP_KIND_U8, 133},
    {DHCP_KIND_TEXT, 209},
    {DHCP_KIND_TEXT, 210},
    {DHCP_KIND_SIXRD, 212},
    {DHCP_KIND_STATIC_ROUTES | REP, 249},
    {DHCP_KIND_TEXT, 252},
    // Options the client adds itself; they have no names.
    {DHCP_KIND_IPV4, 50},
    {DHCP_KIND_U8, 53},
    {DHCP_KIND_U16, 57},
    {0, 0},
};
static_assert(sizeof dhcp_option_table / sizeof dhcp_option_table[0] == DHCP_NAMED_OPTIONS + 4);

const char dhcp_option_names[] =
    "subnet\0timezone\0router\0dns\0lprsrv\0hostname\0bootsize\0domain\0swapsrv\0rootpath\0"
    "ipttl\0mtu\0broadcast\0routes\0nisdomain\0nissrv\0ntpsrv\0acaddr\0wins\0lease\0serverid\0"
    "message\0tftp\0bootfile\0search\0sipsrv\0staticroutes\0vlanid\0vlanpriority\0pxeconffile\0"
    "pxepathprefix\0ip6rd\0msstaticroutes\0wpad\0";

// Bytes of one value, by kind.
static const uint8_t item_length[] = {0, 4, 8, 1, 1, 1, 2, 4, 4, 0, 5, 12, 1, 1};

int dhcp_row_of_code(unsigned code)
{
    for (int i = 0; dhcp_option_table[i].code; i++)
        if (dhcp_option_table[i].code == code)
            return i;
    return -1;
}

// ---- building -------------------------------------------------------------

void dhcp_init_header(dhcp_packet *packet, int type)
{
    memset(packet, 0, sizeof *packet);
    packet->op = (type == DHCPOFFER || type == DHCPACK || type == DHCPNAK) ? 2 : 1;
    packet->htype = 1;
    packet->hlen = 6;
    packet->cookie = htonl(DHCP_COOKIE);
    packet->options[0] = DHCP_END;
    dhcp_add_simple_option(packet, DHCP_MESSAGE_TYPE, (uint32_t)type);
}

unsigned dhcp_end_offset(const uint8_t *options)
{
    unsigned i = 0;
    while (i < DHCP_OPTIONS_RECEIVED && options[i] != DHCP_END) {
        if (options[i] == DHCP_PAD)
            i++;
        else if (i + 1 < DHCP_OPTIONS_RECEIVED)
            i += 2 + options[i + 1];
        else
            i = DHCP_OPTIONS_RECEIVED;
    }
    return i < DHCP_OPTIONS_RECEIVED ? i : (unsigned)DHCP_OPTIONS_RECEIVED;
}

void dhcp_add_option_bytes(dhcp_packet *packet, const uint8_t *option)
{
    unsigned end = dhcp_end_offset(packet->options);
    unsigned size = option[1] + 2u;
    if (end + size + 1 >= DHCP_OPTIONS_SENT) {
        report_error("option 0x%02x did not fit into the packet", option[0]);
        return;
    }
    memcpy(packet->options + end, option, size);
    packet->options[end + size] = DHCP_END;
}

// value: an IPv4 address as stored (network order), other kinds a number.
void dhcp_add_simple_option(dhcp_packet *packet, uint8_t code, uint32_t value)
{
    int row = dhcp_row_of_code(code);
    if (row < 0) {
        report_error("can't add option 0x%02x", code);
        return;
    }
    int kind = dhcp_option_table[row].flags & DHCP_KIND_MASK;
    uint8_t option[6] = {code, item_length[kind]};
    if (kind == DHCP_KIND_IPV4)
        memcpy(option + 2, &value, 4);
    else
        for (int i = option[1] - 1; i >= 0; i--, value >>= 8)
            option[2 + i] = (uint8_t)value;
    dhcp_add_option_bytes(packet, option);
}

// ---- reading --------------------------------------------------------------

const uint8_t *dhcp_find_option(const dhcp_packet *packet, unsigned code, bool quiet)
{
    const uint8_t *area = packet->options;
    int budget = DHCP_OPTIONS_RECEIVED;
    unsigned overload = 0, scanned = 0;
    for (;;) {
        int i = 0;
        for (;;) {
            if (budget <= 0)
                goto malformed;
            uint8_t c = area[i];
            if (c == DHCP_PAD) {
                i++;
                budget--;
                continue;
            }
            if (c == DHCP_END)
                break;
            // A code in the last byte has no length byte to read.
            if (budget < 2)
                goto malformed;
            int size = area[i + 1] + 2;
            budget -= size;
            if (budget < 0)
                goto malformed;
            if (c == code)
                return area + i + 2;
            if (c == DHCP_OVERLOAD && area[i + 1] >= 1)
                overload |= area[i + 2];
            i += size;
        }
        if ((overload & 1) && !(scanned & 1)) {
            scanned |= 1;
            area = packet->file;
            budget = sizeof packet->file;
        } else if ((overload & 2) && !(scanned & 2)) {
            scanned |= 2;
            area = packet->sname;
            budget = sizeof packet->sname;
        } else {
            return nullptr;
        }
    }
malformed:
    if (!quiet)
        report_error("bad packet, malformed option field");
    return nullptr;
}

bool dhcp_find_u32(const dhcp_packet *packet, unsigned code, uint32_t *value)
{
    const uint8_t *data = dhcp_find_option(packet, code);
    if (!data || data[-1] < 4)
        return false;
    memcpy(value, data, 4);
    return true;
}

int dhcp_option_index(const char *name)
{
    int index = keyword_index(dhcp_option_names, name);
    if (index >= 0)
        return index;
    char known[sizeof dhcp_option_names];
    memcpy(known, dhcp_option_names, sizeof known);
    for (size_t i = 0; i + 2 < sizeof known; i++)
        if (!known[i])
            known[i] = ' ';
    die("unknown option '%s', known options: %s", name, known);
}

// ---- user option settings -------------------------------------------------

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = (char)(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// At most 255 bytes; dies on anything else.
static size_t hex_to_bytes(const char *text, uint8_t *out)
{
    const char *p = text;
    size_t n = 0;
    while (*p) {
        int high = hex_digit(p[0]);
        if (n == 255 || high < 0)
            die("malformed hex string '%s'", text);
        int low = hex_digit(p[1]);
        if (low >= 0) {
            out[n++] = (uint8_t)(high << 4 | low);
            p += 2;
        } else if (p[1] == ':' || !p[1]) {
            out[n++] = (uint8_t)high;
            p++;
        } else {
            die("malformed hex string '%s'", text);
        }
        if (*p == ':')
            p++;
    }
    return n;
}

dhcp_option_list *dhcp_list_find(dhcp_option_list *list, unsigned code)
{
    for (; list; list = list->next)
        if (list->option[0] == code)
            return list;
    return nullptr;
}

void dhcp_list_add(dhcp_option_list **list, uint8_t code, uint8_t flags, const void *value, size_t length)
{
    int kind = flags & DHCP_KIND_MASK;
    uint8_t bytes[256];
    uint8_t *encoded = nullptr;
    if (kind == DHCP_KIND_RAW_BYTES) {
        length = hex_to_bytes((const char *)value, bytes);
        value = bytes;
    } else if (kind == DHCP_KIND_DOMAIN_LIST) {
        int encoded_length;
        encoded = domain_name_encode((const char *)value, &encoded_length);
        value = encoded;
        length = (size_t)encoded_length;
    }
    if (length > 255)
        length = 255;
    dhcp_option_list **at = list;
    while (*at && (*at)->option[0] < code)
        at = &(*at)->next;
    if (!*at || (*at)->option[0] != code) {
        dhcp_option_list *node = (dhcp_option_list *)must_alloc(sizeof *node);
        node->option = (uint8_t *)must_alloc(length + 2);
        node->option[0] = code;
        node->option[1] = (uint8_t)length;
        if (length)
            memcpy(node->option + 2, value, length);
        node->next = *at;
        *at = node;
    } else if (flags & DHCP_REPEATABLE) {
        dhcp_option_list *node = *at;
        size_t old = node->option[1];
        if (old + length < 255) {
            size_t space = (kind == DHCP_KIND_TEXT || kind == DHCP_KIND_HOST_TEXT) ? 1 : 0;
            node->option = (uint8_t *)must_realloc(node->option, old + space + length + 2);
            if (space)
                node->option[2 + old] = ' ';
            if (length)
                memcpy(node->option + 2 + old + space, value, length);
            node->option[1] = (uint8_t)(old + space + length);
        }
    }
    free(encoded);
}

static bool read_ipv4(const char *text, uint8_t *out)
{
    socket_address *address = ipv4_value_to_socket_address(text);
    if (!address)
        return false;
    memcpy(out, &address->u.sin.sin_addr, 4);
    free(address);
    return true;
}

// The whole text in decimal, 0x hexadecimal or leading-0 octal.
static bool read_number(const char *text, bool is_signed, uint32_t *value)
{
    if (!*text || isspace((unsigned char)*text))
        return false;
    char *end;
    errno = 0;
    if (is_signed) {
        long long n = strtoll(text, &end, 0);
        if (*end || errno || n < INT32_MIN || n > INT32_MAX)
            return false;
        *value = (uint32_t)(int32_t)n;
    } else {
        if (*text == '-' || *text == '+')
            return false;
        unsigned long long n = strtoull(text, &end, 0);
        if (*end || errno || n > UINT32_MAX)
            return false;
        *value = (uint32_t)n;
    }
    return true;
}

static void store_big_endian(uint8_t *out, uint32_t value, int width)
{
    for (int i = width - 1; i >= 0; i--, value >>= 8)
        out[i] = (uint8_t)value;
}

static const char value_delimiters[] = ", \t";
static const char second_value_delimiters[] = ", \t/-";

// One value into out; its length, or -1 when it does not convert.
static int convert_value(int kind, char *token, char **cursor, uint8_t *out)
{
    uint32_t number;
    switch (kind) {
    case DHCP_KIND_IPV4:
        return read_ipv4(token, out) ? 4 : -1;
    case DHCP_KIND_IPV4_PAIR: {
        char *second = strtok_r(nullptr, second_value_delimiters, cursor);
        return read_ipv4(token, out) && second && read_ipv4(second, out + 4) ? 8 : -1;
    }
    case DHCP_KIND_U8:
    case DHCP_KIND_U16:
    case DHCP_KIND_U32:
    case DHCP_KIND_S32:
        if (!read_number(token, kind == DHCP_KIND_S32, &number))
            return -1;
        store_big_endian(out, number, item_length[kind]);
        return item_length[kind];
    case DHCP_KIND_STATIC_ROUTES: {
        char *slash = strchr(token, '/');
        if (!slash)
            return -1;
        *slash = 0;
        char *end;
        unsigned long bits = strtoul(slash + 1, &end, 10);
        if (!isdigit((unsigned char)slash[1]) || *end || bits > 32)
            return -1;
        uint8_t destination[4];
        char *router = strtok_r(nullptr, second_value_delimiters, cursor);
        if (!read_ipv4(token, destination) || !router || !read_ipv4(router, out + 1 + (bits + 7) / 8))
            return -1;
        out[0] = (uint8_t)bits;
        memcpy(out + 1, destination, (bits + 7) / 8);
        return (int)(1 + (bits + 7) / 8 + 4);
    }
    default:
        return -1;
    }
}

int dhcp_parse_option_setting(char *text, dhcp_option_list **list)
{
    char *cursor;
    char *name = strtok_r(text, " \t=", &cursor);
    if (!name)
        return 0;
    uint8_t code, flags;
    uint32_t number;
    if (isdigit((unsigned char)*name) && read_number(name, false, &number) && number <= 254) {
        code = (uint8_t)number;
        flags = DHCP_KIND_RAW_BYTES;
    } else {
        int row = dhcp_option_index(name);
        code = dhcp_option_table[row].code;
        flags = dhcp_option_table[row].flags;
    }
    int kind = flags & DHCP_KIND_MASK;
    int result = 0;
    char *token;
    while ((token = strtok_r(nullptr, value_delimiters, &cursor))) {
        if (kind == DHCP_KIND_TEXT || kind == DHCP_KIND_HOST_TEXT || kind == DHCP_KIND_DOMAIN_LIST ||
            kind == DHCP_KIND_RAW_BYTES) {
            size_t length = strlen(token);
            if (length > 254 && kind != DHCP_KIND_RAW_BYTES)
                token[length = 254] = 0;
            dhcp_list_add(list, code, flags, token, length);
        } else {
            uint8_t value[16];
            int length = convert_value(kind, token, &cursor, value);
            if (length < 0)
                return 0;
            dhcp_list_add(list, code, flags, value, (size_t)length);
        }
        result = 1;
        if (!(flags & DHCP_REPEATABLE))
            break;
    }
    return result;
}

// ---- domain names ---------------------------------------------------------

uint8_t *domain_name_encode(const char *name, int *length)
{
    *length = 0;
    size_t n = strlen(name);
    if (n && name[n - 1] == '.')
        n--;
    // Labels take one length byte each in place of the dots, plus one.
    if (n == 0 || n + 1 >= 255)
        return nullptr;
    uint8_t *out = (uint8_t *)must_alloc(n + 2);
    size_t o = 0;
    const char *p = name, *end = name + n;
    for (;;) {
        const char *dot = (const char *)memchr(p, '.', (size_t)(end - p));
        if (!dot)
            dot = end;
        size_t label = (size_t)(dot - p);
        if (label < 1 || label > 63) {
            free(out);
            return nullptr;
        }
        out[o++] = (uint8_t)label;
        for (; p < dot; p++)
            out[o++] = (uint8_t)tolower((unsigned char)*p);
        if (dot == end)
            break;
        p = dot + 1;
    }
    out[o++] = 0;
    *length = (int)o;
    return out;
}

enum { DOMAIN_MAX_JUMPS = 6, DOMAIN_MAX_TEXT = 6150 };

// One pass over the names: measures when out is null, else copies too.
// The output length, or -1 when the data is malformed.
static int domain_list_scan(const uint8_t *data, int length, char *out)
{
    int position = 0, saved = 0, depth = 0, used = 0;
    bool last_was_dot = false;
    while (position < length) {
        uint8_t c = data[position];
        if ((c & 0xc0) == 0xc0) {
            if (position + 1 >= length)
                return -1;
            if (!saved)
                saved = position + 2;
            depth++;
            position = (c & 0x3f) << 8 | data[position + 1];
        } else if (c) {
            if (position + c >= length)
                return -1;
            if (out) {
                memcpy(out + used, data + position + 1, c);
                out[used + c] = '.';
            }
            used += c + 1;
            last_was_dot = true;
            position += c + 1;
        } else {
            if (saved) {
                position = saved;
                saved = 0;
                depth = 0;
            } else {
                position++;
            }
            if (last_was_dot && out)
                out[used - 1] = ' ';
            last_was_dot = false;
        }
        if (depth > DOMAIN_MAX_JUMPS || used > DOMAIN_MAX_TEXT)
            return -1;
    }
    return used;
}

char *domain_list_decode(const uint8_t *data, int length, const char *prefix)
{
    int measured = domain_list_scan(data, length, nullptr);
    if (measured <= 0)
        return nullptr;
    size_t prefix_length = strlen(prefix);
    char *out = (char *)must_alloc(prefix_length + (size_t)measured + 1);
    memcpy(out, prefix, prefix_length);
    domain_list_scan(data, length, out + prefix_length);
    // The last dot or space goes.
    out[prefix_length + (size_t)measured - 1] = 0;
    return out;
}

// ---- environment strings --------------------------------------------------

// Letters, digits and "-._": anything else in a name from the server could
// steer the script that uses it.
static bool is_dns_text(const void *text, size_t length, bool spaces_allowed)
{
    for (size_t i = 0; i < length; i++) {
        unsigned char c = ((const unsigned char *)text)[i];
        if (!isalnum(c) && c != '-' && c != '.' && c != '_' && !(spaces_allowed && c == ' '))
            return false;
    }
    return true;
}

// Control bytes (a NUL among them) are dropped from text for the script.
static size_t append_printable(char *out, const uint8_t *data, size_t length)
{
    size_t o = 0;
    for (size_t i = 0; i < length; i++)
        if (data[i] >= 0x20 && data[i] != 0x7f)
            out[o++] = (char)data[i];
    out[o] = 0;
    return o;
}

static int append_dotted(char *out, const uint8_t *a)
{
    return sprintf(out, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

static char *named_domain_list(const char *name, const uint8_t *data, int length)
{
    char *names = domain_list_decode(data, length, "");
    if (names && !is_dns_text(names, strlen(names), true)) {
        report_error("dropping option %s: not a list of DNS names", name);
        free(names);
        return nullptr;
    }
    char *result = must_asprintf("%s=%s", name, names ? names : "");
    free(names);
    return result;
}

char *dhcp_option_env_string(const uint8_t *data, int kind, const char *name)
{
    int length = data[-1];
    if (kind == DHCP_KIND_DOMAIN_LIST)
        return named_domain_list(name, data, length);
    if (kind == DHCP_KIND_SIP_SERVERS && length >= 1 && data[0] == 0)
        return named_domain_list(name, data + 1, length - 1);
    char *out = (char *)must_alloc(strlen(name) + 2 + (size_t)length * 9 + 80);
    int o = sprintf(out, "%s=", name);
    const uint8_t *p = data, *end = data + length;
    int item = item_length[kind];
    switch (kind) {
    case DHCP_KIND_TEXT:
        append_printable(out + o, data, (size_t)length);
        break;
    case DHCP_KIND_HOST_TEXT:
        if (!is_dns_text(data, (size_t)length, false)) {
            report_error("dropping option %s: not a DNS name", name);
            free(out);
            return nullptr;
        }
        memcpy(out + o, data, (size_t)length);
        out[o + length] = 0;
        break;
    case DHCP_KIND_STATIC_ROUTES: {
        bool first = true;
        while (end - p >= 5) {
            unsigned bits = *p++;
            if (bits > 32)
                break;
            uint8_t destination[4] = {0, 0, 0, 0};
            memcpy(destination, p, (bits + 7) / 8);
            p += (bits + 7) / 8;
            if (end - p < 4)
                break;
            if (!first)
                out[o++] = ' ';
            first = false;
            o += append_dotted(out + o, destination);
            o += sprintf(out + o, "/%u ", bits);
            o += append_dotted(out + o, p);
            p += 4;
        }
        break;
    }
    case DHCP_KIND_SIXRD: {
        if (length < 22)
            break;
        // An option may end the area: nothing of it is read before the
        // length is known to cover it.
        unsigned mask = data[0], prefix = data[1];
        if (mask > 32 || prefix + (32 - mask) > 128)
            break;
        o += sprintf(out + o, "%u %u ", mask, prefix);
        for (int i = 0; i < 8; i++)
            o += sprintf(out + o, "%s%02x%02x", i ? ":" : "", data[2 + 2 * i], data[3 + 2 * i]);
        for (p = data + 18; end - p >= 4; p += 4) {
            out[o++] = ' ';
            o += append_dotted(out + o, p);
        }
        break;
    }
    case DHCP_KIND_SIP_SERVERS:
        if (length < 1 || data[0] != 1)
            break;
        for (p = data + 1; end - p >= 4; p += 4) {
            if (p > data + 1)
                out[o++] = ' ';
            o += append_dotted(out + o, p);
        }
        break;
    default:
        if (item == 0)
            break;
        for (; end - p >= item; p += item) {
            if (p > data)
                out[o++] = ' ';
            uint32_t value = 0;
            for (int i = 0; i < item && kind != DHCP_KIND_IPV4 && kind != DHCP_KIND_IPV4_PAIR; i++)
                value = value << 8 | p[i];
            switch (kind) {
            case DHCP_KIND_IPV4:
                o += append_dotted(out + o, p);
                break;
            case DHCP_KIND_IPV4_PAIR:
                o += append_dotted(out + o, p);
                out[o++] = '/';
                o += append_dotted(out + o, p + 4);
                break;
            case DHCP_KIND_S32:
                o += sprintf(out + o, "%d", (int32_t)value);
                break;
            default:
                o += sprintf(out + o, "%u", value);
                break;
            }
        }
        out[o] = 0;
        break;
    }
    return out;
}

static unsigned prefix_length_of(const uint8_t *mask)
{
    uint32_t value = (uint32_t)mask[0] << 24 | mask[1] << 16 | mask[2] << 8 | mask[3];
    if (!value)
        return 0;
    unsigned zeros = 0;
    while (!(value & 1)) {
        value >>= 1;
        zeros++;
    }
    return 32 - zeros;
}

// A fixed field as text without its control bytes.
static char *field_string(const char *name, const uint8_t *field, size_t size)
{
    size_t length = strnlen((const char *)field, size);
    char *out = (char *)must_alloc(strlen(name) + length + 2);
    int o = sprintf(out, "%s=", name);
    append_printable(out + o, field, length);
    return out;
}

char **dhcp_script_environment(const dhcp_packet *packet, const char *interface_name)
{
    // interface, ip, siaddr, boot_file, sname, mask, one per code, the end.
    char **list = (char **)must_alloc(sizeof(char *) * (6 + 255 + 1));
    int n = 0;
    list[n++] = must_asprintf("interface=%s", interface_name);
    if (packet) {
        const uint8_t *a = (const uint8_t *)&packet->yiaddr;
        list[n++] = must_asprintf("ip=%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        if (packet->siaddr) {
            a = (const uint8_t *)&packet->siaddr;
            list[n++] = must_asprintf("siaddr=%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        }
        // Each lookup would report a malformed area again: the client has
        // done so once already when it read the message type.
        const uint8_t *overload_data = dhcp_find_option(packet, DHCP_OVERLOAD, true);
        unsigned overload = overload_data && overload_data[-1] ? overload_data[0] : 0;
        if (!(overload & 1) && packet->file[0])
            list[n++] = field_string("boot_file", packet->file, sizeof packet->file);
        if (!(overload & 2) && packet->sname[0])
            list[n++] = field_string("sname", packet->sname, sizeof packet->sname);
        bool named[256] = {};
        const char *name = dhcp_option_names;
        for (int row = 0; row < DHCP_NAMED_OPTIONS; row++, name += strlen(name) + 1) {
            unsigned code = dhcp_option_table[row].code;
            named[code] = true;
            const uint8_t *data = dhcp_find_option(packet, code, true);
            if (!data)
                continue;
            char *text = dhcp_option_env_string(data, dhcp_option_table[row].flags & DHCP_KIND_MASK, name);
            if (text)
                list[n++] = text;
            if (code == DHCP_SUBNET)
                list[n++] = must_asprintf("mask=%u", data[-1] >= 4 ? prefix_length_of(data) : 0);
        }
        for (unsigned code = 1; code <= 254; code++) {
            const uint8_t *data = named[code] ? nullptr : dhcp_find_option(packet, code, true);
            if (!data)
                continue;
            char *text = (char *)must_alloc(16 + 2 * (size_t)data[-1]);
            int o = sprintf(text, "opt%u=", code);
            for (int i = 0; i < data[-1]; i++)
                o += sprintf(text + o, "%02x", data[i]);
            list[n++] = text;
        }
    }
    list[n] = nullptr;
    return list;
}
