// The IPv4 routing-table printer that route and netstat -r share.
#pragma once

// numeric: addresses as dotted quads; mss_columns: MSS, window and irtt in
// place of metric, reference count and use.
void route_print_ipv4(bool numeric, bool mss_columns);
// Non-printable bytes of a text read from the system become '?', in place,
// so that a name cannot move the cursor or hide in a column.
char *make_visible(char *text);
