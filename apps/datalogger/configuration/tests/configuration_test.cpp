/*
 * Tests the configuration handler's fallback from file to preset to defaults, its writes at every
 * change and at destruction, its handling of a write failure, and the Time RFC 3339 round trip.
 * The handler tests point the device root at one shared temporary directory, so that a preset
 * written there is the one the handler reads. Each test case builds files, creates a handler, and
 * checks the settings it reports, the log lines it prints, and the file it leaves behind.
 */
#include "kor/datalogger/configuration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "kor/config/config.hpp"
#include "kor/log/log.hpp"
#include "kor/testsupport/temp_dir.hpp"

namespace {

namespace configuration = kor::datalogger::configuration;
using configuration::Time;
using kor::testsupport::readFile;
using kor::testsupport::TempDir;

// The directory is created once per process and reused by every test in the file.
TempDir& root() {
    static TempDir dir("kor-dl-cfg");
    return dir;
}
// KOR_DEVICE_ROOT is set during static initialisation, before any test creates a handler. The
// "weekly" cases below show the preset being found under this root.
const bool kRootSet = [] {
    ::setenv("KOR_DEVICE_ROOT", root().path().c_str(), 1);
    return true;
}();

const std::string kPreset = "apps/installed/presets/apps/datalogger/config.json";
const std::string kDefaults =
    R"({"cron":{"enabled":true},"csv_schedule":{"push_interval":"","start_date":"0001-01-01T00:00:00Z",)"
    R"("resolution":"","compress":false,"ftp_folder":"","ftp_enabled":false,"email_enabled":false,"email_subject":""}})"
    "\n";

class Configuration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kRootSet);
        // Removing the presets tree keeps a preset written by an earlier test or case from being
        // read.
        std::filesystem::remove_all(root() / "apps");
        kor::log::InitLogger("info", true);
    }
    TempDir dir{"kor-dl-cfg-file"};
    std::string file = (dir / "config.json").string();
};

TEST_F(Configuration, LoadsFileThenPresetThenDefaults) {
    struct Case {
        const char* what;
        std::optional<std::string> file, preset;
        bool enabled;
        std::string pushInterval;
        std::string logged;  // with FILE and PRESET for the paths
    };
    const std::string preset = R"({"csv_schedule":{"push_interval":"weekly","resolution":"day"}})";
    // In "cron without enabled", Enabled stays false because a present cron object blocks the
    // default of true. In "broken file, preset", the file's "daily" must not survive into the
    // preset's result.
    const Case cases[] = {
        {"logging off, no schedule", R"({"cron":{"enabled":false}})", std::nullopt, false, "", ""},
        {"no cron object", R"({"csv_schedule":{"push_interval":"daily"}})", std::nullopt, true,
         "daily", ""},
        {"cron null", R"({"cron":null})", std::nullopt, true, "", ""},
        {"cron without enabled", R"({"cron":{}})", std::nullopt, false, "", ""},
        {"missing file, preset", std::nullopt, preset, true, "weekly",
         "Reading config file FILE failed: open FILE: no such file or directory.\n"
         "Reading config from preset file PRESET\n"},
        // What the broken file decoded before its fault is not kept.
        {"broken file, preset", R"({"csv_schedule":{"push_interval":"daily","compress":"yes"}})",
         preset, true, "weekly",
         "Reading config file FILE failed: *\nReading config from preset file PRESET\n"},
        {"nothing", std::nullopt, std::nullopt, true, "",
         "Reading config file FILE failed: *\nReading config from preset file PRESET\n"
         "Reading preset file PRESET failed: *\n"},
        {"broken preset", "{", R"({"csv_schedule":{"push_interval":"weekly","compress":1}})", true,
         "",
         "Reading config file FILE failed: *\nReading config from preset file PRESET\n"
         "Reading preset file PRESET failed: *\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        std::filesystem::remove_all(root() / "apps");
        // A case with no file or no preset writes nothing, so the handler falls back past that
        // source.
        if (c.file) dir.write("config.json", *c.file);
        if (c.preset) root().write(kPreset, *c.preset);
        ::testing::internal::CaptureStderr();
        auto h = configuration::NewHandler(file);
        std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(h->GetCronConfig().Enabled, c.enabled) << c.what;
        EXPECT_EQ(h->GetScheduleConfig().PushInterval, c.pushInterval) << c.what;
        // Compare the log line by line; "*" stands for an error text.
        std::string expected = c.logged;
        for (auto [from, to] :
             {std::pair<std::string, std::string>{"FILE", file},
              {"PRESET", "/apps/installed/presets/apps/datalogger/config.json"}}) {
            for (size_t p; (p = expected.find(from)) != std::string::npos;)
                expected.replace(p, from.size(), to);
        }
        std::istringstream want(expected), got(logged);
        std::string w, g;
        while (std::getline(want, w)) {
            ASSERT_TRUE(std::getline(got, g)) << c.what << ": missing " << w;
            // An expected line ending in " *" matches any actual line that shares the text before
            // the '*' and has at least one more character. Example: "…failed: *" accepts "…failed:
            // open …" but not "…failed: ".
            if (w.size() > 2 && w.substr(w.size() - 2) == " *") {
                EXPECT_EQ(g.substr(0, w.size() - 1), w.substr(0, w.size() - 1)) << c.what;
                EXPECT_GT(g.size(), w.size()) << c.what;
            } else {
                EXPECT_EQ(g, w) << c.what;
            }
        }
        EXPECT_FALSE(std::getline(got, g)) << c.what << ": extra " << g;
        // Loading writes nothing.
        EXPECT_EQ(readFile(file), c.file.value_or("")) << c.what;
    }
}

TEST_F(Configuration, WritesAtEveryChangeAndAtShutdown) {
    {
        // Creating the handler writes no file. Only leaving the block, which destroys the handler,
        // writes the defaults.
        auto h = configuration::NewHandler(file);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_EQ(readFile(file), kDefaults);

    auto h = configuration::NewHandler(file);
    std::filesystem::remove(file);
    // The file is removed first, so its reappearance proves that a setter writes even when the
    // value is unchanged.
    h->SetCronConfig(h->GetCronConfig());  // the same value still writes
    EXPECT_EQ(readFile(file), kDefaults);

    configuration::CsvSchedule s;
    s.PushInterval = "daily";
    // The time is parsed with a +02:00 offset so the expected text can check that the offset and
    // the shortened fraction are written back as given.
    s.Startdate = *Time::Parse("2024-03-31T02:30:00.25+02:00");
    s.Resolution = "min15";
    s.Compress = true;
    s.FtpFolder = "/up";
    s.EmailSubject = "Export <1>";
    h->SetScheduleConfig(s);
    h->SetCronConfig({false});
    // The setters run in order, so the file holds the new schedule and the cron value from the
    // later SetCronConfig. The subject's angle brackets appear escaped in the expected text.
    EXPECT_EQ(
        readFile(file),
        R"({"cron":{"enabled":false},"csv_schedule":{"push_interval":"daily",)"
        R"("start_date":"2024-03-31T02:30:00.25+02:00","resolution":"min15","compress":true,)"
        R"("ftp_folder":"/up","ftp_enabled":false,"email_enabled":false,"email_subject":"Export \u003c1\u003e"}})"
        "\n");
    h.reset();
    auto again = configuration::NewHandler(file);
    EXPECT_EQ(again->GetScheduleConfig(), s);
    EXPECT_FALSE(again->GetCronConfig().Enabled);

    // Setters from two threads at once each leave a whole file.
    std::thread a([&] {
        // The final value of Enabled is false whatever the interleaving. Thread a's last call,
        // with i=49, sets false. Any later schedule write from thread b saves the Cron value
        // already held, which is then false.
        for (int i = 0; i < 50; ++i) again->SetCronConfig({i % 2 == 0});
    });
    std::thread b([&] {
        for (int i = 0; i < 50; ++i) again->SetScheduleConfig(s);
    });
    a.join();
    b.join();
    // The file is decoded whole. A torn write would make ReadJSON fail or lose fields.
    configuration::Config read;
    EXPECT_FALSE(kor::config::ReadJSON(file, read));
    ASSERT_TRUE(read.Cron);
    EXPECT_FALSE(read.Cron->Enabled);
    EXPECT_EQ(read.Schedule, s);
}

TEST_F(Configuration, AWriteErrorIsLoggedAndTheSettingsStay) {
    const std::string unwritable = (dir / "missing-dir" / "config.json").string();
    ::testing::internal::CaptureStderr();
    // The constructor's log, which reports the unreadable file and the missing preset, is captured
    // and thrown away, so only the setter's output is checked.
    auto h = configuration::NewHandler(unwritable);
    ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    h->SetCronConfig({false});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // An rfind at position 0 that returns 0 means the log starts with this prefix.
    EXPECT_EQ(logged.rfind("Writing config file " + unwritable + " failed: ", 0), 0u) << logged;
    EXPECT_FALSE(h->GetCronConfig().Enabled);
}

TEST(ConfigurationTime, Rfc3339) {
    struct Case {
        const char* in;
        const char* out;  // null: refused
        int64_t unix;
    };
    // A null out means Parse must refuse the input. Example: "-05:30" at 02:30 local is 08:00 UTC,
    // which is 1711872000. "+00:00" is printed back as "Z".
    const Case cases[] = {
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", Time::kZeroUnix},
        {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", 0},
        {"2024-03-31T02:30:00+02:00", "2024-03-31T02:30:00+02:00", 1711845000},
        {"2024-03-31T02:30:00.500000000-05:30", "2024-03-31T02:30:00.5-05:30", 1711872000},
        {"2024-02-29t23:59:59.123z", "2024-02-29T23:59:59.123Z", 1709251199},
        {"2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00Z", 1704067200},
        {"2023-02-29T00:00:00Z", nullptr, 0},
        {"2024-13-01T00:00:00Z", nullptr, 0},
        {"2024-01-01T24:00:00Z", nullptr, 0},
        {"2024-01-01T00:00:60Z", nullptr, 0},
        {"2024-01-01T00:00:00", nullptr, 0},
        {"2024-01-01 00:00:00Z", nullptr, 0},
        {"2024-01-01T00:00:00.Z", nullptr, 0},
        {"2024-01-01T00:00:00.1234567891Z", nullptr, 0},
        {"2024-01-01T00:00:00+0100", nullptr, 0},
        {"2024-01-01T00:00:00Zx", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto t = Time::Parse(c.in);
        if (c.out == nullptr) {
            EXPECT_FALSE(t) << c.in;
            continue;
        }
        ASSERT_TRUE(t) << c.in << ": " << t.error().message();
        EXPECT_EQ(t->String(), c.out);
        EXPECT_EQ(t->unix, c.unix) << c.in;
    }
    EXPECT_TRUE(Time{}.IsZero());
    EXPECT_EQ(Time{}.String(), "0001-01-01T00:00:00Z");
    // JSON null leaves the value; another type is an error.
    configuration::CsvSchedule s;
    s.Startdate.unix = 5;
    // A returned Error that tests false means success, and the earlier unix value of 5 must be
    // kept.
    EXPECT_FALSE(kor::config::Unmarshal(R"({"start_date":null})", s));
    EXPECT_EQ(s.Startdate.unix, 5);
    // A JSON number is not a string, so DecodeJSON reports an error.
    EXPECT_TRUE(kor::config::Unmarshal(R"({"start_date":5})", s));
}

}  // namespace
