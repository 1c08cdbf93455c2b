// ip: the global options and the dispatch to the address, route, link,
// neigh and rule objects.
#include "net_tools/ip_private.h"
#include "common/strings.h"
#include "multicall/core.h"

#include <cstring>
#include <sys/socket.h>

// Turns the command line into a few global settings and one handler call. Leading options set the
// address family and the one-line output mode, then the next word is looked up as an object and
// its handler gets the arguments after it. Options must precede the object, since the loop stops
// at the first word without a dash.
struct ip_object {
    int (*run)(char **argv);
};

// "r" is listed so that it means route rather than an ambiguous prefix.
static const char ip_object_words[] = "address\0route\0r\0link\0rule\0neigh\0";
// Indexed by the position of a word in ip_object_words, so both lists must change together;
// ip_route appears twice because "r" has its own entry.
static constexpr ip_object ip_objects[] = {
    {ip_address}, {ip_route}, {ip_route}, {ip_link}, {ip_rule}, {ip_neigh},
};
static_assert(sizeof(ip_objects) / sizeof(ip_objects[0]) == 6);

static void ip_set_family(char **argv)
{
    if (!argv[1])
        show_usage();
    static const char families[] = "inet\0inet6\0link\0";
    static constexpr int values[] = {AF_INET, AF_INET6, AF_PACKET};
    int i = keyword_index(families, argv[1]);
    if (i < 0)
        ip_invalid_argument(argv[1], "family");
    ip_family = values[i];
}

int ip_main(int argc, char **argv)
{
    argv++;
    for (; *argv && **argv == '-'; argv++) {
        if (!strcmp(*argv, "--")) {
            argv++;
            break;
        }
        const char *option = *argv + 1;
        // Skips a second dash, so "--family" and "-family" look up the same word.
        if (*option == '-')
            option++;
        static const char options[] = "oneline\0family\0" "4\0" "6\0" "0\0";
        static constexpr int families[] = {AF_INET, AF_INET6, AF_PACKET};
        int i = keyword_prefix_index(options, option);
        if (i < 0)
            show_usage();
        if (i == 0) {
            ip_oneline = true;
            ip_separator = '\\';
        } else if (i == 1) {
            ip_set_family(argv);
            argv++;
        } else {
            // The digit options start at index 2: "-6" gives 3, hence families[1], AF_INET6.
            ip_family = families[i - 2];
        }
    }
    if (!*argv)
        show_usage();
    int object = keyword_prefix_index(ip_object_words, *argv);
    if (object < 0)
        show_usage();
    return ip_objects[object].run(argv + 1);
}
