#include "numbers.h"
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>

#include <sys/resource.h>

namespace bench {

Report::Report(int& argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    name_ = slash ? slash + 1 : argv[0];
    constexpr const char kFlag[] = "--report-dir=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) == 0)
            dir_ = argv[i] + sizeof kFlag - 1;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
}

int ArgValue(int argc, char** argv, const char* name, int fallback) {
    size_t length = std::strlen(name);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], name, length) == 0) return std::atoi(argv[i] + length);
    return fallback;
}

double ProcessCpuMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

Report::~Report() {
    std::ostringstream rows;
    for (const SummaryRow& r : rows_)
        rows << "| " << r.what << " | " << r.baseline << " | " << r.ours << " | " << r.ratio
             << " | " << r.goal << " | " << r.met << " |\n";
    if (dir_.empty()) {
        std::cout << "\n| what | baseline | ours | ratio | goal | met |\n|---|---|---|---|---|---|\n"
                  << rows.str() << "\n" << details_.str();
        return;
    }
    std::ofstream(dir_ + "/" + name_ + ".rows.md") << rows.str();
    std::ofstream(dir_ + "/" + name_ + ".details.md") << details_.str();
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

double Median(const std::vector<double>& values) {
    if (values.empty()) return NAN;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

Interval BootstrapMedianRatio(const std::vector<double>& ours, const std::vector<double>& baseline) {
    if (ours.empty() || baseline.empty()) return {NAN, NAN};
    constexpr int kResamples = 2000;
    std::mt19937_64 random(12345);
    std::vector<double> ratios;
    ratios.reserve(kResamples);
    std::vector<double> a(ours.size()), b(baseline.size());
    std::uniform_int_distribution<size_t> pickA(0, ours.size() - 1), pickB(0, baseline.size() - 1);
    for (int i = 0; i < kResamples; ++i) {
        for (double& x : a) x = ours[pickA(random)];
        for (double& x : b) x = baseline[pickB(random)];
        ratios.push_back(Median(a) / Median(b));
    }
    return {Percentile(ratios, 2.5), Percentile(ratios, 97.5)};
}

std::string Fixed(double value, int decimals) {
    return numbers::Fixed(value, decimals);
}

std::string Distribution(const std::vector<double>& values, const char* unit, int decimals) {
    auto f = [&](double v) { return Fixed(v, decimals) + unit; };
    return "p10 " + f(Percentile(values, 10)) + " · p50 " + f(Median(values)) + " · p90 " +
           f(Percentile(values, 90)) + " · p99 " + f(Percentile(values, 99)) + " · max " +
           f(Percentile(values, 100));
}

} // namespace bench
