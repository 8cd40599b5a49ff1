// What `quorvel run` costs beyond the children it starts, with a provider
// that answers at once: the time it adds per turn over 1, 10 and 100 turns,
// its peak memory over 100 turns, and its start-up (`--version`). Each
// figure comes with its baseline: the same children started directly, and
// a C++ program that does next to nothing started the same way.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "process/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string quorvel = QUORVEL_EXE;
const std::string provider = INSTANT_PROVIDER;

// A folder of its own for the runs: the configuration, the worktree the run
// starts in, and the state folder where a run publishes its journal.
struct Workspace {
    fs::path dir;

    explicit Workspace(std::uint32_t turns, const std::string& count_file = {})
        : dir(fs::temp_directory_path() / ("quorvel-run-bench-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(turns) + (count_file.empty() ? "" : "-counted")))
    {
        fs::create_directories(dir / "state");
        std::ofstream config(dir / "quorvel.yaml");
        config << "provider:\n  kind: command\n  command: [\"" << provider << "\""
               << (count_file.empty() ? "" : ", \"" + count_file + "\"") << "]\n"
               << "task: keep going\n"
               << "user:\n  persona: a patient lead\n  max_turns: " << turns << "\n";
    }
    ~Workspace()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    platform::process::Command run_command() const
    {
        platform::process::Command command;
        command.program = quorvel;
        command.args = {"run", "quorvel.yaml", "--format", "json"};
        command.cwd = dir;
        command.env_set = {{"LOCALAPPDATA", (dir / "state").string()}};
        command.stdin_mode = platform::process::StdinMode::null;
        return command;
    }
};

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `command` to its end; a failed start or a run that ends badly stops
// the benchmark with what it wrote.
bool run_or_skip(benchmark::State& state, const platform::process::Command& command, std::string_view input = {})
{
    auto output = platform::process::run(command, input);
    if (!output) {
        state.SkipWithError(("cannot start " + command.program + ": " + output.error().message).c_str());
        return false;
    }
    // A run that reaches max_turns without the task done ends with 1.
    if (output->exit.code != 0 && output->exit.code != 1) {
        state.SkipWithError((command.program + " failed: " + output->stderr_text).c_str());
        return false;
    }
    return true;
}

// How many provider children a run of `turns` starts, counted once.
std::uint64_t children_of_run(std::uint32_t turns)
{
    const fs::path count = fs::temp_directory_path() / ("quorvel-run-bench-count-" + std::to_string(::getpid()));
    fs::remove(count);
    {
        Workspace counted(turns, count.string());
        auto output = platform::process::run(counted.run_command());
        (void)output;
    }
    std::error_code missing;
    const auto children = fs::file_size(count, missing);
    fs::remove(count, missing);
    return missing ? 0 : children;
}

// The time of one provider child started directly with a worker's request.
double provider_child_ms()
{
    platform::process::Command command;
    command.program = provider;
    constexpr int samples = 50;
    const auto start = Clock::now();
    for (int i = 0; i < samples; ++i) {
        auto output = platform::process::run(command, R"({"op":"respond","messages":[]})" "\n");
        (void)output;
    }
    return milliseconds_since(start) / samples;
}

// Registered first: the peak memory of reaped children is a high-water mark
// over every child of this process, and a run of 100 turns is the largest.
void peak_memory_100_turns(benchmark::State& state)
{
    Workspace workspace(100);
    for (auto _ : state) {
        if (!run_or_skip(state, workspace.run_command())) {
            return;
        }
    }
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(peak_memory_100_turns)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The time a run adds per turn: its wall time less the time its provider
// children take when started directly, over the number of turns.
void run_turns(benchmark::State& state)
{
    const auto turns = static_cast<std::uint32_t>(state.range(0));
    const std::uint64_t children = children_of_run(turns);
    const double child_ms = provider_child_ms();
    Workspace workspace(turns);
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!run_or_skip(state, workspace.run_command())) {
            return;
        }
        total_ms += milliseconds_since(start);
    }
    const double run_ms = total_ms / static_cast<double>(state.iterations());
    const double children_ms = static_cast<double>(children) * child_ms;
    state.counters["children"] = static_cast<double>(children);
    state.counters["child_ms"] = child_ms;
    state.counters["added_ms_per_turn"] = (run_ms - children_ms) / turns;
    state.counters["run_to_children"] = children_ms > 0 ? run_ms / children_ms : 0;
}
BENCHMARK(run_turns)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Start-up: `quorvel --version`, against the instant provider (a C++
// program that does next to nothing) started the same way.
void startup(benchmark::State& state, const std::string& program, std::vector<std::string> args)
{
    platform::process::Command command;
    command.program = program;
    command.args = std::move(args);
    command.stdin_mode = platform::process::StdinMode::null;
    for (auto _ : state) {
        if (!run_or_skip(state, command)) {
            return;
        }
    }
}
BENCHMARK_CAPTURE(startup, quorvel_version, quorvel, {"--version"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(startup, instant_provider, provider, {})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
