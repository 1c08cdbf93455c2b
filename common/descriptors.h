// Descriptor flags: non-blocking mode and close-on-exec.
#pragma once

// Both return the status flags as they were before.
int set_nonblocking(int fd);
int clear_nonblocking(int fd);
void set_close_on_exec(int fd);
