// The pid file a daemon writes at start and removes at exit.
#pragma once

// Writes "PID\n" into path when it is (or becomes) a regular file; never
// follows a symlink. A null path does nothing.
void write_pid_file(const char *path);
// Removes the file only when write_pid_file wrote it.
void remove_pid_file(const char *path);
