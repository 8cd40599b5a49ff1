/*
 * Pins the exact text by which a control server is named, located and spoken to: socket file names
 * cut to a byte budget, keys that depend on the environment, addresses as JSON and one-line input
 * frames. Most expected strings are literals, so a changed hash, cut or escape fails here. The
 * socket path test builds on the file name rules, because the directory's length decides how many
 * bytes the name may take. Two small helpers turn addresses into text and back, which lets one
 * test feed the writer's output to the reader.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/control/control_names.hpp"
#include "domain/control/server_address.hpp"
#include "domain/control/stdin_frames.hpp"
#include "io/run/control_socket.hpp"
#include "json/read.hpp"
#include "json/writer.hpp"

using namespace tavrin_core::domain::control;
using tavrin_core::domain::harness::ControlShape;
using tavrin_core::io::run::control_socket_path;
using tavrin_core::io::run::require_absolute;

namespace {

// Literal digests catch a changed hash or cut length, which the tests below would miss because
// they compute their tags with `name_tag` too.
TEST(ControlNames, NameTagIsTheHashsFirstTwelveDigits)
{
    EXPECT_EQ(name_tag(""), "cbf29ce48422");
    EXPECT_EQ(name_tag("a"), "af63dc4c8601");
}

TEST(ControlNames, SocketFileNamesFitTheirRoom)
{
    const std::string long_name = "build-and-test-the-whole-thing";
    // The spelling with capitals and spaces is expected to give this same tag, so the name is
    // normalised before it is hashed.
    const std::string tag = name_tag(long_name);
    struct Case {
        std::string session;
        std::size_t room;
        std::optional<std::string> name;
    };
    // The tag takes 12 bytes and `.sock` 5, so 17 is the least room for a shortened name. Room 26
    // leaves 9: eight of the name and a dash. Room 24 leaves 7, but the sixth character is itself
    // a dash and is dropped, giving 23 bytes. At 18 only the joining dash would fit, so the tag
    // stands alone.
    const std::vector<Case> cases{
        {long_name, 1000, long_name + ".sock"},
        {long_name, 26, "build-an-" + tag + ".sock"},
        // A prefix ending in "-" loses it.
        {long_name, 24, "build-" + tag + ".sock"},
        {long_name, 18, tag + ".sock"},
        {long_name, 17, tag + ".sock"},
        {long_name, 16, std::nullopt},
        {"Build And Test The Whole Thing", 26, "build-an-" + tag + ".sock"},
        {"?!", 100, "session.sock"},
    };
    for (const auto& c : cases) {
        const auto name = socket_file_name(c.session, c.room);
        EXPECT_EQ(name, c.name) << c.session << " in " << c.room;
        if (name) {
            EXPECT_LE(name->size(), c.room);
        }
    }
}

TEST(ControlNames, ControlSocketPathUnderTheSessionStore)
{
    // 80 bytes of socket directory and its separator leave 26 of 108.
    const std::string store = "/" + std::string(71, 's');
    // Guards the sum below: 72 bytes of store and 8 of `/control` make 80, then a separator, 26 of
    // name and the NUL fill 108 exactly.
    ASSERT_EQ((std::filesystem::path(store) / "control").native().size(), 80U);
    const std::string session = "build-and-test-the-whole-thing";
    EXPECT_EQ(control_socket_path(store, session, 108),
              std::filesystem::path(store) / "control" / ("build-an-" + name_tag(session) + ".sock"));

    // Room for 16 bytes only.
    const std::string deeper = "/" + std::string(81, 'd');
    // The directory is now 90 bytes. Even the shortest name needs 90 + 1 + 17 + 1 = 109, one past
    // the limit, and the error carries that shortest path.
    const auto too_long = control_socket_path(deeper, session, 108);
    ASSERT_FALSE(too_long);
    const auto expected_path = std::filesystem::path(deeper) / "control" / (name_tag(session) + ".sock");
    EXPECT_EQ(too_long.error().path, expected_path);
    EXPECT_EQ(too_long.error().message(),
              "the control socket address `" + expected_path.string() + "` is " +
                  std::to_string(deeper.size() + 8 + 1 + 17 + 1) +
                  " bytes, past this platform's 108-byte unix-socket address limit (`sun_path`, terminating NUL "
                  "included)");

    // Without unix-domain sockets nothing is shortened.
    const std::string endless(500, 'x');
    // With no limit passed, the 505-byte name is kept whole.
    EXPECT_EQ(control_socket_path(deeper, endless), std::filesystem::path(deeper) / "control" / (endless + ".sock"));

    EXPECT_EQ(require_absolute("/a/b"), std::filesystem::path("/a/b"));
    EXPECT_EQ(require_absolute("a/b").error(), "`a/b` is not an absolute path");
}

TEST(ControlNames, ServerKeys)
{
    EXPECT_EQ(server_key("opencode", {}), "opencode-84278269bd3b5900");
    // Sorted by name; an unset variable reads like an empty one.
    EXPECT_EQ(server_key("opencode", {{"B", "x"}, {"A", std::nullopt}}), "opencode-2e51a9c5404ad679");
    EXPECT_EQ(server_key("opencode", {{"A", ""}, {"B", "x"}}), "opencode-2e51a9c5404ad679");

    // The space and the dot are dropped from the readable part, which leaves ten characters with
    // the dash. A new variable value changes only what follows them.
    const std::string key = server_key("my server.x", {{"TOKEN", "1"}});
    EXPECT_TRUE(key.starts_with("myserverx-")) << key;
    const std::string changed = server_key("my server.x", {{"TOKEN", "2"}});
    EXPECT_EQ(changed.substr(0, 10), key.substr(0, 10));
    EXPECT_NE(changed, key);

    // A name with no usable character leaves an empty prefix, and a long one is cut to 32
    // characters, so the first dash sits at index 32.
    EXPECT_TRUE(server_key("...", {}).starts_with("-"));
    EXPECT_EQ(server_key(std::string(40, 'a') + "_-", {}).find('-'), 32U);
}

std::expected<ServerAddress, platform::json::Error> read_address(std::string_view text)
{
    return platform::json::from_text<ServerAddress>(text, read_server_address);
}

std::string written(const ServerAddress& address)
{
    platform::json::Output out;
    platform::json::ObjectWriter object(out);
    // The transport and its fields go into an object the caller opened, so the caller must also
    // end it before taking the text.
    EXPECT_TRUE(write_server_address(object, address));
    object.end();
    return out.take();
}

TEST(ServerAddressJson, ReadsAndWritesEachTransport)
{
    // Field order is free and the unknown `x` is ignored.
    EXPECT_EQ(read_address(R"({"port":8080,"transport":"tcp"})"), ServerAddress{TcpAddress{8080}});
    EXPECT_EQ(read_address(R"({"transport":"unix-socket","path":"/run/s.sock","x":1})"),
              ServerAddress{UnixSocketAddress{"/run/s.sock"}});
    EXPECT_EQ(read_address(R"({"transport":"stdio"})"), ServerAddress{StdioAddress{}});

    for (const ServerAddress& address :
         {ServerAddress{TcpAddress{4096}}, ServerAddress{UnixSocketAddress{"/p/server.sock"}}, ServerAddress{}}) {
        EXPECT_EQ(read_address(written(address)), address);
    }
    EXPECT_EQ(written(TcpAddress{4096}), R"({"transport":"tcp","port":4096})");
    EXPECT_EQ(written(UnixSocketAddress{"/p/server.sock"}), R"({"transport":"unix-socket","path":"/p/server.sock"})");

    platform::json::Output out;
    platform::json::ObjectWriter object(out);
    // JSON text must be valid UTF-8, so a path holding the byte 0xFF is refused when written.
    EXPECT_EQ(write_server_address(object, UnixSocketAddress{"/p/\xFF.sock"}).error(),
              "path contains invalid UTF-8 characters");
}

TEST(ServerAddressJson, RefusesWhatCannotBeDialled)
{
    // Port 0 fits a u16 and is refused by a check of its own, while 70000 already fails the
    // integer range, which ends at 65535.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"port":0,"transport":"tcp"})", "0 is not a dialable port"},
        {R"({"port":70000,"transport":"tcp"})", "invalid value: integer `70000`, expected u16"},
        {R"({"port":"80","transport":"tcp"})", "invalid type: string \"80\", expected u16"},
        {R"({"transport":"tcp"})", "missing field `port`"},
        {R"({"transport":"tcp","port":1,"port":2})", "duplicate field `port`"},
        {R"({"transport":"unix-socket","path":"rel/s.sock"})", "`rel/s.sock` is not an absolute path"},
        {R"({"path":"/a"})", "missing field `transport`"},
        {R"({"transport":"pipe"})", "unknown variant `pipe`, expected one of `stdio`, `unix-socket`, `tcp`"},
        {R"(3)", "invalid type: integer `3`, expected internally tagged enum ServerAddress"},
    };
    for (const auto& [text, message] : cases) {
        const auto read = read_address(text);
        ASSERT_FALSE(read) << text;
        // Only the start is compared, so the reader may add more after the message.
        EXPECT_TRUE(read.error().message().starts_with(message)) << text << ": " << read.error().message();
    }
    EXPECT_EQ(dial_address(StdioAddress{}).error(), "a stdio server has no address to dial");
    EXPECT_EQ(transport_display(address_kind(TcpAddress{1})), "Tcp");
}

TEST(StdinFrames, AFrameIsOneLineCarryingTheText)
{
    // The newline inside the text is escaped, which leaves the final one as the only line break
    // and keeps the frame on one line.
    EXPECT_EQ(user_frame(ControlShape::claude_control_request, "say \"hi\"\\\nnow"),
              R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"say \"hi\"\\\nnow"}]}})"
              "\n");
    EXPECT_EQ(user_frame(ControlShape::claude_control_request, ""),
              R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":""}]}})"
              "\n");
    // The HTTP shapes have no stdin frame, which is reported as no value and not as an empty
    // string.
    EXPECT_EQ(user_frame(ControlShape::opencode_http, "x"), std::nullopt);
    EXPECT_EQ(user_frame(ControlShape::crush_http, "x"), std::nullopt);
}

TEST(StdinFrames, OnlyAResultObjectEndsAnAnswer)
{
    // Surrounding blanks and a carriage return are tolerated, but the whole line must parse as one
    // object: a missing brace or trailing text makes it no boundary.
    const std::vector<std::pair<std::string, bool>> cases{
        {"  {\"type\":\"result\",\"subtype\":\"success\",\"n\":1}\r", true},
        {R"({"type":"assistant"})", false},
        {R"({"type":"Result"})", false},
        {R"({"type":7})", false},
        {R"({"subtype":"result"})", false},
        {R"([{"type":"result"}])", false},
        {R"({"type":"result")", false},
        {R"({"type":"result"} x)", false},
        {"", false},
    };
    for (const auto& [line, boundary] : cases) {
        EXPECT_EQ(is_turn_boundary(ControlShape::claude_control_request, line), boundary) << line;
        EXPECT_FALSE(is_turn_boundary(ControlShape::opencode_http, line)) << line;
        EXPECT_FALSE(is_turn_boundary(ControlShape::crush_http, line)) << line;
    }
}

}  // namespace
