// TestControl: the commands of the command channel, run on the main thread
// between ticks. One command runs at a time, in the order they arrived; each
// is answered with its data lines (if any) and then one line "ok", or with
// one line "error <why>". A command that waits (frames, ticks, resize, click)
// does so without holding the game up: the loop goes on ticking, pumping
// messages and presenting frames, and the answer comes when the wait is over.
//
//   key down VK | key up VK   WM_KEYDOWN / WM_KEYUP with the virtual-key code
//   char CODE                 WM_CHAR with the character code
//   mouse move|down|up X Y    the cursor to client point (X,Y), then
//                             WM_MOUSEMOVE / WM_LBUTTONDOWN / WM_LBUTTONUP
//   click X Y                 move, 2 frames, down, 2 frames, up, 2 frames
//   frames N                  answer once N more frames were presented
//   ticks N                   answer once N more game ticks ran
//   resize W H                client size W x H; answer once the swap chain's
//                             buffers have that size
//   foreground                the window to the foreground
//   restart                   every script main of the host starts again
//   unload                    every plug-in is unloaded
//   load                      the plug-ins loaded afresh after an unload
//   unload-during-update [MS] (needs --slow-script) the plug-ins unloaded
//                             from a thread of its own while the game's
//                             thread is inside the slow script's update,
//                             which takes MS ms (1-60000; default the slow
//                             script's) after the hooks went off; answers
//                             with the unload's timings
//   stuck MS                  (needs --stuck-script) stuck_calls held inside
//                             its next update for MS ms (1-60000), calling
//                             routines; answers after that tick with the
//                             hold's time and the calls made
//   churn N [PER_TICK]        N short-lived script threads, PER_TICK (1-64,
//                             default 8) started at each tick's beginning;
//                             answers at once (the dump's churn record
//                             follows them)
//   dump                      the state dump (GameProgram.h), then "ok"
//   quit                      "ok", then the game ends
//
// Numbers are decimal or 0x-prefixed hexadecimal. Key and mouse messages are
// sent (SendMessage) to the window, so they pass through its window procedure
// before the command is answered, with the wParam and lParam a real keyboard
// or mouse gives them (repeat count, scan code, extended, previous-state and
// transition bits; button state and client position).
#pragma once

#include "GameProgram.h"

namespace TestControl
{
// Takes waiting command lines and runs them as far as they can go now.
void Poll(GameProgram& game);

// Whether the command being run waits for ticks that have not run yet (a
// held game ticks only then).
bool TicksWanted(const GameProgram& game);
}
