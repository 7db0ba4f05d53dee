// What the console's key read shares with the rest of the kernel layer on
// POSIX. Private to the layer.
#pragma once

namespace console {

// Puts the terminal back as the user had it, if a key read has it in key
// mode now; the key read, if it goes on, takes it again only through its
// own handlers. From any thread, not from a signal handler.
__attribute__((visibility("hidden"))) void GiveTerminalBack();

// The terminal's turn among the programs that read keys from it (a lock on
// its device), for a key read of the layer's own beside the console's:
// waits for it, unless stopFd becomes readable first, and returns what
// GiveTurnBack takes, or -1 without one.
__attribute__((visibility("hidden"))) int TakeTurn(int stopFd);
__attribute__((visibility("hidden"))) void GiveTurnBack(int turn);

} // namespace console
