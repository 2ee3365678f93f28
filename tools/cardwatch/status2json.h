// The JSON status file of cardwatch, which an outside reader may poll: one
// object, rewritten whole at every state change, without a line end.
#pragma once

void set_json_path(const char *path); // "" writes nothing
void json_status(const char *state);
void json_preparing();
void json_waiting();
void json_done_with_ok();
// Formats the error message (at most 253 characters, cut at the first line
// end, backslashes as "/"); an empty format keeps the previous message.
void json_done_with_err(const char *format, ...) __attribute__((format(printf, 1, 2)));
