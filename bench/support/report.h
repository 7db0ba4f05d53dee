// What every benchmark program hands back: rows of the one results table
// (baseline measured in the same run, ours, their ratio, the goal, met or
// not) and a free-form details section, both as Markdown. scripts/bench.sh
// gathers them from the directory given by --report-dir=DIR, as
// <program>.rows.md and <program>.details.md; without it the program prints
// them on standard output.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace bench {

struct SummaryRow {
    std::string what;
    std::string baseline; // the baseline's median, with its name
    std::string ours;     // our median
    std::string ratio;    // ours / baseline, or against a computed floor
    std::string goal;
    std::string met;      // "yes", "no", or "—" where the goal is a report
};

class Report {
public:
    // Takes --report-dir=DIR out of argv, so the rest can go to another parser.
    // The files are named after the program, as the build's manifest names it.
    Report(int& argc, char** argv);
    ~Report(); // writes the files, or prints

    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    void Add(SummaryRow row) { rows_.push_back(std::move(row)); }
    std::ostringstream& Details() { return details_; }

private:
    std::string name_;
    std::string dir_;
    std::vector<SummaryRow> rows_;
    std::ostringstream details_;
};

// The value of a "--name=" integer flag, or fallback when it is not given.
int ArgValue(int argc, char** argv, const char* name, int fallback);

// User and system CPU time of the whole process so far.
double ProcessCpuMicroseconds();

// Order statistics of a sample; p in 0..100, nearest rank.
double Percentile(std::vector<double> values, double p);
double Median(const std::vector<double>& values);

// A 95% interval for median(ours) / median(baseline), by resampling both
// samples with replacement; deterministic for a given input.
struct Interval {
    double low;
    double high;
};
Interval BootstrapMedianRatio(const std::vector<double>& ours, const std::vector<double>& baseline);

// The goal "within noise" of a hook while off, against the same sources built
// without it: the ratio's interval reaches 1, or the ratio stays within 5%
// (two builds of one code differ by that much in where their code lies).
inline bool WithinNoise(double ratio, const Interval& interval) {
    return interval.low <= 1.0 || ratio <= 1.05;
}

// "p50 12.3 · p90 … · p99 … · max …" with `unit` after each figure.
std::string Distribution(const std::vector<double>& values, const char* unit, int decimals = 1);

std::string Fixed(double value, int decimals);

} // namespace bench
