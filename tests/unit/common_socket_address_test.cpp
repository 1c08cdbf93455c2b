// Socket addresses: host[:port] parsing and its messages, the address
// texts, port lookup, connections, local addresses and route-style texts.
#include "common/socket_address.h"
#include "multicall/core.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

using ::testing::ExitedWithCode;

namespace {

std::string numeric(const socket_address *a)
{
    char *text = socket_address_to_numeric_text(&a->u.sa, (socklen_t)a->length);
    std::string result = text ? text : "(null)";
    free(text);
    return result;
}

TEST(SocketAddress, HostAndPortForms)
{
    static const struct {
        const char *text;
        int family;
        int length;
        const char *want;
    } cases[] = {
        {"192.168.1.1:8080", AF_INET, 16, "192.168.1.1:8080"},
        {"192.168.1.1", AF_INET, 16, "192.168.1.1:7"},
        {"10.1", AF_INET, 16, "10.0.0.1:7"},       // the classic short form
        {"[fe80::1]:80", AF_INET6, 28, "[fe80::1]:80"},
        {"[::1]", AF_INET6, 28, "[::1]:7"},
        {"::1", AF_INET6, 28, "[::1]:7"},          // two colons: all host
        {"[2001:db8::1]:443", AF_INET6, 28, "[2001:db8::1]:443"},
        {"[10.0.0.1]:0", AF_INET, 16, "10.0.0.1:0"},
    };
    for (const auto &c : cases) {
        socket_address *a = text_to_socket_address(c.text, 7, AF_UNSPEC, AI_NUMERICHOST);
        ASSERT_NE(a, nullptr) << c.text;
        EXPECT_EQ(a->u.sa.sa_family, c.family) << c.text;
        EXPECT_EQ(a->length, c.length) << c.text;
        EXPECT_EQ(numeric(a), c.want);
        free(a);
    }
}

TEST(SocketAddress, BadTextReportsTheWholeText)
{
    static const struct {
        const char *text;
        int family;
        const char *message;
    } cases[] = {
        {"host:99999", AF_UNSPEC, "bad port spec 'host:99999'"},
        {"host:abc", AF_UNSPEC, "bad port spec 'host:abc'"},
        {"1.2.3.4:", AF_UNSPEC, "bad port spec '1.2.3.4:'"},
        {"1.2.3.4:-1", AF_UNSPEC, "bad port spec '1.2.3.4:-1'"},
        {"[::1]x", AF_UNSPEC, "bad address '[::1]x'"},
        {"[::1", AF_UNSPEC, "bad address '[::1'"},
        {"[::1]:x", AF_UNSPEC, "bad port spec '[::1]:x'"},
        // A dotted quad is no IPv6 address; only the resolver could help.
        {"10.0.0.1", AF_INET6, "bad address '10.0.0.1'"},
        {"::1", AF_INET, "bad address '::1'"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        socket_address *a = text_to_socket_address(c.text, 80, c.family, AI_NUMERICHOST);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(a, nullptr) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << ": " << err;
    }
    EXPECT_EXIT(text_to_socket_address("[::1]x", 80, AF_UNSPEC, SOCKET_ADDRESS_DIE | AI_NUMERICHOST),
                ExitedWithCode(1), "bad address '\\[::1\\]x'");
    EXPECT_EXIT(host_to_socket_address("1.2.3.4:70000", 80), ExitedWithCode(1), "bad port spec");
}

TEST(SocketAddress, Ipv4ValueAndPortChange)
{
    socket_address *a = ipv4_value_to_socket_address("10.0.0.9");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->u.sin.sin_addr.s_addr, inet_addr("10.0.0.9"));
    set_socket_address_port(a, htons(53));
    EXPECT_EQ(numeric(a), "10.0.0.9:53");
    char *host = socket_address_to_numeric_host(&a->u.sa, (socklen_t)a->length);
    EXPECT_STREQ(host, "10.0.0.9");
    free(host);
    free(a);
}

TEST(SocketAddress, PortFromText)
{
    errno = EINTR;
    EXPECT_EQ(port_from_text(nullptr, "tcp", 23), 23u);
    EXPECT_EQ(port_from_text("8080", "tcp", 23), 8080u);
    EXPECT_EQ(port_from_text("65535", "tcp", 23), 65535u);
    EXPECT_EQ(port_from_text("65536", "tcp", 23), 23u);
    EXPECT_EQ(port_from_text("ftp", "tcp", 23), 21u);
    EXPECT_EQ(port_from_text("cv-no-such-service", "tcp", 23), 23u);
    EXPECT_EQ(errno, EINTR);
}

TEST(SocketAddress, ConnectionsOnLoopback)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (struct sockaddr *)&any, sizeof any), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socket_address *local = socket_local_address(listener);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->length, 16);
    unsigned port = ntohs(local->u.sin.sin_port);
    EXPECT_NE(port, 0u);

    std::string text = "127.0.0.1:" + std::to_string(port);
    int fd = connect_stream_to(text.c_str(), 1);
    EXPECT_GE(fd, 0);
    int accepted = accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    char byte = 0;
    EXPECT_EQ(read(accepted, &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
    close(fd);
    close(accepted);
    int second = connect_stream(local);
    EXPECT_GE(second, 0);
    close(second);
    close(listener);
    // Nothing listens there any more.
    EXPECT_EXIT(connect_stream(local), ExitedWithCode(1),
                "can't connect to remote host \\(127.0.0.1\\): Connection refused");
    free(local);
}

TEST(SocketAddress, LongLocalAddressIsFetchedAgain)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    // Abstract name: no file to clean up, and longer than the first buffer.
    std::string name = "corvane-test-local-address-" + std::to_string(getpid()) + "-padding";
    memcpy(un.sun_path + 1, name.data(), name.size());
    socklen_t length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_GT(length, 28u);
    ASSERT_EQ(bind(fd, (struct sockaddr *)&un, length), 0);
    socket_address *a = socket_local_address(fd);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->length, (int32_t)length);
    EXPECT_EQ(memcmp(&a->u, &un, length), 0);
    free(a);
    close(fd);
}

TEST(SocketAddress, BindToDeviceAndOptions)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    testing::internal::CaptureStderr();
    EXPECT_NE(bind_to_device(fd, "cvnosuchif0"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("can't bind to interface cvnosuchif0: No such device"), std::string::npos) << err;
    if (geteuid() == 0) {
        EXPECT_EQ(bind_to_device(fd, "lo"), 0);
    }
    EXPECT_EQ(set_broadcast(fd), 0);
    EXPECT_EQ(set_reuse_address(fd), 0);
    int value = 0;
    socklen_t size = sizeof value;
    getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &value, &size);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(set_socket_option(fd, SOL_SOCKET, SO_BROADCAST, 0), 0);
    getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &value, &size);
    EXPECT_EQ(value, 0);
    close(fd);
}

TEST(SocketAddress, RouteTexts)
{
    struct sockaddr_in in = {};
    EXPECT_EQ(route_text_to_ipv4("default", &in), 1);
    EXPECT_EQ(in.sin_addr.s_addr, 0u);
    EXPECT_EQ(route_text_to_ipv4("10.20.0.0", &in), 0);
    EXPECT_EQ(in.sin_addr.s_addr, inet_addr("10.20.0.0"));

    static const struct {
        const char *address;
        int flags;
        const char *netmask;
        const char *want;
    } cases[] = {
        {"0.0.0.0", ROUTE_NAME_DEFAULT, "0.0.0.0", "default"},
        {"0.0.0.0", 0, "0.0.0.0", "*"},
        {"0.0.0.0", 1, "0.0.0.0", "0.0.0.0"},
        {"10.20.0.0", 0, "255.255.0.0", "10.20.0.0"},   // a network: never looked up
        {"10.20.0.0", 0, "255.255.0.0", "10.20.0.0"},   // the remembered answer
        {"10.20.30.40", 1, "255.255.0.0", "10.20.30.40"},
    };
    for (const auto &c : cases) {
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = inet_addr(c.address);
        char *text = route_ipv4_to_text(&in, c.flags, inet_addr(c.netmask));
        EXPECT_STREQ(text, c.want) << c.address;
        free(text);
    }
    struct sockaddr_in6 in6 = {};
    in6.sin6_family = AF_INET6;
    in.sin_family = AF_INET6;
    errno = 0;
    EXPECT_EQ(route_ipv4_to_text(&in, 1, 0), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    char *text = route_ipv6_to_text(&in6, 0);
    EXPECT_STREQ(text, "*");
    free(text);
    text = route_ipv6_to_text(&in6, ROUTE_NAME_DEFAULT);
    EXPECT_STREQ(text, "default");
    free(text);
    ASSERT_EQ(route_text_to_ipv6("fd00::5", &in6), 0);
    text = route_ipv6_to_text(&in6, 1);
    EXPECT_STREQ(text, "fd00::5");
    free(text);
}

}   // namespace
