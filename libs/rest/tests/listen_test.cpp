/*
 * Tests the listening side. Listen binds unix or tcp sockets, replaces a leftover socket file,
 * sets group and mode, and reports failures with fixed messages, while NewServer logs where it
 * listens and why it cannot. Every path is made inside a fresh TempDir.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "http_client.hpp"
#include "kor/log/log.hpp"
#include "kor/rest/rest.hpp"
#include "kor/testsupport/temp_dir.hpp"

namespace {

// A group other than our own, so that the change is visible.
const group* otherGroup() {
    // The names are tried in order, and the first group that exists and differs from the effective
    // group is used.
    for (const char* name : {"daemon", "nogroup", "users", "bin"}) {
        const group* g = ::getgrnam(name);
        if (g != nullptr && g->gr_gid != ::getegid()) {
            return g;
        }
    }
    return nullptr;
}

TEST(Listen, ReplacesAStaleSocketAndSetsGroupAndMode) {
    kor::testsupport::TempDir dir("kor-listen");
    const std::string path = (dir / "api.sock").string();
    {
        // A socket file left behind by an earlier run.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        // Binding creates the socket file, and closing without unlinking leaves it on disk with
        // nothing listening: the stale file Listen must replace.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
        ::close(fd);
    }
    // With no usable second group the test skips, since the group change could not be seen.
    const group* g = otherGroup();
    if (g == nullptr) {
        GTEST_SKIP() << "no second group on this system";
    }
    const gid_t gid = g->gr_gid;
    const std::string name = g->gr_name;

    // Listen is expected to remove the stale file, bind anew and give the file to the named group.
    auto listener = kor::rest::Listen("unix", path, name);
    ASSERT_TRUE(listener) << listener.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Masking with 07777 drops the file-type bits, so only permission bits are compared: 0664 is
    // read/write for owner and group, read for others.
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(st.st_gid, gid);
    // A successful connect shows the path is a listening socket, not just a file.
    const int client = kor::rest::testing::connectUnix(path);
    EXPECT_GE(client, 0);
    ::close(client);
}

TEST(Listen, FailsWithoutHarmingOtherFiles) {
    kor::testsupport::TempDir dir("kor-listen");
    const auto file = dir.write("config.json", "{}");

    // An ordinary file at the path is not treated like a stale socket: binding fails with "address
    // already in use" and its content stays "{}".
    auto listener = kor::rest::Listen("unix", file.string(), "");
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().message(),
              "listen unix " + file.string() + ": bind: address already in use");
    EXPECT_EQ(kor::testsupport::readFile(file), "{}");

    const std::string path = (dir / "api.sock").string();
    // An unknown group is reported before anything is left at the path, as the exists check
    // confirms.
    listener = kor::rest::Listen("unix", path, "kor-no-such-group");
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().message(), "group: unknown group kor-no-such-group");
    EXPECT_FALSE(std::filesystem::exists(path));

    // A missing parent directory and a tcp address with no port both fail; only the unknown
    // network's message is checked.
    EXPECT_FALSE(kor::rest::Listen("unix", (dir / "missing" / "api.sock").string(), ""));
    EXPECT_FALSE(kor::rest::Listen("tcp", "127.0.0.1", ""));
    EXPECT_EQ(kor::rest::Listen("udp", ":1", "").error().message(),
              "listen udp :1: unknown network udp");
}

TEST(NewServer, LogsWhereItListensAndWhyItCannot) {
    kor::testsupport::TempDir dir("kor-listen");
    const auto file = dir.write("config.json", "{}");
    const std::string sock = (dir / "api.sock").string();
    kor::log::InitLogger("info", true);

    ::testing::internal::CaptureStderr();
    // Each call logs its "Listening on" line before trying, and the failing one then logs the
    // Listen error, so the captured text is these three lines in this order.
    EXPECT_TRUE(kor::rest::NewServer("/api/evse-abl", {sock, "unix", ""}, {}));
    EXPECT_FALSE(kor::rest::NewServer("/api/evse-abl", {file.string(), "unix", ""}, {}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Listening on: unix:" + sock + " with URI: /api/evse-abl\n" +
                  "Listening on: unix:" + file.string() + " with URI: /api/evse-abl\n" +
                  "listen unix " + file.string() + ": bind: address already in use\n");
}

TEST(Listen, ServesOverTcp) {
    // Port 0 lets the system choose a free port, and port() reads back the one chosen.
    auto listener = kor::rest::Listen("tcp", "127.0.0.1:0", "");
    ASSERT_TRUE(listener) << listener.error().message();
    const uint16_t port = listener->port();
    ASSERT_NE(port, 0);

    kor::rest::Server server("/api/e-mobility");
    server.AddRoute("GET", "/state", [](const kor::rest::Request&) {
        return std::optional<kor::rest::Response>(kor::rest::Response{"text/plain", 200, "ok"});
    });
    server.Start(std::move(listener.value()));

    // httplib's client shows the server also answers an ordinary HTTP client over tcp.
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/api/e-mobility/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");
    // A second listener on the same port is refused.
    EXPECT_FALSE(kor::rest::Listen("tcp", "127.0.0.1:" + std::to_string(port), ""));
}

}  // namespace
