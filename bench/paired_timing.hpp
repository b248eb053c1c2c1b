// Timing a piece of work against baselines on a loaded machine: they run in turns, so that all
// see the same load, and each is reported as its median.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tamrel_bench {

class Paired {
public:
    // Runs the work once and records its seconds under the name.
    template <typename Work>
    void time(const std::string& name, Work&& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        seconds_[name].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    // The time of the name's latest run.
    [[nodiscard]] double last_ms(const std::string& name) const {
        const auto found = seconds_.find(name);
        return found == seconds_.end() || found->second.empty() ? 0 : found->second.back() * 1000;
    }

    [[nodiscard]] double median_ms(const std::string& name) const {
        const auto found = seconds_.find(name);
        if (found == seconds_.end() || found->second.empty()) return 0;
        std::vector<double> values = found->second;
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2] * 1000;
    }

    // Counters: each name's median in ms, and measured / baseline for each baseline.
    void report(benchmark::State& state, const std::string& measured, const std::vector<std::string>& baselines) const {
        state.counters[measured + "_ms"] = median_ms(measured);
        for (const std::string& baseline : baselines) {
            state.counters[baseline + "_ms"] = median_ms(baseline);
            const double base = median_ms(baseline);
            state.counters[measured + "_of_" + baseline] = base > 0 ? median_ms(measured) / base : 0;
        }
    }

private:
    std::map<std::string, std::vector<double>> seconds_;
};

}  // namespace tamrel_bench
