// Which script threads belong to the script host and its plug-ins rather than
// to the game: the views list them apart (the script list) or keep their time
// under one key (the recordings).
#pragma once

// True for a thread that belongs to the script host or one of its plug-ins: the
// name is exactly "control_thread" or contains ".asi" (case-sensitive).
bool IsHostedThreadName(const char* name);
