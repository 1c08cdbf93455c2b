// Declarative option parsing: option spec strings, rules and long options.
#pragma once

#include <cstdint>
#include <getopt.h>

// Set just before parse_options; it consumes and clears them.
extern const char *option_rules;
extern const char *long_options;   // packed records: name NUL has_arg code ... NUL
extern uint32_t option_flags;      // the last successful result

struct string_list {
    string_list *next;
    char *string;
};

void string_list_push(string_list **head, char *string);
void string_list_append(string_list **head, char *string);
// Frees the node, not the string; null for an empty list.
char *string_list_pop(string_list **head);

// Returns one bit per option in declaration order; on any violation shows the
// usage (or returns -1 when the spec starts with "!"). optind is then the
// first operand.
uint32_t parse_options(char **argv, const char *spec, ...);
