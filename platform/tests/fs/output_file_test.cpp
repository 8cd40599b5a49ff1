#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "forked_child.hpp"
#include "fs/output_file.hpp"
#include "fs/walk.hpp"
#include "os/open_at_start.hpp"
#include "os/unique_fd.hpp"
#include "file_bytes.hpp"
#include "scratch_dir.hpp"
#include "walk_hook.hpp"
#include "working_folder.hpp"

namespace {

namespace fs = std::filesystem;
using platform::fs::Accept;
using platform::fs::check_output_file;
using platform::fs::check_regular_target;
using platform::fs::write_output_file;

using test_support::read_bytes;

bool is_root()
{
    return ::geteuid() == 0;
}

// The type bits of what stands at `path`, links followed; 0 for nothing.
mode_t type_of(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

// A socket bound at `path`; it stays in the folder once closed.
bool make_socket(const fs::path& path)
{
    const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.native().size() >= sizeof address.sun_path) {
        return false;
    }
    path.native().copy(address.sun_path, path.native().size());
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The two ends of a new pipe, closed when they go; none when it cannot be
// made.
struct Pipe {
    platform::UniqueFd reader;
    platform::UniqueFd writer;
};

Pipe make_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    return {platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])};
}

// Regular files, new or reached through links, are replaced whole where
// they are; the links stay links.
TEST(OutputFile, RegularFilesAreReplacedWhereLinksLead)
{
    const test_support::ScratchDir dir;
    fs::create_directory(dir / "real");
    std::ofstream(dir / "real" / "old.txt") << "a much longer earlier content\n";
    ::chmod((dir / "real" / "old.txt").c_str(), 0640);
    fs::create_symlink("real/old.txt", dir / "link");
    fs::create_symlink("real/new.txt", dir / "dangling");
    fs::create_symlink("link", dir / "link-to-link");

    struct Case {
        std::string name;
        fs::path written;  // the file that must hold the content
    };
    const Case cases[] = {
        {"new.txt", dir / "new.txt"},
        {"real/old.txt", dir / "real" / "old.txt"},
        {"link", dir / "real" / "old.txt"},
        {"link-to-link", dir / "real" / "old.txt"},
        {"dangling", dir / "real" / "new.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir / c.name;
        const bool was_link = fs::is_symlink(target);
        ASSERT_TRUE(check_output_file(target).has_value());
        const auto written = write_output_file(target, "report of " + c.name + "\n");
        ASSERT_TRUE(written.has_value()) << written.error().step << ": " << written.error().error.message;
        EXPECT_EQ(read_bytes(c.written), "report of " + c.name + "\n");
        EXPECT_EQ(fs::is_symlink(target), was_link);
        EXPECT_TRUE(fs::is_regular_file(c.written));
    }
    struct stat status {};
    ASSERT_EQ(::stat((dir / "real" / "old.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u) << "the replaced file keeps its mode";
    for (const auto& entry : fs::directory_iterator(dir / "real")) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
}

// What cannot be written is found before anything is written, and named
// with the step in every failure.
TEST(OutputFile, FailuresNameWhatStandsInTheWay)
{
    const test_support::ScratchDir dir;
    fs::create_directory(dir / "folder");
    std::ofstream(dir / "file") << "x";
    fs::create_directory(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0500);

    struct Case {
        std::string name;
        std::string step;
        std::string error;
        bool skip_as_root = false;  // root may write anywhere
    };
    const Case cases[] = {
        {"folder", "", "Is a directory (os error 21)"},
        {"missing/run.txt", "its folder `" + (dir / "missing").string() + "`", "No such file or directory (os error 2)"},
        {"file/run.txt", "its folder `" + (dir / "file").string() + "`", "Not a directory (os error 20)"},
        {"locked/run.txt", "its folder `" + (dir / "locked").string() + "`", "Permission denied (os error 13)", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.skip_as_root && is_root()) {
            continue;
        }
        const auto checked = check_output_file(dir / c.name);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().step, c.step);
        EXPECT_EQ(checked.error().error.message, c.error);
        const auto written = write_output_file(dir / c.name, "x");
        ASSERT_FALSE(written.has_value());
    }
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

// A file the user may write, in a folder they may not add a file to (a
// 0666 report in root's 0755 folder), cannot be replaced through a
// temporary and a rename: the refusal says that the folder takes no new
// file and why that matters, so that it does not read as a denial of the
// file, and marks itself for the caller's mend. A file the user may not
// write, or a new one, keeps the folder's bare error. Checked as another
// user where the tests run as root, whom no mode stops.
TEST(OutputFile, AWritableFileInAFolderThatTakesNoNewFileIsRefusedWithWhy)
{
    using Kind = platform::fs::OutputFileFailure::Kind;
    const test_support::ScratchDir scratch(test_support::Reach::every_user);
    const fs::path dir = fs::canonical(scratch.path());
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    std::ofstream(locked / "r.json") << "an earlier report\n";
    std::ofstream(locked / "kept.json") << "not yours to write\n";
    ASSERT_EQ(::chmod((locked / "r.json").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((locked / "kept.json").c_str(), 0444), 0);
    fs::create_symlink(locked / "r.json", dir / "to-r.json");
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);

    struct Row {
        fs::path target;
        std::string step;
        std::string message;
        Kind kind;
    };
    const std::string takes_none = "its folder `" + locked.string() + "` takes no new file";
    const std::string why = "Permission denied (os error 13); quorvel writes a new file in that folder and renames it "
                            "over `" + (locked / "r.json").string() + "`, so that no reader ever sees half of it";
    const std::string bare = "its folder `" + locked.string() + "`";
    const Row rows[] = {
        {locked / "r.json", takes_none, why, Kind::folder_takes_no_new_file},
        {dir / "to-r.json", takes_none, why, Kind::folder_takes_no_new_file},
        {locked / "kept.json", bare, "Permission denied (os error 13)", Kind::other},
        {locked / "new.json", bare, "Permission denied (os error 13)", Kind::other},
    };
    // The number of rows that did not fail as they should, each told on
    // standard error, which a forked child shares.
    const auto mismatches = [&] {
        int found = 0;
        for (const Row& row : rows) {
            for (const Accept accept : {Accept::any_target, Accept::regular_files}) {
                const auto checked = check_output_file(row.target, accept);
                if (checked || checked.error().step != row.step || checked.error().error.message != row.message ||
                    checked.error().error.code != EACCES || checked.error().kind != row.kind) {
                    std::fprintf(stderr, "%s: got %s: %s\n", row.target.c_str(),
                                 checked ? "no failure" : checked.error().step.c_str(),
                                 checked ? "" : checked.error().error.message.c_str());
                    ++found;
                }
            }
            // The mend a caller offers for this kind, the shell's `>`, opens
            // the file itself for writing: that open must work.
            if (row.kind == Kind::folder_takes_no_new_file) {
                const platform::UniqueFd opened(::open(row.target.c_str(), O_WRONLY | O_CLOEXEC));
                if (!opened) {
                    std::fprintf(stderr, "%s: `>` could not open it: errno %d\n", row.target.c_str(), errno);
                    ++found;
                }
            }
        }
        return found;
    };
    if (is_root()) {
        constexpr uid_t USER = 4242;
        EXPECT_TRUE(exited_with(wait_status_of([&] {
                                    if (::setgroups(0, nullptr) != 0 || ::setresgid(USER, USER, USER) != 0 ||
                                        ::setresuid(USER, USER, USER) != 0) {
                                        return 100;
                                    }
                                    return mismatches();
                                }),
                                0))
            << "the count of rows that failed otherwise (100: the user could not be taken on)";
    } else {
        EXPECT_EQ(mismatches(), 0);
    }
    EXPECT_EQ(read_bytes(locked / "r.json"), "an earlier report\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator()), 2) << "nothing made there";
}

// A name that can only be a folder (ending in `/`, `/.` or `/..`) is never
// made a file: the checks and the write refuse it as an open of that name
// does, "Is a directory" when a folder or nothing stands there, "Not a
// directory" when anything else does, and a missing folder on the way is
// named as any other. Nothing is made, and nothing there changes.
TEST(OutputFile, ANameThatCanOnlyBeAFolderIsNeverMadeAFile)
{
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    fs::create_directory(dir / "folder");
    std::ofstream(dir / "file") << "a file\n";
    fs::create_symlink("nowhere", dir / "dangling");
    fs::create_symlink("file", dir / "to-file");

    struct Case {
        std::string name;
        std::string step;
        int error;
    };
    const Case cases[] = {
        {"newdir/", "", EISDIR},
        {"newdir/.", "", EISDIR},
        {"newdir//", "", EISDIR},
        {"folder/", "", EISDIR},
        {"folder/.", "", EISDIR},
        {"folder/new/", "", EISDIR},
        {"dangling/", "", EISDIR},
        {"file/", "", ENOTDIR},
        {"file/.", "", ENOTDIR},
        {"to-file/", "", ENOTDIR},
        {"newdir/..", "its folder `" + (dir / "newdir").string() + "`", ENOENT},
        {"file/..", "its folder `" + (dir / "file").string() + "`", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = dir.string() + "/" + c.name;
        for (const auto& result :
             {check_output_file(target), check_output_file(target, Accept::regular_files),
              check_regular_target(target), write_output_file(target, "x"),
              write_output_file(target, "x", Accept::regular_files)}) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().step, c.step);
            EXPECT_EQ(result.error().error.code, c.error);
        }
    }
    // A descriptor's name is no folder either, whatever it is open on, nor
    // one on the way.
    for (const char* target :
         {"/dev/fd/1/", "/proc/self/fd/2/", "/dev/stdout/.", "/dev/fd/1/report.json", "/proc/self/fd/2/.."}) {
        SCOPED_TRACE(target);
        for (const auto& result : {check_output_file(target), write_output_file(target, "x")}) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().error.code, ENOTDIR);
        }
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling", "file", "folder", "to-file"}));
    EXPECT_EQ(read_bytes(dir / "file"), "a file\n");
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

// A working folder removed before the check can take no file: the check
// refuses a name in it at once, naming it, instead of the write failing
// once the run is over.
TEST(OutputFile, ARemovedWorkingFolderIsRefusedByTheCheck)
{
    const test_support::ScratchDir dir;
    fs::create_directory(dir / "gone");
    const test_support::ScopedWorkingFolder in_gone(dir / "gone");
    ASSERT_TRUE(in_gone.entered());
    fs::remove(dir / "gone");
    for (const char* name : {"r.json", "./r.json"}) {
        SCOPED_TRACE(name);
        for (const Accept accept : {Accept::any_target, Accept::regular_files}) {
            const auto checked = check_output_file(name, accept);
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().step, "its folder `.` was removed");
            EXPECT_EQ(checked.error().error.code, ENOENT);
        }
    }
}

// The write looks a relative name up in the folder its check looked in,
// held since: moved away, that folder gets the file where it went, and
// neither another working folder nor another folder put at its name ever
// does; removed, it takes no file, and the write says so.
TEST(OutputFile, TheWriteGoesWhereTheCheckLooked)
{
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    fs::create_directories(dir / "start" / "sub");
    fs::create_directory(dir / "elsewhere");
    std::optional<platform::fs::OpenDir> from;
    {
        const test_support::ScopedWorkingFolder in_start(dir / "start");
        ASSERT_TRUE(in_start.entered());
        auto held = platform::fs::hold_working_folder();
        ASSERT_TRUE(held.has_value()) << held.error().message;
        from = std::move(*held);
        for (const char* name : {"r.json", "sub/r.json"}) {
            ASSERT_TRUE(check_output_file(*from, name).has_value()) << name;
        }
    }
    const test_support::ScopedWorkingFolder in_elsewhere(dir / "elsewhere");
    ASSERT_TRUE(in_elsewhere.entered());
    ASSERT_TRUE(write_output_file(*from, "r.json", "first\n").has_value());
    EXPECT_EQ(read_bytes(dir / "start" / "r.json"), "first\n");

    fs::rename(dir / "start", dir / "moved");
    fs::create_directories(dir / "start" / "sub");
    ASSERT_TRUE(write_output_file(*from, "sub/r.json", "second\n", Accept::regular_files).has_value());
    EXPECT_EQ(read_bytes(dir / "moved" / "sub" / "r.json"), "second\n");
    EXPECT_TRUE(fs::is_empty(dir / "start" / "sub"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

    fs::remove_all(dir / "moved");
    for (const Accept accept : {Accept::any_target, Accept::regular_files}) {
        for (const auto& result : {check_output_file(*from, "r.json", accept),
                                   write_output_file(*from, "r.json", "third\n", accept)}) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().step, "its folder `.` was removed");
            EXPECT_EQ(result.error().error.code, ENOENT);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "start" / "r.json"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// Whether thread `tid` of this process waits for the other end of a FIFO
// to be opened. False where the kernel does not say what a thread waits for.
bool waits_for_fifo_partner(pid_t tid)
{
    std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
    std::string waiting;
    return std::getline(wchan, waiting) && waiting == "wait_for_partner";
}

// A FIFO is written in place, never replaced. Without a reader yet, the
// write waits for one, as a shell's `>` does, and the reader that comes
// gets the whole content.
TEST(OutputFile, AFifoIsWrittenInPlace)
{
    const test_support::ScratchDir dir;
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(check_output_file(fifo).has_value());

    // Larger than a pipe holds, so the write waits for the reader again.
    const std::string content(200'000, 'r');
    std::atomic<pid_t> writer_tid{0};
    std::atomic<bool> finished{false};
    std::expected<void, platform::fs::OutputFileFailure> written;
    std::thread writer([&] {
        writer_tid = ::gettid();
        written = write_output_file(fifo, content);
        finished = true;
    });
    // The reader comes once the writer waits for it (or after a while, on
    // a kernel that does not tell), unless the writer gave up already.
    for (int tries = 0; tries < 1000 && !finished && !(writer_tid != 0 && waits_for_fifo_partner(writer_tid));
         ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string read = finished ? "" : read_bytes(fifo);
    writer.join();
    ASSERT_TRUE(written.has_value()) << written.error().step << ": " << written.error().error.message;
    EXPECT_EQ(read, content);
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// Devices are written in place: a null device swallows the report, a full
// one fails and says so. Made here, so that a fault cannot touch /dev.
TEST(OutputFile, DevicesAreWrittenInPlace)
{
    if (!is_root()) {
        GTEST_SKIP() << "making device nodes needs root";
    }
    const test_support::ScratchDir dir;
    ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);

    ASSERT_TRUE(check_output_file(dir / "null").has_value());
    EXPECT_TRUE(write_output_file(dir / "null", "gone\n").has_value());
    EXPECT_TRUE(fs::is_character_file(dir / "null"));

    ASSERT_TRUE(check_output_file(dir / "full").has_value());
    const auto full = write_output_file(dir / "full", "no room\n");
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().step, "writing to it");
    EXPECT_EQ(full.error().error.message, "No space left on device (os error 28)");
    EXPECT_TRUE(fs::is_character_file(dir / "full"));

    // A terminal device without a controlling terminal, as a cron job or a
    // service has none, cannot be opened: that is found before the run.
    ASSERT_EQ(::mknod((dir / "tty").c_str(), S_IFCHR | 0666, makedev(5, 0)), 0);
    const fs::path tty = dir / "tty";
    EXPECT_TRUE(exited_with(wait_status_of([&] {
                                if (::setsid() < 0) {
                                    return 3;
                                }
                                const auto checked = check_output_file(tty);
                                return !checked && checked.error().step == "opening it" &&
                                               checked.error().error.code == ENXIO
                                           ? 0
                                           : 4;
                            }),
                            0));
    EXPECT_TRUE(fs::is_character_file(tty));
}

// Where only a regular file may be replaced, anything else, a folder too,
// is refused by the check and by the write alike, naming what it is, and
// stays as it was;
// a regular file, a new one and one a link leads to are taken.
TEST(OutputFile, RegularOnlyRefusesWhatIsNoRegularFile)
{
    const test_support::ScratchDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_TRUE(make_socket(dir / "socket"));
    fs::create_symlink("fifo", dir / "to-fifo");
    fs::create_directory(dir / "folder");
    fs::create_symlink("folder", dir / "to-folder");
    const auto [reader, writer] = make_pipe();
    ASSERT_TRUE(writer);
    const std::string pipe_name = "/proc/self/fd/" + std::to_string(writer.get());
    fs::create_symlink(pipe_name, dir / "to-pipe");

    struct Case {
        fs::path target;
        std::string error;
        mode_t type;  // what must still stand there
    };
    std::vector<Case> cases = {
        {dir / "fifo", "it is a FIFO, not a regular file", S_IFIFO},
        {dir / "to-fifo", "it is a FIFO, not a regular file", S_IFIFO},
        {dir / "socket", "it is a socket, not a regular file", S_IFSOCK},
        {dir / "folder", "Is a directory (os error 21)", S_IFDIR},
        {dir / "to-folder", "Is a directory (os error 21)", S_IFDIR},
        {pipe_name, "it names descriptor " + std::to_string(writer.get()) + ", not a regular file", S_IFIFO},
        {dir / "to-pipe", "it names descriptor " + std::to_string(writer.get()) + ", not a regular file", S_IFIFO},
    };
    // Made here, never taken from /dev, so that a fault cannot replace the
    // machine's own.
    if (is_root()) {
        ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        fs::create_symlink("null", dir / "to-null");
        cases.push_back({dir / "null", "it is a character device, not a regular file", S_IFCHR});
        cases.push_back({dir / "to-null", "it is a character device, not a regular file", S_IFCHR});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto regular = check_regular_target(c.target);
        ASSERT_FALSE(regular.has_value());
        EXPECT_EQ(regular.error().step, "");
        EXPECT_EQ(regular.error().error.message, c.error);
        const auto checked = check_output_file(c.target, Accept::regular_files);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().error.message, c.error);
        const auto written = write_output_file(c.target, "x", Accept::regular_files);
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().error.message, c.error);
        EXPECT_EQ(type_of(c.target), c.type);
    }
    EXPECT_TRUE(fs::is_symlink(dir / "to-fifo"));
    char got = 0;
    ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
    EXPECT_EQ(::read(reader.get(), &got, 1), -1) << "nothing may reach the pipe";

    std::ofstream(dir / "old.txt") << "earlier\n";
    fs::create_symlink("old.txt", dir / "to-old");
    for (const std::string name : {"new.txt", "old.txt", "to-old"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(check_regular_target(dir / name).has_value());
        ASSERT_TRUE(check_output_file(dir / name, Accept::regular_files).has_value());
        ASSERT_TRUE(write_output_file(dir / name, "through " + name + "\n", Accept::regular_files).has_value());
    }
    EXPECT_EQ(read_bytes(dir / "new.txt"), "through new.txt\n");
    EXPECT_EQ(read_bytes(dir / "old.txt"), "through to-old\n");
    EXPECT_TRUE(fs::is_symlink(dir / "to-old"));
}

// In a folder others may write, a link another user put there, met
// anywhere on the way (the target itself, a link a link leads to, a folder
// on the way, a link to one of the user's descriptors), and another user's
// file at the end of the way, are refused by the checks and by the write
// alike, naming the path and its owner; nothing is written where the link
// leads. The user's own link there is followed.
TEST(OutputFile, AnotherUsersLinkInASharedFolderIsRefused)
{
    if (!is_root()) {
        GTEST_SKIP() << "giving a link to another user needs root";
    }
    constexpr uid_t OTHER = 4242;
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    fs::create_directory(dir / "shared");
    fs::create_directory(dir / "private");
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
    const auto plant = [&](const fs::path& leads_to, const std::string& name) {
        fs::create_symlink(leads_to, dir / "shared" / name);
        return ::lchown((dir / "shared" / name).c_str(), OTHER, OTHER) == 0;
    };
    ASSERT_TRUE(plant(dir / "private" / "a", "foreign"));
    ASSERT_TRUE(plant(dir / "private", "to-private"));
    std::ofstream(dir / "shared" / "file") << "another user's\n";
    ASSERT_EQ(::chown((dir / "shared" / "file").c_str(), OTHER, OTHER), 0);
    fs::create_symlink(dir / "shared" / "foreign", dir / "to-foreign");
    // A descriptor the process was given: only the link's owner refuses it.
    const auto [reader, writer] = make_pipe();
    ASSERT_TRUE(writer);
    platform::note_descriptors_open_at_start();
    ASSERT_TRUE(plant("/proc/self/fd/" + std::to_string(writer.get()), "to-pipe"));

    const std::string owned = "` belongs to uid 4242, in a folder others may write";
    struct Case {
        fs::path target;
        std::string step;
    };
    const Case refused[] = {
        {dir / "shared" / "foreign", "the link `" + (dir / "shared" / "foreign").string() + owned},
        {dir / "to-foreign", "the link `" + (dir / "shared" / "foreign").string() + owned},
        {dir / "shared" / "to-private" / "b", "the link `" + (dir / "shared" / "to-private").string() + owned},
        {dir / "shared" / "file", "`" + (dir / "shared" / "file").string() + owned},
        {dir / "shared" / "to-pipe", "the link `" + (dir / "shared" / "to-pipe").string() + owned},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.target);
        for (const auto& result :
             {check_output_file(c.target), check_regular_target(c.target), write_output_file(c.target, "x"),
              write_output_file(c.target, "x", Accept::regular_files)}) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().step, c.step);
            EXPECT_EQ(result.error().error.code, EPERM);
        }
    }
    EXPECT_TRUE(fs::is_empty(dir / "private"));
    EXPECT_EQ(read_bytes(dir / "shared" / "file"), "another user's\n");

    fs::create_symlink(dir / "private" / "own", dir / "shared" / "own");
    ASSERT_TRUE(check_output_file(dir / "shared" / "own").has_value());
    ASSERT_TRUE(write_output_file(dir / "shared" / "own", "mine\n").has_value());
    EXPECT_EQ(read_bytes(dir / "private" / "own"), "mine\n");
    char got = 0;
    ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
    EXPECT_EQ(::read(reader.get(), &got, 1), -1) << "nothing may reach the pipe";
}

// Whether a link, a folder on the way, or a file at the end of the way, is
// followed and written depends on its folder and its owner alone: in a
// folder its group or others may write, only what belongs to this user
// (root, here) or to the folder's owner is, but for a folder in a sticky
// one; the refusal says who may write the folder. A dangling link and
// a link to a file are judged alike, and nothing is written where a refused
// one leads.
TEST(OutputFile, InAFolderItsGroupOrOthersMayWriteOnlyYoursOrTheOwnersIsTaken)
{
    if (!is_root()) {
        GTEST_SKIP() << "giving a folder and a link to other users needs root";
    }
    constexpr uid_t MEMBER = 4242;
    constexpr uid_t TEAM_OWNER = 4343;
    constexpr gid_t TEAM = 4242;
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    fs::create_directory(dir / "private");
    ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);

    struct Row {
        const char* name;
        mode_t folder_mode;
        uid_t folder_owner;
        uid_t entry_owner;
        const char* writers;  // as the refusal words it; nullptr when taken
    };
    const Row rows[] = {
        {"another user's, in a sticky folder anyone may write", 01777, 0, MEMBER, "others"},
        {"another user's, in a folder anyone may write", 0777, TEAM_OWNER, MEMBER, "others"},
        {"another user's, in a folder others but not its group may write", 0757, TEAM_OWNER, MEMBER, "others"},
        {"a member's, in a team folder", 0775, TEAM_OWNER, MEMBER, "its group"},
        {"a member's, in a setgid team folder others may not enter", 02770, TEAM_OWNER, MEMBER, "its group"},
        {"the folder owner's, in a team folder", 0775, MEMBER, MEMBER, nullptr},
        {"the folder owner's, in a sticky folder anyone may write", 01777, MEMBER, MEMBER, nullptr},
        {"your own, in a team folder", 0775, TEAM_OWNER, 0, nullptr},
        {"another user's, in a folder only its owner may write", 0755, TEAM_OWNER, MEMBER, nullptr},
    };
    int count = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path folder = dir / ("folder" + std::to_string(++count));
        const fs::path leads_to = dir / "private" / ("from" + std::to_string(count));
        fs::create_directory(folder);
        std::ofstream(leads_to) << "private\n";
        fs::create_symlink(leads_to, folder / "link");
        fs::create_symlink(leads_to.string() + ".new", folder / "dangling");
        std::ofstream(folder / "file") << "theirs\n";
        fs::create_directory(folder / "sub");
        for (const char* name : {"link", "dangling", "file", "sub"}) {
            ASSERT_EQ(::lchown((folder / name).c_str(), row.entry_owner, row.entry_owner), 0);
        }
        ASSERT_EQ(::chown(folder.c_str(), row.folder_owner, TEAM), 0);
        ASSERT_EQ(::chmod(folder.c_str(), row.folder_mode), 0);
        // Only an entry's owner may rename it in a sticky folder, so a
        // folder of another user's is entered there as anywhere.
        const bool sticky = (row.folder_mode & S_ISVTX) != 0;

        // The entries tried, with how the refusal names each, and the
        // target written through it.
        struct Entry {
            const char* name;
            const char* named;
            const char* below;
        };
        const Entry entries[] = {
            {"link", "the link `", ""}, {"dangling", "the link `", ""}, {"file", "`", ""}, {"sub", "the folder `", "r"}};
        for (const auto& [name, named, below] : entries) {
            SCOPED_TRACE(name);
            // No trailing slash for an entry itself: that would name a folder.
            const fs::path target = *below != '\0' ? folder / name / below : folder / name;
            if (row.writers == nullptr || (sticky && std::string_view(below) == "r")) {
                EXPECT_TRUE(check_output_file(target).has_value());
                EXPECT_TRUE(check_regular_target(target).has_value());
                EXPECT_TRUE(write_output_file(target, "written\n").has_value());
                continue;
            }
            const std::string step = named + (folder / name).string() + "` belongs to uid " +
                                     std::to_string(row.entry_owner) + ", in a folder " + row.writers + " may write";
            for (const auto& result : {check_output_file(target), check_regular_target(target),
                                       write_output_file(target, "x"),
                                       write_output_file(target, "x", Accept::regular_files)}) {
                ASSERT_FALSE(result.has_value());
                EXPECT_EQ(result.error().step, step);
                EXPECT_EQ(result.error().error.code, EPERM);
            }
        }
        const bool taken = row.writers == nullptr;
        EXPECT_EQ(read_bytes(leads_to), taken ? "written\n" : "private\n");
        EXPECT_EQ(fs::exists(leads_to.string() + ".new"), taken);
        EXPECT_EQ(read_bytes(folder / "file"), taken ? "written\n" : "theirs\n");
        EXPECT_EQ(fs::exists(folder / "sub" / "r"), taken || sticky);
        EXPECT_TRUE(fs::is_symlink(folder / "link"));
    }
}

// Another user who may write a shared folder flips the target's name
// between nothing and a link into a private folder of this user's, at any
// one step of the check and the write that follows it, as a loop racing a
// run would: nothing is ever written where the link leads. Each run either
// writes a file of its own at the name or is refused.
TEST(OutputFile, ALinkFlippedInAtAnyStepIsNeverWrittenThrough)
{
    if (!is_root()) {
        GTEST_SKIP() << "giving a folder and a link to other users needs root";
    }
    constexpr uid_t MEMBER = 4242;
    constexpr uid_t TEAM_OWNER = 4343;
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    fs::create_directory(dir / "private");
    ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);

    struct Folder {
        const char* name;
        mode_t mode;
        uid_t owner;
    };
    const Folder folders[] = {{"team", 0775, TEAM_OWNER}, {"sticky", 01777, 0}};
    const char* const leads_to[] = {"secret", "new"};  // an existing file, and nothing yet
    for (const Folder& folder : folders) {
        const fs::path shared = dir / folder.name;
        fs::create_directory(shared);
        ASSERT_EQ(::chown(shared.c_str(), folder.owner, MEMBER), 0);
        ASSERT_EQ(::chmod(shared.c_str(), folder.mode), 0);
        const fs::path target = shared / "report.json";
        for (const char* leading : leads_to) {
            for (const bool planted_first : {false, true}) {
                for (const Accept accept : {Accept::any_target, Accept::regular_files}) {
                    // Every step of one check and write, then each in turn.
                    int steps = 0;
                    for (int flip_at = -1; flip_at < steps; ++flip_at) {
                        SCOPED_TRACE(std::string(folder.name) + ", a link to " + leading +
                                     (planted_first ? ", planted first" : "") + ", flipped at step " +
                                     std::to_string(flip_at));
                        fs::remove_all(dir / "private");
                        fs::create_directory(dir / "private");
                        std::ofstream(dir / "private" / "secret") << "secret\n";
                        fs::remove(target);
                        const auto flip = [&] {
                            if (fs::is_symlink(target)) {
                                fs::remove(target);
                                return;
                            }
                            fs::remove(target);
                            fs::create_symlink(dir / "private" / leading, target);
                            ASSERT_EQ(::lchown(target.c_str(), MEMBER, MEMBER), 0);
                        };
                        if (planted_first) {
                            flip();
                        }
                        int step = 0;
                        platform::fs::set_walk_hook([&](platform::fs::WalkStep, const fs::path&) {
                            if (step++ == flip_at) {
                                flip();
                            }
                        });
                        const bool written = check_output_file(target, accept).has_value() &&
                                             write_output_file(target, "the report\n", accept).has_value();
                        platform::fs::set_walk_hook({});
                        if (flip_at < 0) {
                            steps = step;
                            EXPECT_EQ(written, !planted_first);
                        }
                        EXPECT_EQ(read_bytes(dir / "private" / "secret"), "secret\n");
                        EXPECT_FALSE(fs::exists(dir / "private" / "new"));
                        if (written && !fs::is_symlink(target) && fs::exists(target)) {
                            EXPECT_EQ(read_bytes(target), "the report\n");
                        }
                    }
                    EXPECT_GE(steps, 3) << "every folder of the way is a step";
                }
            }
        }
    }
}

// A member of a team folder's group exchanges the runner's folder on the
// way with a folder of their own, holding their link into a private folder
// of the runner's, at any one step of the check and the write: the walk
// goes on in the folder it judged, so the report lands in the runner's
// folder or the member's folder is refused, and nothing is ever written
// where the link leads.
TEST(OutputFile, AFolderExchangedAtAnyStepIsNeverWrittenThrough)
{
    if (!is_root()) {
        GTEST_SKIP() << "giving a folder and a link to other users needs root";
    }
    constexpr uid_t MEMBER = 4242;
    constexpr uid_t TEAM_OWNER = 4343;
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    fs::create_directory(dir / "private");
    ASSERT_EQ(::chmod((dir / "private").c_str(), 0700), 0);
    const fs::path team = dir / "team";
    fs::create_directory(team);
    ASSERT_EQ(::chown(team.c_str(), TEAM_OWNER, MEMBER), 0);
    ASSERT_EQ(::chmod(team.c_str(), 0775), 0);
    const fs::path ours = team / "d";
    const fs::path theirs = team / "x";
    const fs::path target = ours / "report.json";

    for (const bool exchanged_first : {false, true}) {
        int steps = 0;
        for (int exchange_at = -1; exchange_at < steps; ++exchange_at) {
            SCOPED_TRACE(std::string(exchanged_first ? "exchanged first, " : "") + "exchanged at step " +
                         std::to_string(exchange_at));
            fs::remove_all(dir / "private");
            fs::create_directory(dir / "private");
            std::ofstream(dir / "private" / "secret") << "secret\n";
            fs::remove_all(ours);
            fs::remove_all(theirs);
            fs::create_directory(ours);
            fs::create_directory(theirs);
            fs::create_symlink(dir / "private" / "secret", theirs / "report.json");
            ASSERT_EQ(::lchown((theirs / "report.json").c_str(), MEMBER, MEMBER), 0);
            ASSERT_EQ(::chown(theirs.c_str(), MEMBER, MEMBER), 0);
            const auto exchange = [&] {
                ASSERT_EQ(::renameat2(AT_FDCWD, ours.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE), 0);
            };
            if (exchanged_first) {
                exchange();
            }
            int step = 0;
            const test_support::ScopedWalkHook hook([&](platform::fs::WalkStep, const fs::path&) {
                if (step++ == exchange_at) {
                    exchange();
                }
            });
            const bool written = check_output_file(target).has_value() &&
                                 write_output_file(target, "the report\n").has_value();
            if (exchange_at < 0) {
                steps = step;
                EXPECT_EQ(written, !exchanged_first);
            }
            EXPECT_EQ(read_bytes(dir / "private" / "secret"), "secret\n");
        }
        EXPECT_GE(steps, 3) << "every folder of the way is a step";
    }
}

// A file bind-mounted onto another (a container's `-v file:file`) cannot be
// renamed over: it is written in place, so the file mounted there holds the
// content, and it stays mounted. A file beside it is still replaced through
// a temporary. Tried in a child in a mount namespace of its own, so that
// the mount never reaches the machine.
TEST(OutputFile, AMountedFileIsWrittenInPlace)
{
    if (!is_root()) {
        GTEST_SKIP() << "bind-mounting a file needs root";
    }
    const test_support::ScratchDir dir;
    std::ofstream(dir / "source") << "a much longer earlier content\n";
    std::ofstream(dir / "mounted") << "hidden\n";
    std::ofstream(dir / "plain") << "plain\n";
    fs::create_symlink("mounted", dir / "to-mounted");
    const std::string content = "the report\n";

    // Each failing step ends the child with its own code.
    constexpr int NO_NAMESPACE = 77;
    const int status = wait_status_of([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((dir / "source").c_str(), (dir / "mounted").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return NO_NAMESPACE;
        }
        struct stat before {};
        ::stat((dir / "plain").c_str(), &before);
        for (const fs::path& target : {dir / "mounted", dir / "to-mounted"}) {
            if (!check_output_file(target) || !check_output_file(target, Accept::regular_files)) {
                return 1;
            }
            if (!write_output_file(target, content, Accept::regular_files)) {
                return 2;
            }
            if (read_bytes(dir / "mounted") != content) {
                return 3;
            }
        }
        if (!write_output_file(dir / "plain", content)) {
            return 4;
        }
        struct stat after {};
        ::stat((dir / "plain").c_str(), &after);
        if (after.st_ino == before.st_ino) {
            return 5;  // written in place, not replaced
        }
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            if (entry.path().filename().string().ends_with(".tmp")) {
                return 6;
            }
        }
        return 0;
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == NO_NAMESPACE) {
        GTEST_SKIP() << "no mount namespace of its own may be made here";
    }
    EXPECT_TRUE(exited_with(status, 0));
    EXPECT_EQ(read_bytes(dir / "source"), content) << "the file mounted in the child holds the content";
    EXPECT_EQ(read_bytes(dir / "mounted"), "hidden\n") << "what the mount hid is untouched";
}

// A name of one of the process's own descriptors is written through the
// descriptor, where it stands: appended after what the file held, the file
// itself never replaced, whatever folder it is in.
TEST(OutputFile, DescriptorNamesAreWrittenThroughTheDescriptor)
{
    const test_support::ScratchDir dir;
    const fs::path log = dir / "run.log";
    std::ofstream(log) << "an earlier line\n";
    const platform::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const auto [reader, writer] = make_pipe();
    ASSERT_TRUE(writer);
    platform::note_descriptors_open_at_start();
    const std::string number = std::to_string(fd.get());
    fs::create_symlink("/proc/self/fd/" + number, dir / "to-fd");
    struct stat before {};
    ASSERT_EQ(::stat(log.c_str(), &before), 0);

    std::string expected = "an earlier line\n";
    for (const std::string& name : {"/dev/fd/" + number, "/proc/self/fd/" + number, (dir / "to-fd").string()}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(check_output_file(name).has_value());
        const auto written = write_output_file(name, "report through " + name + "\n");
        ASSERT_TRUE(written.has_value()) << written.error().step << ": " << written.error().error.message;
        expected += "report through " + name + "\n";
        EXPECT_EQ(read_bytes(log), expected);
    }
    struct stat after {};
    ASSERT_EQ(::stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file behind the descriptor must never be replaced";
    EXPECT_TRUE(fs::is_symlink(dir / "to-fd"));

    // A pipe gets the bytes.
    ASSERT_TRUE(write_output_file("/dev/fd/" + std::to_string(writer.get()), "through the pipe\n").has_value());
    char got[64]{};
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(::read(reader.get(), got, sizeof got))), "through the pipe\n");
}

// A descriptor that cannot take the report is refused, naming it.
TEST(OutputFile, DescriptorsNotOpenForWritingAreRefused)
{
    const test_support::ScratchDir dir;
    std::ofstream(dir / "input") << "x";
    const platform::UniqueFd read_only(::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(read_only);
    platform::UniqueFd closed(::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(closed);
    platform::note_descriptors_open_at_start();
    const int closed_number = closed.get();
    closed.reset();  // the number is free until the next open

    struct Case {
        int fd;
        std::string step;
    };
    const Case cases[] = {
        {read_only.get(), "descriptor " + std::to_string(read_only.get()) + " is open for reading only"},
        {closed_number, "descriptor " + std::to_string(closed_number) + " is not open"},
    };
    for (const Case& c : cases) {
        const std::string name = "/dev/fd/" + std::to_string(c.fd);
        SCOPED_TRACE(name);
        const auto checked = check_output_file(name);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().step, c.step);
        EXPECT_EQ(checked.error().error.message, "Bad file descriptor (os error 9)");
        EXPECT_FALSE(write_output_file(name, "x").has_value());
    }
    EXPECT_EQ(read_bytes(dir / "input"), "x");
}

// A descriptor the process was not started with is one of its own (a
// pipe, a journal, at a number the shell left free): refused by every name
// and by the check and the write alike, nothing written to it. Noted as
// given, the same descriptor is written.
TEST(OutputFile, DescriptorsNotOpenAtStartAreRefused)
{
    platform::note_descriptors_open_at_start();
    const test_support::ScratchDir dir;
    const auto [reader, writer] = make_pipe();
    ASSERT_TRUE(writer);
    const std::string number = std::to_string(writer.get());
    fs::create_symlink("/proc/self/fd/" + number, dir / "to-pipe");
    const std::string names[] = {
        "/dev/fd/" + number,
        "/proc/self/fd/" + number,
        "/proc/thread-self/fd/" + number,
        "/proc/" + std::to_string(::getpid()) + "/fd/" + number,
        (dir / "to-pipe").string(),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        for (const auto& result : {check_output_file(name), write_output_file(name, "lost\n")}) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().step, "descriptor " + number + " was not open when quorvel started");
            EXPECT_EQ(result.error().error.code, EBADF);
        }
    }
    char got[16] = {};
    ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
    EXPECT_EQ(::read(reader.get(), got, sizeof got), -1) << "nothing may reach the pipe";

    platform::note_descriptors_open_at_start();
    ASSERT_TRUE(check_output_file(dir / "to-pipe").has_value());
    ASSERT_TRUE(write_output_file(dir / "to-pipe", "given\n").has_value());
    EXPECT_EQ(::read(reader.get(), got, sizeof got), 6);
    EXPECT_STREQ(got, "given\n");
}

// A name of another process's descriptor (/proc/<pid>/fd/N, its task's
// name of it, a link to either) is none of this process's: followed, its
// link leads to the file behind the descriptor, not to where the
// descriptor stands, and a pipe's link text is no file's name. It is
// refused by the check and by the write, saying what writes to the
// caller's output instead, and the file it is open on is never replaced;
// where only a regular file is taken, it is refused as no regular file.
TEST(OutputFile, AnotherProcesssDescriptorIsRefusedAndNeverReplaced)
{
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    const fs::path log = dir / "shell.log";
    std::ofstream(log) << "the shell's line\n";
    const platform::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const auto [reader, writer] = make_pipe();
    ASSERT_TRUE(writer);
    platform::note_descriptors_open_at_start();
    // The other process holds both at the same numbers.
    const WaitingChild other;
    ASSERT_GT(other.pid(), 0);
    const std::string pid = std::to_string(other.pid());
    const std::string file_number = std::to_string(fd.get());
    const std::string pipe_number = std::to_string(writer.get());
    fs::create_symlink("/proc/" + pid + "/fd/" + file_number, dir / "to-theirs");
    fs::create_symlink("/proc/" + pid, dir / "theirs");
    struct stat before {};
    ASSERT_EQ(::stat(log.c_str(), &before), 0);

    struct Row {
        std::string target;
        std::string number;
    };
    const Row rows[] = {
        {"/proc/" + pid + "/fd/" + file_number, file_number},
        {"/proc/" + pid + "/task/" + pid + "/fd/" + file_number, file_number},
        {(dir / "to-theirs").string(), file_number},
        {(dir / "theirs/fd" / file_number).string(), file_number},
        {"/proc/" + pid + "/fd/" + pipe_number, pipe_number},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        const std::string named = "it names descriptor " + row.number + " of another process (" + pid + ")";
        for (const auto& result : {check_output_file(row.target), write_output_file(row.target, "the report\n")}) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().step, "");
            EXPECT_EQ(result.error().error.message,
                      named + ", which quorvel cannot write where it stands; `/dev/stdout`, or `/dev/fd/N` for a "
                              "descriptor N that quorvel was started with, writes to the caller's output");
        }
        for (const auto& result : {check_regular_target(row.target), check_output_file(row.target, Accept::regular_files),
                                   write_output_file(row.target, "the report\n", Accept::regular_files)}) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().error.message, named + ", not a regular file");
        }
    }
    struct stat after {};
    ASSERT_EQ(::stat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file behind the descriptor must never be replaced";
    EXPECT_EQ(read_bytes(log), "the shell's line\n");
    char got[16] = {};
    ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
    EXPECT_EQ(::read(reader.get(), got, sizeof got), -1) << "nothing may reach the pipe";

    // This process's own descriptor at the same number is written where it
    // stands.
    ASSERT_TRUE(write_output_file("/proc/self/fd/" + file_number, "the report\n").has_value());
    EXPECT_EQ(read_bytes(log), "the shell's line\nthe report\n");
}

// procfs mounted a second time is a file system of its own, whose process
// folders are other objects than /proc/self: this process's own descriptor
// through it is still its own, written where it stands, and another
// process's is still refused.
TEST(OutputFile, OwnDescriptorsAreOwnThroughASecondProcfs)
{
    if (!is_root()) {
        GTEST_SKIP() << "mounting procfs needs root";
    }
    const test_support::ScratchDir scratch;
    const fs::path dir = fs::canonical(scratch.path());
    const fs::path log = dir / "run.log";
    std::ofstream(log) << "an earlier line\n";
    fs::create_directory(dir / "p2");
    const platform::UniqueFd fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    platform::note_descriptors_open_at_start();
    const WaitingChild other;
    ASSERT_GT(other.pid(), 0);
    const std::string number = std::to_string(fd.get());
    const std::string other_pid = std::to_string(other.pid());

    constexpr int NO_NAMESPACE = 77;
    const int status = wait_status_of([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", (dir / "p2").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            return NO_NAMESPACE;
        }
        const std::string self = std::to_string(::getpid());
        int code = 0;
        const fs::path targets[] = {dir / "p2/self/fd" / number, dir / "p2" / self / "fd" / number,
                                    dir / "p2/thread-self/fd" / number, dir / "p2" / self / "task" / self / "fd" / number};
        for (const fs::path& target : targets) {
            ++code;
            if (!check_output_file(target) || !write_output_file(target, "the report\n")) {
                return code;
            }
        }
        const auto theirs = check_output_file(dir / "p2" / other_pid / "fd" / number);
        const std::string refused = "of another process (" + other_pid + ")";
        if (theirs || theirs.error().error.message.find(refused) == std::string::npos) {
            return 10;
        }
        return 0;
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == NO_NAMESPACE) {
        GTEST_SKIP() << "no mount namespace with a procfs of its own may be made here";
    }
    EXPECT_TRUE(exited_with(status, 0)) << "1-4: a name of this process's descriptor refused; 10: another's taken";
    EXPECT_EQ(read_bytes(log), "an earlier line\nthe report\nthe report\nthe report\nthe report\n");
}

// A file of procfs or sysfs holds no report, and their folders take no
// new file, even from root, whose write permission passes every other
// look: refused by the checks and the write alike, as what it is, before
// any run, with no folder named (the way to /proc/self/status goes through
// /proc/<pid>, which the user never gave) and no kind that invites a mend
// through the file itself. Nothing is made there, and nothing written.
TEST(OutputFile, AKernelFileOrFolderIsRefusedAsWhatItIs)
{
    const platform::UniqueFd fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const test_support::ScratchDir scratch;
    fs::create_symlink("/proc/self/status", scratch / "to-status");
    const std::string file = "it is a kernel file (procfs), not one that can hold a report";
    const std::string folder = "its folder is a kernel folder (procfs), which takes no new file";
    struct Row {
        fs::path target;
        std::string message;
    };
    std::vector<Row> rows = {
        {"/proc/self/status", file},
        {scratch / "to-status", file},
        {"/proc/self/fdinfo/" + std::to_string(fd.get()), file},
        {"/proc/self/fdinfo/report.json", folder},
        {"/proc/self/report.json", folder},
    };
    if (fs::is_directory("/sys/kernel")) {
        rows.push_back({"/sys/kernel/quorvel-report.json",
                        "its folder is a kernel folder (sysfs), which takes no new file"});
    }
    if (fs::is_regular_file("/sys/kernel/uevent_seqnum")) {
        rows.push_back({"/sys/kernel/uevent_seqnum", "it is a kernel file (sysfs), not one that can hold a report"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target.string());
        for (const Accept accept : {Accept::any_target, Accept::regular_files}) {
            const auto checked = check_output_file(row.target, accept);
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().step, "");
            EXPECT_EQ(checked.error().error.message, row.message);
            EXPECT_EQ(checked.error().error.code, 0);
            EXPECT_EQ(checked.error().kind, platform::fs::OutputFileFailure::Kind::other);
            const auto written = write_output_file(row.target, "{}\n", accept);
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error().error.message, row.message);
        }
        const auto regular = check_regular_target(row.target);
        ASSERT_FALSE(regular.has_value());
        EXPECT_EQ(regular.error().error.message, row.message);
        for (const auto& entry : fs::directory_iterator(fs::canonical(row.target.parent_path()))) {
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
        }
        EXPECT_FALSE(fs::exists(row.target.parent_path() / "quorvel-report.json"));
        EXPECT_FALSE(fs::exists(row.target.parent_path() / "report.json"));
    }
    EXPECT_TRUE(fs::is_symlink(scratch / "to-status"));
}

// Where a report would land, followed through links and descriptors, is
// compared by device and inode.
TEST(OutputFile, KnowsWhetherAnOutputReachesAFile)
{
    const test_support::ScratchDir dir;
    std::ofstream(dir / "config.yaml") << "task: x\n";
    std::ofstream(dir / "other") << "y";
    fs::create_symlink("config.yaml", dir / "to-config");
    fs::create_hard_link(dir / "config.yaml", dir / "hard-link");
    const platform::UniqueFd fd(::open((dir / "config.yaml").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);

    struct Case {
        fs::path output;
        bool reaches;
    };
    const Case cases[] = {
        {dir / "config.yaml", true},
        {dir / "to-config", true},
        {dir / "hard-link", true},
        {"/dev/fd/" + std::to_string(fd.get()), true},
        {dir / "other", false},
        {dir / "absent", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::fs::output_reaches(c.output, dir / "config.yaml"), c.reaches) << c.output;
    }
    EXPECT_FALSE(platform::fs::output_reaches(dir / "config.yaml", dir / "absent"));
}

TEST(OutputFile, KnowsTheFileBehindADescriptor)
{
    const test_support::ScratchDir dir;
    std::ofstream(dir / "a") << "a";
    std::ofstream(dir / "b") << "b";
    fs::create_symlink("a", dir / "to-a");
    const platform::UniqueFd fd(::open((dir / "a").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(platform::fs::is_open_as(dir / "a", fd.get()));
    EXPECT_TRUE(platform::fs::is_open_as(dir / "to-a", fd.get()));
    EXPECT_FALSE(platform::fs::is_open_as(dir / "b", fd.get()));
    EXPECT_FALSE(platform::fs::is_open_as(dir / "absent", fd.get()));
}

}  // namespace
