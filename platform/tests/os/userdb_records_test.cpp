#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "os/userdb_records.hpp"
#include "scratch_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using platform::os::Account;
using platform::os::Membership;
using platform::os::NamedGroup;
using platform::os::UserRecords;

// JSON user records as drop-ins hold them: the account each uid and primary
// group make, and the memberships `memberOf` gives, from the record's own
// section and from each machine's, since nothing tells which machine this
// is to the reader.
TEST(UserdbRecords, ReadsUserRecords)
{
    struct Row {
        const char* name;
        std::string text;
        std::optional<UserRecords> records;
    };
    const Row rows[] = {
        {"uid and gid", R"({"userName":"m","uid":4256,"gid":4256,"realName":"M","disposition":"regular"})",
         UserRecords{{{"m", 4256, 4256}}, {}, {}}},
        {"no gid: the group of the uid's number", R"({"userName":"m","uid":4255})",
         UserRecords{{{"m", 4255, 4255}}, {}, {}}},
        {"memberOf", R"({"userName":"m","uid":4256,"gid":4256,"memberOf":["u","wheel"]})",
         UserRecords{{{"m", 4256, 4256}}, {}, {{"m", "u"}, {"m", "wheel"}}}},
        {"a machine's binding and memberships",
         R"({"userName":"m","uid":4256,"gid":4256,"binding":{"0123456789abcdef0123456789abcdef":{"gid":4255}},)"
         R"("perMachine":[{"matchMachineId":"0123456789abcdef0123456789abcdef","memberOf":["u"]}]})",
         UserRecords{{{"m", 4256, 4256}, {"m", 4256, 4255}}, {}, {{"m", "u"}}}},
        {"a machine's gid where the record gives none: that or the uid's",
         R"({"userName":"m","uid":4256,"perMachine":[{"gid":4255}]})",
         UserRecords{{{"m", 4256, 4255}, {"m", 4256, 4256}}, {}, {}}},
        {"no uid", R"({"userName":"m","gid":4256})", std::nullopt},
        {"no name", R"({"uid":4256})", std::nullopt},
        {"a uid that is a string", R"({"userName":"m","uid":"4256"})", std::nullopt},
        {"a uid past 32 bits", R"({"userName":"m","uid":4294967296})", std::nullopt},
        {"a negative gid", R"({"userName":"m","uid":4256,"gid":-1})", std::nullopt},
        {"memberOf a string", R"({"userName":"m","uid":4256,"memberOf":"u"})", std::nullopt},
        {"memberOf holding a number", R"({"userName":"m","uid":4256,"memberOf":[4255]})", std::nullopt},
        {"a binding that is a list", R"({"userName":"m","uid":4256,"binding":[]})", std::nullopt},
        {"not an object", R"(["m",4256])", std::nullopt},
        {"not JSON", "userName=m\n", std::nullopt},
        {"nested past the limit of text from outside",
         R"({"userName":"m","uid":4256,"x":)" + std::string(200, '[') + std::string(200, ']') + "}", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::os::read_user_record(row.text), row.records);
    }
}

TEST(UserdbRecords, ReadsGroupRecords)
{
    struct Row {
        const char* name;
        std::string_view text;
        std::optional<UserRecords> records;
    };
    const Row rows[] = {
        {"no member", R"({"groupName":"u","gid":4255})", UserRecords{{}, {{"u", 4255}}, {}}},
        {"members", R"({"groupName":"u","gid":4255,"members":["m","n"],"description":"U"})",
         UserRecords{{}, {{"u", 4255}}, {{"m", "u"}, {"n", "u"}}}},
        {"a machine's gid and members",
         R"({"groupName":"u","gid":4255,"binding":{"0123456789abcdef0123456789abcdef":{"gid":4300}},)"
         R"("perMachine":[{"members":["m"]}]})",
         UserRecords{{}, {{"u", 4255}, {"u", 4300}}, {{"m", "u"}}}},
        {"no gid", R"({"groupName":"u","members":["m"]})", std::nullopt},
        {"members a string", R"({"groupName":"u","gid":4255,"members":"m"})", std::nullopt},
        {"a machine's section that is no object", R"({"groupName":"u","gid":4255,"perMachine":[1]})",
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::os::read_group_record(row.text), row.records);
    }
}

TEST(UserdbRecords, ReadsMembershipDropInNames)
{
    struct Row {
        std::string_view name;
        std::optional<Membership> membership;
    };
    const Row rows[] = {
        {"m:u.membership", Membership{"m", "u"}},
        {"m.x:team-1.membership", Membership{"m.x", "team-1"}},
        {".m:u.membership", std::nullopt},  // hidden
        {"mu.membership", std::nullopt},
        {":u.membership", std::nullopt},
        {"m:.membership", std::nullopt},
        {"m:u.membership~", std::nullopt},
        {"m:u.user", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(platform::os::membership_drop_in(row.name), row.membership);
    }
}

void write(const stdfs::path& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The folders as nss-systemd lists them: the first folder holding a name
// decides, a link to /dev/null or an empty record hides it from the later
// ones, and what is not a regular file is passed over (a FIFO never read).
TEST(UserdbRecords, ReadsTheFoldersAsNssSystemdLists)
{
    const test_support::ScratchDir scratch;
    const stdfs::path etc = scratch / "etc";
    const stdfs::path run = scratch / "run";
    const stdfs::path lib = scratch / "lib";
    for (const auto& folder : {etc, run, lib}) {
        stdfs::create_directory(folder);
    }
    const std::vector<stdfs::path> folders = {etc, run, scratch / "missing", lib};

    write(run / "m:u.membership", "");  // its content is not read
    write(lib / "n:u.membership", "");
    stdfs::create_symlink("/dev/null", etc / "n:u.membership");
    write(lib / "o:u.membership", "");
    stdfs::create_directory(etc / "o:u.membership");
    write(etc / ".p:u.membership", "");
    write(etc / "m.user", R"({"userName":"m","uid":4256,"memberOf":["team"]})");
    stdfs::create_symlink("m.user", etc / "4256.user");
    write(lib / "m.user", R"({"userName":"m","uid":4256,"gid":4255})");
    write(etc / "x.user", "");
    write(lib / "x.user", R"({"userName":"x","uid":4257,"gid":4255})");
    write(lib / "team.group", R"({"groupName":"team","gid":4300,"members":["q"]})");
    ASSERT_EQ(::mkfifo((etc / "fifo.user").c_str(), 0600), 0);
    write(etc / "notes.txt", "not a record");

    auto records = platform::os::read_userdb_folders(folders);
    ASSERT_TRUE(records.has_value());
    const auto sorted = [](auto items) {
        std::ranges::sort(items, [](const auto& a, const auto& b) {
            return std::tie(a.user, a.group) < std::tie(b.user, b.group);
        });
        return items;
    };
    EXPECT_EQ(sorted(records->memberships),
              sorted(std::vector<Membership>{{"m", "u"}, {"o", "u"}, {"m", "team"}, {"m", "team"}, {"q", "team"}}));
    EXPECT_EQ(records->accounts, (std::vector<Account>{{"m", 4256, 4256}, {"m", 4256, 4256}}));
    EXPECT_EQ(records->groups, (std::vector<NamedGroup>{{"team", 4300}}));

    // A record nss-systemd might read and this program cannot: any member
    // it gives would be missed.
    write(run / "bad.group", R"({"groupName":"bad","gid":"many"})");
    EXPECT_EQ(platform::os::read_userdb_folders(folders), std::nullopt);
    EXPECT_EQ(platform::os::read_userdb_folders(std::vector<stdfs::path>{scratch / "missing"}), UserRecords{});
}

// A socket at `path` that listens, or one left behind by a service that
// ended (bound, never listening).
class Socket {
public:
    Socket(const stdfs::path& path, bool listening) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                 (!listening || ::listen(fd_, 1) == 0);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { ::close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

// A service that may put an account into any group makes every group
// shared where it answers; one left behind by a service that ended does
// not, nor do the services whose accounts are in no other group.
TEST(UserdbRecords, TellsTheServicesThatHandOutAnyGroup)
{
    struct Row {
        std::string_view service;
        bool any_group;
    };
    const Row rows[] = {
        {"io.systemd.Home", true},
        {"io.example.Directory", true},
        {"io.systemd.Multiplexer", false},
        {"io.systemd.NameServiceSwitch", false},
        {"io.systemd.DropIn", false},
        {"io.systemd.DynamicUser", false},
        {"io.systemd.NamespaceResource", false},
        {"io.systemd.Machine", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.service);
        EXPECT_EQ(platform::os::hands_out_any_group(row.service), row.any_group);
    }

    const test_support::ScratchDir scratch;
    EXPECT_FALSE(platform::os::any_group_service_answers(scratch / "missing"));
    EXPECT_FALSE(platform::os::any_group_service_answers(scratch.path()));
    write(scratch / "io.systemd.Home", "not a socket");
    const Socket dynamic_user(scratch / "io.systemd.DynamicUser", true);
    const Socket multiplexer(scratch / "io.systemd.Multiplexer", true);
    const Socket left_behind(scratch / "io.example.Directory", false);
    ASSERT_TRUE(dynamic_user.bound() && multiplexer.bound() && left_behind.bound());
    EXPECT_FALSE(platform::os::any_group_service_answers(scratch.path()));

    // userdbd's layout: its aliases lead to its multiplexer, under a name
    // of their own or any other, through a link or as the same socket.
    stdfs::create_symlink("io.systemd.Multiplexer", scratch / "io.systemd.NameServiceSwitch");
    stdfs::create_symlink(scratch / "io.systemd.Multiplexer", scratch / "io.systemd.DropIn");
    stdfs::create_symlink("io.systemd.Multiplexer", scratch / "io.systemd.Registry");
    stdfs::create_hard_link(scratch / "io.systemd.Multiplexer", scratch / "io.example.SameSocket");
    EXPECT_FALSE(platform::os::any_group_service_answers(scratch.path()));

    // A link to a service that may put anyone into any group is that
    // service, whatever its name.
    const test_support::ScratchDir elsewhere;
    const Socket directory(elsewhere / "listening", true);
    ASSERT_TRUE(directory.bound());
    for (const char* name : {"io.example.Alias", "io.systemd.NamespaceResource"}) {
        SCOPED_TRACE(name);
        stdfs::create_symlink(elsewhere / "listening", scratch / name);
        EXPECT_TRUE(platform::os::any_group_service_answers(scratch.path()));
        stdfs::remove(scratch / name);
    }

    stdfs::remove(scratch / "io.systemd.Home");
    const Socket home(scratch / "io.systemd.Home", true);
    ASSERT_TRUE(home.bound());
    EXPECT_TRUE(platform::os::any_group_service_answers(scratch.path()));
}

}  // namespace
