// Reading, checking and making passwords: the terminal prompt without echo,
// the password and shadow database check, crypt salts and the wrong-password
// delay shared by login and passwd.
#pragma once

#include <ctime>

struct passwd;

// "$6$" and 16 salt characters with the terminator.
enum { SALT_BUFFER_SIZE = 20 };

// Writes the host name and " login: " to standard output and flushes.
void print_login_prompt(void);

// Reads one line from fd with echo off (at most 127 bytes, the line end not
// kept). timeout is in seconds, 0 for none. Returns the text, valid until
// four more such strings are made, or null for an error, an interrupt, the
// timeout or end of input before the first byte.
char *ask_password(int fd, unsigned timeout, const char *prompt);
char *ask_password_stdin(const char *prompt);

// 1 when the typed password is right or the entry has none, 0 when it is
// wrong, -1 when nothing was read. A null entry is asked for a password all
// the same and always fails, so unknown users look like known ones.
int check_password(const struct passwd *entry, unsigned timeout, const char *prompt);
int check_password_prompt(const struct passwd *entry);

// The entry's stored hash (the shadow one when the password field defers
// to it) against crypt of text: 1 or 0.
int password_matches(const struct passwd *entry, const char *text);
// crypt of text with hash as salt equals hash; a failing crypt never matches.
int hash_matches(const char *text, const char *hash);

// method: "des" (two characters), "md5" ($1$), "sha256" ($5$), "sha512"
// ($6$), by first letter as described in the passwd usage. buffer holds
// SALT_BUFFER_SIZE bytes. Returns where the random characters start.
char *make_salt(char *buffer, const char *method);

// An allocated copy of crypt's result; an empty string when crypt fails.
char *crypt_copy(const char *key, const char *salt);

// Overwrites text (a null pointer is allowed) with NUL bytes.
void wipe_string(char *text);

// Sleeps until at least that many seconds have passed, signals or not.
void sleep_at_least(unsigned seconds);
