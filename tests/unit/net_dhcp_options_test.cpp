// DHCP options: building, finding with overload, malformed areas, the
// environment strings of every kind, user settings, the domain-name codec
// and the checksum.
#include "net_tools/dhcp.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using ::testing::ExitedWithCode;

namespace {

// Feeds hand-built packets, option bytes and setting strings to the DHCP option code and compares
// exact bytes or text. Packets start from dhcp_init_header, which leaves a message type option and
// an END, and further options are added in front of that END. Received data takes the other way,
// from raw bytes through the finders to the environment strings of the script. User settings are
// parsed into a linked list, which setting_result prints as code and hexadecimal data. Bad input
// must give null, false, 0, an empty value or an exit with a message, depending on the function.
std::string bytes(const uint8_t *data, size_t length)
{
    return std::string((const char *)data, length);
}

// An option's data with its length byte before it, as the finders give.
std::string env_of(int kind, const std::string &data, const char *name = "x")
{
    // dhcp_option_env_string gets a pointer to the data and finds the length in the byte before
    // it, so the pointer is moved one past the length: a 4-byte address is stored as 04 and its
    // bytes. The data can be at most 255 bytes.
    std::string option = std::string(1, (char)data.size()) + data;
    char *text = dhcp_option_env_string((const uint8_t *)option.data() + 1, kind, name);
    // A null result means the whole variable is left out, which is different from "x=", a variable
    // with an empty value.
    std::string result = text ? text : "(dropped)";
    free(text);
    return result;
}

// Takes a plain function pointer, so the lambdas passed in can't capture; what they use must be
// their own or static.
std::string captured(void (*fn)(void))
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

TEST(DhcpOptions, HeaderAndSimpleOptions)
{
    dhcp_packet p;
    dhcp_init_header(&p, DHCPDISCOVER);
    EXPECT_EQ(p.op, 1);
    EXPECT_EQ(p.htype, 1);
    EXPECT_EQ(p.hlen, 6);
    // Compared as bytes in memory, so the check holds for the order on the wire whatever the
    // host's byte order.
    EXPECT_EQ(bytes((const uint8_t *)&p.cookie, 4), "\x63\x82\x53\x63");
    EXPECT_EQ(bytes(p.options, 4), std::string("\x35\x01\x01\xff", 4));
    dhcp_add_simple_option(&p, DHCP_MAX_SIZE, 576);
    dhcp_add_simple_option(&p, DHCP_SERVER_ID, inet_addr("10.0.0.1"));
    // 576 is passed as a host number and comes out as 02 40, while the address, already in network
    // order from inet_addr, keeps its bytes. The options take 3 + 4 + 6 bytes, which puts END at
    // offset 13.
    EXPECT_EQ(bytes(p.options, 14), std::string("\x35\x01\x01\x39\x02\x02\x40\x36\x04\x0a\x00\x00\x01\xff", 14));
    EXPECT_EQ(dhcp_end_offset(p.options), 13u);
    dhcp_init_header(&p, DHCPNAK);
    EXPECT_EQ(p.op, 2);
    std::string err = captured([] {
        dhcp_packet q;
        dhcp_init_header(&q, DHCPREQUEST);
        // Code 200 has no known fixed size to store a number in, so it is refused with a message.
        dhcp_add_simple_option(&q, 200, 1);
    });
    EXPECT_NE(err.find("can't add option 0xc8"), std::string::npos) << err;
}

TEST(DhcpOptions, OptionThatWouldNotFitLeavesThePacketAlone)
{
    dhcp_packet p;
    dhcp_init_header(&p, DHCPREQUEST);
    uint8_t option[2 + 255] = {DHCP_HOST_NAME, 250};
    memset(option + 2, 'a', 250);
    dhcp_add_option_bytes(&p, option);   // END at 3 + 252 = 255
    EXPECT_EQ(dhcp_end_offset(p.options), 255u);
    // Kept to prove that a refused option changes no byte of the packet, the END marker included.
    dhcp_packet before = p;
    option[0] = 15;
    option[1] = 50;   // END would land at 307: one past the last allowed
    testing::internal::CaptureStderr();
    dhcp_add_option_bytes(&p, option);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("option 0x0f did not fit into the packet"), std::string::npos) << err;
    EXPECT_EQ(memcmp(&p, &before, sizeof p), 0);
    // 255 + 2 + 49 = 306, so the same option shortened by one byte goes in.
    option[1] = 49;   // END at 306
    dhcp_add_option_bytes(&p, option);
    EXPECT_EQ(dhcp_end_offset(p.options), 306u);
}

TEST(DhcpOptions, OverloadSearchesOptionsThenFileThenSname)
{
    dhcp_packet p;
    dhcp_init_header(&p, DHCPACK);
    dhcp_add_option_bytes(&p, (const uint8_t *)"\x34\x01\x03");
    const uint8_t file[] = {12, 1, 'f', 15, 1, 'F', 255};
    const uint8_t sname[] = {12, 1, 's', 17, 1, 'S', 255};
    memcpy(p.file, file, sizeof file);
    memcpy(p.sname, sname, sizeof sname);
    // Overload value 3 opens both fields. Code 12 is in each of them and the file field is
    // searched first, so its 'f' wins over 's'.
    const uint8_t *found = dhcp_find_option(&p, DHCP_HOST_NAME);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, 'f');
    // Code 17 is in sname alone, so the END in the file field must stop that field's walk and not
    // the whole search.
    found = dhcp_find_option(&p, 17);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, 'S');
    EXPECT_EQ(dhcp_find_option(&p, 42), nullptr);
    // With only bit 1 the file field is never read.
    p.options[5] = 2;
    // The message type option fills bytes 0 to 2 and the overload option 3 to 5, so byte 5 is the
    // overload value.
    found = dhcp_find_option(&p, DHCP_HOST_NAME);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, 's');
    EXPECT_EQ(dhcp_find_option(&p, 15), nullptr);
}

TEST(DhcpOptions, MalformedAreasFindNothing)
{
    // Static because the lambdas given to captured can't capture a local packet.
    static dhcp_packet p;
    // Non-zero options to the last byte, no END.
    memset(&p, 0, sizeof p);
    // Pairs of code 3 and length 0 make the walk advance two bytes at a time up to the end of the
    // area, where it must stop by the size alone.
    for (int i = 0; i + 2 <= DHCP_OPTIONS_RECEIVED; i += 2) {
        p.options[i] = 3;
        p.options[i + 1] = 0;
    }
    std::string err = captured([] { EXPECT_EQ(dhcp_find_option(&p, 6), nullptr); });
    EXPECT_NE(err.find("bad packet, malformed option field"), std::string::npos);
    // A code in the very last byte has no length byte inside the area.
    memset(&p, 0, sizeof p);
    // The zeros before it are padding, which the walk skips one byte at a time.
    p.options[DHCP_OPTIONS_RECEIVED - 1] = 3;
    p.cookie = 0xffffffff;   // what a read past the area would take as a length
    err = captured([] { EXPECT_EQ(dhcp_find_option(&p, 6), nullptr); });
    EXPECT_NE(err.find("bad packet, malformed option field"), std::string::npos);
    // An option longer than what is left.
    memset(&p, 0, sizeof p);
    p.options[380] = 3;
    p.options[381] = 20;
    // The option would end at 380 + 2 + 20 = 402. With the third argument true the failure is
    // still null, but no message is printed.
    err = captured([] { EXPECT_EQ(dhcp_find_option(&p, 3, true), nullptr); });
    EXPECT_EQ(err, "");
    // Empty options in the last two bytes: their values are not read from
    // past the area.
    dhcp_packet *tail = (dhcp_packet *)calloc(1, sizeof(dhcp_packet));
    static const uint8_t codes[] = {212, 120, 1, 119, 12};
    for (uint8_t code : codes) {
        memset(tail->options, 0, sizeof tail->options);
        // The code takes the second last byte and the zeroed last byte is its length, so the
        // option ends exactly where the area does.
        tail->options[DHCP_OPTIONS_RECEIVED - 2] = code;
        char **env = dhcp_script_environment(tail, "eth0");
        // The caller owns both the strings and the array that holds them, which a null pointer
        // ends.
        for (char **e = env; *e; e++)
            free(*e);
        free(env);
    }
    free(tail);
    uint32_t value;
    memset(&p, 0, sizeof p);
    // The option is found, but its 2 bytes can't fill a 32-bit value, so the call must fail rather
    // than read on.
    memcpy(p.options, "\x33\x02\x01\x02\xff", 5);   // too short for a lease time
    EXPECT_FALSE(dhcp_find_u32(&p, DHCP_LEASE_TIME, &value));
}

TEST(DhcpOptions, EnvironmentStringsByKind)
{
    static const struct {
        int kind;
        // A size is given where the data holds a zero byte, since a bare literal would end there.
        // In the domain list, c0 08 points to offset 8, just past the length byte and 7 letters of
        // "example", so it reads "com"; c0 00 at offset 0 points to itself and must not loop.
        std::string data;
        // Numbers and addresses with bytes missing are left out, so 05 dc 01 as 16-bit values
        // gives just 1500. Plain text loses its control bytes, but host text with one unfit
        // character is dropped whole.
        const char *want;
    } cases[] = {
        {DHCP_KIND_IPV4, std::string("\xff\xff\xff\x00", 4), "x=255.255.255.0"},
        {DHCP_KIND_IPV4, std::string("\x0a\x00\x00\x01\x0a\x00\x00\x02", 8), "x=10.0.0.1 10.0.0.2"},
        {DHCP_KIND_IPV4, std::string("\x0a\x00\x00", 3), "x="},
        {DHCP_KIND_IPV4_PAIR, "\x0a\x01\x02\x03\x0a\x09\x09\x09", "x=10.1.2.3/10.9.9.9"},
        {DHCP_KIND_U8, "\x01\xff", "x=1 255"},
        {DHCP_KIND_U16, "\x05\xdc\x01", "x=1500"},
        {DHCP_KIND_U32, "\xff\xff\xff\xff", "x=4294967295"},
        {DHCP_KIND_S32, "\xff\xff\xf1\xf0", "x=-3600"},
        {DHCP_KIND_TEXT, std::string("a\nb\x01\x7f" "c\0d", 8), "x=abcd"},
        {DHCP_KIND_HOST_TEXT, "router-1.example", "x=router-1.example"},
        {DHCP_KIND_HOST_TEXT, "a;reboot", "(dropped)"},
        {DHCP_KIND_HOST_TEXT, std::string("a\0b", 3), "(dropped)"},
        {DHCP_KIND_HOST_TEXT, "a b", "(dropped)"},
        {DHCP_KIND_STATIC_ROUTES, std::string("\x08\x0a\xc0\xa8\x01\x01", 6), "x=10.0.0.0/8 192.168.1.1"},
        {DHCP_KIND_STATIC_ROUTES, std::string("\x08\x0a\xc0\xa8\x01\x01\x0c\xac\x10\xc0\xa8\x01\x02", 13),
         "x=10.0.0.0/8 192.168.1.1 172.16.0.0/12 192.168.1.2"},
        {DHCP_KIND_STATIC_ROUTES, std::string("\x00\x0a\x00\x00\x01", 5), "x=0.0.0.0/0 10.0.0.1"},
        {DHCP_KIND_STATIC_ROUTES, std::string("\x21\x0a\xc0\xa8\x01\x01", 6), "x="},
        {DHCP_KIND_STATIC_ROUTES, std::string("\x18\x0a\x00\x00\x01\x02", 6), "x="},   // router cut short
        {DHCP_KIND_SIXRD, std::string("\x0e\x20\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                      "\xc0\x00\x02\x01", 22),
         "x=14 32 2001:0db8:0000:0000:0000:0000:0000:0000 192.0.2.1"},
        {DHCP_KIND_SIXRD, std::string(21, '\0'), "x="},
        {DHCP_KIND_SIXRD, std::string("\x21") + std::string(21, '\0'), "x="},
        {DHCP_KIND_SIP_SERVERS, std::string("\x01\x0a\x00\x00\x01\x0a\x00\x00\x02", 9), "x=10.0.0.1 10.0.0.2"},
        {DHCP_KIND_SIP_SERVERS, std::string("\x00\x03sip\x04test\x00", 11), "x=sip.test"},
        {DHCP_KIND_SIP_SERVERS, std::string("\x02\x0a\x00\x00\x01", 5), "x="},
        // example.com, then com through a pointer to its second label.
        {DHCP_KIND_DOMAIN_LIST, std::string("\x07" "example\x03" "com\x00\xc0\x08", 15), "x=example.com com"},
        {DHCP_KIND_DOMAIN_LIST, std::string("\xc0\x00", 2), "x="},
        {DHCP_KIND_DOMAIN_LIST, std::string("\x03" "a$b\x00", 5), "(dropped)"},
    };
    for (const auto &c : cases) {
        // Dropped values print a message, which is kept out of the test's output here.
        testing::internal::CaptureStderr();
        std::string got = env_of(c.kind, c.data);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.want) << "kind " << c.kind;
    }
    std::string err = captured([] { env_of(DHCP_KIND_HOST_TEXT, "$(id)", "hostname"); });
    EXPECT_NE(err.find("dropping option hostname: not a DNS name"), std::string::npos) << err;
}

TEST(DhcpOptions, DomainNameCodec)
{
    int length;
    uint8_t *encoded = domain_name_encode("Example.COM.", &length);
    ASSERT_NE(encoded, nullptr);
    // Letters are lowered and the final dot adds nothing: 1 + 7 + 1 + 3 bytes and the closing zero
    // make 13.
    EXPECT_EQ(bytes(encoded, (size_t)length), std::string("\x07" "example\x03" "com\x00", 13));
    char *decoded = domain_list_decode(encoded, length, "search=");
    EXPECT_STREQ(decoded, "search=example.com");
    free(decoded);
    free(encoded);
    std::string longest(253, 'a');
    // Dots at 63, 127 and 191 give labels of 63, 63, 63 and 61 letters. Encoding adds a first
    // length byte and the closing zero, so 253 characters become 255 bytes.
    for (size_t i = 63; i < longest.size(); i += 64)
        longest[i] = '.';
    encoded = domain_name_encode(longest.c_str(), &length);
    EXPECT_NE(encoded, nullptr);
    EXPECT_EQ(length, 255);
    free(encoded);
    // One final dot is allowed, but empty labels, a label of 64 letters and a name of 254
    // characters are not.
    const std::string bad[] = {"", ".", ".a", "a..b", "a..", std::string(64, 'a'), longest + "a"};
    for (const auto &name : bad) {
        EXPECT_EQ(domain_name_encode(name.c_str(), &length), nullptr) << name;
        EXPECT_EQ(length, 0);
    }
    // A pointer or label running past the data fails.
    EXPECT_EQ(domain_list_decode((const uint8_t *)"\x03" "ab", 3, ""), nullptr);
    EXPECT_EQ(domain_list_decode((const uint8_t *)"\xc0", 1, ""), nullptr);
    // A lone closing zero holds no name, which counts as failure and not as an empty list.
    EXPECT_EQ(domain_list_decode((const uint8_t *)"\x00", 1, ""), nullptr);
}

std::string setting_result(std::vector<const char *> settings, int *last_result = nullptr)
{
    dhcp_option_list *list = nullptr;
    for (const char *s : settings) {
        // The parser takes a writable string, so it gets a copy. That copy is freed before the
        // list is read, so the nodes must not point into it.
        char *text = strdup(s);
        int r = dhcp_parse_option_setting(text, &list);
        if (last_result)
            *last_result = r;
        free(text);
    }
    std::string out;
    for (dhcp_option_list *n = list; n; n = n->next) {
        char head[16];
        snprintf(head, sizeof head, "%u:", n->option[0]);
        out += head;
        for (int i = 0; i < n->option[1]; i++) {
            snprintf(head, sizeof head, "%02x", n->option[2 + i]);
            out += head;
        }
        out += " ";
    }
    return out;
}

TEST(DhcpOptions, UserSettings)
{
    static const struct {
        // Settings of one case go into the same list. A second hostname is ignored, while search
        // domains and static routes are appended to the data already there.
        std::vector<const char *> settings;
        // Nodes come out in order of code, not of setting: lease, mtu and ipttl print as 23, 26
        // and 51. A one-byte option keeps the low byte, so 300, or 0x12c, is stored as 2c.
        const char *want;
    } cases[] = {
        {{"hostname first", "hostname second"}, "12:6669727374 "},
        {{"dns 1.2.3.4 5.6.7.8"}, "6:0102030405060708 "},
        {{"dns=1.2.3.4,5.6.7.8"}, "6:0102030405060708 "},
        {{"search a.com", "search B.org"}, "119:016103636f6d000162036f726700 "},
        {{"0x3d 0100BEEF"}, "61:0100beef "},
        {{"61 1:2:3"}, "61:010203 "},
        {{"lease 3600", "mtu 0x5dc", "ipttl 300"}, "23:2c 26:05dc 51:00000e10 "},
        {{"timezone -3600"}, "2:fffff1f0 "},
        {{"staticroutes 10.0.0.0/8 10.77.0.1", "staticroutes 0.0.0.0/0 10.0.0.1"},
         "121:080a0a4d0001000a000001 "},
        {{"routes 1.2.3.4 5.6.7.8"}, "33:0102030405060708 "},
        {{"wpad http://x/y"}, "252:687474703a2f2f782f79 "},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(setting_result(c.settings), c.want) << c.settings[0];
    }
    static const char *failing[] = {"lease abc", "mtu", "sipsrv x", "ip6rd 1", "staticroutes 10.0.0.0/33 1.2.3.4",
                                    "staticroutes 10.0.0.0 1.2.3.4", "routes 1.2.3.4", "lease -1"};
    for (const char *s : failing) {
        // Starts at 1 so that the 0 has to come from the parser. A bad value for a known option
        // returns 0, while the unknown names and malformed hex below end the process.
        int result = 1;
        testing::internal::CaptureStderr();
        setting_result({s}, &result);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, 0) << s;
    }
    EXPECT_EXIT(setting_result({"bogus 1"}), ExitedWithCode(1), "unknown option 'bogus', known options: subnet "
                                                                "timezone router .* msstaticroutes wpad\n");
    EXPECT_EXIT(setting_result({"255 01"}), ExitedWithCode(1), "unknown option '255'");
    EXPECT_EXIT(setting_result({"61 0g"}), ExitedWithCode(1), "malformed hex string '0g'");
    // 513 digits are both an odd count and more than the 255 bytes an option can hold.
    std::string big = "61 " + std::string(512, 'a') + "a";
    EXPECT_EXIT(setting_result({big.c_str()}), ExitedWithCode(1), "malformed hex string");
}

TEST(DhcpOptions, RepeatableTextIsJoinedBySpaces)
{
    dhcp_option_list *list = nullptr;
    // The kind and the repeat flag share one byte.
    uint8_t flags = DHCP_KIND_TEXT | DHCP_REPEATABLE;
    dhcp_list_add(&list, 200, flags, "ab", 2);
    dhcp_list_add(&list, 200, flags, "cd", 2);
    dhcp_list_add(&list, 100, DHCP_KIND_U8, "\x07", 1);
    ASSERT_NE(list, nullptr);
    // Added last but first in the list, because nodes are kept sorted by code.
    EXPECT_EQ(list->option[0], 100);
    dhcp_option_list *node = dhcp_list_find(list, 200);
    ASSERT_NE(node, nullptr);
    // Two values of 2 bytes and the space between them give a length of 5.
    EXPECT_EQ(bytes(node->option, 7), std::string("\xc8\x05" "ab cd", 7));
    // 5 + 250 is not below 255: the value is dropped.
    std::string long_value(250, 'z');
    dhcp_list_add(&list, 200, flags, long_value.data(), long_value.size());
    EXPECT_EQ(node->option[1], 5);
    EXPECT_EQ(dhcp_list_find(list, 201), nullptr);
}

TEST(DhcpOptions, ScriptEnvironment)
{
    dhcp_packet p;
    dhcp_init_header(&p, DHCPACK);
    p.yiaddr = inet_addr("10.0.0.5");
    p.siaddr = inet_addr("10.0.0.1");
    // The control byte must be missing from boot_file in the result.
    strcpy((char *)p.file, "pxe\x01.0");
    strcpy((char *)p.sname, "boot");
    dhcp_add_option_bytes(&p, (const uint8_t *)"\x01\x04\xff\xff\xf0\x00");
    dhcp_add_option_bytes(&p, (const uint8_t *)"\x0c\x02h1");
    dhcp_add_option_bytes(&p, (const uint8_t *)"\xc8\x02\xab\x01");
    dhcp_add_option_bytes(&p, (const uint8_t *)"\x32\x04\x0a\x00\x00\x05");
    dhcp_add_option_bytes(&p, (const uint8_t *)"\x03\x04\x0a\x00\x00\x01");
    char **env = dhcp_script_environment(&p, "eth1");
    std::string all;
    for (char **e = env; *e; e++) {
        all += *e;
        all += "\n";
        free(*e);
    }
    free(env);
    // Options appear by ascending code, not in packet order, so router (3) precedes hostname (12)
    // although it was added later. The mask ff ff f0 00 also yields mask=20, and codes without a
    // name become optN with hexadecimal data.
    EXPECT_EQ(all, "interface=eth1\nip=10.0.0.5\nsiaddr=10.0.0.1\nboot_file=pxe.0\nsname=boot\n"
                   "subnet=255.255.240.0\nmask=20\nrouter=10.0.0.1\nhostname=h1\nopt50=0a000005\nopt53=05\n"
                   "opt200=ab01\n");
    // Overloaded fields hold options, not names.
    dhcp_add_option_bytes(&p, (const uint8_t *)"\x34\x01\x01");
    env = dhcp_script_environment(&p, "eth1");
    all.clear();
    for (char **e = env; *e; e++)
        all += std::string(*e) + "\n";
    // Overload value 1 gives the file field to options, so its text is no longer a boot file name;
    // sname is untouched.
    EXPECT_EQ(all.find("boot_file="), std::string::npos);
    EXPECT_NE(all.find("sname=boot\n"), std::string::npos);
    EXPECT_NE(all.find("opt52=01\n"), std::string::npos);
    // Without a packet, the interface name is the one variable left.
    env = dhcp_script_environment(nullptr, "eth1");
    EXPECT_STREQ(env[0], "interface=eth1");
    EXPECT_EQ(env[1], nullptr);
}

TEST(DhcpOptions, InternetChecksum)
{
    const uint8_t header[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                              0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    uint16_t sum = internet_checksum(header, sizeof header);
    // Bytes 10 and 11, the checksum's own place, are zero while summing. The result is already in
    // network order and can be copied in as it is.
    EXPECT_EQ(bytes((const uint8_t *)&sum, 2), "\xb8\x61");
    uint8_t with_sum[sizeof header];
    memcpy(with_sum, header, sizeof header);
    memcpy(with_sum + 10, &sum, 2);
    EXPECT_EQ(internet_checksum(with_sum, sizeof with_sum), 0);
    // An odd last byte counts as a word padded with zero.
    const uint8_t odd[] = {0x01, 0x02, 0x03};
    const uint8_t even[] = {0x01, 0x02, 0x03, 0x00};
    // Both sum to 0x0102 + 0x0300 = 0x0402.
    EXPECT_EQ(internet_checksum(odd, 3), internet_checksum(even, 4));
}

}   // namespace
