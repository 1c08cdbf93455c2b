// vconfig: create, remove and configure 802.1Q VLAN interfaces through the
// kernel's VLAN ioctl.
#include "common/numbers.h"
#include "common/strings.h"
#include "multicall/core.h"

#include <cstring>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <strings.h>
#include <sys/socket.h>

struct vconfig_command {
    char name[16];
    unsigned char words;   // after the command word
    int request;
};

static const vconfig_command vconfig_commands[] = {
    {"add", 2, ADD_VLAN_CMD},
    {"rem", 1, DEL_VLAN_CMD},
    {"set_name_type", 1, SET_VLAN_NAME_TYPE_CMD},
    {"set_flag", 3, SET_VLAN_FLAG_CMD},
    {"set_egress_map", 3, SET_VLAN_EGRESS_PRIORITY_CMD},
    {"set_ingress_map", 3, SET_VLAN_INGRESS_PRIORITY_CMD},
};

static const char *const name_types[] = {"VLAN_PLUS_VID", "DEV_PLUS_VID", "VLAN_PLUS_VID_NO_PAD",
                                         "DEV_PLUS_VID_NO_PAD"};
static constexpr unsigned name_type_values[] = {
    VLAN_NAME_TYPE_PLUS_VID, VLAN_NAME_TYPE_RAW_PLUS_VID, VLAN_NAME_TYPE_PLUS_VID_NO_PAD,
    VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD,
};

int vconfig_main(int argc, char **argv)
{
    const vconfig_command *command = nullptr;
    if (argc > 1)
        for (const vconfig_command &c : vconfig_commands)
            if (!strcasecmp(c.name, argv[1]) && argc == c.words + 2)
                command = &c;
    if (!command)
        show_usage();
    struct vlan_ioctl_args request = {};
    request.cmd = command->request;
    copy_interface_name(request.device1, argv[2]);
    switch (command->request) {
    case ADD_VLAN_CMD:
        request.u.VID = (int)must_parse_uint_range(argv[3], 0, 4095);
        break;
    case SET_VLAN_NAME_TYPE_CMD: {
        unsigned i = 0;
        while (i < 4 && strcasecmp(name_types[i], argv[2]))
            i++;
        if (i == 4)
            show_usage();
        request.u.name_type = name_type_values[i];
        break;
    }
    case SET_VLAN_FLAG_CMD:
        request.u.flag = must_parse_uint_range(argv[3], 0, 1);
        request.vlan_qos = (short)must_parse_uint_range(argv[4], 0, 7);
        break;
    case SET_VLAN_EGRESS_PRIORITY_CMD:
    case SET_VLAN_INGRESS_PRIORITY_CMD:
        request.u.skb_priority = must_parse_uint(argv[3]);
        request.vlan_qos = (short)must_parse_uint_range(argv[4], 0, 7);
        break;
    }
    int fd = must_socket(AF_INET, SOCK_STREAM, 0);
    must_ioctl_fmt(fd, SIOCSIFVLAN, &request, "ioctl error for %s", argv[1]);
    return 0;
}
