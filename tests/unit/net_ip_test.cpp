// ip's netlink helpers that need no kernel: reply copies, attributes,
// address and prefix parsing, route types and the built-in names.
#include "net_tools/ip_private.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

using ::testing::ExitedWithCode;

namespace {

// Checks the parts of ip that work on memory alone: copying netlink replies, adding and parsing
// attributes, reading addresses and prefixes, and turning names into numbers and back. Buffers are
// sized to the byte, so a refused write shows as unchanged content or length. Parsed addresses are
// compared as text in the form address/bits. Parsers that end the process on bad input run under
// EXPECT_EXIT.
std::string prefix_text(const net_prefix &p)
{
    return std::string(format_address(p.family, p.data)) + "/" + std::to_string(p.bit_length);
}

TEST(NetIp, ReplyCopyNeverPassesTheAnswerBuffer)
{
    alignas(4) char reply_space[256] = {};
    auto *reply = (struct nlmsghdr *)reply_space;
    reply->nlmsg_len = 200;
    reply->nlmsg_type = RTM_NEWROUTE;
    memset(reply_space + sizeof(*reply), 0x5a, 200 - sizeof(*reply));

    // The answer buffer is followed by a guard the copy must not touch.
    alignas(4) char answer[128 + 16];
    // The reply of 200 bytes exceeds the 128 allowed, so it must be refused whole: the loop checks
    // the answer as well as the guard for zeros, which rules out a partial copy.
    memset(answer, 0, sizeof(answer));
    EXPECT_FALSE(netlink_copy_reply((struct nlmsghdr *)answer, 128, reply));
    for (char c : answer)
        ASSERT_EQ(c, 0);

    alignas(4) char large[256] = {};
    ASSERT_TRUE(netlink_copy_reply((struct nlmsghdr *)large, sizeof(large), reply));
    EXPECT_EQ(memcmp(large, reply_space, 200), 0);
    // The copy ends at nlmsg_len, not at the size of the buffer.
    EXPECT_EQ(large[200], 0);
}

TEST(NetIp, AttributesStayInsideTheirBuffer)
{
    struct {
        struct nlmsghdr header;
        struct rtmsg route;
        char attributes[16];
    } request = {};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(request.route));
    // The message starts at 16 + 12 = 28 bytes and each attribute takes a 4-byte header and 4
    // bytes of value, so two of them bring it to 44, exactly the size of the struct.
    EXPECT_EQ(netlink_add_u32(&request.header, sizeof(request), RTA_OIF, 7), 0);
    EXPECT_EQ(netlink_add_u32(&request.header, sizeof(request), RTA_PRIORITY, 9), 0);
    unsigned full = request.header.nlmsg_len;
    EXPECT_EQ(full, sizeof(request));
    EXPECT_EQ(netlink_add_u32(&request.header, sizeof(request), RTA_TABLE, 1000), -1);
    // A refused attribute must leave the length alone, or the message would claim bytes it does
    // not hold.
    EXPECT_EQ(request.header.nlmsg_len, full);

    struct rtattr *table[RTA_MAX + 1];
    netlink_parse_attributes(table, RTA_MAX, RTM_RTA(&request.route), full - NLMSG_LENGTH(sizeof(request.route)));
    ASSERT_TRUE(table[RTA_OIF] && table[RTA_PRIORITY]);
    EXPECT_EQ(attribute_u32(table[RTA_OIF]), 7u);
    EXPECT_EQ(attribute_u32(table[RTA_PRIORITY]), 9u);
    EXPECT_EQ(table[RTA_TABLE], nullptr);

    // An attribute claiming more than is left stops the walk.
    ((struct rtattr *)request.attributes)[0].rta_len = 200;
    netlink_parse_attributes(table, RTA_MAX, RTM_RTA(&request.route), 16);
    // The table still held this entry from the first parse, so parsing has to clear it before the
    // walk.
    EXPECT_EQ(table[RTA_OIF], nullptr);
}

TEST(NetIp, Addresses)
{
    static const struct {
        const char *text;
        // 0 accepts either family; otherwise the text must fit the one given.
        int family;
        // Missing IPv4 bytes are zeros on the right, so 10.1 is 10.1.0.0. The -1 is the bit
        // length, which parse_address leaves unset.
        const char *want;    // null: refused
    } cases[] = {
        {"10.1", 0, "10.1.0.0/-1"},      {"192.168.1.255", AF_INET, "192.168.1.255/-1"},
        {"10.0.0.256", 0, nullptr},      {"10..1", 0, nullptr},
        {"1.2.3.4.5", 0, nullptr},       {"10.0.0.1x", 0, nullptr},
        {"fd00::1", 0, "fd00::1/-1"},    {"fd00::1", AF_INET, nullptr},
        {"10.1.2.3", AF_INET6, nullptr}, {"default", AF_INET6, "::/-1"},
    };
    for (const auto &c : cases) {
        net_prefix p;
        int result = parse_address(&p, c.text, c.family);
        if (!c.want) {
            EXPECT_EQ(result, -1) << c.text;
            continue;
        }
        ASSERT_EQ(result, 0) << c.text;
        EXPECT_EQ(prefix_text(p), c.want) << c.text;
    }
}

TEST(NetIp, Prefixes)
{
    static const struct {
        const char *text;
        const char *want;
    } cases[] = {
        {"10.0.0.0/8", "10.0.0.0/8"},        {"10.0.0.0/255.0.0.0", "10.0.0.0/8"},
        {"10.1.2.3", "10.1.2.3/32"},         {"10.1.2.3/255.255.255.252", "10.1.2.3/30"},
        {"fd00::/48", "fd00::/48"},          {"0/0", "0.0.0.0/0"},
    };
    for (const auto &c : cases) {
        net_prefix p;
        must_parse_prefix(&p, c.text, AF_UNSPEC);
        EXPECT_EQ(prefix_text(p), c.want) << c.text;
    }
    net_prefix all;
    must_parse_prefix(&all, "default", AF_INET);
    EXPECT_EQ(all.byte_length, 0);
    EXPECT_EQ(all.bit_length, 0);
    // This mask has a gap between its one bits, so no prefix length can express it.
    EXPECT_EXIT(
        {
            net_prefix p;
            must_parse_prefix(&p, "10.0.0.0/255.0.255.0", AF_UNSPEC);
        },
        ExitedWithCode(1), "an inet prefix is expected rather than \"10.0.0.0/255.0.255.0\"");
    EXPECT_EXIT(
        {
            net_prefix p;
            must_parse_prefix(&p, "10.0.0.0/8", AF_PACKET);
        },
        ExitedWithCode(1), "\"10.0.0.0/8\" may be inet prefix, but it is not allowed in this context");
}

TEST(NetIp, PrefixMatches)
{
    net_prefix a, b;
    must_parse_prefix(&a, "10.1.2.3", AF_UNSPEC);
    must_parse_prefix(&b, "10.1.255.0", AF_UNSPEC);
    EXPECT_TRUE(prefix_matches(&a, &b, 16));
    // The third bytes are 2 and 255, which differ in their top bit, so bit 17 is the first
    // mismatch.
    EXPECT_FALSE(prefix_matches(&a, &b, 17));
    EXPECT_TRUE(prefix_matches(&a, &b, 0));
    must_parse_prefix(&a, "fd00:1::1", AF_UNSPEC);
    must_parse_prefix(&b, "fd00:1::8000:0", AF_UNSPEC);
    EXPECT_TRUE(prefix_matches(&a, &b, 96));
    // 8000 begins at bit 97, where the other address has a zero.
    EXPECT_FALSE(prefix_matches(&a, &b, 97));
}

TEST(NetIp, RouteTypesAndNames)
{
    EXPECT_EQ(route_type_from_name("blackhole"), RTN_BLACKHOLE);
    EXPECT_EQ(route_type_from_name("brd"), RTN_BROADCAST);
    EXPECT_EQ(route_type_from_name("un"), -1);    // unicast or unreachable
    // One more letter makes the abbreviation unique.
    EXPECT_EQ(route_type_from_name("unr"), RTN_UNREACHABLE);
    EXPECT_EQ(route_type_from_name("200"), 200);
    // Numbers are accepted up to 255, the most the one-byte type field of a route can hold.
    EXPECT_EQ(route_type_from_name("256"), -1);
    EXPECT_STREQ(route_type_name(0), "none");
    EXPECT_STREQ(route_type_name(RTN_XRESOLVE), "xresolve");
    EXPECT_STREQ(route_type_name(RTN_THROW), "throw");
    EXPECT_STREQ(route_type_name(12), "12");

    uint32_t id;
    ASSERT_EQ(name_to_id(NAMES_SCOPES, "link", &id), 0);
    EXPECT_EQ(id, 253u);
    ASSERT_EQ(name_to_id(NAMES_DSFIELD, "10", &id), 0);   // hexadecimal
    EXPECT_EQ(id, 16u);
    // 0x10000 is 65536, one above the highest table number accepted on the next line.
    ASSERT_EQ(name_to_id(NAMES_TABLES, "0x10000", &id), -1);
    ASSERT_EQ(name_to_id(NAMES_TABLES, "65535", &id), 0);
    EXPECT_STREQ(id_to_name(NAMES_SCOPES, 254), "host");
    // An id without a name is returned as decimal text, not as null.
    EXPECT_STREQ(id_to_name(NAMES_REALMS, 77), "77");
}

}  // namespace
