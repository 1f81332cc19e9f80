/*
 * Exercises the config file helpers on real temporary directories. WriteJSON and ReadJSON are
 * checked for round trips, file modes, symlinks, encoding failures and leftovers. A forked writer
 * killed at random shows that a rewrite never leaves a cut file. CreateJSON, MakeDirectories,
 * KeepAside and KeptAside are checked for modes, existing files and naming. Tests that set the
 * umask restore it themselves, and tests that fork wait for the child before checking the file.
 */
#include "kor/config/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "kor/testsupport/temp_dir.hpp"

namespace {

using kor::config::KeepAside;
using kor::config::KeptAside;
using kor::config::ReadJSON;
using kor::config::WriteJSON;
using kor::testsupport::readFile;
using kor::testsupport::TempDir;

// The fields tuple gives the JSON key of each member; the written object follows this order, as
// the expected text with label, port and then hosts shows.
struct Settings {
    std::string label;
    int port = 0;
    std::vector<std::string> hosts;
    static constexpr auto fields = std::tuple{kor::config::field("label", &Settings::label),
                                              kor::config::field("port", &Settings::port),
                                              kor::config::field("hosts", &Settings::hosts)};
};

// Keeps the permission bits plus the setuid, setgid and sticky bits. A failed stat records a test
// failure and returns the bits of the zeroed struct.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(Config, WriteThenRead) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    // Fixes the umask so that the expected 0644 of a new file holds whatever umask the runner has.
    const mode_t old = ::umask(022);
    ASSERT_FALSE(WriteJSON(path, Settings{"a<b", 80, {"x"}}));
    ::umask(old);
    EXPECT_EQ(readFile(path), "{\"label\":\"a\\u003cb\",\"port\":80,\"hosts\":[\"x\"]}\n");
    EXPECT_EQ(modeOf(path), 0644u);

    Settings s;
    // Preset to a value other than 80, so the check below shows the file's value was read in.
    s.port = 1;
    ASSERT_FALSE(ReadJSON(path, s));
    EXPECT_EQ(s.label, "a<b");
    EXPECT_EQ(s.port, 80);

    // Only the first value counts; unknown keys are ignored, missing keys keep.
    dir.write("two.json", R"({"port":5,"extra":true} {"port":6} trailing)");
    Settings t;
    t.label = "kept";
    ASSERT_FALSE(ReadJSON(dir / "two.json", t));
    EXPECT_EQ(t.port, 5);
    EXPECT_EQ(t.label, "kept");

    dir.write("bad.json", R"({"port":)");
    // A truncated object is reported as an error; a true Error means failure, since success is
    // checked with ASSERT_FALSE.
    EXPECT_TRUE(ReadJSON(dir / "bad.json", t));
    // A missing file gives an "open <path>: ..." message with the system error in lowercase.
    EXPECT_EQ(ReadJSON(dir / "missing.json", t).message(),
              "open " + (dir / "missing.json").string() + ": no such file or directory");
}

TEST(Config, RewriteKeepsModeAndLeavesNoTemporaryFiles) {
    TempDir dir;
    const std::string path = dir / "s.json";
    dir.write("s.json", "old\n");
    // An existing file's mode must survive a rewrite instead of taking the mode a new file would
    // get.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_FALSE(WriteJSON(path, Settings{"new", 1, {}}));
    EXPECT_EQ(modeOf(path), 0640u);
    EXPECT_EQ(readFile(path), "{\"label\":\"new\",\"port\":1,\"hosts\":[]}\n");

    // A link stays a link; its target gets the new content.
    std::filesystem::create_symlink(path, dir / "link.json");
    // Any value type can be written; 7 is written as the text "7\n" through the link.
    ASSERT_FALSE(WriteJSON(dir / "link.json", 7));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    EXPECT_EQ(readFile(path), "7\n");

    // An encoding error leaves the file as it was.
    EXPECT_EQ(WriteJSON(path, std::vector<double>{NAN}).message(), "json: unsupported value: NaN");
    EXPECT_EQ(readFile(path), "7\n");

    // A missing parent directory fails. The listing afterwards shows only the two expected names,
    // so no failed write left a temporary file behind.
    EXPECT_TRUE(WriteJSON(dir / "no/such/dir.json", 1));
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.json", "s.json"}));
}

// The directory is read-only, so no new file can be made beside s.json, yet the writable file
// itself must still be updated. Root ignores permission bits, so as root the file is given to uid
// 65534, the test directory is opened to it with 0711, and the child drops to that uid.
TEST(Config, WritableFileInReadOnlyDirectoryIsRewrittenInPlace) {
    TempDir dir;
    const auto sub = dir / "locked";
    const std::string path = dir.write("locked/s.json", "old\n");
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(::chmod(sub.c_str(), root ? 0755 : 0555), 0);
    if (root) {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // let the other user reach it
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    // Forking keeps setuid out of the test process. The child reports through its exit code: 0 on
    // success, 1 on a write error, 2 if setuid failed. _exit skips the exit handlers inherited
    // from the parent.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (root && ::setuid(65534) != 0) ::_exit(2);  // root would write anywhere
        ::_exit(WriteJSON(path, 5) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::chmod(sub.c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(path), "5\n");
}

// A writer killed at random moments never leaves a cut file: the file always
// holds the old or the new content and keeps its mode.
TEST(Config, WriteSurvivesKillAtAnyMoment) {
    TempDir dir;
    const std::string path = dir / "state.json";
    Settings small{"small", 1, {}};
    // 2000 hosts make the large write long enough for the kill to land in the middle of it.
    Settings large{"large", 2, std::vector<std::string>(2000, "some host name")};
    ASSERT_FALSE(WriteJSON(path, small));
    // An unusual mode, so keeping it across every rewrite is a real check.
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    const std::string smallText = readFile(path);
    ASSERT_FALSE(WriteJSON(path, large));
    const std::string largeText = readFile(path);

    // A fixed seed gives the same kill delays on every run.
    std::mt19937 rng(12345);
    for (int round = 0; round < 30; ++round) {
        // The child writes one byte into this pipe after its first completed write, so the parent
        // never kills it before it has reached the rewrite loop.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            // Alternates small and large until killed; the results are ignored, because only the
            // file left behind is checked.
            for (unsigned i = 0;; ++i) {
                (void)WriteJSON(path, i % 2 == 0 ? small : large);
                if (i == 0) {
                    (void)!::write(ready[1], "x", 1);
                }
            }
        }
        ::close(ready[1]);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);  // at least one write has completed
        ::close(ready[0]);
        ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        const std::string text = readFile(path);
        // The file must be exactly one of the two complete texts, must parse, and must still have
        // mode 0604.
        ASSERT_TRUE(text == smallText || text == largeText)
            << "round " << round << ": " << text.size();
        Settings s;
        ASSERT_FALSE(ReadJSON(path, s));
        ASSERT_EQ(modeOf(path), 0604u);
    }
}

// A mode passed to WriteJSON or CreateJSON applies to a new file: the file gets 0600 although the
// umask of 022 alone would allow 0644.
TEST(Config, SecretFilesAreCreatedWithTheirModeAndOnlyWhenMissing) {
    TempDir dir;
    const mode_t old = ::umask(022);
    const std::string path = dir / "auth.json";
    ASSERT_FALSE(WriteJSON(path, Settings{"new", 1, {}}, 0600));
    EXPECT_EQ(modeOf(path), 0600u);

    const std::string created = dir / "created.json";
    // The Result holds true when the file was created, and false when a file was already there.
    auto made = kor::config::CreateJSON(created, Settings{"first", 1, {}}, 0600);
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_TRUE(*made);
    EXPECT_EQ(modeOf(created), 0600u);
    // A file that exists is never replaced, whatever it holds.
    ::chmod(created.c_str(), 0640);
    made = kor::config::CreateJSON(created, Settings{"second", 2, {}}, 0600);
    ASSERT_TRUE(made.ok());
    EXPECT_FALSE(*made);
    Settings kept;
    ASSERT_FALSE(ReadJSON(created, kept));
    EXPECT_EQ(kept.label, "first");
    EXPECT_EQ(modeOf(created), 0640u);
    // Unparseable content still counts as existing and is neither replaced nor reported.
    dir.write("garbage.json", "not json");
    made = kor::config::CreateJSON(dir / "garbage.json", Settings{}, 0600);
    ASSERT_TRUE(made.ok());
    EXPECT_FALSE(*made);
    EXPECT_EQ(readFile(dir / "garbage.json"), "not json");
    ::umask(old);

    // A missing directory is an error carrying the system message. Afterwards no name in the
    // directory starts with '.', so no hidden temporary file was left behind.
    made = kor::config::CreateJSON(dir / "missing" / "x.json", Settings{}, 0600);
    EXPECT_FALSE(made.ok());
    EXPECT_NE(made.error().message().find("no such file or directory"), std::string::npos);
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos) << e.path();
    }
}

// Missing parents are made with the default mode, 0755 under umask 022, and only the leaf gets the
// given mode. A trailing slash still makes "auth" the leaf.
TEST(Config, MakeDirectoriesGivesTheLeafItsOwnMode) {
    TempDir dir;
    const mode_t old = ::umask(022);
    ASSERT_FALSE(kor::config::MakeDirectories(dir / "cfglog/auth/", 0700));
    EXPECT_EQ(modeOf(dir / "cfglog"), 0755u);
    EXPECT_EQ(modeOf(dir / "cfglog/auth"), 0700u);
    // Existing directories keep their modes.
    ::chmod((dir / "cfglog").c_str(), 0750);
    // Both directories exist now, so neither mode changes, although 0755 is asked for the leaf.
    ASSERT_FALSE(kor::config::MakeDirectories(dir / "cfglog/auth", 0755));
    EXPECT_EQ(modeOf(dir / "cfglog"), 0750u);
    EXPECT_EQ(modeOf(dir / "cfglog/auth"), 0700u);
    ::umask(old);
    dir.write("file", "x");
    // A path that is a regular file fails with "mkdir <path>: not a directory".
    EXPECT_EQ(kor::config::MakeDirectories(dir / "file", 0700).message(),
              "mkdir " + (dir / "file").string() + ": not a directory");
}

TEST(Config, KeepAsideGivesEachCopyAFreeNameAndReplacesNone) {
    TempDir dir("kor-keep-aside");
    const std::string path = (dir / "f.json").string();
    dir.write("f.json", "first");
    EXPECT_EQ(KeepAside(path).value(), path + ".bad");
    dir.write("f.json", "second");
    EXPECT_EQ(KeepAside(path).value(), path + ".bad.1");
    EXPECT_EQ(readFile(path + ".bad"), "first");
    EXPECT_EQ(readFile(path + ".bad.1"), "second");

    // Every name taken: the file stays where it is.
    for (int n = 2; n < 1000; ++n) dir.write("f.json.bad." + std::to_string(n), "");
    dir.write("f.json", "third");
    EXPECT_FALSE(KeepAside(path));
    EXPECT_EQ(readFile(path), "third");
    EXPECT_EQ(readFile(path + ".bad"), "first");

    // A directory and a missing path both fail.
    std::filesystem::create_directory(dir / "d.json");
    EXPECT_FALSE(KeepAside((dir / "d.json").string()));
    EXPECT_FALSE(KeepAside((dir / "missing.json").string()));
}

// A copy counts only as "<name>.bad" or "<name>.bad." followed by digits. The table rejects an
// empty or non-digit number, a missing dot, another suffix or stem, and anything after the number.
TEST(Config, KeptAsideFindsACopyWhateverItsNumber) {
    struct Case {
        const char* beside;  // a file beside "f.json"; none when empty
        bool kept;
    };
    const Case cases[] = {
        {"", false},
        {"f.json.bad", true},
        {"f.json.bad.1", true},
        {"f.json.bad.17", true},
        {"f.json.bad.", false},
        {"f.json.bad.x", false},
        {"f.json.bad1", false},
        {"f.json.bak", false},
        {"g.json.bad", false},
        {"f.json.bad.1.tmp", false},
    };
    for (const Case& c : cases) {
        TempDir dir("kor-kept-aside");
        dir.write("f.json", "{}");
        // An empty name means that only f.json exists.
        if (*c.beside != '\0') dir.write(c.beside, "");
        EXPECT_EQ(KeptAside((dir / "f.json").string()), c.kept) << c.beside;
    }
    // A file in a directory that does not exist has no copies; a relative
    // path looks in the working directory.
    EXPECT_FALSE(KeptAside("/nonexistent-kor-dir/f.json"));
    EXPECT_FALSE(KeptAside("kor-no-such-file.json"));
}

}  // namespace
