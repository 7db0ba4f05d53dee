// Whether any tool that watches the layer's calls is on, the recorder or the
// scheduler, in one word: the calls' ways without hooks then test one
// relaxed load, however many tools there are. Each tool sets its bit where it
// sets its own flag, and both flags keep their meaning for the tools' own
// code. Inside the kernel layer only.
#pragma once

#include <atomic>
#include <cstdint>

namespace hooks {

enum Tool : std::uint32_t { kRecorder = 1, kScheduler = 2 };

extern std::atomic<std::uint32_t> g_onInLayer __attribute__((visibility("hidden")));

inline bool AnyOn() {
    return g_onInLayer.load(std::memory_order_relaxed) != 0;
}

inline void Turn(Tool tool, bool on) {
    if (on) g_onInLayer.fetch_or(tool, std::memory_order_relaxed);
    else g_onInLayer.fetch_and(~static_cast<std::uint32_t>(tool), std::memory_order_relaxed);
}

} // namespace hooks
