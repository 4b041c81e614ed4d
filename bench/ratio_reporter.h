#pragma once
// A console reporter that also keeps each benchmark's real time per iteration,
// so a program can print its ratios against the reference after the table.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace lanterna {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
        perIteration[run.run_name.function_name] = run.real_accumulated_time / double(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per iteration by function name; 0 when it did not run.
  double seconds(const std::string& name) const {
    auto it = perIteration.find(name);
    return it == perIteration.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> perIteration;
};

}  // namespace lanterna
