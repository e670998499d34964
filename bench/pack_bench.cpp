// The packer on each kind of data of the benchmark corpus: the size of the
// packed module and the packing speed with the greedy parse alone and with
// what vexapack does (the planned parse and the greedy one, keeping the
// shorter stream). tools/bench.sh builds the corpus and runs this.
//
//   vexa_pack_bench --corpus=DIR [benchmark flags]
//
// DIR holds binaries.raw, text.raw and corpus.raw (the two together).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tools/pack_module.h"

namespace {

// One input of the corpus. Its name is the middle part of the benchmark's name, and the summary
// builds the same string again to find the results, so the two must stay in step.
struct Kind {
  const char* name;  // in the benchmark's name
  const char* file;
  const char* label;  // in the summary
  std::vector<uint8_t> data;
};

struct Way {
  const char* name;
  vexa::pack::Parse parse;
};
// The summary in main looks up "greedy" and "vexapack" literally, so a way renamed here must be
// renamed there too.
constexpr Way kWays[] = {{"greedy", vexa::pack::Parse::kGreedy},
                         {"vexapack", vexa::pack::Parse::kShorter}};

struct Result {
  double best_mb_s = 0;
  size_t packed = 0;
};

// Keeps the best throughput of each benchmark for the closing summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  // OO_Tabular leaves out the colour codes that OO_Defaults adds, so redirected output is plain
  // text.
  Collector() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions the library also reports aggregates such as the mean; only single
      // measured runs may count as a best.
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      // function_name is the registered name without the suffixes the library adds for iterations
      // and real time, so Best can look it up exactly. A new entry starts at 0.
      double& best = best_[run.run_name.function_name];
      best = std::max(best, static_cast<double>(it->second) / 1e6);
    }
  }
  // Gives 0 for a benchmark without a successful run, for instance one a filter left out; main
  // then counts it as too slow.
  double Best(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string corpus;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--corpus=", 0) == 0) {
      corpus = arg.substr(9);
    } else {
      // argv[0] lands here as well, since Initialize expects the program's name first.
      rest.push_back(argv[i]);
    }
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "usage: vexa_pack_bench --corpus=DIR [benchmark flags]\n");
    return 2;
  }
  std::vector<Kind> kinds = {{"binaries", "binaries.raw", "binaries", {}},
                             {"text", "text.raw", "text", {}},
                             {"corpus", "corpus.raw", "whole corpus", {}}};
  for (Kind& kind : kinds) {
    std::ifstream in(corpus + "/" + kind.file, std::ios::binary);
    if (in) kind.data.assign(std::istreambuf_iterator<char>(in), {});
    // An absent file and an empty one both stop the program here. The summary divides by the
    // input's size, so it must not be zero.
    if (kind.data.empty()) {
      std::fprintf(stderr, "vexa_pack_bench: cannot read %s/%s\n", corpus.c_str(), kind.file);
      return 1;
    }
  }

  std::map<std::string, size_t> packed_sizes;
  for (const Kind& kind : kinds) {
    for (const Way& way : kWays) {
      const std::string name = std::string("BM_Pack/") + kind.name + "/" + way.name;
      // The benchmarks run only after both loops, so the lambda holds pointers. They stay valid
      // because kinds is not resized any more and inserting into a std::map leaves its other
      // elements in place.
      const std::vector<uint8_t>* data = &kind.data;
      size_t* packed = &packed_sizes[name];
      // A run packs the whole input once, timed by the wall clock; --benchmark_repetitions gives
      // more runs to pick the best from.
      benchmark::RegisterBenchmark(
          name.c_str(),
          [data, packed, parse = way.parse](benchmark::State& state) {
            for (auto _ : state) {
              const std::vector<uint8_t> module = vexa::pack::PackModule(*data, parse);
              *packed = module.size();
              benchmark::DoNotOptimize(module.data());
            }
            // Counts bytes of input, not of packed output, so both ways are measured over the same
            // amount of data.
            state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data->size()));
            state.counters["packed"] = static_cast<double>(*packed);
          })
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::printf(
      "\nPacked size (bytes of the packed module, and its share of the input) and packing\n"
      "speed (best run, MB = 10^6 bytes of input a second):\n");
  std::printf("%-13s %11s %11s %6s %11s %6s %7s %8s %8s\n", "", "input", "greedy", "", "vexapack",
              "", "ratio", "greedy", "vexapack");
  bool all_smaller = true;
  bool fast_enough = true;
  double whole_ratio = 0;
  for (const Kind& kind : kinds) {
    const std::string base = std::string("BM_Pack/") + kind.name + "/";
    const size_t greedy = packed_sizes[base + "greedy"];
    const size_t now = packed_sizes[base + "vexapack"];
    const double size = static_cast<double>(kind.data.size());
    // For an input of 2,000,000 bytes, 1,000,000 packed greedily and 960,000 by vexapack, the
    // shares are 50.0% and 48.0% and the ratio is 0.960, which meets the 0.970 target.
    const double ratio = greedy == 0 ? 0 : static_cast<double>(now) / static_cast<double>(greedy);
    const double greedy_speed = collector.Best(base + "greedy");
    const double now_speed = collector.Best(base + "vexapack");
    std::printf("%-13s %11zu %11zu %5.1f%% %11zu %5.1f%% %7.3f %8.1f %8.1f\n", kind.label,
                kind.data.size(), greedy, 100.0 * static_cast<double>(greedy) / size, now,
                100.0 * static_cast<double>(now) / size, ratio, greedy_speed, now_speed);
    all_smaller = all_smaller && now <= greedy;
    fast_enough = fast_enough && now_speed >= 5.0;
    // Overwritten on each pass, so the last kind's ratio remains: the whole corpus has to stay
    // last in kinds.
    whole_ratio = ratio;
  }
  std::printf("ratio: vexapack's size / greedy's. Targets: whole corpus 0.970 or less: %s;\n",
              whole_ratio <= 0.97 ? "met" : "NOT met");
  std::printf("  never larger than greedy: %s; packing 5 MB/s or more: %s\n",
              all_smaller ? "met" : "NOT met", fast_enough ? "met" : "NOT met");
  // A missed target shows only in the printed text; the exit code stays 0.
  return 0;
}
