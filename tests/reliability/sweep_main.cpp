// reliability-sweep: the full fault-injection sweep and kill runs over a whole
// update, with figures. tests/reliability/full_sweep.sh drives it.
//
//   reliability-sweep [package] MODE [options]
// package (default: a generated fixture package):
//   --package OLD_DIR NEW_DIR UTILITY   an installation before and after, and the packed utility
//   --fixture-size MIN MAX              bytes per file of the generated fixture
// MODE:
//   --fault      fail each operation n in turn (see --every, --errno, --sticky)
//   --kill N     N runs killed with SIGKILL before a random operation
//   --time-kill N  N runs killed from outside after a random time
// options:
//   --errno LIST  comma-separated (default ENOSPC,EIO,EACCES,EROFS)
//   --sticky      every operation from n on fails (ENOSPC: a disk that stays full)
//   --every K     only every K-th operation number (default 1: all)
//   --from N --to M  only operation numbers N to M (default: all), so that one
//                 sweep can be shared out between machines or runs
//   --jobs J      runs at a time (default 4)
//   --seed S      for the random kill points (default 1)
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/reliability/update_harness.h"

namespace {

struct Settings {
  std::string oldDir, newDir, utility;
  FixtureOptions fixture;
  std::string mode;
  int count = 0;
  std::vector<std::string> errnos = {"ENOSPC", "EIO", "EACCES", "EROFS"};
  bool sticky = false;
  uint64_t every = 1;
  uint64_t from = 1, to = UINT64_MAX;
  int jobs = 4;
  uint64_t seed = 1;
};

int Usage() {
  fprintf(stderr,
          "usage: reliability-sweep [--package OLD NEW UTILITY | --fixture-size MIN MAX]\n"
          "         (--fault | --kill N | --time-kill N) [--errno LIST] [--sticky] [--every K]\n"
          "         [--from N] [--to M]\n"
          "         [--jobs J] [--seed S]\n");
  return 2;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

bool ParseArguments(int argc, char** argv, Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    auto needs = [&](int count) { return i + count < argc; };
    if (argument == "--package" && needs(3)) {
      settings->oldDir = argv[++i];
      settings->newDir = argv[++i];
      settings->utility = argv[++i];
    } else if (argument == "--fixture-size" && needs(2)) {
      settings->fixture.minSize = strtoul(argv[++i], nullptr, 10);
      settings->fixture.maxSize = strtoul(argv[++i], nullptr, 10);
    } else if (argument == "--fault") {
      settings->mode = "fault";
    } else if ((argument == "--kill" || argument == "--time-kill") && needs(1)) {
      settings->mode = argument.substr(2);
      settings->count = static_cast<int>(strtol(argv[++i], nullptr, 10));
    } else if (argument == "--errno" && needs(1)) {
      settings->errnos = Split(argv[++i]);
    } else if (argument == "--sticky") {
      settings->sticky = true;
    } else if (argument == "--every" && needs(1)) {
      settings->every = std::max<uint64_t>(1, strtoull(argv[++i], nullptr, 10));
    } else if (argument == "--from" && needs(1)) {
      settings->from = std::max<uint64_t>(1, strtoull(argv[++i], nullptr, 10));
    } else if (argument == "--to" && needs(1)) {
      settings->to = strtoull(argv[++i], nullptr, 10);
    } else if (argument == "--jobs" && needs(1)) {
      settings->jobs = std::max(1, static_cast<int>(strtol(argv[++i], nullptr, 10)));
    } else if (argument == "--seed" && needs(1)) {
      settings->seed = strtoull(argv[++i], nullptr, 10);
    } else {
      return false;
    }
  }
  return !settings->mode.empty() && settings->fixture.minSize > 0 &&
         settings->fixture.minSize <= settings->fixture.maxSize;
}

// A clean run under the shim: the operation count and its duration.
bool MeasureCleanRun(const UpdatePackage& package, uint64_t* operations, double* seconds) {
  PlannedRun clean;
  clean.options.shim = MENDRA_FAULT_SHIM;
  std::vector<RunOutcome> outcomes;
  std::string error;
  if (!RunAll(package, {clean}, 1, &outcomes, &error)) {
    fprintf(stderr, "clean run: %s\n", error.c_str());
    return false;
  }
  const RunOutcome& outcome = outcomes[0];
  if (outcome.result.exitStatus != 0 || !outcome.verdict.ok()) {
    const std::string& console = outcome.result.console;
    size_t tail = console.size() > 2000 ? console.size() - 2000 : 0;
    fprintf(stderr, "the clean run did not succeed: %s\n...%s\n", DescribeRun(outcome.result).c_str(),
            console.c_str() + tail);
    return false;
  }
  *operations = outcome.result.operations;
  *seconds = outcome.result.seconds;
  printf("clean run: %llu file operations, %.2f s, %d files changed\n",
         static_cast<unsigned long long>(*operations), *seconds, outcome.verdict.changedFiles);
  return true;
}

std::vector<PlannedRun> PlanRuns(const Settings& settings, uint64_t operations, double seconds) {
  std::vector<PlannedRun> runs;
  std::mt19937_64 random(settings.seed);
  if (settings.mode == "fault") {
    for (uint64_t n = settings.from; n <= std::min(operations, settings.to); n += settings.every) {
      for (const std::string& name : settings.errnos) {
        PlannedRun run;
        run.options.shim = MENDRA_FAULT_SHIM;
        run.options.faultAt = n;
        run.options.faultErrno = name;
        run.options.sticky = settings.sticky;
        runs.push_back(run);
      }
    }
  } else if (settings.mode == "kill") {
    std::uniform_int_distribution<uint64_t> point(1, operations);  // the end included: a kill may miss
    for (int i = 0; i < settings.count; ++i) {
      PlannedRun run;
      run.options.shim = MENDRA_FAULT_SHIM;
      run.options.killAt = point(random);
      run.killExpected = true;
      runs.push_back(run);
    }
  } else {
    std::uniform_real_distribution<double> when(0, seconds);
    for (int i = 0; i < settings.count; ++i) {
      PlannedRun run;
      run.options.killAfterSeconds = when(random);
      run.killExpected = true;
      runs.push_back(run);
    }
  }
  return runs;
}

std::string Label(const PlannedRun& run) {
  char text[96];
  if (run.options.faultAt != 0) {
    snprintf(text, sizeof text, "fault %s at op %llu%s", run.options.faultErrno.c_str(),
             static_cast<unsigned long long>(run.options.faultAt), run.options.sticky ? " sticky" : "");
  } else if (run.options.killAt != 0) {
    snprintf(text, sizeof text, "kill at op %llu", static_cast<unsigned long long>(run.options.killAt));
  } else {
    snprintf(text, sizeof text, "kill after %.3f s", run.options.killAfterSeconds);
  }
  return text;
}

int Report(const std::vector<PlannedRun>& runs, const std::vector<RunOutcome>& outcomes) {
  std::map<std::string, int> endings, phases, kinds;
  int failures = 0, stray = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunOutcome& outcome = outcomes[i];
    const RunResult& result = outcome.result;
    std::string ending = result.signal != 0 ? "killed" : "exit " + std::to_string(result.exitStatus);
    ++endings[ending];
    ++phases[result.exitStatus == 0 ? std::string("completed") : LastPhase(result.console)];
    if (!outcome.verdict.strayFiles.empty()) ++stray;
    if (outcome.verdict.ok()) continue;
    // Failures grouped by the call that failed and the first broken rule.
    std::string call = result.failedOperation.substr(0, result.failedOperation.find(' ', 1));
    std::string rule = outcome.verdict.problems.front();
    rule = rule.substr(rule.find(' ') + 1);
    ++kinds[LastPhase(result.console) + " |" + call + " | " + rule];
    if (++failures <= 40) {
      printf("FAILED %s: %s\n", Label(runs[i]).c_str(), DescribeRun(result).c_str());
      for (const std::string& problem : outcome.verdict.problems) printf("    %s\n", problem.c_str());
      if (!outcome.runDir.empty()) printf("    kept in %s\n", outcome.runDir.c_str());
    }
  }
  printf("runs: %zu, failures: %d, runs leaving stray files in the installation: %d\n", runs.size(), failures,
         stray);
  printf("endings:");
  for (const auto& [ending, count] : endings) printf(" %s=%d", ending.c_str(), count);
  printf("\nended in phase:");
  for (const auto& [phase, count] : phases) printf(" %s=%d", phase.c_str(), count);
  printf("\n");
  if (!kinds.empty()) printf("failures by phase | failed call | broken rule:\n");
  for (const auto& [kind, count] : kinds) printf("  %6d  %s\n", count, kind.c_str());
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArguments(argc, argv, &settings)) return Usage();
  (void)setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows line by line where it can

  UpdatePackage package;
  std::string error, fixtureDir;
  bool loaded;
  if (!settings.utility.empty()) {
    loaded = LoadPackage(settings.oldDir, settings.newDir, settings.utility, &package, &error);
  } else {
    fixtureDir = MakeScratchDir("sweep-fixture");
    loaded = BuildFixturePackage(MENDRA_BIN_DIR, fixtureDir, settings.fixture, &package, &error);
  }
  if (!loaded) {
    fprintf(stderr, "reliability-sweep: %s\n", error.c_str());
    RemoveTree(fixtureDir);
    return 2;
  }
  size_t bytes = 0;
  for (const auto& [name, content] : package.oldTree) bytes += content.size();
  printf("package: %zu installed files, %zu bytes\n", package.oldTree.size(), bytes);

  uint64_t operations = 0;
  double seconds = 0;
  if (!MeasureCleanRun(package, &operations, &seconds)) {
    RemoveTree(fixtureDir);
    return 1;
  }
  std::vector<PlannedRun> runs = PlanRuns(settings, operations, seconds);
  printf("%s: %zu runs, %d at a time\n", settings.mode.c_str(), runs.size(), settings.jobs);
  std::vector<RunOutcome> outcomes;
  if (!RunAll(package, runs, settings.jobs, &outcomes, &error)) {
    fprintf(stderr, "reliability-sweep: %s\n", error.c_str());
    RemoveTree(fixtureDir);
    return 2;
  }
  int status = Report(runs, outcomes);
  RemoveTree(fixtureDir);
  return status;
}
