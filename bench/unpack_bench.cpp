// Throughput of UnpackModule on a corpus, packed and plain, beside the
// throughput of ncompress's uncompress on the same data compressed with
// `compress -b12`, and of cat on the plain data, all in one run and all
// writing to /dev/null. tools/bench.sh builds the corpus and runs this.
//
//   vexa_bench --corpus=DIR [--uncompress=PROGRAM] [benchmark flags]
//
// DIR holds corpus.raw, corpus.vxp (vexapack pack) and corpus.Z
// (compress -b12 -c).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "replace/unpack_module.h"
#include "tools/host_file_disk.h"

// POSIX leaves this declaration to the program. Spawn passes it on so that the children get this
// process's environment, PATH included.
extern char** environ;

namespace {

// Global because the registered benchmark functions receive nothing but their state; main fills
// both before any benchmark runs.
std::string g_corpus;
std::string g_uncompress = "uncompress.real";

std::string CorpusFile(const char* name) {
  return g_corpus + "/" + name;
}

// Throws for a missing file instead of returning 0, which would turn into a throughput of zero.
int64_t SizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("missing " + path);
  return st.st_size;
}

// Decodes the named corpus file once per iteration. Both inputs are credited with the size of
// corpus.raw: if 10 MB were packed into 4 MB, the packed path still counts 10 MB, which makes it
// comparable with the copy path and the spawned programs.
void Unpack(benchmark::State& state, const char* name) {
  const std::string path = CorpusFile(name);
  const int64_t raw = SizeOf(CorpusFile("corpus.raw"));
  vexa::HeapMemory memory;
  for (auto _ : state) {
    // Made anew for each iteration, so setting up the disk and opening both files are part of the
    // measured time.
    vexa::tools::HostFileDisk disk;
    vexa::Handle source = 0;
    if (disk.OpenFile(path, vexa::OpenAction::kOpenExisting, vexa::Access::kReadDenyAll, source) !=
        0) {
      // The return skips SetBytesProcessed, and the library marks the run as failed, so Collector
      // leaves it out of the summary.
      state.SkipWithError(("cannot open " + path).c_str());
      return;
    }
    const vexa::Handle target = disk.Adopt(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const uint16_t result = vexa::UnpackModule(disk, memory, source, target);
    if (result != vexa::unpack::kDone) {
      state.SkipWithError(("UnpackModule result " + std::to_string(result)).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * raw);
}

// Runs a program with its output to /dev/null and waits for it.
void Spawn(benchmark::State& state, const std::vector<std::string>& argv) {
  // The size of the original data, even when the program reads corpus.Z.
  const int64_t raw = SizeOf(CorpusFile("corpus.raw"));
  // The pointers refer to the strings in argv, which outlive the loop. posix_spawnp wants
  // non-const pointers and a null pointer at the end.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Redirects descriptor 1 in the child only; this process's own output still carries the
    // report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Looks the program up in PATH unless its name contains a slash. Starting the process and
    // waiting for it both count towards the measured time.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order matters: pid is meaningful only when the spawn succeeded, and the exit status only
    // after a normal exit. A program that cannot be executed may show up as an error code here or
    // as exit status 127 from the child; both are caught.
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError(("cannot run " + argv[0]).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * raw);
}

void BM_PackedPath(benchmark::State& state) {
  Unpack(state, "corpus.vxp");
}
void BM_CopyPath(benchmark::State& state) {
  Unpack(state, "corpus.raw");
}
// With -c the data goes to standard output and corpus.Z stays in place for the next iteration.
void BM_Uncompress(benchmark::State& state) {
  Spawn(state, {g_uncompress, "-c", CorpusFile("corpus.Z")});
}
void BM_Cat(benchmark::State& state) {
  Spawn(state, {"cat", CorpusFile("corpus.raw")});
}

// Keeps the best throughput of each benchmark for the closing summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved log stays readable.
  Collector() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      // The full name carries suffixes, so BM_Cat is stored as "BM_Cat/real_time"; that is why
      // Best searches by prefix.
      double& best = best_[run.benchmark_name()];
      best = std::max(best, static_cast<double>(it->second) / 1e6);
    }
  }
  // Returns the first match in name order. This is unambiguous as long as no benchmark's name
  // begins with another's; 0 means there was no successful run.
  double Best(const std::string& prefix) const {
    for (const auto& [name, value] : best_) {
      if (name.rfind(prefix, 0) == 0) return value;
    }
    return 0;
  }

 private:
  std::map<std::string, double> best_;
};

}  // namespace

// The wall clock is needed for a fair comparison: the work of uncompress and cat happens in child
// processes, whose CPU time is not in this process's own figure.
BENCHMARK(BM_PackedPath)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyPath)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uncompress)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cat)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--corpus=", 0) == 0) {
      // 9 is the length of "--corpus=", as 13 is that of "--uncompress=" below.
      g_corpus = arg.substr(9);
    } else if (arg.rfind("--uncompress=", 0) == 0) {
      g_uncompress = arg.substr(13);
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (g_corpus.empty()) {
    std::fprintf(stderr,
                 "usage: vexa_bench --corpus=DIR [--uncompress=PROGRAM] [benchmark flags]\n");
    return 2;
  }
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  const double packed = collector.Best("BM_PackedPath");
  const double copy = collector.Best("BM_CopyPath");
  const double uncompress = collector.Best("BM_Uncompress");
  const double cat = collector.Best("BM_Cat");
  std::printf("\nDecoded MB/s (best run, MB = 10^6 bytes of original data):\n");
  std::printf("  packed path (UnpackModule)  %8.1f\n", packed);
  std::printf("  copy path (UnpackModule)    %8.1f\n", copy);
  std::printf("  uncompress (compress -b12)  %8.1f\n", uncompress);
  std::printf("  cat                         %8.1f\n", cat);
  // Either of these being 0 would mean a division by zero, so one failed or filtered reference run
  // leaves out both comparisons.
  if (uncompress > 0 && cat > 0) {
    // At 500 MB/s against 400 the ratio is 1.25 and the target is met; below, a copy at 600 MB/s
    // against cat's 1000 gives 0.60, also met.
    std::printf("packed / uncompress = %.2f (target 1.00 or more): %s\n", packed / uncompress,
                packed >= uncompress ? "met" : "NOT met");
    std::printf("copy / cat          = %.2f (target 0.50 or more): %s\n", copy / cat,
                copy >= 0.5 * cat ? "met" : "NOT met");
  }
  return 0;
}
