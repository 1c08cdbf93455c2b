// Fuzz target: the domain-name codec. Arbitrary bytes are decoded as a
// compressed name list; as text they are encoded, and whatever encodes
// must decode back to the same name in lower case.
#include "net_tools/dhcp.h"
#include "multicall/core.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    message_targets = 0;
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    memcpy(copy, data, size);
    char *names = domain_list_decode(copy, (int)size, "p=");
    if (names && strncmp(names, "p=", 2) != 0)
        abort();
    free(names);
    free(copy);

    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = 0;
    int length;
    uint8_t *encoded = domain_name_encode(text, &length);
    if (encoded) {
        char *back = domain_list_decode(encoded, length, "");
        size_t n = strlen(text);
        if (n && text[n - 1] == '.')
            text[--n] = 0;
        for (size_t i = 0; i < n; i++)
            if (text[i] >= 'A' && text[i] <= 'Z')
                text[i] = (char)(text[i] - 'A' + 'a');
        if (!back || strcmp(back, text) != 0)
            abort();
        free(back);
        free(encoded);
    } else if (length != 0) {
        abort();
    }
    free(text);
    return 0;
}
