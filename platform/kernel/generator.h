// The runtime's generator, one formula for both builds. By default the state
// is shared by all threads, so a seed set on one thread reaches the threads
// it starts; THREAD_DEMOS_RAND=per-thread keeps one per thread instead, as
// the runtime does (layer_choices.h).
#pragma once

#include <atomic>

namespace kernel {

// The next number, 0 to 32767, as the runtime's rand() gives it.
inline int NextRandom(std::atomic<unsigned>& state) {
    unsigned current = state.load(std::memory_order_relaxed);
    unsigned next;
    do next = current * 214013u + 2531011u;
    while (!state.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return static_cast<int>((next >> 16) & 0x7FFF);
}

// The same from a state that only its own thread touches.
inline int NextRandom(unsigned& state) {
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7FFF);
}

} // namespace kernel
