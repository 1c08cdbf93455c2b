// Fuzz target: arbitrary bytes as a received DHCP message: the option
// lookups the client makes and the whole script environment must never
// read outside the message or crash.
#include "net_tools/dhcp.h"
#include "multicall/core.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    message_targets = 0;
    // On the heap and exactly as large as the record, so that the sanitizer
    // sees a read one byte past it.
    dhcp_packet *packet = (dhcp_packet *)calloc(1, sizeof(dhcp_packet));
    memcpy(packet, data, size < sizeof *packet ? size : sizeof *packet);
    uint32_t value;
    dhcp_find_u32(packet, DHCP_SERVER_ID, &value);
    dhcp_find_u32(packet, DHCP_LEASE_TIME, &value);
    dhcp_find_option(packet, DHCP_MESSAGE_TYPE);
    char **environment = dhcp_script_environment(packet, "eth0");
    for (char **e = environment; *e; e++)
        free(*e);
    free(environment);
    free(packet);
    return 0;
}
