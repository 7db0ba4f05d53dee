// Quillet run many times in a row, on an idle machine and with every other
// core kept busy: whatever order its threads end in and however late they
// are scheduled, the output keeps its grammar and the program exits with 0.

#include "process.h"
#include "quillet_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string kQuillet = QUILLET_PATH;
constexpr int kRunTimeoutMs = 20000;
constexpr int kRuns = 64;

// One spinning thread per core but the one the test itself needs. Each
// stops when told or at its own deadline, so a test that dies early leaves
// no core burning for long.
class BusyCores {
public:
    explicit BusyCores(unsigned count, std::chrono::seconds longest) {
        spins_ = std::make_unique<std::atomic<unsigned long long>[]>(count);
        auto end = std::chrono::steady_clock::now() + longest;
        for (unsigned i = 0; i < count; ++i) {
            spins_[i] = 0;
            threads_.emplace_back([this, i, end] {
                while (!stop_.load(std::memory_order_relaxed)) {
                    spins_[i].fetch_add(1, std::memory_order_relaxed);
                    if ((spins_[i].load(std::memory_order_relaxed) & 0xFFFF) == 0 &&
                        std::chrono::steady_clock::now() > end)
                        break;
                }
            });
        }
    }

    ~BusyCores() {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
    }

    // How many spinners have run at all since they started.
    size_t Running() const {
        size_t running = 0;
        for (size_t i = 0; i < threads_.size(); ++i) running += spins_[i].load() > 0;
        return running;
    }

    size_t Count() const { return threads_.size(); }

private:
    std::atomic<bool> stop_{false};
    std::unique_ptr<std::atomic<unsigned long long>[]> spins_;
    std::vector<std::thread> threads_;
};

enum class Load { Idle, OtherCoresBusy };

const char* NameOf(Load load) {
    return load == Load::Idle ? "Idle" : "OtherCoresBusy";
}

void PrintTo(Load load, std::ostream* os) {
    *os << NameOf(load);
}

class QuilletRunAfterRun : public ::testing::TestWithParam<Load> {};

TEST_P(QuilletRunAfterRun, KeepsItsOutputGrammarAndExitsWithZero) {
    std::unique_ptr<BusyCores> busy;
    if (GetParam() == Load::OtherCoresBusy) {
        unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        // The spinners stop with the test, and after 300 s in any case.
        busy = std::make_unique<BusyCores>(cores - 1, 300s);
    }

    std::map<std::vector<int>, int> orders;
    for (int i = 0; i < kRuns; ++i) {
        ProcessResult result = RunProcess({kQuillet}, "", kRunTimeoutMs);
        ASSERT_FALSE(result.timedOut) << "run " << i << ": Quillet did not end within "
                                      << kRunTimeoutMs << " ms; output so far:\n" << result.output;
        ASSERT_EQ(result.signal, 0) << "run " << i << ":\n" << result.output;
        ASSERT_EQ(result.exitCode, 0) << "run " << i << ":\n" << result.output;
        QuilletRun run = CheckQuilletOutput(result.output);
        ASSERT_TRUE(run.problems.empty()) << "run " << i << ": " << run.problems[0] << "\n" << result.output;
        ++orders[run.endOrder];
    }
    if (busy) {
        EXPECT_EQ(busy->Running(), busy->Count()) << "not every core was kept busy";
    }

    std::printf("%zu end orders in %d runs:", orders.size(), kRuns);
    for (const auto& [order, count] : orders) {
        std::printf(" ");
        for (int index : order) std::printf("%d", index);
        std::printf("x%d", count);
    }
    std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Quillet, QuilletRunAfterRun, ::testing::Values(Load::Idle, Load::OtherCoresBusy),
                         [](const ::testing::TestParamInfo<Load>& param) { return std::string(NameOf(param.param)); });

} // namespace
