// The sed script parser as the fuzz target reaches it.
#pragma once

// Parses text (modified in place) as a whole script into a fresh command
// list. Script errors end through die, as in the applet; callers that must
// survive them set die_hook and die_jump first.
void sed_parse_script(char *text);

// Frees the command list of the last parse (the applet itself never does).
void sed_release_script(void);
