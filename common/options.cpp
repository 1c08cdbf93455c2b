// parse_options: option spec strings, rule groups, long options, string lists.
#include "common/options.h"
#include "common/numbers.h"
#include "multicall/core.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Builds one table from the spec letters, the packed long_options records and the option_rules
// groups, then lets getopt_long walk argv against it. An entry's index is its bit in the result,
// and the masks in the entry say which bits change when the option is seen. The variadic pointers
// must come in the order they are consumed: spec letters that take an argument, then long options
// with codes of their own that take one, then the counters named in the rules.
const char *option_rules;
const char *long_options;
uint32_t option_flags;

void string_list_push(string_list **head, char *string)
{
    string_list *node = (string_list *)must_alloc(sizeof *node);
    node->next = *head;
    node->string = string;
    *head = node;
}

void string_list_append(string_list **head, char *string)
{
    // Moving head along the next fields makes the empty list no special case. The new node relies
    // on zeroed memory for its null next.
    while (*head)
        head = &(*head)->next;
    string_list *node = (string_list *)must_alloc_zeroed(sizeof *node);
    node->string = string;
    *head = node;
}

char *string_list_pop(string_list **head)
{
    string_list *node = *head;
    if (!node)
        return nullptr;
    *head = node->next;
    char *string = node->string;
    free(node);
    return string;
}

namespace {

enum class argument_kind : uint8_t { plain, list, number };

// The masks hold result bits. set_mask starts as the option's own bit; the rules may widen it and
// fill the other three. argument points to the caller's variable, whose type depends on kind.
struct option_entry {
    uint8_t code;
    argument_kind kind;
    uint32_t set_mask, clear_mask, conflict_mask, requires_mask;
    void *argument;
    int *counter;
    bool preset;
};

// The result is a uint32_t with one bit per entry, so this cannot grow without a wider result.
constexpr int max_options = 32;
constexpr int max_long_options = 48;

struct option_table {
    option_entry entries[max_options + 1];
    int count;
};

option_entry *find_entry(option_table &table, unsigned code)
{
    for (int i = 0; i < table.count; i++)
        if (table.entries[i].code == code)
            return &table.entries[i];
    return nullptr;
}

uint32_t own_bit(const option_table &table, const option_entry *e)
{
    return 1u << (e - table.entries);
}

struct operand_limits {
    int minimum = 0, maximum = -1;
    uint32_t at_least_one = 0;
    bool dash_first = false, dash_all = false;
};

// Reads the rule groups into the table; counters take their addresses here.
void read_rules(option_table &table, const char *rules, operand_limits &limits, va_list &addresses)
{
    const unsigned char *p = (const unsigned char *)rules;
    for (;;) {
        while (*p == ':')
            p++;
        if (!*p)
            return;
        unsigned lead = *p++;
        if (lead == '-') {
            if (*p >= '0' && *p <= '9')
                limits.minimum = *p++ - '0';
            else if (*p == '-') {
                limits.dash_first = true;
                p++;
            } else
                limits.dash_all = true;
        } else if (lead == '?') {
            if (*p >= '0' && *p <= '9')
                limits.maximum = *p++ - '0';
        } else if (lead == '=') {
            // The count is taken unchecked, but never from past the end.
            if (*p)
                limits.minimum = limits.maximum = *p++ - '0';
        } else {
            option_entry *e = find_entry(table, lead);
            if (!e)
                die("NO OPT %c!", lead);
            // Tested before the single colon, which would otherwise put the option into the
            // at-least-one group.
            if (*p == ':' && p[1] == ':') {
                e->kind = argument_kind::list;
                p += 2;
                continue;
            }
            if (*p == ':' || !*p) {
                limits.at_least_one |= own_bit(table, e);
                continue;
            }
            if (*p == '+') {
                e->kind = argument_kind::number;
                p++;
                continue;
            }
            // "x-" starts the option out set and in conflict with itself, so giving x while its
            // bit is still set fails the parse.
            if (*p == '-' && (p[1] == ':' || !p[1])) {
                e->conflict_mask |= own_bit(table, e);
                e->preset = true;
                p++;
                continue;
            }
            if (*p == lead) {
                // A doubled letter such as "vv" takes the next caller pointer, so counters are
                // passed in the order of their groups.
                e->counter = va_arg(addresses, int *);
                p++;
            }
            // Letters go to the mask picked by the signs before them: "xy" makes x set y, "x-y"
            // clear it, "x--y" conflict with it and "x?y" require it. A conflict is stored for x
            // alone, so it rejects x after y but not y after x.
            uint32_t *target = &e->set_mask;
            for (; *p && *p != ':'; p++) {
                if (*p == '-') {
                    target = target == &e->set_mask ? &e->clear_mask : &e->conflict_mask;
                    continue;
                }
                if (*p == '?') {
                    target = &e->requires_mask;
                    continue;
                }
                option_entry *other = find_entry(table, *p);
                if (!other)
                    continue;
                // Copies the other option's set_mask as it stands now, so group order matters:
                // "bc:ab" makes a set b and c, while "ab:bc" makes a set just b.
                if (target == &e->set_mask || target == &e->clear_mask)
                    *target |= other->set_mask;
                else
                    *target |= own_bit(table, other);
            }
        }
    }
}

void add_dash(char **slot)
{
    if (**slot && **slot != '-')
        *slot = must_asprintf("-%s", *slot);
}

} // namespace

uint32_t parse_options(char **argv, const char *spec, ...)
{
    va_list addresses;
    va_start(addresses, spec);
    bool return_on_error = *spec == '!';
    if (return_on_error)
        spec++;
    // getopt_long still needs the leading "+" or "-", which must not become a table entry.
    const char *scanner_spec = spec;
    if (*spec == '+' || *spec == '-')
        spec++;

    option_table table;
    memset(&table, 0, sizeof table);
    for (const unsigned char *s = (const unsigned char *)spec; *s; s++) {
        if (*s == ':')
            continue;
        if (table.count == max_options)
            break;
        option_entry &e = table.entries[table.count];
        e.code = *s;
        e.set_mask = 1u << table.count;
        table.count++;
        // For "ab:c" the bits are 1, 2 and 4, and one pointer is taken, for b.
        if (s[1] == ':')
            e.argument = va_arg(addresses, void *);
    }

    struct option scanner_long[max_long_options + 1];
    memset(scanner_long, 0, sizeof scanner_long);
    const char *records = long_options;
    long_options = nullptr;
    int long_count = 0;
    for (const char *r = records; r && *r; long_count++) {
        if (long_count == max_long_options)
            die("too many long options");
        size_t length = strlen(r);
        unsigned has_argument = (unsigned char)r[length + 1];
        unsigned code = (unsigned char)r[length + 2];
        scanner_long[long_count] = {r, (int)has_argument, nullptr, (int)code};
        // A long option whose code is already a spec letter shares that entry and takes no
        // pointer. A new code gets the next bit.
        if (!find_entry(table, code) && table.count < max_options) {
            option_entry &e = table.entries[table.count];
            e.code = code;
            e.set_mask = 1u << table.count;
            table.count++;
            if (has_argument)
                e.argument = va_arg(addresses, void *);
        }
        r += length + 3;
    }

    operand_limits limits;
    const char *rules = option_rules;
    option_rules = nullptr;
    if (rules)
        read_rules(table, rules, limits, addresses);
    va_end(addresses);

    int argc = 0;
    while (argv[argc])
        argc++;
    if (limits.dash_all) {
        for (int i = 1; i < argc; i++)
            add_dash(&argv[i]);
    } else if (limits.dash_first && argc > 1) {
        add_dash(&argv[1]);
    }

    uint32_t result = 0;
    for (int i = 0; i < table.count; i++) {
        // Options preset by an "x-" group start out set.
        if (table.entries[i].preset)
            result |= 1u << i;
    }
    // A full reset of the scanner, not just optind = 1: a previous scan may
    // have stopped inside a cluster of letters of another vector.
    optind = 0;
    int code;
    while ((code = getopt_long(argc, argv, scanner_spec, scanner_long, nullptr)) != -1) {
        option_entry *e = find_entry(table, (unsigned)code);
        if (!e || code == '?' || (e->conflict_mask & result))
            goto failed;
        // Bits in both masks are flipped, the others cleared or set. With the rule "x-x" both
        // masks hold x, so a second x switches it off again.
        uint32_t both = e->set_mask & e->clear_mask;
        result &= ~(e->clear_mask & ~e->set_mask);
        result |= e->set_mask & ~e->clear_mask;
        result ^= both;
        if (e->counter)
            (*e->counter)++;
        if (optarg && e->argument) {
            switch (e->kind) {
            case argument_kind::list:
                string_list_append((string_list **)e->argument, optarg);
                break;
            case argument_kind::number:
                *(int *)e->argument = must_parse_nonneg_int(optarg);
                break;
            case argument_kind::plain:
                *(char **)e->argument = optarg;
                break;
            }
        }
    }

    // Checked after the scan, so the order on the command line does not matter; one of the
    // required bits is enough.
    for (int i = 0; i < table.count; i++) {
        const option_entry &e = table.entries[i];
        if (e.requires_mask && (result & (1u << i)) && !(result & e.requires_mask))
            goto failed;
    }
    if (limits.at_least_one && !(result & limits.at_least_one))
        goto failed;
    {
        // The enclosing block keeps this variable out of scope at the label, since C++ forbids a
        // goto past an initialisation.
        int operands = argc - optind;
        if (operands < limits.minimum || (limits.maximum >= 0 && operands > limits.maximum))
            goto failed;
    }
    option_flags = result;
    return result;

failed:
    if (return_on_error)
        return (uint32_t)-1;
    show_usage();
}
