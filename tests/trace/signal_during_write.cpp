// Preloaded into a program under test: once the program has written
// SIGNAL_AFTER_BYTES bytes with write() to regular files, it sends itself
// SIGNAL_NUMBER (SIGKILL unless set), in the middle of that write. The
// recorder writes its trace with write() and its placeholder with pwrite(),
// so this stops the trace's final write at a chosen byte.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

using WriteCall = ssize_t (*)(int, const void*, size_t);

std::atomic<long long> g_written{0};

long long Setting(const char* name, long long otherwise) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoll(value) : otherwise;
}

} // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    static const auto real = reinterpret_cast<WriteCall>(dlsym(RTLD_NEXT, "write"));
    static const long long after = Setting("SIGNAL_AFTER_BYTES", -1);
    struct stat status;
    if (after < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return real(fd, data, size);
    long long before = g_written.fetch_add(static_cast<long long>(size));
    if (before + static_cast<long long>(size) <= after) return real(fd, data, size);
    if (before < after) real(fd, data, static_cast<size_t>(after - before));
    kill(getpid(), static_cast<int>(Setting("SIGNAL_NUMBER", SIGKILL)));
    pause();
    return real(fd, data, size);
}
