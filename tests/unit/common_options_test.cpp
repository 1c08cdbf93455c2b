// parse_options: spec, rules and long options against argument vectors.
#include "common/options.h"
#include "multicall/core.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using ::testing::ExitedWithCode;

namespace {

// Storage for whatever parse_options stores through the addresses.
union slot {
    char *text;
    int number;
    string_list *list;
};
// Has to equal the number of slot addresses that run passes. The widest rows here, those of wget,
// use nine: seven for the letters with arguments, then one each for --header and --post-data.
constexpr int slot_count = 10;

// Trailing members may be left out of a row and then start empty or null: a usage row stops after
// the flag, and others stop after optind_after when no slot matters. The members must therefore
// keep their order.
struct parse_case {
    const char *spec;
    const char *rules;
    std::string long_records;   // packed, may hold NULs
    std::vector<const char *> args;   // after argv[0]
    bool usage;                 // the call must end in the usage
    // The letter at position n of the spec owns bit n. In "fc:n:qs:vF", s has bit 4 and F bit 6;
    // with -s and -F given, and f implied by F, the result is 0x10 + 0x40 + 0x1 = 0x51.
    uint32_t bits;
    int optind_after;
    // Slots follow the order in which the spec names options with arguments; counters from the
    // rules come after them. For tar, "ttllnn" is C, f, T, X, then the counts of t and v.
    const char *kinds;          // per slot: t text, n number, l list
    const char *slots;          // "|"-joined; "-" for a null text
    std::vector<const char *> argv_after;   // argv[1..] after the call, when checked
};

// Reads the union through the member that kinds names, so a wrong letter would take a pointer for
// a number or the reverse. Slots past the end of kinds are not looked at.
std::string describe(const slot *slots, const char *kinds)
{
    std::string out;
    for (int i = 0; kinds[i]; i++) {
        if (i)
            out += "|";
        switch (kinds[i]) {
        case 't': out += slots[i].text ? slots[i].text : "-"; break;
        case 'n': out += std::to_string(slots[i].number); break;
        case 'l':
            for (string_list *l = slots[i].list; l; l = l->next)
                out += std::string(l->string) + (l->next ? "," : "");
            break;
        }
    }
    return out;
}

// Builds an argument vector like main's: program name first, null pointer last. The words are
// writable copies because parse_options takes char ** and changes the vector, moving options ahead
// of operands or giving "tvf" its dash.
struct vector_of {
    std::vector<char *> words;
    explicit vector_of(const std::vector<const char *> &args)
    {
        words.push_back(strdup("prog"));
        for (const char *a : args)
            words.push_back(strdup(a));
        words.push_back(nullptr);
    }
    char **argv() { return words.data(); }
};

// Rules and long options reach parse_options through globals, and both must be set again before
// each call, since it leaves them null. long_options points into the case's own string, so the
// case has to outlive the call.
uint32_t run(const parse_case &c, slot *slots, char **argv)
{
    option_rules = c.rules;
    long_options = c.long_records.empty() ? nullptr : c.long_records.c_str();
    return parse_options(argv, c.spec, &slots[0], &slots[1], &slots[2], &slots[3], &slots[4], &slots[5],
                         &slots[6], &slots[7], &slots[8], &slots[9]);
}

const char *const cp_rules = "-2:l--s:s--l:Pd:rRd:Rd:apdR";
// The leading "--" lets the first word lack its dash, tt and vv count repeats, X:: and T:: collect
// lists, c:t:x asks for at least one of the three, and the last groups make them exclude each
// other.
const char *const tar_rules = "--:tt:vv:X::T::c:t:x:c--tx:t--cx:x--ct";
const char *const id_rules = "?1:u--g:g--u:G--u:u--G:g--G:G--g:r?ugG:n?ugG";
const char *const wget_rules = "-1:T+:\xff::";
// A record is a name, a NUL, an argument byte and a value byte; an empty name ends the list.
// Lengths are spelled out because std::string would otherwise stop at the first NUL: "header"
// takes 6 + 3 = 9. Values c and O alias short letters, while \xff and \xfe match no letter of the
// spec and get the bits after its ten letters, 0x400 and 0x800.
const std::string wget_long = std::string("continue\0\0c", 11) + std::string("header\0\1\xff", 9) +
                              std::string("post-data\0\1\xfe", 12) + std::string("output-document\0\1O", 18) +
                              std::string("\0", 1);
const std::string verbose_long = std::string("verbose\0\0v", 10) + std::string("only\0\0\xfe", 7) +
                                 std::string("\0", 1);

// Cancelling an option clears its bit but not its slot: after -L log -S the bits are 0x11, without
// L's 0x2, yet the text is still "log". In the same way -nfoo followed by a bare -n keeps "foo".
const std::vector<parse_case> cases = {
    // tail: -s takes a number, -F implies -f.
    {"fc:n:qs:vF", "s+:Ff", "", {"-s", "2", "-F", "x"}, false, 0x51, 4, "ttn", "-|-|2"},
    {"fc:n:qs:vF", "s+:Ff", "", {"-n5", "-c", "7", "--", "-s"}, false, 0x6, 5, "ttn", "7|5|0"},
    {"fc:n:qs:vF", "s+:Ff", "", {"-c", "1", "-c", "2"}, false, 0x2, 5, "t", "2"},   // last one wins
    // cp: operand count, conflicts both ways, implications in rule order.
    {"pdRfilsLHarPvu", cp_rules, "", {"-l", "-s", "a", "b"}, true},
    {"pdRfilsLHarPvu", cp_rules, "", {"-s", "-l", "a", "b"}, true},
    {"pdRfilsLHarPvu", cp_rules, "", {"a"}, true},
    {"pdRfilsLHarPvu", cp_rules, "", {"-a", "x", "y"}, false, 0x207, 2},
    {"pdRfilsLHarPvu", cp_rules, "", {"-r", "x", "y"}, false, 0x406, 2},
    {"pdRfilsLHarPvu", cp_rules, "", {"-P", "x", "y"}, false, 0x802, 2},
    // crond: cancellations, the last given wins; -l is a number.
    {"l:L:fbSc:", "f-b:b-f:S-L:L-S:l+", "", {"-f", "-b"}, false, 0x8, 3},
    {"l:L:fbSc:", "f-b:b-f:S-L:L-S:l+", "", {"-b", "-f"}, false, 0x4, 3},
    {"l:L:fbSc:", "f-b:b-f:S-L:L-S:l+", "", {"-l", "5", "-L", "log", "-S"}, false, 0x11, 6, "ntt", "5|log|-"},
    // cut: each of -b -c -f conflicts with all three, itself included.
    {"b:c:f:d:sn", "b--bcf:c--bcf:f--bcf", "", {"-b", "1", "-b", "2"}, true},
    {"b:c:f:d:sn", "b--bcf:c--bcf:f--bcf", "", {"-b", "1", "-c", "2"}, true},
    {"b:c:f:d:sn", "b--bcf:c--bcf:f--bcf", "", {"-f", "1", "-d", ":"}, false, 0xc, 5, "tttt", "-|-|1|:"},
    // tar: dash-less first word, lists, counters, one-of set, conflicts.
    {"txC:f:OopvkchT:X:z", tar_rules, "", {"tvf", "x.tar"}, false, 0x89, 3, "ttllnn", "-|x.tar|||1|1",
     {"-tvf", "x.tar"}},
    {"txC:f:OopvkchT:X:z", tar_rules, "", {"-cvvT", "a", "-T", "b", "-X", "c", "d"}, false, 0x1a80, 7, "ttllnn",
     "-|-|a,b|c|0|2"},
    {"txC:f:OopvkchT:X:z", tar_rules, "", {"xc"}, true},
    {"txC:f:OopvkchT:X:z", tar_rules, "", {"-f", "a"}, true},
    {"txC:f:OopvkchT:X:z", tar_rules, "", {"-x", "rest"}, false, 0x2, 2, "ttllnn", "-|-|||0|0", {"-x", "rest"}},
    // ps: every word is an option word.
    {"w", "-:ww", "", {"w", "w"}, false, 0x1, 3, "n", "2", {"-w", "-w"}},
    {"w", "-:ww", "", {"", "-w"}, false, 0x1, 2, "n", "1", {"-w", ""}},
    // id: at most one operand, mutual exclusions, requirements.
    {"rnugG", id_rules, "", {"-r"}, true},
    {"rnugG", id_rules, "", {"-r", "-u"}, false, 0x5, 3},
    {"rnugG", id_rules, "", {"-u", "-g"}, true},
    {"rnugG", id_rules, "", {"-G", "-u"}, true},
    {"rnugG", id_rules, "", {"-u", "a", "b"}, true},
    {"rnugG", id_rules, "", {"-n", "-G", "root"}, false, 0x12, 3},
    // wget: long-only options get their own bits and addresses.
    {"csqO:P:Y:U:T:t:n::", wget_rules, wget_long,
     {"--header", "a", "--post-data", "x", "--header", "b", "--post-data", "y", "-T", "30", "url"}, false,
     0xc80, 11, "ttttnttlt", "-|-|-|-|30|-|-|a,b|y"},
    {"csqO:P:Y:U:T:t:n::", wget_rules, wget_long, {"--continue", "--output-document", "f", "u"}, false, 0x9, 4,
     "tttt", "f|-|-|-"},
    {"csqO:P:Y:U:T:t:n::", wget_rules, wget_long, {"-q"}, true},
    {"csqO:P:Y:U:T:t:n::", wget_rules, wget_long, {"-nfoo", "-n", "u"}, false, 0x200, 3, "ttttntt", "-|-|-|-|0|-|foo"},
    // readlink: exactly one operand.
    {"fnvsq", "=1", "", {}, true},
    {"fnvsq", "=1", "", {"a"}, false, 0, 1},
    {"fnvsq", "=1", "", {"a", "b"}, true},
    // Scanner conventions: permutation, "+", "--", optional arguments.
    {"ab", nullptr, "", {"-a", "x", "-b"}, false, 0x3, 3, "", "", {"-a", "-b", "x"}},
    {"+ab", nullptr, "", {"-a", "x", "-b"}, false, 0x1, 2, "", "", {"-a", "x", "-b"}},
    {"ab", nullptr, "", {"--", "-a"}, false, 0, 2},
    {"a::b", nullptr, "", {"-afoo", "-b"}, false, 0x3, 3, "t", "foo"},
    {"a::b", nullptr, "", {"-a", "foo"}, false, 0x1, 2, "t", "-"},
    {"ab", nullptr, "", {"-c"}, true},
    {"a:b", nullptr, "", {"-a"}, true},
    // Presets, toggles, long aliases and long-only options.
    {"ab", "a-", "", {"-b"}, false, 0x3, 2},
    {"ab", "a-", "", {"-a"}, true},
    {"x", "x-x", "", {"-x"}, false, 0x1, 2},
    {"x", "x-x", "", {"-x", "-x"}, false, 0, 3},
    {"v", nullptr, verbose_long, {"--verbose", "--only"}, false, 0x3, 3},
    {"v", nullptr, verbose_long, {"--verb"}, false, 0x1, 2},
    {"v", nullptr, verbose_long, {"--nothing"}, true},
    // 32 options at most: the 32nd has bit 31, later letters are not options.
    {"abcdefghijklmnopqrstuvwxyzABCDEFGH", nullptr, "", {"-F"}, false, 0x80000000u, 2},
    {"abcdefghijklmnopqrstuvwxyzABCDEFGH", nullptr, "", {"-G"}, true},
};

TEST(ParseOptions, Table)
{
    for (size_t i = 0; i < cases.size(); i++) {
        const parse_case &c = cases[i];
        // A usage row ends the process, so it can run in the death test's child but not here.
        if (c.usage)
            continue;
        SCOPED_TRACE(testing::Message() << "case " << i << " spec " << c.spec);
        slot slots[slot_count];
        // Zeroed slots make an untouched option read as "-", 0 or an empty list, whatever the
        // previous case stored.
        memset(slots, 0, sizeof slots);
        vector_of v(c.args);
        uint32_t bits = run(c, slots, v.argv());
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(option_flags, c.bits);
        EXPECT_EQ(optind, c.optind_after);
        if (c.kinds && *c.kinds) {
            EXPECT_EQ(describe(slots, c.kinds), c.slots);
        }
        for (size_t k = 0; k < c.argv_after.size(); k++)
            EXPECT_STREQ(v.argv()[k + 1], c.argv_after[k]);
        EXPECT_EQ(option_rules, nullptr);
        EXPECT_EQ(long_options, nullptr);
    }
}

// EXPECT_EXIT makes the call in a child process, which must exit with 1 and print the usage on
// stderr; the parent's globals and slots stay as they were.
TEST(ParseOptionsDeathTest, ViolationsShowTheUsage)
{
    current_applet = "false";
    for (size_t i = 0; i < cases.size(); i++) {
        const parse_case &c = cases[i];
        if (!c.usage)
            continue;
        SCOPED_TRACE(testing::Message() << "case " << i << " spec " << c.spec);
        slot slots[slot_count];
        memset(slots, 0, sizeof slots);
        vector_of v(c.args);
        EXPECT_EXIT(run(c, slots, v.argv()), ExitedWithCode(1), "Usage: false");
    }
    current_applet = "corvane";
}

TEST(ParseOptions, BangReturnsMinusOneAndKeepsFlags)
{
    slot slots[slot_count];
    memset(slots, 0, sizeof slots);
    parse_case ok = {"ab", nullptr, "", {"-b"}};
    vector_of first(ok.args);
    // Leaves a known 0x2 in option_flags. The failing call below gives -a, bit 0x1, so a stray
    // update would show.
    ASSERT_EQ(run(ok, slots, first.argv()), 0x2u);
    // The "!" turns a violation into a return of -1 instead of the usage; "=0" allows no operands,
    // so "operand" breaks it.
    parse_case bad = {"!ab", "=0", "", {"-a", "operand"}};
    vector_of second(bad.args);
    EXPECT_EQ(run(bad, slots, second.argv()), (uint32_t)-1);
    EXPECT_EQ(option_flags, 0x2u);
    EXPECT_EQ(option_rules, nullptr);
}

TEST(ParseOptionsDeathTest, BadNumbersAndRules)
{
    slot slots[slot_count];
    memset(slots, 0, sizeof slots);
    parse_case uniq = {"cduf:s:", "f+:s+", "", {"-f", "x"}};
    vector_of a(uniq.args);
    EXPECT_EXIT(run(uniq, slots, a.argv()), ExitedWithCode(1), "invalid number 'x'");
    parse_case big = {"cduf:s:", "f+:s+", "", {"-s", "2147483648"}};
    vector_of b(big.args);
    EXPECT_EXIT(run(big, slots, b.argv()), ExitedWithCode(1), "number 2147483648 is not in 0..2147483647 range");
    parse_case typo = {"ab", "a:z", "", {"-a"}};
    vector_of c(typo.args);
    EXPECT_EXIT(run(typo, slots, c.argv()), ExitedWithCode(1), "NO OPT z!");
    parse_case dangling = {"ab", "=", "", {"-a"}};   // a rule cut short is read no further
    vector_of d(dangling.args);
    EXPECT_EQ(run(dangling, slots, d.argv()), 0x1u);
}

TEST(StringList, PushAppendPop)
{
    string_list *list = nullptr;
    char a[] = "a", b[] = "b", c[] = "c";
    EXPECT_EQ(string_list_pop(&list), nullptr);
    string_list_append(&list, b);
    string_list_push(&list, a);
    string_list_append(&list, c);
    // Compares pointers, not text: the list hands back the very strings it was given. Appending b
    // to an empty list, pushing a before it and appending c gives a, b, c.
    EXPECT_EQ(string_list_pop(&list), a);
    EXPECT_EQ(string_list_pop(&list), b);
    EXPECT_EQ(string_list_pop(&list), c);
    EXPECT_EQ(list, nullptr);
}

} // namespace
