// The generated applet table and packed usage store, and the lookups over them.
#pragma once

typedef int (*applet_entry)(int argc, char **argv);

enum applet_privilege { APPLET_DROP_PRIVILEGES = 0, APPLET_KEEP_PRIVILEGES = 1, APPLET_REQUIRE_ROOT = 2 };
enum applet_run_flag { APPLET_NOFORK = 1, APPLET_NOEXEC = 2 };

// Names in strcmp order, each NUL-terminated, the block closed by an empty name.
extern const unsigned applet_count;
extern const char applet_names[];
extern const unsigned short applet_samples[];   // offsets of names 16, 32, 48, ...
extern const unsigned applet_sample_count;
extern applet_entry const applet_entries[];
extern const unsigned char applet_privileges[]; // 2 bits per applet, four to a byte
extern const unsigned char applet_run_flags[];  // same packing

extern const unsigned usage_packed_size;
extern const unsigned usage_unpacked_size;     // the texts with their NULs, plus one spare byte
extern const unsigned usage_longest_text;
extern const unsigned char usage_store[];      // bzip2 stream without its "BZ" signature

int find_applet(const char *name);
const char *applet_name(int index);
unsigned applet_privilege(int index);
unsigned applet_flags(int index);
