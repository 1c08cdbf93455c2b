// Shared libraries that only a few applets need, opened on first use in the
// dynamically linked executable; among them the message parsers of libresolv. As a plain dependency the loader would map the library
// and search it for every symbol at the start of every applet, a tenth of
// what starting a short one like `true` costs, though only nslookup parses
// answers. (The query builder and name expander live in the C library.)
#ifndef CORVANE_STATIC_LINK
#include "multicall/core.h"

#include <arpa/nameser.h>
#include <dlfcn.h>
#include <gnu/lib-names.h>

namespace {

struct resolver_functions {
    int (*initparse)(const unsigned char *, int, ns_msg *);
    int (*parserr)(ns_msg *, ns_sect, int, ns_rr *);
    unsigned int (*get16)(const unsigned char *);
    unsigned long (*get32)(const unsigned char *);
};

const resolver_functions &resolver()
{
    static resolver_functions loaded;
    static bool ready;
    if (!ready) {
        load_library_functions(LIBRESOLV_SO, "ns_initparse\0ns_parserr\0ns_get16\0ns_get32\0", (void **)&loaded);
        ready = true;
    }
    return loaded;
}

} // namespace

void load_library_functions(const char *library, const char *names, void **slots)
{
    void *handle = dlopen(library, RTLD_LAZY | RTLD_LOCAL);
    if (!handle)
        die("can't load %s: %s", library, dlerror());
    for (const char *name = names; *name; name += __builtin_strlen(name) + 1, slots++) {
        *slots = dlsym(handle, name);
        if (!*slots)
            die("can't load %s: %s", library, dlerror());
    }
}

int ns_initparse(const unsigned char *message, int length, ns_msg *handle) noexcept
{
    return resolver().initparse(message, length, handle);
}

int ns_parserr(ns_msg *handle, ns_sect section, int number, ns_rr *record) noexcept
{
    return resolver().parserr(handle, section, number, record);
}

unsigned int ns_get16(const unsigned char *data) noexcept
{
    return resolver().get16(data);
}

unsigned long ns_get32(const unsigned char *data) noexcept
{
    return resolver().get32(data);
}
#endif
