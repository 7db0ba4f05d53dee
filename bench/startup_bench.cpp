// Start to window shown, for both dialog programs and for a minimal dialog
// written straight against Qt Widgets, in the same rounds and in shuffled
// order: the time from just before the program is spawned to the X server
// reporting its top-level window mapped (MapNotify, seen by selecting
// SubstructureNotify on the root window). Then the program is killed and
// the next one starts. Without DISPLAY the benchmark starts its own Xvfb
// and stops it at the end.
//
// Usage: startup_bench [--rounds=N] [--report-dir=DIR]

#include "process.h"
#include "report.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWarmUpRounds = 3;
constexpr int kTimeoutMs = 10000;

// The toolkit's start-up notes would fill the log once per run.
pid_t Spawn(const std::vector<std::string>& argv) {
    return StartProcess(argv, -1, Stream::Discard, Stream::Discard).pid;
}

// An Xvfb of our own, on a display number it picks itself.
struct OwnServer {
    pid_t pid = -1;

    bool Start() {
        int ends[2];
        if (pipe(ends) != 0) return false;
        pid = Spawn({"Xvfb", "-displayfd", std::to_string(ends[1]), "-screen", "0", "1280x1024x24",
                     "-nolisten", "tcp"});
        close(ends[1]);
        if (pid < 0) {
            close(ends[0]);
            return false;
        }
        std::string number;
        char c;
        pollfd ready{ends[0], POLLIN, 0};
        while (poll(&ready, 1, kTimeoutMs) > 0 && read(ends[0], &c, 1) == 1 && c != '\n') number += c;
        close(ends[0]);
        if (number.empty()) return false;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }

    ~OwnServer() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// Waits for a top-level window to be mapped; -1 on time-out.
double WaitForMap(Display* display, Window root, Clock::time_point start) {
    int fd = ConnectionNumber(display);
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect)
                return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        int left = kTimeoutMs - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     Clock::now() - start).count());
        if (left <= 0) return -1;
        pollfd ready{fd, POLLIN, 0};
        poll(&ready, 1, left);
    }
}

void Drain(Display* display) {
    XSync(display, False);
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
    }
}

} // namespace

int main(int argc, char** argv) {
    bench::Report report(argc, argv);
    int rounds = bench::ArgValue(argc, argv, "--rounds=", 40);

    OwnServer server;
    const char* display = std::getenv("DISPLAY");
    if ((display == nullptr || *display == '\0') && !server.Start()) {
        std::fprintf(stderr, "startup_bench: no DISPLAY and Xvfb did not start\n");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) {
        std::fprintf(stderr, "startup_bench: cannot open display %s\n", std::getenv("DISPLAY"));
        return 1;
    }
    Window root = DefaultRootWindow(x);
    XSelectInput(x, root, SubstructureNotifyMask);

    struct Subject {
        std::string name;
        std::string path;
        std::vector<double> ms;
        int failures = 0;
    };
    std::vector<Subject> subjects = {
        {"minimal Qt dialog", MINIMAL_DIALOG_PATH, {}, 0},
        {"TorvaneBug", TORVANEBUG_PATH, {}, 0},
        {"Torvane", TORVANE_PATH, {}, 0},
    };
    std::vector<size_t> order = {0, 1, 2};
    std::mt19937 shuffle(45);
    for (int round = 0; round < kWarmUpRounds + rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (size_t i : order) {
            Drain(x);
            Clock::time_point start = Clock::now();
            pid_t pid = Spawn({subjects[i].path});
            double ms = pid > 0 ? WaitForMap(x, root, start) : -1;
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
            if (round < kWarmUpRounds) continue;
            if (ms < 0) ++subjects[i].failures;
            else subjects[i].ms.push_back(ms);
        }
    }
    XCloseDisplay(x);

    const std::vector<double>& baseline = subjects[0].ms;
    for (size_t i = 1; i < subjects.size(); ++i) {
        const std::vector<double>& ours = subjects[i].ms;
        bench::Interval interval = bench::BootstrapMedianRatio(ours, baseline);
        double ratio = bench::Median(ours) / bench::Median(baseline);
        report.Add({"start to window shown, " + subjects[i].name + ", under Xvfb",
                    "minimal Qt dialog " + bench::Fixed(bench::Median(baseline), 1) + " ms",
                    bench::Fixed(bench::Median(ours), 1) + " ms",
                    bench::Fixed(ratio, 2) + "x (95% " + bench::Fixed(interval.low, 2) + "–" +
                        bench::Fixed(interval.high, 2) + ")",
                    "median ≤ 1.2x",
                    !ours.empty() && ratio <= 1.2 ? (interval.high <= 1.2 ? "yes" : "yes (interval reaches past 1.2x)")
                                                  : "no"});
    }

    std::ostringstream& d = report.Details();
    d << "### Start to window shown\n\n"
      << rounds << " rounds after " << kWarmUpRounds << " warm-up rounds; each round starts the three "
      << "programs below one after another in shuffled order, on an Xvfb with no window manager. "
      << "A run is timed from just before the spawn to the X server's MapNotify for the program's "
      << "top-level window, then the program is killed. The minimal Qt dialog has the demos' ten "
      << "labels, ten edit boxes and two push buttons, made straight with Qt Widgets.\n\n"
      << "| program | runs kept | start to mapped (ms) | median / minimal |\n|---|---|---|---|\n";
    for (const Subject& s : subjects)
        d << "| " << s.name << " | " << s.ms.size() << "/" << rounds << " | "
          << bench::Distribution(s.ms, "", 1) << " | "
          << bench::Fixed(bench::Median(s.ms) / bench::Median(baseline), 2) << "x |\n";
    d << "\n";
    return 0;
}
