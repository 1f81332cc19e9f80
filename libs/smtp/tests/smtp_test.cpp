/*
 * Unit tests of the address rules, the attachment parts and the header encoding, plus fixture
 * tests that run the handler against settings files under a temporary device root. The delivery
 * tests talk to a Python SMTP peer that is started once per binary. The peer records one event per
 * line in a file in its directory and stores each message it accepts. A test takes mark() before
 * sending, reads eventsSince that mark, and waits with quitSince for the final QUIT. The device
 * root must be in the environment before the first path is resolved, so every fixture helper goes
 * through root().
 */
#include "kor/smtp/smtp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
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

namespace {

namespace fs = std::filesystem;
using kor::testsupport::readFile;
using kor::testsupport::ScriptServer;
using kor::testsupport::SilentListener;
using kor::testsupport::StderrCapture;
using kor::testsupport::TempDir;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The credentials the peer accepts. The logging tests also search the captured output for this
// password.
constexpr const char* kUser = "logger";
constexpr const char* kPassword = "m4il-Secret";

// One device root for the whole test binary (it is read once per process).
const TempDir& root() {
    // Both statics are set up on the first call, so KOR_DEVICE_ROOT is set once, before any
    // handler resolves a device path. The directory lives until the binary ends.
    static const TempDir dir("kor-smtp-root");
    static const bool set = [] {
        ::setenv("KOR_DEVICE_ROOT", dir.path().c_str(), 1);
        return true;
    }();
    (void)set;
    return dir;
}

// Started once per test binary, when a test first needs it.
ScriptServer& smtpServer() {
    // Started on first use with the same credentials as kUser and kPassword. Its directory also
    // holds the test CA ("ca.pem"), the events file and the stored mails.
    static ScriptServer server(kor::testsupport::sourceDir() / "libs/smtp/tests/smtp_server.py",
                               {"--user", kUser, "--password", kPassword});
    return server;
}

// The file's lines without their '\n'. A file that ends in '\n' gives no empty last line.
std::vector<std::string> lines(const fs::path& p) {
    std::vector<std::string> out;
    std::istringstream in(readFile(p));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Keeps only the permission bits, so the result compares directly with 0600 and 0700. A failed
// stat is reported and gives 0 from the zeroed struct.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Builds a full ServerConfig in one call. Username and password default to empty for cases without
// authentication.
kor::smtp::ServerConfig config(std::string recipient, std::string server, int port, bool tls,
                               bool auth, std::string user = "", std::string password = "") {
    kor::smtp::ServerConfig c;
    c.Recipient = std::move(recipient);
    c.Server = std::move(server);
    c.Port = port;
    c.TLS = tls;
    c.Authentication = auth;
    c.Username = std::move(user);
    c.Password = std::move(password);
    return c;
}

// The head and text part as the export schedule writes them.
const std::string kHead =
    "From: device <ops@example.com>\r\n"
    "To: ops@example.com\r\n"
    "Subject: Export (S/N: 123)\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"simpleboundary\"\r\n"
    "\r\n--simpleboundary\r\n"
    "Content-Type: text/plain; charset=\"utf-8\"\r\n"
    "Content-Transfer-Encoding: 7bit\r\n"
    "\r\nAttached, please find the CSV export file.\r\n"
    ".a line that starts with a dot\r\n";

// Each test starts with the settings and data removed. cfglog/system is recreated but cfglog/auth
// is not, so the code under test creates that directory and sets its mode.
class SmtpTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        fs::remove_all(root() / "cfglog", ec);
        fs::remove_all(root() / "data", ec);
        fs::create_directories(root() / "cfglog/system");
        csv_ = root().write("data/x.csv", "time;value\r\n1;2,5\r\n");
        // A 1000-byte binary file that includes zero bytes, so the zip part is checked on content
        // that is not text.
        std::string zip(1000, '\0');
        for (std::size_t i = 0; i < zip.size(); ++i) zip[i] = static_cast<char>(i * 31 % 256);
        zip_ = root().write("data/y.zip", zip);
        kor::log::InitLogger("debug", true);
    }

    // Writes the files the way another service would, without AddServer's checks, so a test can
    // store settings that AddServer refuses or that the peer's script reacts to. The values are
    // pasted in without JSON escaping, so they must need none. The password is stored in base64,
    // as AddServer stores it.
    static void writeSettings(const kor::smtp::ServerConfig& c) {
        root().write("cfglog/system/smtp.json",
                     "{\"recipient\":\"" + c.Recipient + "\",\"server\":\"" + c.Server +
                         "\",\"port\":" + std::to_string(c.Port) +
                         ",\"tls\":" + (c.TLS ? "true" : "false") +
                         ",\"authentication\":" + (c.Authentication ? "true" : "false") + "}");
        root().write("cfglog/auth/smtp.json", "{\"username\":\"" + c.Username +
                                                  "\",\"password\":\"" +
                                                  kor::base64::Encode(c.Password) + "\"}");
    }

    // A handler that trusts the test CA; `local` says which servers count as
    // this device; `connect` and `io` bound the waits (short ones only where a
    // test waits for them to pass).
    static std::unique_ptr<kor::smtp::Handler> handler(bool trustTestCa = true, bool local = true,
                                                       std::chrono::milliseconds connect = 10s,
                                                       std::chrono::milliseconds io = 10s) {
        // Sets the device root before the handler resolves its paths.
        root();
        kor::smtp::Options o;
        // Without the test CA, verifying the peer's certificate during STARTTLS fails, as one test
        // expects.
        if (trustTestCa) o.caFile = (smtpServer().dir() / "ca.pem").string();
        // No server counts as this device, so credentials without TLS are withheld even from
        // 127.0.0.1.
        if (!local) o.isLocalServer = [](std::string_view) { return false; };
        o.connectTimeout = connect;
        o.ioTimeout = io;
        return kor::smtp::NewSMTPHandler(kor::smtp::kGeneralConfigFile, kor::smtp::kAuthFile, o);
    }

    // Events the server logged since the mark.
    static std::vector<std::string> eventsSince(std::size_t mark) {
        // A mark beyond the file's current length gives no events rather than an invalid iterator.
        const auto all = lines(smtpServer().dir() / "events");
        return {all.begin() + static_cast<long>(std::min(mark, all.size())), all.end()};
    }
    static std::size_t mark() { return lines(smtpServer().dir() / "events").size(); }
    // Waits (bounded) for the server to log QUIT: the client always ends so.
    static bool quitSince(std::size_t m) {
        // At most 200 polls 10 ms apart, about two seconds in all, because the peer may log QUIT
        // after SendMail has returned.
        for (int i = 0; i < 200; ++i) {
            const auto ev = eventsSince(m);
            if (std::find(ev.begin(), ev.end(), "quit") != ev.end()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    fs::path csv_;
    fs::path zip_;
};

// Tests that talk to the Python peer; skipped where it cannot start.
class SmtpTestWithServers : public SmtpTest {
protected:
    // Runs the fixture's setup first. The skip leaves every test of this class unrun where the
    // peer cannot start.
    void SetUp() override {
        SmtpTest::SetUp();
        if (!ScriptServer::available()) GTEST_SKIP() << "cannot start the test servers here";
    }
};

// Each case stops at the first failing rule, so the all-empty config reports only the recipient.
// Refused: a space or CRLF in the address, an empty local part, a leading '-' in a label, an empty
// label, and a 64-character label. Accepted: a 63-character label, and port 70000, since only
// ports of 0 or less are refused.
TEST(Validation, ServerConfigRulesInOrder) {
    struct Case {
        kor::smtp::ServerConfig config;
        const char* want;
    };
    const Case cases[] = {
        {config("", "", 0, false, false), "No E-Mail recipient specified"},
        {config("a b@example.com", "mx", 25, false, false),
         "Format of recipient e-mail address is invalid"},
        {config("@example.com", "mx", 25, false, false),
         "Format of recipient e-mail address is invalid"},
        {config("a@-example.com", "mx", 25, false, false),
         "Format of recipient e-mail address is invalid"},
        {config("a@example..com", "mx", 25, false, false),
         "Format of recipient e-mail address is invalid"},
        {config("a@example.com\r\nRCPT TO:<b@c>", "mx", 25, false, false),
         "Format of recipient e-mail address is invalid"},
        {config("a@" + std::string(64, 'x') + ".com", "mx", 25, false, false),
         "Format of recipient e-mail address is invalid"},
        {config("ops@example.com", "", 25, false, false), "No SMTP server specified"},
        {config("ops@example.com", "mx", 0, false, false), "Invalid port number"},
        {config("ops@example.com", "mx", -25, false, false), "Invalid port number"},
        {config("ops@example.com", "mx", 25, false, true, "", ""),
         "Authentication should be used, but no username is specified"},
        {config("ops@example.com", "mx", 25, false, true, "u", ""),
         "Authentication should be used, but no password is specified"},
        {config("o.p+s!#$%&'*/=?^_`{|}~-@localhost", "mx", 70000, false, false), ""},
        {config("ops@a-b.example.com", "mx", 25, true, true, "u", "p"), ""},
        {config("a@" + std::string(63, 'x') + ".com", "mx", 25, false, false), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kor::smtp::validateServerConfig(c.config).message(), c.want)
            << c.config.Recipient;
    }
    // Exact matches only, so another loopback address does not count as this device.
    EXPECT_TRUE(kor::smtp::isLocalServer("localhost"));
    EXPECT_TRUE(kor::smtp::isLocalServer("127.0.0.1"));
    EXPECT_TRUE(kor::smtp::isLocalServer("::1"));
    EXPECT_FALSE(kor::smtp::isLocalServer("mail.example.com"));
    EXPECT_FALSE(kor::smtp::isLocalServer("127.0.0.2"));
}

TEST(Attachment, Base64LinesOf76) {
    // 57 bytes encode to exactly 76 characters, which is one line. 58 bytes give 80 characters:
    // one full line and a line of 4.
    EXPECT_EQ(kor::smtp::prepareAttachment(""), "");
    const std::string b57 = kor::base64::Encode(std::string(57, 'a'));
    ASSERT_EQ(b57.size(), 76u);
    EXPECT_EQ(kor::smtp::prepareAttachment(b57), b57 + "\r\n");
    const std::string b58 = kor::base64::Encode(std::string(58, 'a'));
    EXPECT_EQ(kor::smtp::prepareAttachment(b58),
              b58.substr(0, 76) + "\r\n" + b58.substr(76) + "\r\n");
    EXPECT_EQ(b58.size() - 76, 4u);
}

TEST(Attachment, PartHeadByExtension) {
    TempDir dir;
    // An empty file gives the part head alone, ending in the blank line.
    const auto empty = dir.write("SN1-day-000.csv", "");
    auto part = kor::smtp::createAttachment(empty.string());
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(*part,
              "\r\n--simpleboundary\r\n"
              "Content-Type: text/csv; charset=\"utf-8\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment;filename=\"SN1-day-000.csv\"\r\n"
              "\r\n");
    // The dot in the directory "a.b" does not count; only the file name's extension does.
    const auto zip = dir.write("a.b/SN1.zip", std::string(57, 'z'));
    part = kor::smtp::createAttachment(zip.string());
    ASSERT_TRUE(part.ok());
    EXPECT_EQ(*part,
              "\r\n--simpleboundary\r\n"
              "Content-Type: application/zip; charset=\"utf-8\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment;filename=\"SN1.zip\"\r\n"
              "\r\n" +
                  kor::base64::Encode(std::string(57, 'z')) + "\r\n");

    // The content is the file's base64 text cut by prepareAttachment.
    for (std::size_t size : {1u, 56u, 57u, 58u, 114u, 115u, 1000u}) {
        // Sizes around the 57-byte line: one byte, one byte short, exact, one byte over, and two
        // lines' worth plus one. Each file holds varied bytes from a formula, and its encoded body
        // must equal the whole file's base64 cut into lines.
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 37 % 256);
        const auto file = dir.write("sized.csv", content);
        part = kor::smtp::createAttachment(file.string());
        ASSERT_TRUE(part.ok());
        // The body follows the first empty line, which ends the part head.
        const std::string body = part->substr(part->find("\r\n\r\n") + 4);
        EXPECT_EQ(body, kor::smtp::prepareAttachment(kor::base64::Encode(content))) << size;
    }

    // A case-sensitive extension, a dot only in the directory, and a last extension that is
    // neither of the two known ones.
    for (const std::string name : {"report.CSV", "a.csv/noext", "archive.tar.gz"}) {
        const std::string path = (dir / name).string();
        EXPECT_EQ(kor::smtp::createAttachment(path).error().message(),
                  "Unknown file extension for file: " + path);
    }
    // The read error is returned as it is and logged exactly once.
    StderrCapture capture;
    const std::string missing = (dir / "gone.csv").string();
    const auto err = kor::smtp::createAttachment(missing).error();
    EXPECT_EQ(err.message(), "open " + missing + ": no such file or directory");
    EXPECT_EQ(capture.countLine("Unable to read file for email: " + err.message()), 1u);
}

TEST(Subject, ControlCharactersRefusedAndNonAsciiEncoded) {
    // Non-ASCII text passes ValidateSubject. Only control characters fail it, a tab among them.
    EXPECT_FALSE(kor::smtp::ValidateSubject("Daily export: Zähler – 5 %"));
    for (const char* bad : {"a\r\nBcc: x@y", "a\nb", "tab\t", "nul\x01"}) {
        EXPECT_EQ(kor::smtp::ValidateSubject(bad).message(), "invalid e-mail subject") << bad;
    }
    EXPECT_EQ(kor::smtp::EncodeHeaderText("Daily export"), "Daily export");
    // A short non-ASCII text becomes a single encoded word.
    EXPECT_EQ(kor::smtp::EncodeHeaderText("Zähler"), "=?utf-8?B?WsOkaGxlcg==?=");
    // Long texts become several words, each whole characters, folded.
    const std::string longText = std::string(44, 'a') + "ä" + std::string(50, 'b');
    // 96 bytes in all. The words hold 44, 45 and 7 bytes, because the two-byte "ä" would make the
    // first word 46.
    const std::string encoded = kor::smtp::EncodeHeaderText(longText);
    std::string decoded;
    std::size_t pos = 0;
    // Walks the words, checks that each fits in 75 characters, decodes it, and steps over the
    // "\r\n " fold between words. Joined, the words must give back the text.
    while (pos < encoded.size()) {
        const std::size_t start = encoded.find("=?utf-8?B?", pos);
        ASSERT_NE(start, std::string::npos);
        const std::size_t end = encoded.find("?=", start + 10);
        ASSERT_LE(end + 2 - start, 75u);
        std::string word;
        ASSERT_FALSE(kor::base64::Decode(encoded.substr(start + 10, end - start - 10), word));
        decoded += word;
        pos = end + 2;
        if (pos < encoded.size()) {
            EXPECT_EQ(encoded.substr(pos, 3), "\r\n ");
            pos += 3;
        }
    }
    EXPECT_EQ(decoded, longText);
    // The second word starts right after the first fold, so a fold holds nothing but CRLF and a
    // space.
    EXPECT_EQ(encoded.find("=?utf-8?B?", 10), encoded.find("\r\n ") + 3);
    // The first word's 60 base64 characters after "=?utf-8?B?" hold exactly the 44 'a', so "ä" was
    // not split.
    EXPECT_EQ(kor::base64::Encode(std::string(44, 'a')), encoded.substr(10, 60));
}

// A fixed umask of 022 makes the modes checked below independent of the runner's own mask.
TEST_F(SmtpTest, MissingSettingsFilesAreCreatedEmptyWithSafeModes) {
    const mode_t old = ::umask(022);
    auto h = handler(false);
    auto cfg = h->GetConfig();
    ::umask(old);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    // Both files are created with every field empty and read back as an empty config.
    EXPECT_EQ(*cfg, kor::smtp::ServerConfig{});
    EXPECT_EQ(readFile(root() / "cfglog/system/smtp.json"),
              "{\"recipient\":\"\",\"server\":\"\",\"port\":0,\"tls\":false,"
              "\"authentication\":false}\n");
    EXPECT_EQ(readFile(root() / "cfglog/auth/smtp.json"),
              "{\"username\":\"\",\"password\":\"\"}\n");
    EXPECT_EQ(modeOf(root() / "cfglog/auth"), 0700u);
    EXPECT_EQ(modeOf(root() / "cfglog/auth/smtp.json"), 0600u);

    // Without a recipient nothing is sent.
    EXPECT_EQ(h->SendMail(kHead, {}).message(), "No E-Mail recipient specified");
}

// A credentials file with unfinished JSON is kept as it is. SendMail returns the same error, and
// the base64 text in the file never reaches the log.
TEST_F(SmtpTest, SettingsFileThatCannotBeReadIsLeftAloneAndItsErrorReturned) {
    StderrCapture capture;
    writeSettings(config("ops@example.com", "127.0.0.1", 25, false, false));
    const std::string broken = "{\"username\":\"logger\",\"password\":\"bTRpbC1TZWNyZXQ";
    root().write("cfglog/auth/smtp.json", broken);
    auto h = handler(false);
    auto cfg = h->GetConfig();
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(readFile(root() / "cfglog/auth/smtp.json"), broken);
    // The attachment is built first, so this shows that the settings error comes through SendMail
    // unchanged.
    EXPECT_EQ(h->SendMail(kHead, {csv_.string()}).message(), cfg.error().message());
    EXPECT_EQ(capture.text().find("bTRpbC1TZWNyZXQ"), std::string::npos) << capture.text();

    fs::remove(root() / "cfglog/auth/smtp.json");
    // A directory in the file's place: reading fails, but the path exists, so no new config is
    // written and no "Initializing new config" line appears.
    fs::create_directory(root() / "cfglog/auth/smtp.json");
    cfg = h->GetConfig();
    ASSERT_FALSE(cfg.ok());
    EXPECT_TRUE(fs::is_directory(root() / "cfglog/auth/smtp.json"));
    EXPECT_EQ(capture.text().find("Initializing new config"), std::string::npos);
}

TEST_F(SmtpTest, AddServerChecksEncodesAndDeleteServerEmpties) {
    auto h = handler(false);
    {
        StderrCapture capture;
        // Port 0 is refused before any file is written, with one log line.
        EXPECT_EQ(h->AddServer(config("ops@example.com", "mx", 0, true, false)).message(),
                  "Invalid port number");
        EXPECT_EQ(capture.countLine("Invalid server configuration: Invalid port number"), 1u);
        EXPECT_FALSE(fs::exists(root() / "cfglog/system/smtp.json"));
    }
    const auto cfg = config("ops@example.com", "mx.example.com", 587, true, true, "u", "pw");
    // The umask is fixed so the mode check below does not depend on the runner.
    const mode_t old = ::umask(022);
    ASSERT_FALSE(h->AddServer(cfg));
    ::umask(old);
    EXPECT_EQ(readFile(root() / "cfglog/system/smtp.json"),
              "{\"recipient\":\"ops@example.com\",\"server\":\"mx.example.com\",\"port\":587,"
              "\"tls\":true,\"authentication\":true}\n");
    // The password "pw" is stored in base64 as "cHc=".
    EXPECT_EQ(readFile(root() / "cfglog/auth/smtp.json"),
              "{\"username\":\"u\",\"password\":\"cHc=\"}\n");
    EXPECT_EQ(modeOf(root() / "cfglog/auth/smtp.json"), 0600u);
    auto back = h->GetConfig();
    ASSERT_TRUE(back.ok());
    // Read back, the password is plain again, so the whole config equals the one that was added.
    EXPECT_EQ(*back, cfg);

    ASSERT_FALSE(h->DeleteServer());
    back = h->GetConfig();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, kor::smtp::ServerConfig{});

    // "cHc!" fails at its fourth byte with no complete group before it. The password is therefore
    // empty, and one line is logged.
    root().write("cfglog/auth/smtp.json", "{\"username\":\"u\",\"password\":\"cHc!\"}");
    StderrCapture capture;
    back = h->GetConfig();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->Password, "");
    EXPECT_EQ(
        capture.countLine("Decoding SMTP password failed: illegal base64 data at input byte 3"),
        1u);
}

// A full delivery: STARTTLS, AUTH PLAIN, the message with a CSV and a zip attachment, and QUIT,
// which makes four events.
TEST_F(SmtpTestWithServers, SendsMultipartMailOverStartTlsWithPlain) {
    writeSettings(
        config("ops@example.com", "127.0.0.1", smtpServer().port(), true, true, kUser, kPassword));
    const std::size_t m = mark();
    ASSERT_FALSE(handler()->SendMail(kHead, {csv_.string(), zip_.string()}));
    ASSERT_TRUE(quitSince(m));
    const auto ev = eventsSince(m);
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0], "starttls");
    EXPECT_EQ(ev[1], "auth PLAIN logger");
    EXPECT_THAT(ev[2],
                ContainsRegex("^message [0-9]+ tls=1 from=ops@example.com to=ops@example.com$"));
    // The event reads "message <n> ...". The number starts at offset 8, after "message ", and
    // names the stored mail file.
    const std::string n = ev[2].substr(8, ev[2].find(' ', 8) - 8);
    const std::string mail = readFile(smtpServer().dir() / ("mail-" + n + ".eml"));

    // The caller's head and text, then one part per file, then the close
    // delimiter; dots doubled on the wire come back single.
    ASSERT_EQ(mail.rfind(kHead, 0), 0u) << mail;
    // The stored mail must equal the message SendMail built: the head, one part per file in order,
    // and the closing delimiter. The head's line that starts with a dot shows that the dot
    // doubling is undone at the peer.
    std::string expected = kHead;
    for (const fs::path& f : {csv_, zip_}) {
        expected += *kor::smtp::createAttachment(f.string());
    }
    expected += "\r\n--simpleboundary--\r\n";
    EXPECT_EQ(mail, expected);

    // The attachments decode to the files.
    const std::size_t zipHead = mail.find("filename=\"y.zip\"\r\n\r\n");
    // The zip part's base64 runs from the blank line after its head to the next "\r\n--", which is
    // the closing delimiter.
    ASSERT_NE(zipHead, std::string::npos);
    const std::size_t start = zipHead + std::string("filename=\"y.zip\"\r\n\r\n").size();
    std::string content;
    ASSERT_FALSE(
        kor::base64::Decode(mail.substr(start, mail.find("\r\n--", start) - start), content));
    EXPECT_EQ(content, readFile(zip_));
    // The small CSV fits on one line, so its part is its whole base64 text followed by one CRLF.
    EXPECT_THAT(mail, HasSubstr("Content-Type: text/csv; charset=\"utf-8\"\r\n"
                                "Content-Transfer-Encoding: base64\r\n"
                                "Content-Disposition: attachment;filename=\"x.csv\"\r\n\r\n" +
                                kor::base64::Encode(readFile(csv_)) + "\r\n"));
}

TEST_F(SmtpTestWithServers, CredentialsGoInTheClearOnlyToThisDevice) {
    // 127.0.0.1 counts as this device: PLAIN without TLS is allowed there.
    writeSettings(
        config("ops@example.com", "127.0.0.1", smtpServer().port(), false, true, kUser, kPassword));
    std::size_t m = mark();
    ASSERT_FALSE(handler()->SendMail(kHead, {csv_.string()}));
    ASSERT_TRUE(quitSince(m));
    auto ev = eventsSince(m);
    ASSERT_EQ(ev.size(), 3u);
    // Without STARTTLS, the first event is the authentication, and the message is logged with
    // tls=0.
    EXPECT_EQ(ev[0], "auth PLAIN logger");
    EXPECT_THAT(ev[1], HasSubstr(" tls=0 "));

    // Any other server: the credentials are not sent, the connection ends
    // with QUIT and nothing was delivered.
    StderrCapture capture;
    m = mark();
    // handler(true, false) counts no server as this device, so only the greeting and hello happen
    // and the peer sees nothing but QUIT.
    const kor::Error err = handler(true, false)->SendMail(kHead, {csv_.string()});
    EXPECT_EQ(err.message(), "unencrypted connection");
    EXPECT_EQ(capture.countLine("Unable to authenticate: unencrypted connection"), 1u);
    ASSERT_TRUE(quitSince(m));
    EXPECT_EQ(eventsSince(m), std::vector<std::string>{"quit"});

    // With TLS they go to any server.
    writeSettings(
        config("ops@example.com", "127.0.0.1", smtpServer().port(), true, true, kUser, kPassword));
    m = mark();
    ASSERT_FALSE(handler(true, false)->SendMail(kHead, {}));
    ASSERT_TRUE(quitSince(m));
    // With TLS, the first event is starttls and the second is the authentication.
    EXPECT_EQ(eventsSince(m).at(1), "auth PLAIN logger");
}

// Each failure is checked by its returned text and by exactly one log line carrying that step's
// prefix. The last checks make sure neither password appeared in the output.
TEST_F(SmtpTestWithServers, EachFailingStepIsLoggedAndReturnedAsTheServerSaidIt) {
    StderrCapture capture;
    const int port = smtpServer().port();

    // Rejected at the end of the data, after every command succeeded.
    writeSettings(config("reject@example.com", "127.0.0.1", port, true, true, kUser, kPassword));
    // The peer refuses mail to this recipient at the end of the data, after every command went
    // through, so the step is the end of DATA.
    kor::Error err = handler()->SendMail(kHead, {csv_.string()});
    EXPECT_EQ(err.message(), "554 5.6.0 Message rejected");
    EXPECT_EQ(capture.countLine("Unable to close wc: 554 5.6.0 Message rejected"), 1u);

    // Wrong password.
    writeSettings(config("ops@example.com", "127.0.0.1", port, true, true, kUser, "wrong-Pw"));
    // No attachments are needed, because the failure comes at AUTH with the server's 535 reply.
    err = handler()->SendMail(kHead, {});
    EXPECT_THAT(err.message(), ContainsRegex("^535 "));
    EXPECT_EQ(capture.countLine("Unable to authenticate: " + err.message()), 1u);

    // The server's certificate is not signed by a trusted root.
    writeSettings(config("ops@example.com", "127.0.0.1", port, true, false));
    // handler(false) leaves out the test CA, so verifying the peer's certificate fails during
    // STARTTLS.
    err = handler(false)->SendMail(kHead, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(capture.countLine("Unable to establish a TLS connection: " + err.message()), 1u);

    // Nobody listens.
    const int deadPort = [] {
        // The listener lives only inside the lambda; only its port number is kept.
        SilentListener l;
        return l.port();
    }();
    writeSettings(config("ops@example.com", "127.0.0.1", deadPort, false, false));
    err = handler()->SendMail(kHead, {});
    ASSERT_TRUE(err);
    EXPECT_EQ(capture.countLine("Unable to connect to SMTP server: " + err.message()), 1u);

    // An attachment that is not there: nothing is sent at all.
    writeSettings(config("ops@example.com", "127.0.0.1", port, false, false));
    const std::size_t m = mark();
    const std::string missing = (root() / "data/none.csv").string();
    // The missing file comes second, so the first attachment is built, yet the call still fails
    // before connecting. The peer logs no events for either call.
    EXPECT_EQ(handler()->SendMail(kHead, {csv_.string(), missing}).message(),
              "open " + missing + ": no such file or directory");
    EXPECT_EQ(handler()->SendMail(kHead, {(root() / "data/x.CSV").string()}).message(),
              "Unknown file extension for file: " + (root() / "data/x.CSV").string());
    EXPECT_TRUE(eventsSince(m).empty());

    EXPECT_EQ(capture.text().find("m4il-Secret"), std::string::npos);
    EXPECT_EQ(capture.text().find("wrong-Pw"), std::string::npos);
}

// Two time-outs. First, a listener that never greets, with a connect time of 300 ms, logged as the
// connection step. Second, the peer's stall recipient: the message goes out but its end is never
// answered, so the call is bounded by the 1 s I/O time-out and logged as the end of DATA.
TEST_F(SmtpTestWithServers, APeerThatNeverAnswersEndsTheCallWithATimeOut) {
    StderrCapture capture;
    SilentListener silent;
    writeSettings(
        config("ops@example.com", "127.0.0.1", silent.port(), true, true, kUser, kPassword));
    kor::Error err = handler(true, true, 300ms)->SendMail(kHead, {});
    EXPECT_THAT(err.message(), ContainsRegex("(timed out|timeout)"));
    EXPECT_EQ(capture.countLine("Unable to connect to SMTP server: " + err.message()), 1u);

    // A server that takes the message and never answers its end.
    writeSettings(config("stall@example.com", "127.0.0.1", smtpServer().port(), false, false));
    err = handler(true, true, 10s, 1s)->SendMail(kHead, {csv_.string()});
    EXPECT_THAT(err.message(), ContainsRegex("(timed out|timeout)"));
    EXPECT_EQ(capture.countLine("Unable to close wc: " + err.message()), 1u);
}

}  // namespace
