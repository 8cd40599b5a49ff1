// What `quorvel run` costs beyond the children it starts, with a provider
// that answers at once: the time it adds per turn over 1, 10 and 100 turns;
// a run against the very requests it sent replayed to the same provider,
// one child each, over 100 and 1,000 turns; its peak memory over 100 turns;
// one in-process `tavrin` worker turn over 10, 30 and 100 MB of harness
// output (time and peak memory); and its start-up (`--version`, wall and
// processor time), also among 10 and 10,000 other processes; and what
// looking up a folder's group costs, alone and in a run. Each figure comes
// with its baseline.
//
// With QUORVEL_BENCH_BEFORE naming another build of quorvel (an earlier
// version), the replayed runs and the start-ups among other processes time
// it too, in the same iterations, so that the two compare side by side.
//
// `run_bench --peak-of-in-process-turn DIR` is the helper the in-process
// benchmark starts: it runs the turn of the workspace DIR as its only child
// and prints the wall time and the peak resident memory of that child.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "os/env.hpp"
#include "os/account_files.hpp"
#include "process/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern "C" char** environ;

const std::string quorvel = QUORVEL_EXE;
const std::string provider = INSTANT_PROVIDER;
// An earlier build to compare with, when QUORVEL_BENCH_BEFORE names one.
const std::string before = platform::env::var_os("QUORVEL_BENCH_BEFORE").value_or("");
constexpr std::string_view peak_helper_flag = "--peak-of-in-process-turn";

double milliseconds_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// How a child started by `run_bare` went: its wall time and the processor
// time it took (its own and its waited-for descendants').
struct BareRun {
    bool ok = false;
    double wall_ms = 0;
    double cpu_ms = 0;
};

double cpu_ms_of(const rusage& usage)
{
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Starts `argv` directly (posix_spawn, no keeper), writes `input` to its
// standard input and closes it, reads its output to the end and waits for
// it. The baseline of the figures: what the children cost by themselves.
// Write the whole input first: the programs timed here read all of theirs
// before they write.
BareRun run_bare(const std::vector<std::string>& argv, std::string_view input = {}, const fs::path& cwd = {})
{
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    BareRun run;
    if (spawned == 0) {
        for (std::size_t done = 0; done < input.size();) {
            const ssize_t wrote = ::write(in[1], input.data() + done, input.size() - done);
            if (wrote <= 0) {
                break;
            }
            done += static_cast<std::size_t>(wrote);
        }
        ::close(in[1]);
        char buffer[64 * 1024];
        while (::read(out[0], buffer, sizeof buffer) > 0) {
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        run.ok = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
        run.cpu_ms = cpu_ms_of(usage);
    } else {
        ::close(in[1]);
    }
    ::close(out[0]);
    run.wall_ms = milliseconds_since(start);
    return run;
}

fs::path fresh_dir(const std::string& name)
{
    const fs::path dir = fs::temp_directory_path() / ("quorvel-run-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A folder of its own for the runs: the configuration, the worktree the run
// starts in, and the state folder where a run publishes its journal.
struct Workspace {
    fs::path dir;

    explicit Workspace(std::uint32_t turns, const std::string& request_log = {})
        : dir(fresh_dir(std::to_string(turns) + (request_log.empty() ? "" : "-recorded")))
    {
        fs::create_directories(dir / "state");
        std::ofstream config(dir / "quorvel.yaml");
        config << "provider:\n  kind: command\n  command: [\"" << provider << "\""
               << (request_log.empty() ? "" : ", \"" + request_log + "\"") << "]\n"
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
        // The run's journal stays in the workspace, which goes with it.
        command.env_set = {{"LOCALAPPDATA", (dir / "state").string()}, {"QUORVEL_WATCH_DIR", (dir / "watch").string()}};
        command.stdin_mode = platform::process::StdinMode::null;
        return command;
    }
};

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

// `run_or_skip`, its time added to `total_ms`.
bool time_run(benchmark::State& state, const platform::process::Command& command, double& total_ms)
{
    const auto start = Clock::now();
    if (!run_or_skip(state, command)) {
        return false;
    }
    total_ms += milliseconds_since(start);
    return true;
}

std::vector<std::string> lines_of(const fs::path& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The requests a run of `turns` sends its provider children, one a child,
// recorded once.
std::vector<std::string> requests_of_run(std::uint32_t turns)
{
    const fs::path log = fs::temp_directory_path() / ("quorvel-run-bench-requests-" + std::to_string(::getpid()));
    fs::remove(log);
    {
        Workspace recorded(turns, log.string());
        auto output = platform::process::run(recorded.run_command());
        (void)output;
    }
    auto requests = lines_of(log);
    fs::remove(log);
    return requests;
}

// Starts one provider child per request, each with its request, one after
// the other, as a run does, but directly: gives the milliseconds they took.
double replay_ms(const std::vector<std::string>& requests)
{
    const auto start = Clock::now();
    for (const std::string& request : requests) {
        (void)run_bare({provider}, request + "\n");
    }
    return milliseconds_since(start);
}

// The time of one provider child started directly with a worker's request.
double provider_child_ms()
{
    constexpr int samples = 50;
    const std::vector<std::string> requests(samples, R"({"op":"respond","messages":[]})");
    return replay_ms(requests) / samples;
}

// Registered first: the peak memory of reaped children is a high-water mark
// over every child of this process, and a run of 100 turns is the largest
// of those it waits for itself.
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
    const auto children = static_cast<double>(requests_of_run(turns).size());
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
    const double children_ms = children * child_ms;
    state.counters["children"] = children;
    state.counters["child_ms"] = child_ms;
    state.counters["added_ms_per_turn"] = (run_ms - children_ms) / turns;
    state.counters["run_to_children"] = children_ms > 0 ? run_ms / children_ms : 0;
}
BENCHMARK(run_turns)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// A run against its own requests replayed: each iteration runs quorvel, then
// starts one provider child per request the run sent, with that request, as
// the run did. The two take turns, so load on the machine falls on both
// alike; the ratio is the run's wall time over the replay's. With an
// earlier build to compare with, each iteration runs it too, against the
// same provider: `change_ms_per_request` is what this build adds to, or
// takes from, each request.
void run_to_replay(benchmark::State& state)
{
    const auto turns = static_cast<std::uint32_t>(state.range(0));
    const std::vector<std::string> requests = requests_of_run(turns);
    Workspace workspace(turns);
    platform::process::Command before_command = workspace.run_command();
    before_command.program = before;
    double run_total_ms = 0;
    double before_total_ms = 0;
    double replay_total_ms = 0;
    // The builds take turns at going first, so that neither always meets
    // the machine as the other left it.
    bool this_build_first = true;
    for (auto _ : state) {
        if (before.empty()) {
            if (!time_run(state, workspace.run_command(), run_total_ms)) {
                return;
            }
        } else if (this_build_first) {
            if (!time_run(state, workspace.run_command(), run_total_ms) ||
                !time_run(state, before_command, before_total_ms)) {
                return;
            }
        } else if (!time_run(state, before_command, before_total_ms) ||
                   !time_run(state, workspace.run_command(), run_total_ms)) {
            return;
        }
        this_build_first = !this_build_first;
        replay_total_ms += replay_ms(requests);
    }
    const auto iterations = static_cast<double>(state.iterations());
    const auto children = static_cast<double>(requests.size());
    state.counters["children"] = children;
    state.counters["run_ms"] = run_total_ms / iterations;
    state.counters["replay_ms"] = replay_total_ms / iterations;
    state.counters["added_ms_per_turn"] = (run_total_ms - replay_total_ms) / iterations / turns;
    state.counters["added_ms_per_request"] = (run_total_ms - replay_total_ms) / iterations / children;
    state.counters["run_to_replay"] = replay_total_ms > 0 ? run_total_ms / replay_total_ms : 0;
    if (!before.empty()) {
        state.counters["before_run_ms"] = before_total_ms / iterations;
        state.counters["before_added_ms_per_request"] = (before_total_ms - replay_total_ms) / iterations / children;
        state.counters["change_ms_per_request"] = (run_total_ms - before_total_ms) / iterations / children;
    }
}
BENCHMARK(run_to_replay)->Arg(100)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(run_to_replay)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A group that /etc/group lists, other than this process's own and group 0
// (which counts as shared without a look-up); 0 when there is none.
gid_t listed_group()
{
    for (gid_t group = 1; group < 65536; ++group) {
        if (group != ::getegid() && platform::os::group_name(group)) {
            return group;
        }
    }
    return 0;
}

// What looking up whether a folder's group holds anyone but its owner costs
// (/etc/nsswitch.conf, /etc/group and /etc/passwd read and searched; the
// userdb folders too where nsswitch.conf names systemd, but only at a
// process's first look-up): a run does it at most once per group and owner,
// and only for a folder its group may write. Each iteration asks for an owner not asked before, so
// none is answered from what the process remembers, of a group that
// /etc/group lists and this process does not hold, so that all is read.
void group_lookup(benchmark::State& state)
{
    const gid_t group = listed_group();
    if (group == 0) {
        state.SkipWithError("/etc/group lists no group but this process's own");
        return;
    }
    // Kept from one repetition to the next, which the same process runs.
    static uid_t owner = 3'000'000'000U;
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform::os::group_of_one(group, ++owner));
    }
    state.counters["group"] = group;
}
BENCHMARK(group_lookup)->Unit(benchmark::kMicrosecond);

// A run of one turn whose journal lies below a folder its group may write
// (0775, as `mkdir -p` leaves it under umask 002), against the same run
// below a folder only its owner may write (0755), which looks nothing up:
// the two take turns in each iteration, and `lookup_ms` is what the first
// adds. A folder made by a process in group 0 (root's) is shared without a
// look-up, so it is given a group that /etc/group lists instead.
void run_below_group_folder(benchmark::State& state)
{
    Workspace workspace(1);
    const gid_t group = ::getegid() == 0 ? listed_group() : ::getegid();
    if (group == 0) {
        state.SkipWithError("/etc/group lists no group but group 0");
        return;
    }
    const auto below = [&](const char* name, fs::perms mode) {
        fs::create_directories(workspace.dir / name);
        fs::permissions(workspace.dir / name, mode);
        platform::process::Command command = workspace.run_command();
        command.env_set = {{"LOCALAPPDATA", (workspace.dir / "state").string()},
                           {"QUORVEL_WATCH_DIR", (workspace.dir / name / "watch").string()}};
        return command;
    };
    const auto group_may_write = below("group", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                                                    fs::perms::others_exec);
    if (::chown((workspace.dir / "group").c_str(), static_cast<uid_t>(-1), group) != 0) {
        state.SkipWithError("cannot give the group folder its group");
        return;
    }
    const auto owner_alone = below("owner", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
    double group_total_ms = 0;
    double owner_total_ms = 0;
    bool group_first = true;
    for (auto _ : state) {
        const bool ran = group_first ? time_run(state, group_may_write, group_total_ms) &&
                                           time_run(state, owner_alone, owner_total_ms)
                                     : time_run(state, owner_alone, owner_total_ms) &&
                                           time_run(state, group_may_write, group_total_ms);
        if (!ran) {
            return;
        }
        group_first = !group_first;
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["group_ms"] = group_total_ms / iterations;
    state.counters["owner_ms"] = owner_total_ms / iterations;
    state.counters["lookup_ms"] = (group_total_ms - owner_total_ms) / iterations;
}
BENCHMARK(run_below_group_folder)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// One long agent turn of a stream-json harness, `megabytes` of it:
// reasoning, text, tool calls and their results, and a closing result line.
std::string harness_output(std::size_t megabytes)
{
    const std::size_t size = megabytes * 1024 * 1024;
    const std::string session = R"(,"session_id":"5f1c2d3e-aaaa-4bbb-8ccc-0123456789ab"})";
    std::string out = R"({"type":"system","subtype":"init","model":"m")" + session + "\n";
    const std::string file_text(600, 'x');
    for (std::size_t i = 0; out.size() < size; ++i) {
        const std::string n = std::to_string(i);
        const std::string id = "toolu_" + n;
        out += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"thinking","thinking":"Next I should look at file )" +
               n + R"( before changing it."}]})" + session + "\n";
        out += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":")" + id +
               R"(","name":"Read","input":{"file_path":"src/module_)" + n + R"(.cpp","limit":200}}]})" + session + "\n";
        out += R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
               R"(","content":[{"type":"text","text":")" + file_text + R"("}]}]})" + session + "\n";
        out += R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Module )" + n +
               R"( returns a constant; nothing to change there."}],"usage":{"input_tokens":12,"output_tokens":40}})" +
               session + "\n";
    }
    out += R"({"type":"result","subtype":"success","is_error":false,"result":"Done.","total_cost_usd":1.25,)"
           R"("usage":{"input_tokens":120000,"cache_read_input_tokens":900000,"output_tokens":35000}})" "\n";
    return out;
}

// A workspace whose worker is an in-process `tavrin` turn of a fake
// `claude` that prints the output above, judged by the instant provider.
struct InProcessWorkspace {
    fs::path dir;
    std::size_t output_bytes = 0;

    InProcessWorkspace(std::size_t megabytes, bool stream) : dir(fresh_dir("in-process-" + std::to_string(megabytes)))
    {
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "user-config" / "tavrin");
        const std::string output = harness_output(megabytes);
        output_bytes = output.size();
        std::ofstream(dir / "output.jsonl", std::ios::binary) << output;
        std::ofstream(dir / "bin" / "claude") << "#!/bin/sh\nexec cat \"" << (dir / "output.jsonl").string() << "\"\n";
        fs::permissions(dir / "bin" / "claude", fs::perms::owner_all);
        std::ofstream(dir / "user-config" / "tavrin" / "config.toml") << "harnesses = [\"claude-code\"]\n";
        std::ofstream(dir / "quorvel.yaml") << "task: read every module\n"
                                            << "provider:\n  kind: split\n  skill:\n    kind: tavrin\n"
                                            << "    stream: " << (stream ? "true" : "false") << "\n"
                                            << "  judges:\n    - kind: command\n      command: [\"" << provider
                                            << "\"]\n"
                                            << "user:\n  persona: a patient lead\n  max_turns: 1\n";
    }
    ~InProcessWorkspace()
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

platform::process::Command in_process_command(const fs::path& dir)
{
    platform::process::Command command;
    command.program = quorvel;
    command.args = {"run", "quorvel.yaml", "--format", "json"};
    command.cwd = dir;
    const auto path = platform::env::var_os("PATH");
    command.env_set = {{"PATH", (dir / "bin").string() + ":" + path.value_or("/usr/bin:/bin")},
                       {"LOCALAPPDATA", (dir / "state").string()},
                       {"APPDATA", (dir / "user-config").string()},
                       {"QUORVEL_WATCH_DIR", (dir / "watch").string()}};
    command.env_remove = {"TAVRIN_CONFIG",   "TAVRIN_MODE",     "TAVRIN_BYPASS",          "TAVRIN_NO_CONFIG",
                          "TAVRIN_HARNESSES", "TAVRIN_ALL",     "TAVRIN_RUN_MODE",        "TAVRIN_BIN_CLAUDE_CODE",
                          "XDG_STATE_HOME"};
    command.stdin_mode = platform::process::StdinMode::null;
    return command;
}

// The helper's side: the turn of `dir` as this process's only child.
int print_peak_of_in_process_turn(const fs::path& dir)
{
    const auto start = Clock::now();
    auto output = platform::process::run(in_process_command(dir));
    const double wall_ms = milliseconds_since(start);
    if (!output || (output->exit.code != 0 && output->exit.code != 1)) {
        std::fprintf(stderr, "the in-process turn failed: %s\n",
                     output ? output->stderr_text.c_str() : output.error().message.c_str());
        return 1;
    }
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    std::printf("%f %ld\n", wall_ms, usage.ru_maxrss);
    return 0;
}

// One in-process worker turn over `megabytes` of harness output: its wall
// time, the rate at which it gets through the output, and its peak memory
// against the output's size. Each turn runs under a helper process of its
// own, so that its peak is its own.
void in_process_turn(benchmark::State& state)
{
    const auto megabytes = static_cast<std::size_t>(state.range(0));
    const bool stream = state.range(1) != 0;
    InProcessWorkspace workspace(megabytes, stream);
    platform::process::Command helper;
    helper.program = fs::read_symlink("/proc/self/exe").string();
    helper.args = {std::string(peak_helper_flag), workspace.dir.string()};
    helper.stdin_mode = platform::process::StdinMode::null;
    double wall_ms = 0;
    long peak_kib = 0;
    for (auto _ : state) {
        auto output = platform::process::run(helper);
        if (!output || output->exit.code != 0) {
            state.SkipWithError(output ? output->stderr_text.c_str() : output.error().message.c_str());
            return;
        }
        std::istringstream read(output->stdout_text);
        double turn_ms = 0;
        long turn_kib = 0;
        read >> turn_ms >> turn_kib;
        wall_ms += turn_ms;
        peak_kib = std::max(peak_kib, turn_kib);
        state.SetIterationTime(turn_ms / 1000.0);
    }
    const double output_mib = static_cast<double>(workspace.output_bytes) / (1024.0 * 1024.0);
    const double turn_ms = wall_ms / static_cast<double>(state.iterations());
    state.counters["output_MiB"] = output_mib;
    state.counters["MB_per_s"] = static_cast<double>(workspace.output_bytes) / 1e6 / (turn_ms / 1000.0);
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["peak_to_output"] = static_cast<double>(peak_kib) / 1024.0 / output_mib;
}
BENCHMARK(in_process_turn)
    ->ArgsProduct({{10, 30, 100}, {0, 1}})
    ->ArgNames({"MB", "stream"})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Start-up: `quorvel --version`, against `/bin/true` and the instant
// provider (a C++ program that does next to nothing) started the same way:
// the wall time of each start, and the processor time it took.
void startup(benchmark::State& state, const std::string& program, std::vector<std::string> args)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    double cpu_ms = 0;
    for (auto _ : state) {
        const BareRun run = run_bare(argv);
        if (!run.ok) {
            state.SkipWithError(("cannot run " + program).c_str());
            return;
        }
        cpu_ms += run.cpu_ms;
    }
    state.counters["cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(startup, quorvel_version, quorvel, {"--version"})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(startup, bin_true, std::string("/bin/true"), {})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(startup, instant_provider, provider, {})->Unit(benchmark::kMillisecond)->UseRealTime();

// Idle processes beside the benchmark, for its lifetime: `sleep`s that are
// killed and reaped at the end.
class IdleProcesses {
public:
    explicit IdleProcesses(std::size_t count)
    {
        char sleep_path[] = "/bin/sleep";
        char seconds[] = "3600";
        char* argv[] = {sleep_path, seconds, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd < 3; ++fd) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
        }
        for (std::size_t i = 0; i < count; ++i) {
            pid_t pid = 0;
            if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) {
                break;
            }
            pids_.push_back(pid);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    IdleProcesses(const IdleProcesses&) = delete;
    IdleProcesses& operator=(const IdleProcesses&) = delete;
    ~IdleProcesses()
    {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
        }
        for (const pid_t pid : pids_) {
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// Start-up among other processes: `quorvel --version` and `/bin/true` (and
// the earlier build, when given) in turns, with that many idle processes
// beside them. What quorvel costs must not grow with the machine's process
// table: the processor time of each, and quorvel's over /bin/true's.
void startup_among(benchmark::State& state)
{
    const IdleProcesses idle(static_cast<std::size_t>(state.range(0)));
    if (idle.size() != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("cannot start the idle processes");
        return;
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> programs = {
        {"quorvel", {quorvel, "--version"}}, {"true", {"/bin/true"}}};
    if (!before.empty()) {
        programs.push_back({"before", {before, "--version"}});
    }
    std::vector<double> cpu_ms(programs.size(), 0);
    for (auto _ : state) {
        for (std::size_t i = 0; i < programs.size(); ++i) {
            const BareRun run = run_bare(programs[i].second);
            if (!run.ok) {
                state.SkipWithError(("cannot run " + programs[i].second.front()).c_str());
                return;
            }
            cpu_ms[i] += run.cpu_ms;
        }
    }
    const auto iterations = static_cast<double>(state.iterations());
    for (std::size_t i = 0; i < programs.size(); ++i) {
        state.counters[programs[i].first + "_cpu_ms"] = cpu_ms[i] / iterations;
    }
    state.counters["quorvel_to_true"] = cpu_ms[1] > 0 ? cpu_ms[0] / cpu_ms[1] : 0;
    if (!before.empty()) {
        state.counters["before_to_true"] = cpu_ms[1] > 0 ? cpu_ms[2] / cpu_ms[1] : 0;
    }
}
BENCHMARK(startup_among)->Arg(10)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && argv[1] == peak_helper_flag) {
        return print_peak_of_in_process_turn(argv[2]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
