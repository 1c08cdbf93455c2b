// Signal names and numbers.
#include "common/signals.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

// Digits are taken as the number itself, even 99, while names match in either case, with or
// without SIG. The whole text has to match, so "TERMx", "15x", a bare "SIG" and the empty text
// give -1.
TEST(SignalNumber, Table)
{
    static const struct {
        const char *text;
        int want;
    } cases[] = {
        {"15", 15}, {"TERM", SIGTERM}, {"term", SIGTERM}, {"SIGTERM", SIGTERM}, {"sigTerm", SIGTERM},
        {"EXIT", 0}, {"0", 0}, {"SIGEXIT", 0}, {"KILL", SIGKILL}, {"chld", SIGCHLD},
        {"POLL", SIGPOLL}, {"99", 99}, {"FOO", -1}, {"", -1}, {"SIG", -1}, {"TERMx", -1},
        {"15x", -1}, {"-1", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(signal_number(c.text), c.want) << c.text;
}

TEST(SignalName, NamesAndNumbers)
{
    EXPECT_STREQ(signal_name(SIGKILL), "KILL");
    EXPECT_STREQ(signal_name(SIGUSR1), "USR1");
    EXPECT_STREQ(signal_name(0), "EXIT");
    EXPECT_STREQ(signal_name(64), "64");
    EXPECT_STREQ(signal_name(-3), "-3");
    // Every named slot reads back to its own number.
    for (int i = 0; i < 32; i++) {
        // A slot without a name holds an empty string, which signal_number refuses with -1, so it
        // could not make the round trip.
        if (signal_names[i][0]) {
            EXPECT_EQ(signal_number(signal_names[i]), i) << signal_names[i];
        }
    }
}

TEST(SignalList, FormatAndEnds)
{
    // Empties the stdio buffer before descriptor 1 changes, or output pending from earlier tests
    // would land in the capture. The flush before the restoring dup2 is needed for the opposite
    // reason: the list itself may still be buffered.
    fflush(stdout);
    int saved = dup(1);
    FILE *capture = tmpfile();
    ASSERT_NE(capture, nullptr);
    dup2(fileno(capture), 1);
    print_signal_list();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    rewind(capture);
    std::string text;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, capture)) > 0)
        text.append(buffer, n);
    fclose(capture);
    EXPECT_EQ(text.substr(0, 7), " 1) HUP");
    std::string last = std::string("31) ") + signal_name(31) + "\n";   // XFSZ on the router
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    EXPECT_NE(text.find(" 9) KILL\n"), std::string::npos);
    EXPECT_EQ(text.find("EXIT"), std::string::npos);
}
