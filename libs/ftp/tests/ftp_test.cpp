/*
 * Tests the FTP/SFTP upload handler end to end. The handler reads server and credential settings
 * from two JSON files under a device root that is shared by the whole process, checks them, and
 * uploads local files to Python peer servers that are started once per binary. Each FtpTest resets
 * the cfglog and data trees and writes two sample files. writeSettings then writes both settings
 * files, and handler() builds a handler that reads them; a handler already built still picks up
 * newly written settings on its next call. Server tests read the peer's "commands" log and count
 * only the lines added since a saved size, to see which protocol verbs the handler sent.
 */
#include "kor/ftp/ftp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kor/base/base64.hpp"
#include "kor/base/paths.hpp"
#include "kor/log/log.hpp"
#include "kor/testsupport/paths.hpp"
#include "kor/testsupport/script_server.hpp"
#include "kor/testsupport/stderr_capture.hpp"
#include "kor/testsupport/temp_dir.hpp"
#include "kor/testsupport/wait.hpp"

namespace {

namespace fs = std::filesystem;
using kor::ftp::protocol;
using kor::testsupport::readFile;
using kor::testsupport::ScriptServer;
using kor::testsupport::SilentListener;
using kor::testsupport::StderrCapture;
using kor::testsupport::TempDir;
using namespace std::chrono_literals;

// Credentials that the peer servers are started with and that writeSettings stores by default.
// Several tests check that no part of the password ever reaches captured stderr.
constexpr const char* kUser = "exporter";
constexpr const char* kPassword = "s3cret-Pa55";

// One device root for the whole test binary (it is read once per process).
const TempDir& root() {
    // A function-local static: the directory is made on the first call and kept until the process
    // exits, so every test in the binary shares it.
    static const TempDir dir("kor-ftp-root");
    // The lambda runs only once, while this static is initialized, so KOR_DEVICE_ROOT is set
    // before any handler exists. handler(), the quick lambda and the cancel test call root() first
    // for exactly this reason.
    static const bool set = [] {
        ::setenv("KOR_DEVICE_ROOT", dir.path().c_str(), 1);
        return true;
    }();
    (void)set;
    return dir;
}

// The servers start once per test binary, when a test first needs them.
ScriptServer& ftpServer() {
    // Started lazily on the first call and reused by every later test. The script receives the
    // same user and password that writeSettings writes by default, so a default login succeeds.
    static ScriptServer server(kor::testsupport::sourceDir() / "libs/ftp/tests/ftp_server.py",
                               {"--user", kUser, "--password", kPassword});
    return server;
}

// The SFTP peer, started the same way. Later, server.extra() supplies the two fields of a host key
// that differs from the one this server presents.
ScriptServer& sftpServer() {
    static ScriptServer server(kor::testsupport::sourceDir() / "libs/ftp/tests/sftp_server.py",
                               {"--user", kUser, "--password", kPassword});
    return server;
}

// Splits a file into lines with getline, which drops each '\n'. A last line without a newline is
// still kept, and an empty file gives an empty vector. Callers compare whole lines against verbs
// such as "STOR".
std::vector<std::string> lines(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(readFile(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Accepts an error message worded either "timed out" or "timeout", so one matcher serves both the
// FTP and the SFTP paths.
auto TimedOut() { return ::testing::ContainsRegex("(timed out|timeout)"); }

// Keeps only the permission bits, so a regular file with st_mode 0100600 gives 0600. If stat
// fails, a test failure is recorded and the zeroed struct yields 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class FtpTest : public ::testing::Test {
protected:
    // Errors go into ec, so removing trees that do not exist yet (the first test) is not a
    // failure. Recreating the folders leaves every test with no settings files.
    void SetUp() override {
        std::error_code ec;
        fs::remove_all(root() / "cfglog", ec);
        fs::remove_all(root() / "data", ec);
        fs::create_directories(root() / "cfglog/system");
        fs::create_directories(root() / "data/apps/datalogger/tmp");
        csv_ =
            root().write("data/apps/datalogger/tmp/a.csv", "\xEF\xBB\xBFtime;value\r\n1;2,5\r\n");
        std::string zip(70000, '\0');
        // Binary content: i * 7919 % 251 gives bytes 0..250, including NUL, CR and LF. For
        // example, i = 1 gives 138. The file is 70000 bytes, more than 65536.
        for (std::size_t i = 0; i < zip.size(); ++i) zip[i] = static_cast<char>(i * 7919 % 251);
        zipContent_ = zip;
        zip_ = root().write("data/apps/datalogger/tmp/b.zip", zip);
        kor::log::InitLogger("debug", true);
    }

    // Writes both files the handler reads. The password is stored Base64-encoded, in the same
    // format AddServer writes, so a password with control characters still yields valid JSON.
    // Server, mode and user are pasted in unescaped.
    static void writeSettings(int proto, const std::string& server, int port,
                              const std::string& mode, const std::string& user = kUser,
                              const std::string& password = kPassword) {
        root().write("cfglog/system/ftp.json", "{\"protocol\":" + std::to_string(proto) +
                                                   ",\"server\":\"" + server +
                                                   "\",\"port\":" + std::to_string(port) +
                                                   ",\"ftpmode\":\"" + mode + "\"}\n");
        root().write("cfglog/auth/ftp.json", "{\"username\":\"" + user + "\",\"password\":\"" +
                                                 kor::base64::Encode(password) + "\"}\n");
    }

    // Calls root() first so the environment variable exists when the handler resolves
    // kGeneralConfigFile and kAuthFile. Each call returns a new handler with default options.
    static std::unique_ptr<kor::ftp::Handler> handler() {
        root();
        return kor::ftp::NewFTPHandler(kor::ftp::kGeneralConfigFile, kor::ftp::kAuthFile);
    }

    // Paths of the sample files written in SetUp. zipContent_ keeps the exact bytes to compare
    // with what the server stored.
    fs::path csv_;
    fs::path zip_;
    std::string zipContent_;
};

// Tests that talk to the Python peers; skipped where they cannot start.
class FtpTestWithServers : public FtpTest {
protected:
    void SetUp() override {
        FtpTest::SetUp();
        // The skip comes after the base SetUp, so the fixture's files exist even though no server
        // is started.
        if (!ScriptServer::available()) GTEST_SKIP() << "cannot start the test servers here";
    }
};

// Trailing slashes collapse to one separator. With an empty folder, FTP sends the bare name while
// SFTP sends "/a.csv", and a leading "/" is kept for both.
TEST(RemotePath, FolderAndNameAsEachProtocolWantsThem) {
    struct Case {
        const char* folder;
        protocol p;
        const char* want;
    };
    const Case cases[] = {
        {"exports///", protocol::FTP, "exports/a.csv"},
        {"exports///", protocol::SFTP, "exports/a.csv"},
        {"", protocol::FTP, "a.csv"},
        {"", protocol::SFTP, "/a.csv"},
        {"/", protocol::FTP, "/a.csv"},
        {"/srv/in/", protocol::SFTP, "/srv/in/a.csv"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kor::ftp::RemotePath(c.folder, "a.csv", c.p), c.want) << c.folder;
    }
}

// The cases show the order of the checks: protocol first (cfg(-1, "", 0, "") reports only the
// protocol), then server, port and username. Port 70000 passes, and an empty message means no
// error.
TEST(Validation, SettingsAndFolders) {
    using kor::ftp::ServerConfig;
    auto cfg = [](int proto, std::string server, int port, std::string user) {
        ServerConfig c;
        c.Protocol = static_cast<protocol>(proto);
        c.Server = std::move(server);
        c.Port = port;
        c.Username = std::move(user);
        return c;
    };
    struct Case {
        ServerConfig config;
        const char* want;
    };
    const Case cases[] = {
        {cfg(2, "files", 21, "u"), "Invalid protocol specified"},
        {cfg(-1, "", 0, ""), "Invalid protocol specified"},
        {cfg(0, "", 21, "u"), "No FTP server specified"},
        {cfg(1, "files", 0, "u"), "Invalid port number"},
        {cfg(1, "files", -22, "u"), "Invalid port number"},
        {cfg(0, "files", 21, ""), "No username specified"},
        {cfg(1, "files", 70000, "u"), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kor::ftp::validateServerConfig(c.config).message(), c.want) << c.want;
    }
    // Non-ASCII letters and spaces are allowed in a folder name; CR, LF, tab and DEL are refused.
    EXPECT_FALSE(kor::ftp::ValidateFolder("exports/Zähler 2024"));
    for (const char* bad : {"a\r\nDELE b", "a\nb", "tab\there", "del\x7f"}) {
        EXPECT_EQ(kor::ftp::ValidateFolder(bad).message(), "invalid ftp folder") << bad;
    }
}

TEST_F(FtpTest, MissingSettingsFilesAreCreatedEmptyWithSafeModes) {
    // umask is pinned around creation, so the 0644 expected for the system file does not depend on
    // the runner. The auth folder and file are expected to be 0700 and 0600.
    const mode_t old = ::umask(022);
    auto h = handler();
    auto cfg = h->GetConfig();
    ::umask(old);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(*cfg, kor::ftp::ServerConfig{});
    EXPECT_EQ(readFile(root() / "cfglog/system/ftp.json"),
              "{\"protocol\":0,\"server\":\"\",\"port\":0,\"ftpmode\":\"\"}\n");
    EXPECT_EQ(readFile(root() / "cfglog/auth/ftp.json"), "{\"username\":\"\",\"password\":\"\"}\n");
    EXPECT_EQ(modeOf(root() / "cfglog/auth"), 0700u);
    EXPECT_EQ(modeOf(root() / "cfglog/auth/ftp.json"), 0600u);
    EXPECT_EQ(modeOf(root() / "cfglog/system/ftp.json"), 0644u);

    // With empty settings an upload fails at the connection.
    EXPECT_TRUE(h->Upload(csv_, "exports"));
}

// An auth file cut off mid-string makes GetConfig fail. The file keeps its bytes instead of being
// reset to defaults, and Upload returns that same error.
TEST_F(FtpTest, SettingsFileThatCannotBeReadIsLeftAloneAndItsErrorReturned) {
    StderrCapture capture;
    const std::string broken = "{\"username\":\"exporter\",\"password\":\"s3cret-Pa55";
    root().write("cfglog/system/ftp.json", "{\"protocol\":0,\"server\":\"files\",\"port\":21}");
    root().write("cfglog/auth/ftp.json", broken);
    auto h = handler();
    auto cfg = h->GetConfig();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(readFile(root() / "cfglog/auth/ftp.json"), broken);
    EXPECT_EQ(h->Upload(csv_, "").message(), cfg.error().message());

    // A value of the wrong type is not "read as far as it goes" either.
    root().write("cfglog/system/ftp.json", "{\"protocol\":\"sftp\",\"server\":\"files\"}");
    cfg = h->GetConfig();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(readFile(root() / "cfglog/system/ftp.json"),
              "{\"protocol\":\"sftp\",\"server\":\"files\"}");
    // The wrong-type protocol is logged exactly once, with the file path and a "json" prefix. No
    // reset happens, and the password text in the broken auth file is never echoed.
    EXPECT_EQ(capture.countPrefix("Reading SFTP config file " +
                                  kor::devicePath(kor::ftp::kGeneralConfigFile) + " failed: json"),
              1u);
    EXPECT_EQ(capture.text().find("Initializing new config"), std::string::npos);
    EXPECT_EQ(capture.text().find("s3cret"), std::string::npos) << capture.text();
}

// Decoding stops at offset 8, the first '!'. The bytes decoded before that become the password,
// and a single log line reports the offset.
TEST_F(FtpTest, PasswordThatIsNotBase64IsUsedAsFarAsItDecodes) {
    writeSettings(0, "files", 21, "");
    root().write("cfglog/auth/ftp.json", "{\"username\":\"u\",\"password\":\"Zm9vYmFy!!!!\"}");
    StderrCapture capture;
    auto cfg = handler()->GetConfig();
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg->Password, "foobar");
    EXPECT_EQ(
        capture.countLine("Decoding FTP password failed: illegal base64 data at input byte 8"), 1u);
}

// AddServer validates first: a port of 0 returns the validation message, logs it, and writes no
// file. A valid config stores protocol SFTP as 1 and the password Base64-encoded, and reads back
// equal.
TEST_F(FtpTest, AddServerChecksEncodesAndDeleteServerEmpties) {
    auto h = handler();
    kor::ftp::ServerConfig cfg;
    cfg.Protocol = protocol::SFTP;
    cfg.Server = "files.example";
    cfg.Port = 22;
    cfg.Username = "u";
    cfg.Password = "pw";
    {
        StderrCapture capture;
        auto bad = cfg;
        bad.Port = 0;
        EXPECT_EQ(h->AddServer(bad).message(), "Invalid port number");
        EXPECT_EQ(capture.countLine("Invalid server configuration: Invalid port number"), 1u);
        EXPECT_FALSE(fs::exists(root() / "cfglog/system/ftp.json"));
    }
    const mode_t old = ::umask(022);
    ASSERT_FALSE(h->AddServer(cfg));
    ::umask(old);
    EXPECT_EQ(readFile(root() / "cfglog/system/ftp.json"),
              "{\"protocol\":1,\"server\":\"files.example\",\"port\":22,\"ftpmode\":\"\"}\n");
    EXPECT_EQ(readFile(root() / "cfglog/auth/ftp.json"),
              "{\"username\":\"u\",\"password\":\"cHc=\"}\n");
    EXPECT_EQ(modeOf(root() / "cfglog/auth/ftp.json"), 0600u);
    auto back = h->GetConfig();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, cfg);

    // DeleteServer empties both credential fields but keeps the auth file at 0600.
    ASSERT_FALSE(h->DeleteServer());
    EXPECT_EQ(readFile(root() / "cfglog/auth/ftp.json"), "{\"username\":\"\",\"password\":\"\"}\n");
    EXPECT_EQ(modeOf(root() / "cfglog/auth/ftp.json"), 0600u);
}

TEST_F(FtpTestWithServers, UploadsCsvAndZipInEitherTransferMode) {
    ScriptServer& server = ftpServer();
    const fs::path home = server.dir() / "home";
    fs::create_directories(home / "exports");
    struct Case {
        const char* mode;
        bool passive;
    };
    // Only the exact lowercase "passive" selects passive mode; "PASSIVE" and "" both give active
    // transfers.
    const Case cases[] = {{"passive", true}, {"active", false}, {"PASSIVE", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove(home / "exports/a.csv");
        fs::remove(home / "b.zip");
        writeSettings(0, "127.0.0.1", server.port(), c.mode);
        // The commands log is shared by every test in the binary, so counting starts at its
        // current size.
        const std::size_t before = lines(server.dir() / "commands").size();
        auto h = handler();
        ASSERT_FALSE(h->Upload(csv_, "exports///"));
        ASSERT_FALSE(h->Upload(zip_, ""));
        EXPECT_EQ(readFile(home / "exports/a.csv"), readFile(csv_));
        EXPECT_EQ(readFile(home / "b.zip"), zipContent_);

        const auto all = lines(server.dir() / "commands");
        // The cast to long fits the iterator difference type for the offset.
        const std::vector<std::string> sent(all.begin() + static_cast<long>(before), all.end());
        auto count = [&](const char* verb) { return std::count(sent.begin(), sent.end(), verb); };
        EXPECT_EQ(count("STOR"), 2);
        if (c.passive) {
            EXPECT_EQ(count("EPSV") + count("PASV"), 2);
            EXPECT_EQ(count("EPRT") + count("PORT"), 0);
        } else {
            EXPECT_EQ(count("EPRT") + count("PORT"), 2);
            EXPECT_EQ(count("EPSV") + count("PASV"), 0);
        }
        // No CWD is sent: the folder travels inside the STOR path, and "exports///" arrives as
        // exports/a.csv.
        EXPECT_EQ(count("CWD"), 0);
    }
    // An existing file is replaced; a folder name is sent as it stands.
    fs::create_directories(home / "my exports/100%");
    root().write("data/apps/datalogger/tmp/a.csv", "second");
    // A space and a '%' in the folder reach the server unchanged, and an existing remote file is
    // overwritten.
    ASSERT_FALSE(handler()->Upload(csv_, "my exports/100%"));
    ASSERT_FALSE(handler()->Upload(csv_, "exports"));
    EXPECT_EQ(readFile(home / "my exports/100%/a.csv"), "second");
    EXPECT_EQ(readFile(home / "exports/a.csv"), "second");
}

// Reuses one handler and rewrites the settings between calls. The 550 for a missing remote folder
// and the 530 for a wrong password come from the server's reply, whose code starts the message.
TEST_F(FtpTestWithServers, FtpFailuresAreReportedWithTheServersAnswer) {
    ScriptServer& server = ftpServer();
    StderrCapture capture;
    writeSettings(0, "127.0.0.1", server.port(), "passive");
    auto h = handler();

    // The folder is not created.
    kor::Error err = h->Upload(csv_, "no/such/folder");
    EXPECT_EQ(err.message().substr(0, 4), "550 ") << err.message();
    EXPECT_EQ(capture.countLine("Upload of file " + csv_.string() + " failed: " + err.message()),
              1u);

    // Nothing reaches the server when the local file is missing.
    const std::size_t before = lines(server.dir() / "commands").size();
    const std::string missing = (root() / "data/apps/datalogger/tmp/none.csv").string();
    EXPECT_EQ(h->Upload(missing, "").message(), "open " + missing + ": no such file or directory");
    EXPECT_EQ(lines(server.dir() / "commands").size(), before);

    writeSettings(0, "127.0.0.1", server.port(), "passive", kUser, "wrong-Pa55");
    err = h->Upload(csv_, "");
    EXPECT_EQ(err.message().substr(0, 4), "530 ") << err.message();

    // Protocol 2 fails at upload with its own message, logged with the file name.
    writeSettings(2, "127.0.0.1", server.port(), "");
    EXPECT_EQ(h->Upload(csv_, "").message(), "Unsupported protocol identifier: 2");
    EXPECT_EQ(capture.countLine("Upload of file " + csv_.string() +
                                " failed: Unsupported protocol identifier: 2"),
              1u);

    // Whatever failed, no password and no URL with one was logged.
    const std::string log = capture.text();
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong-Pa55"), std::string::npos) << log;
}

// Four injection attempts, through folder, file name, password and server address, are each
// refused before connecting. The unchanged command count proves nothing reached the server.
TEST_F(FtpTestWithServers, NothingInTheSettingsOrNamesCanAddProtocolLines) {
    ScriptServer& server = ftpServer();
    writeSettings(0, "127.0.0.1", server.port(), "passive");
    const std::size_t before = lines(server.dir() / "commands").size();
    auto h = handler();
    EXPECT_EQ(h->Upload(csv_, "x\r\nDELE exports/a.csv").message(), "invalid ftp folder");
    const std::string badName = (root() / "data/apps/datalogger/tmp/a\r\nDELE x.csv").string();
    // CR and LF are legal in a POSIX file name. The file really exists, so the refusal comes from
    // the name check and not from a missing file.
    root().write("data/apps/datalogger/tmp/a\r\nDELE x.csv", "x");
    EXPECT_EQ(h->Upload(badName, "").message(), "invalid file name for upload: " + badName);
    writeSettings(0, "127.0.0.1", server.port(), "passive", kUser, "pw\r\nDELE x");
    EXPECT_EQ(h->Upload(csv_, "").message(), "FTP user name or password holds control characters");
    writeSettings(0, "127.0.0.1/x?y", server.port(), "passive");
    EXPECT_EQ(h->Upload(csv_, "").message(), "invalid server address \"127.0.0.1/x?y\"");
    EXPECT_EQ(lines(server.dir() / "commands").size(), before);
}

// The first SFTP connection writes one known_hosts line for "[host]:port" with an ed25519 key.
// Later uploads must present that same key.
TEST_F(FtpTestWithServers, SftpUploadPinsTheHostKeyAndRefusesAChangedOne) {
    ScriptServer& server = sftpServer();
    const fs::path files = server.dir() / "root";
    fs::create_directories(files / "exports");
    writeSettings(1, "127.0.0.1", server.port(), "passive");
    auto h = handler();
    ASSERT_FALSE(h->Upload(csv_, "exports///"));
    ASSERT_FALSE(h->Upload(zip_, ""));
    EXPECT_EQ(readFile(files / "exports/a.csv"), readFile(csv_));
    EXPECT_EQ(readFile(files / "b.zip"), zipContent_);

    const fs::path knownHosts = root() / "data/apps/datalogger/known_hosts";
    const auto pinned = lines(knownHosts);
    ASSERT_EQ(pinned.size(), 1u);
    const std::string entry = "[127.0.0.1]:" + std::to_string(server.port());
    // rfind with position 0 returns 0 only when the line starts with the entry and the key type.
    EXPECT_EQ(pinned[0].rfind(entry + " ssh-ed25519 AAAA", 0), 0u) << pinned[0];

    // The same key again: accepted; an existing file is replaced.
    root().write("data/apps/datalogger/tmp/a.csv", "second");
    ASSERT_FALSE(h->Upload(csv_, "exports"));
    EXPECT_EQ(readFile(files / "exports/a.csv"), "second");
    EXPECT_EQ(lines(knownHosts), pinned);

    // The server now shows another key than the pinned one.
    root().write("data/apps/datalogger/known_hosts",
                 entry + " " + server.extra().at(0) + " " + server.extra().at(1) + "\n");
    // Removing the remote file first lets the exists check show that a refused upload wrote
    // nothing.
    fs::remove(files / "exports/a.csv");
    StderrCapture capture;
    const kor::Error err = h->Upload(csv_, "exports");
    EXPECT_EQ(err.message(), "host key of " + entry + " does not match the key pinned in " +
                                 knownHosts.string() +
                                 " (remove that entry if the server's key was changed on purpose)");
    EXPECT_FALSE(fs::exists(files / "exports/a.csv"));
    EXPECT_EQ(capture.countLine("SFTP: unable to connect: " + err.message()), 1u);
    EXPECT_EQ(capture.countLine("Upload of file " + csv_.string() + " failed: " + err.message()),
              1u);
    // A mismatch leaves the pinned entry in place; it is neither replaced nor deleted.
    EXPECT_EQ(readFile(knownHosts),
              entry + " " + server.extra().at(0) + " " + server.extra().at(1) + "\n");
}

// A wrong password is logged once as a connection failure. A missing remote folder fails without
// adding a second "unable to connect" line, but still logs the upload failure.
TEST_F(FtpTestWithServers, SftpFailures) {
    ScriptServer& server = sftpServer();
    StderrCapture capture;
    writeSettings(1, "127.0.0.1", server.port(), "", kUser, "wrong-Pa55");
    auto h = handler();
    kor::Error err = h->Upload(csv_, "exports");
    ASSERT_TRUE(err);
    EXPECT_EQ(capture.countLine("SFTP: unable to connect: " + err.message()), 1u);

    writeSettings(1, "127.0.0.1", server.port(), "");
    err = h->Upload(csv_, "no/such/folder");
    ASSERT_TRUE(err);
    // capture keeps everything since it was built, so the count stays 1 from the first failure.
    EXPECT_EQ(capture.countPrefix("SFTP: unable to connect"), 1u);
    EXPECT_EQ(capture.countLine("Upload of file " + csv_.string() + " failed: " + err.message()),
              1u);
    EXPECT_EQ(capture.text().find("wrong-Pa55"), std::string::npos);
}

// TestSettings logs in over FTP and sends one FEAT and one PASV to probe passive mode, but never
// STOR. The same call also succeeds against the SFTP peer.
TEST_F(FtpTestWithServers, TestSettingsLogsInAndProbesTheTransferMode) {
    writeSettings(0, "127.0.0.1", ftpServer().port(), "passive");
    auto h = handler();
    const std::size_t before = lines(ftpServer().dir() / "commands").size();
    EXPECT_FALSE(h->TestSettings());
    const auto all = lines(ftpServer().dir() / "commands");
    const std::vector<std::string> sent(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "FEAT"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "PASV"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "STOR"), 0);

    writeSettings(1, "127.0.0.1", sftpServer().port(), "");
    EXPECT_FALSE(h->TestSettings());

    StderrCapture capture;
    writeSettings(0, "127.0.0.1", ftpServer().port(), "", kUser, "wrong-Pa55");
    const kor::Error err = h->TestSettings();
    EXPECT_EQ(err.message().substr(0, 4), "530 ");
    // A login failure is logged twice, with two different prefixes, and each carries the server's
    // 530 reply.
    EXPECT_EQ(capture.countLine("Unable to connect: " + err.message()), 1u);
    EXPECT_EQ(capture.countLine("TestSettings failed: " + err.message()), 1u);
}

TEST_F(FtpTestWithServers, APeerThatNeverAnswersEndsTheCallWithATimeOut) {
    // A peer that takes connections and never sends anything.
    SilentListener silent;
    // Short bounds only for the waits that are meant to run out.
    auto quick = [](std::chrono::milliseconds connect, std::chrono::milliseconds io) {
        root();
        kor::ftp::Options o;
        o.connectTimeout = connect;
        o.ioTimeout = io;
        return kor::ftp::NewFTPHandler(kor::ftp::kGeneralConfigFile, kor::ftp::kAuthFile, o);
    };
    for (int proto : {0, 1}) {
        writeSettings(proto, "127.0.0.1", silent.port(), "passive");
        // Only the connect bound is short, so the 10 s I/O bound cannot be what ends this wait on
        // a silent peer.
        const kor::Error err = quick(300ms, 10s)->Upload(csv_, "exports");
        EXPECT_THAT(err.message(), TimedOut());
    }
    // A server that takes the upload and then says nothing more.
    writeSettings(0, "127.0.0.1", ftpServer().port(), "passive");
    root().write("data/apps/datalogger/tmp/stall.csv", "x");
    // The reverse: connecting is allowed 10 s and I/O 1 s. The FTP peer accepts stall.csv and then
    // stays silent, so the I/O bound must fire.
    const kor::Error err =
        quick(10s, 1s)->Upload((root() / "data/apps/datalogger/tmp/stall.csv").string(), "");
    EXPECT_THAT(err.message(), TimedOut());

    // The SFTP peer stalls on the same file and must also end with a time-out.
    writeSettings(1, "127.0.0.1", sftpServer().port(), "");
    const kor::Error sftpErr =
        quick(10s, 1s)->Upload((root() / "data/apps/datalogger/tmp/stall.csv").string(), "");
    EXPECT_THAT(sftpErr.message(), TimedOut());
}

// A stop request ends an upload that waits for the server, however long its
// bounds would still wait, and refuses the next one.
TEST_F(FtpTestWithServers, ACancelEndsTheUploadInProgressAndRefusesNewOnes) {
    std::stop_source stop;
    kor::ftp::Options o;
    // A 10-minute I/O bound ensures that only the stop request can end the stalled upload within
    // the test's run time.
    o.ioTimeout = 10min;
    o.cancel = stop.get_token();
    root();
    auto ftp = kor::ftp::NewFTPHandler(kor::ftp::kGeneralConfigFile, kor::ftp::kAuthFile, o);
    // The server takes the upload of this file and then says nothing more.
    writeSettings(0, "127.0.0.1", ftpServer().port(), "passive");
    const auto stall = root().write("data/apps/datalogger/tmp/stall.csv", "x");
    const auto stors = [] {
        const auto all = lines(ftpServer().dir() / "commands");
        return std::count(all.begin(), all.end(), "STOR");
    };
    const auto before = stors();
    kor::Error err;
    // err is written on the upload thread and read only after join, which orders the two accesses.
    std::thread upload([&] { err = ftp->Upload(stall.string(), ""); });
    // One more STOR than before means the upload reached the transfer and is now waiting on the
    // stalled peer.
    EXPECT_TRUE(kor::testsupport::waitFor([&] { return stors() > before; }));
    stop.request_stop();
    upload.join();
    EXPECT_EQ(err.message(), "transfer cancelled");
    // After a stop, the same handler refuses new uploads at once. The STOR count rising by exactly
    // one shows this second call never reached the server.
    EXPECT_EQ(ftp->Upload(csv_, "").message(), "transfer cancelled");
    EXPECT_EQ(stors(), before + 1);
}

}  // namespace
