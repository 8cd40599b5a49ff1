// What `--output` costs: the check before a run and the write after it, for
// a report a few folders deep, in a private folder and through a shared one
// (0775, where every link on the way is judged by its owner).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fs/output_file.hpp"
#include "fs/walk.hpp"

namespace {

namespace fs = std::filesystem;

// A scratch tree: root/a/b/c/ for the report, and root/team (0775) holding a
// link of this user's that leads to root/a/b/c.
class Tree {
public:
    Tree()
    {
        std::string pattern = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
        }
        fs::create_directories(root_ / "a" / "b" / "c");
        fs::create_directory(root_ / "team");
        ::chmod((root_ / "team").c_str(), 0775);
        fs::create_directory_symlink(root_ / "a" / "b" / "c", root_ / "team" / "out");
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    fs::path private_report() const { return root_ / "a" / "b" / "c" / "report.json"; }
    fs::path shared_report() const { return root_ / "team" / "out" / "report.json"; }

private:
    fs::path root_;
};

// About the size of a short run's JSON report.
const std::string report(20'000, 'x');

// As a run does it: the working folder held, the check, then the write
// from the folder held.
void check_and_write(benchmark::State& state, const fs::path& target)
{
    for (auto _ : state) {
        auto from = platform::fs::hold_working_folder();
        if (!from) {
            state.SkipWithError("the working folder could not be held");
            return;
        }
        auto checked = platform::fs::check_output_file(*from, target);
        auto written = platform::fs::write_output_file(*from, target, report);
        if (!checked || !written) {
            state.SkipWithError("the report could not be written");
            return;
        }
    }
}

void BM_PrivateFolder(benchmark::State& state)
{
    const Tree tree;
    check_and_write(state, tree.private_report());
}

void BM_ThroughSharedFolder(benchmark::State& state)
{
    const Tree tree;
    check_and_write(state, tree.shared_report());
}

}  // namespace

BENCHMARK(BM_PrivateFolder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThroughSharedFolder)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
