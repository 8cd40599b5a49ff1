/*
 * Runs real TCP connections over the loopback interface, each test binding its own listener or
 * using a closed port. Between them they cover a full exchange with an end of stream, a read that
 * times out and a refused connection, and check that the last two errors can be told apart.
 */
#include <array>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "closed_port.hpp"
#include "net/loopback.hpp"

using namespace std::chrono_literals;
using platform::net::TcpListener;
using platform::net::TcpStream;

namespace {

// Seven bytes a read forces the 24-byte request through at least four rounds. An error ends the
// loop like a zero count does, so a failure shows up as shortened text.
std::string read_to_end(TcpStream& stream)
{
    std::string text;
    std::array<char, 7> buffer{};
    for (;;) {
        auto got = stream.read(buffer);
        if (!got || *got == 0) {
            return text;
        }
        text.append(buffer.data(), *got);
    }
}

TEST(Loopback, BytesTravelBothWaysAndTheEndIsSeen)
{
    auto listener = TcpListener::bind_loopback();
    ASSERT_TRUE(listener);
    auto port = listener->local_port();
    ASSERT_TRUE(port);
    ASSERT_NE(*port, 0);

    std::string received;
    std::thread server([&] {
        auto peer = listener->accept();
        ASSERT_TRUE(peer);
        received = read_to_end(*peer);
        ASSERT_TRUE(peer->write_all("answer"));
    });
    auto client = TcpStream::connect_loopback(*port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->write_all("a request of some length"));
    // The server answers only after seeing the end of the request; without this half-close both
    // sides would wait on each other.
    client->shutdown_write();
    EXPECT_EQ(read_to_end(*client), "answer");
    // Joining first makes the thread's write to `received` visible here.
    server.join();
    EXPECT_EQ(received, "a request of some length");
}

TEST(Loopback, AReadOnAQuietStreamTimesOut)
{
    auto listener = TcpListener::bind_loopback();
    ASSERT_TRUE(listener);
    auto client = TcpStream::connect_loopback(*listener->local_port());
    ASSERT_TRUE(client);
    // Holding the accepted peer open keeps the stream quiet: a closed one would give an end, not a
    // timeout.
    auto peer = listener->accept();
    ASSERT_TRUE(peer);
    ASSERT_TRUE(client->set_read_timeout(50ms));
    std::array<char, 8> buffer{};
    auto got = client->read(buffer);
    ASSERT_FALSE(got);
    EXPECT_TRUE(platform::net::is_timeout(got.error())) << got.error().message;
}

TEST(Loopback, AClosedPortRefusesTheConnection)
{
    const test_support::ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    auto client = TcpStream::connect_loopback(closed.port());
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().message.find("os error"), std::string::npos);
    EXPECT_FALSE(platform::net::is_timeout(client.error()));
}

}  // namespace
