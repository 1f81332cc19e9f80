/*
 * Tests the D-Bus service and call layer on one private bus. ServiceTest owns a name and exports
 * handlers of many signatures; clients then call them through the free Call functions, through
 * dbus-send and through introspection. PlatformStandin serves the web-login validation method, so
 * that calls to another service, a second owner of a name, reply shapes that do not match, stalls
 * and time-outs can be driven. Each ServiceTest gets its own Service in SetUp, and destroying it
 * at teardown releases the name for the next test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "kor/dbus/service.hpp"
#include "kor/testsupport/platform_standin.hpp"
#include "kor/testsupport/private_bus.hpp"

namespace kor::dbus {
namespace {

using testsupport::PlatformStandin;

// The process's shared connection reaches the first bus it sees, so every test
// of this binary uses one private bus.
class BusEnvironment : public ::testing::Environment {
public:
    // Started once before any test and stopped after all of them.
    void SetUp() override { bus = std::make_unique<testsupport::PrivateBus>(); }
    void TearDown() override { bus.reset(); }
    static inline std::unique_ptr<testsupport::PrivateBus> bus;
};
// Registering during static initialisation runs the environment without code in main; gtest takes
// ownership of the object.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

constexpr const char* kName = "com.vela_group.vela_kor.test1";
constexpr const char* kPath = "/com/vela_group/vela_kor/test1";
constexpr const char* kIface = "com.vela_group.vela_kor.test1.Things";

// A zero timeout leaves the bound to DefaultCallTimeout, since CallRaw uses only a positive one.
Target target(std::chrono::milliseconds timeout = {}) {
    return Target{kName, kPath, kIface, timeout};
}

// The web-login service uses its bus name as its interface name as well.
Target webLogin() {
    return Target{PlatformStandin::kWebLoginName,
                  PlatformStandin::kWebLoginPath,
                  PlatformStandin::kWebLoginName,
                  {}};
}

// Returns standard output and error together, or an empty string when popen fails.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    if (p != nullptr) {
        ::pclose(p);
    }
    return out;
}

// A service of the test's own with methods of every kind of signature.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = NewService(kName);
        ASSERT_TRUE(s) << s.error().message();
        service = std::move(*s);
        using Fuse = std::tuple<std::uint8_t, std::vector<std::uint64_t>, bool>;
        // Both Export calls name the same path, so Serve publishes one object that carries both
        // interfaces.
        service->Export(
            kPath, kIface,
            Methods()
                .add("Echo", [](const std::string& s) -> Result<std::string> { return s; })
                .add("Setpoint",
                     [this](const std::string& id, std::uint64_t l1, std::uint64_t l2,
                            std::uint64_t l3, bool e1, bool e2, bool e3) -> Error {
                         if (id != "evse-1") {
                             return Error("EVSE not found");
                         }
                         // For (6000, 0, 0, true, false, false) this gives "6000" followed by
                         // "100", which is "6000100".
                         last = std::to_string(l1 + l2 + l3) + (e1 ? "1" : "0") + (e2 ? "1" : "0") +
                                (e3 ? "1" : "0");
                         return {};
                     })
                .add("Fuse",
                     [](const Fuse& f) -> Result<std::tuple<std::uint64_t, std::int64_t>> {
                         std::uint64_t sum = 0;
                         for (auto v : std::get<1>(f)) {
                             sum += v;
                         }
                         // For {3, {16000, 16000, 20000}, true}: (16000 + 16000 + 20000) * 3 =
                         // 156000, and the true flag gives -1.
                         return std::tuple{sum * std::get<0>(f),
                                           std::int64_t{std::get<2>(f) ? -1 : 1}};
                     })
                .add("States",
                     [](const std::vector<std::string>& names)
                         -> Result<std::map<std::string, std::uint8_t>> {
                         std::map<std::string, std::uint8_t> m;
                         for (const auto& n : names) {
                             // Each name maps to its length in bytes: "APP1" to 4, "X" to 1, "" to
                             // 0.
                             m[n] = static_cast<std::uint8_t>(n.size());
                         }
                         return m;
                     })
                .add("Throw", []() -> Error { throw std::runtime_error("handler threw"); })
                // Calls this very service from inside a method: with one serving
                // thread the inner call cannot be served and ends at its bound.
                .add("CallSelf",
                     []() -> Error {
                         return Call<std::string>(target(std::chrono::milliseconds(300)), "Echo",
                                                  "x")
                             .error();
                     })
                // Calls another service from inside a method.
                .add("WhoIs", [](const std::string& token) -> Result<std::string> {
                    // Any failure of the inner call, such as an unknown token, is passed on as
                    // this method's own error text.
                    auto r = Call<std::string, std::vector<std::string>>(
                        PlatformStandin::kWebLoginName, PlatformStandin::kWebLoginPath,
                        PlatformStandin::kWebLoginName, "ValidateAuthToken", token);
                    if (!r) {
                        return r.error();
                    }
                    return std::get<0>(*r);
                }));
        service->Export(kPath, std::string(kName) + ".Other",
                        Methods().add("Ping", []() -> Error { return {}; }));
        // Serve returns an empty Error on success, which tests as false.
        ASSERT_FALSE(service->Serve());
    }

    std::unique_ptr<Service> service;
    std::string last;
};

TEST_F(ServiceTest, TypedCallsRoundTrip) {
    auto echo = Call<std::string>(target(), "Echo", "grüße");
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_EQ(std::get<0>(*echo), "grüße");

    auto set = Call<>(target(), "Setpoint", "evse-1", std::uint64_t{6000}, std::uint64_t{0},
                      std::uint64_t{0}, true, false, false);
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(last, "6000100");

    using Fuse = std::tuple<std::uint8_t, std::vector<std::uint64_t>, bool>;
    auto fuse =
        Call<std::uint64_t, std::int64_t>(target(), "Fuse", Fuse{3, {16000, 16000, 20000}, true});
    ASSERT_TRUE(fuse) << fuse.error().message();
    EXPECT_EQ(*fuse, std::make_tuple(std::uint64_t{156000}, std::int64_t{-1}));

    auto states = Call<std::map<std::string, std::uint8_t>>(
        target(), "States", std::vector<std::string>{"APP1", "X", ""});
    ASSERT_TRUE(states) << states.error().message();
    EXPECT_EQ(std::get<0>(*states),
              (std::map<std::string, std::uint8_t>{{"", 0}, {"APP1", 4}, {"X", 1}}));
}

// Four threads each make 50 Echo calls with texts of their own, so a reply handed to the wrong
// caller shows up as a mismatch.
TEST_F(ServiceTest, CallsFromManyThreadsAtOnce) {
    std::vector<std::jthread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 50; ++i) {
                const std::string text = std::to_string(t) + "/" + std::to_string(i);
                auto r = Call<std::string>(target(), "Echo", text);
                if (!r || std::get<0>(*r) != text) {
                    ++failures;
                }
            }
        });
    }
    // Clearing the vector joins every jthread, so failures is complete before it is checked.
    threads.clear();
    EXPECT_EQ(failures, 0);
}

TEST_F(ServiceTest, ErrorsArriveAsFailedWithTheirText) {
    auto r = Call<>(target(), "Setpoint", "nope", std::uint64_t{0}, std::uint64_t{0},
                    std::uint64_t{0}, false, false, false);
    ASSERT_FALSE(r);
    // The handler's text comes back as the message, without the error name in front of it.
    EXPECT_EQ(r.error().message(), "EVSE not found");

    // The error name as another client sees it.
    const auto out = run("dbus-send --system --print-reply --dest=" + std::string(kName) + " " +
                         kPath + " " + kIface +
                         ".Setpoint string:nope uint64:1 uint64:2 uint64:3 boolean:true "
                         "boolean:true boolean:true");
    // dbus-send prints the error name with the text, which shows that the reply carries
    // kFailedError.
    EXPECT_NE(out.find("org.freedesktop.DBus.Error.Failed: EVSE not found"), std::string::npos)
        << out;

    // A handler's exception is an error reply too, and the service lives on.
    auto thrown = Call<>(target(), "Throw");
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message(), "handler threw");
    // serveCall caught the exception on the serving thread, which goes on serving.
    EXPECT_TRUE(Call<std::string>(target(), "Echo", "still here"));
}

// sd-bus refuses an error text that is not UTF-8; sendError then sends it again with the invalid
// byte replaced, so the caller gets an answer instead of a time-out.
TEST(Serve, AnErrorTextThatIsNotUtf8StillAnswers) {
    const std::string name = "com.vela_group.vela_kor.texts1";
    auto service = NewService(name);
    ASSERT_TRUE(service) << service.error().message();
    (*service)->Export("/t", name + ".T", Methods().add("Open", []() -> Error {
        return Error("cannot open /data/f\xfc.db");
    }));
    ASSERT_FALSE((*service)->Serve());
    // A bound of its own, so a missing reply ends the test after 2000 ms.
    auto r = Call<>(Target{name, "/t", name + ".T", std::chrono::milliseconds(2000)}, "Open");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot open /data/f\uFFFD.db");
}

TEST_F(ServiceTest, IntrospectionListsExactlyTheExportedMethods) {
    auto xml = Call<std::string>(Target{kName, kPath, "org.freedesktop.DBus.Introspectable", {}},
                                 "Introspect");
    ASSERT_TRUE(xml) << xml.error().message();
    const std::string& text = std::get<0>(*xml);
    EXPECT_NE(text.find("<interface name=\"org.freedesktop.DBus.Introspectable\">"),
              std::string::npos);

    // Collects the method names inside one interface element of the XML, or none when the
    // interface is absent.
    auto methodsOf = [&](const std::string& iface) {
        std::set<std::string> names;
        auto start = text.find("<interface name=\"" + iface + "\">");
        if (start == std::string::npos) {
            return names;
        }
        auto end = text.find("</interface>", start);
        const std::string block = text.substr(start, end - start);
        const std::string open = "<method name=\"";
        // Each match moves at past the opening text, so the next search starts after it.
        for (auto at = block.find(open); at != std::string::npos; at = block.find(open, at)) {
            at += open.size();
            names.insert(block.substr(at, block.find('"', at) - at));
        }
        return names;
    };
    // Exactly these seven names: the Introspectable interface and the interfaces that sd-bus adds
    // are separate elements.
    EXPECT_EQ(methodsOf(kIface), (std::set<std::string>{"Echo", "Setpoint", "Fuse", "States",
                                                        "Throw", "CallSelf", "WhoIs"}));
    EXPECT_EQ(methodsOf(std::string(kName) + ".Other"), std::set<std::string>{"Ping"});
    // Signatures come from the handlers' types.
    EXPECT_NE(text.find("<arg type=\"(yatb)\" direction=\"in\"/>"), std::string::npos) << text;
}

TEST_F(ServiceTest, MethodsMayCallOtherServices) {
    // The token table is JSON handed to PlatformStandin; WhoIs asks it for the user of a token.
    PlatformStandin standin({R"({"t0k": {"user": "anna", "roles": ["user"]}})", {}});
    auto who = Call<std::string>(target(), "WhoIs", "t0k");
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(std::get<0>(*who), "anna");
    auto unknown = Call<std::string>(target(), "WhoIs", "other");
    ASSERT_FALSE(unknown);
    // The text comes from the other service's error reply, passed on by WhoIs unchanged.
    EXPECT_EQ(unknown.error().message(), "invalid token");

    // A call back into the same service does not hang: it times out.
    auto self = Call<>(target(), "CallSelf");
    // The single serving thread is busy running CallSelf, so the inner Echo waits in the queue
    // until its 300 ms bound runs out; the Echo that follows shows the service is free again.
    ASSERT_FALSE(self);
    EXPECT_NE(self.error().message().find("timed out after 300 ms"), std::string::npos)
        << self.error().message();
    EXPECT_TRUE(Call<std::string>(target(), "Echo", "served again"));
}

TEST(NewService, SecondOwnerGetsNameAlreadyTaken) {
    PlatformStandin standin;
    // PlatformStandin already owns this name on a connection of its own.
    auto other = NewService(PlatformStandin::kWebLoginName);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "Name already taken");

    auto first = NewService("com.vela_group.vela_kor.twice1");
    ASSERT_TRUE(first) << first.error().message();
    // Asking again for a name this process already owns gets a reply other than primary owner, so
    // NewService refuses it too; first must stay alive here to hold the name.
    auto again = NewService("com.vela_group.vela_kor.twice1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Name already taken");
}

TEST(Call, WebLoginTokens) {
    PlatformStandin standin({R"({"abc": {"user": "admin", "roles": ["admin", "user"]}})", {}});
    auto user = Call<std::string, std::vector<std::string>>(webLogin(), "ValidateAuthToken",
                                                            std::string("abc"));
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(*user,
              std::make_tuple(std::string("admin"), std::vector<std::string>{"admin", "user"}));
    // The table is read on every call.
    standin.setTokens(R"({"xyz": {"user": "u", "roles": []}})");
    using User = std::tuple<std::string, std::vector<std::string>>;
    // std::apply over a default User spells its element types as Call's template arguments, giving
    // Call<std::string, std::vector<std::string>>.
    auto validate = [](const char* token) {
        return std::apply(
            [&](auto... t) { return Call<decltype(t)...>(webLogin(), "ValidateAuthToken", token); },
            User{});
    };
    // After setTokens only "xyz" is known, so the earlier token now fails.
    EXPECT_FALSE(validate("abc"));
    EXPECT_TRUE(validate("xyz"));
}

TEST(Call, FailuresComeBackAsErrors) {
    using User = std::tuple<std::string, std::vector<std::string>>;
    auto validate = [](std::chrono::milliseconds timeout = {}) {
        auto t = webLogin();
        t.timeout = timeout;
        return std::apply(
            [&](auto... u) { return Call<decltype(u)...>(t, "ValidateAuthToken", "abc"); }, User{});
    };
    {
        // A reply of another shape.
        PlatformStandin standin({R"({"abc": {"user": "a", "roles": []}})",
                                 {"--behave", "ValidateAuthToken=wrong-shape"}});
        // The reply is a single bool; CallRaw compares the whole reply signature before it decodes
        // anything.
        auto shape = validate();
        ASSERT_FALSE(shape);
        EXPECT_NE(shape.error().message().find("reply has signature \"b\", expected \"sas\""),
                  std::string::npos)
            << shape.error().message();
    }
    PlatformStandin standin({R"({"abc": {"user": "a", "roles": []}})", {}});
    ASSERT_TRUE(validate());
    // Fewer reply values than expected is a shape error as well.
    EXPECT_FALSE(Call<std::string>(webLogin(), "ValidateAuthToken", "abc"));

    // No reply within the bound.
    standin.setBehaviour("ValidateAuthToken", "stall");
    // The stall outlasts the 200 ms bound, and the message names the bound that was asked for
    // rather than the default.
    auto stalled = validate(std::chrono::milliseconds(200));
    ASSERT_FALSE(stalled);
    EXPECT_NE(stalled.error().message().find("timed out after 200 ms"), std::string::npos)
        << stalled.error().message();
    // After release the same call must succeed again.
    standin.release();
    ASSERT_TRUE(validate());

    // Nobody owns the destination.
    auto missing = Call<>(Target{"com.vela_group.vela_kor.nobody1", "/x", "a.b", {}}, "M");
    ASSERT_FALSE(missing);
    // Only that some text comes back is checked.
    EXPECT_FALSE(missing.error().message().empty());

    // Arguments that are not valid D-Bus strings are refused before sending.
    auto bad = Call<std::string, std::vector<std::string>>(webLogin(), "ValidateAuthToken",
                                                           std::string("a\xff"));
    // The string holds no NUL, so the Writer passes it to sd-bus, whose UTF-8 check fails the
    // append; CallRaw reports this before the call is sent.
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("cannot encode the arguments"), std::string::npos);
}

}  // namespace
}  // namespace kor::dbus
