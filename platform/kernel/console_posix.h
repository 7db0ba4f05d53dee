// What the console's key read shares with the rest of the kernel layer on
// POSIX. Private to the layer.
#pragma once

namespace console {

// Puts the terminal back as the user had it, if a key read has it in key
// mode now; the key read, if it goes on, takes it again only through its
// own handlers. Safe in a signal handler and from any thread.
__attribute__((visibility("hidden"))) void GiveTerminalBack();

} // namespace console
