/*
 * Exercises the D-Bus client for EVSE drivers against a simulated driver on a private bus. It
 * covers name and path checks, argument passing, forwarding of the driver's error text, replies
 * that carry a value, a driver that leaves and returns, and a driver that hangs. Each call test
 * starts a SimDriver that owns a bus name and exports the setpoint methods, then makes a client
 * for that name and path and compares the calls the driver recorded with expected strings. Calls
 * return an Error that is false on success, so EXPECT_FALSE marks a call that went through.
 */
#include "kor/emobility/evsedbus/evsedbus.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "kor/dbus/service.hpp"
#include "kor/testsupport/private_bus.hpp"

namespace kor::emobility::evsedbus {
namespace {

// The process's shared connection reaches the first bus it sees, so every
// test of this binary uses one private bus.
class BusEnvironment : public ::testing::Environment {
public:
    // Runs once before the first test, and every SimDriver and client of the binary lives on this
    // bus until TearDown destroys it after the last test.
    void SetUp() override { bus = std::make_unique<testsupport::PrivateBus>(); }
    void TearDown() override { bus.reset(); }
    static inline std::unique_ptr<testsupport::PrivateBus> bus;
};
// Registered during static initialisation, so gtest, which takes ownership of the object, calls
// SetUp before any test runs; the pointer itself is never read.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// A driver-like service of the test's own: owns a bus name, exports the
// setpoint interface on its object and records every call. It can fail,
// hang until released, answer with a value the protocol does not have, or
// vanish from the bus and come back.
class SimDriver {
public:
    // Ok answers at once, Fail answers with the text given to setMode, and Hang blocks the handler
    // until release, vanish or the 20 s bound. The mode applies only to the handlers that reply
    // without a value.
    enum class Mode { Ok, Fail, Hang };

    // The constructor claims the name at once, so it is owned before any client calls it;
    // answersWithValue picks the handlers that reply with a boolean.
    SimDriver(std::string name, std::string path, bool answersWithValue = false)
        : name_(std::move(name)), path_(std::move(path)), withValue_(answersWithValue) {
        start();
    }
    ~SimDriver() { vanish(); }

    // Also used to come back after vanish: calls_ and mode_ are members and survive, so the
    // recorded calls span both lives of the service.
    void start() {
        auto s = dbus::NewService(name_);
        // ASSERT_TRUE only returns from start on failure, leaving service_ empty and the test
        // marked failed.
        ASSERT_TRUE(s) << s.error().message();
        service_ = std::move(*s);
        const std::string iface = name_ + ".MaxChargingCurrent";
        dbus::Methods methods;
        // These handlers return Result<bool>, so the reply carries a boolean the protocol does not
        // have; they record the call and ignore mode_.
        if (withValue_) {
            methods
                .add("SetMaxChargingCurrent",
                     [this](const std::string& id, uint64_t l1, uint64_t l2, uint64_t l3, bool e1,
                            bool e2, bool e3) -> Result<bool> {
                         record(setpoint(id, l1, l2, l3, e1, e2, e3));
                         return true;
                     })
                .add("SetStateOverride",
                     [this](const std::string& id, bool on, uint64_t state) -> Result<bool> {
                         record(override(id, on, state));
                         return true;
                     });
        } else {
            // These handlers return a bare Error and go through answer, so the mode decides their
            // reply.
            methods
                .add("SetMaxChargingCurrent",
                     [this](const std::string& id, uint64_t l1, uint64_t l2, uint64_t l3, bool e1,
                            bool e2, bool e3) -> Error {
                         return answer(setpoint(id, l1, l2, l3, e1, e2, e3));
                     })
                .add("SetStateOverride",
                     [this](const std::string& id, bool on, uint64_t state) -> Error {
                         return answer(override(id, on, state));
                     });
        }
        service_->Export(path_, iface, std::move(methods));
        // Serve returns an Error that is false on success; the methods are exported before serving
        // so the first call already finds them.
        ASSERT_FALSE(service_->Serve());
    }

    // Releases the name (a hung call is let go first).
    void vanish() {
        // A handler blocked in answer is let go before service_ is destroyed, so destruction does
        // not wait out the 20 s bound.
        release();
        service_.reset();
    }

    void setMode(Mode m, std::string text = {}) {
        std::lock_guard lock(mutex_);
        mode_ = m;
        failText_ = std::move(text);
    }
    // Wakes every handler waiting in answer; setting Ok also ends a Fail mode.
    void release() {
        std::lock_guard lock(mutex_);
        mode_ = Mode::Ok;
        cv_.notify_all();
    }
    // Returns a copy taken under the lock, since handlers append on the bus's thread while the
    // test reads.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    static std::string setpoint(const std::string& id, uint64_t l1, uint64_t l2, uint64_t l3,
                                bool e1, bool e2, bool e3) {
        // The three flags become adjacent digits: true, false, false gives "100".
        return "SetMaxChargingCurrent " + id + " " + std::to_string(l1) + " " + std::to_string(l2) +
               " " + std::to_string(l3) + " " + (e1 ? "1" : "0") + (e2 ? "1" : "0") +
               (e3 ? "1" : "0");
    }
    static std::string override(const std::string& id, bool on, uint64_t state) {
        return "SetStateOverride " + id + " " + (on ? "1" : "0") + " " + std::to_string(state);
    }
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // The call is recorded before the mode is checked, so failed and hung calls appear in calls()
    // too.
    Error answer(std::string call) {
        std::unique_lock lock(mutex_);
        calls_.push_back(std::move(call));
        if (mode_ == Mode::Fail) return Error(failText_);
        // Bounded, so that a broken test cannot hang the binary.
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return mode_ != Mode::Hang; });
        return {};
    }

    const std::string name_;
    const std::string path_;
    const bool withValue_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Mode mode_ = Mode::Ok;
    std::string failText_;
    std::vector<std::string> calls_;
    std::unique_ptr<dbus::Service> service_;
};

constexpr const char* kName = "com.vela_group.vela_kor.evse_sim1";
constexpr const char* kPath = "/com/vela_group/vela_kor/evse_sim1";

// EXPECT_TRUE lets the test go on, so callers check for nullptr with ASSERT_NE before use.
std::unique_ptr<Client> client(const std::string& name = kName, const std::string& path = kPath) {
    auto c = NewClient(name, path);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
}

TEST(EvseDbusNames, OnlyWellFormedNamesAndPathsOfTheDeviceAreAccepted) {
    struct Case {
        const char* destination;
        const char* path;
        const char* error;  // empty: a client is made
    };
    const Case cases[] = {
        {"com.vela_group.vela_kor.evse_abl1", "/com/vela_group/vela_kor/evse_abl1", ""},
        {"com.vela_group.vela_kor.x", "/com/vela_group/vela_kor/a/b_2", ""},
        // Foreign services and objects, also ones that only look alike.
        {"org.freedesktop.DBus", "/com/vela_group/vela_kor/evse_abl1",
         "D-Bus destination \"org.freedesktop.DBus\" is not a service of the device"},
        {"com.vela_group.vela_korx.evse1", "/com/vela_group/vela_kor/evse_abl1",
         "D-Bus destination \"com.vela_group.vela_korx.evse1\" is not a service of the device"},
        {"com.vela_group.vela_kor.evse_abl1", "/org/freedesktop/DBus",
         "D-Bus object path \"/org/freedesktop/DBus\" is not an object of the device"},
        {"com.vela_group.vela_kor.evse_abl1", "/com/vela_group/vela_kor_x/e",
         "D-Bus object path \"/com/vela_group/vela_kor_x/e\" is not an object of the device"},
        // Malformed: unique names, empty or digit-led elements, characters an
        // interface name cannot hold, control bytes (shown escaped).
        {"", "/com/vela_group/vela_kor/e", "invalid D-Bus destination \"\""},
        {":1.42", "/com/vela_group/vela_kor/e", "invalid D-Bus destination \":1.42\""},
        {"com.vela_group.vela_kor.", "/com/vela_group/vela_kor/e",
         "invalid D-Bus destination \"com.vela_group.vela_kor.\""},
        {"com.vela_group.vela_kor.1evse", "/com/vela_group/vela_kor/e",
         "invalid D-Bus destination \"com.vela_group.vela_kor.1evse\""},
        {"com.vela_group.vela_kor.evse-abl1", "/com/vela_group/vela_kor/e",
         "invalid D-Bus destination \"com.vela_group.vela_kor.evse-abl1\""},
        {"com.vela_group.vela_kor.e\nvil", "/com/vela_group/vela_kor/e",
         "invalid D-Bus destination \"com.vela_group.vela_kor.e\\x0avil\""},
        {"com.vela_group.vela_kor.evse_abl1", "", "invalid D-Bus object path \"\""},
        {"com.vela_group.vela_kor.evse_abl1", "/com/vela_group/vela_kor/",
         "invalid D-Bus object path \"/com/vela_group/vela_kor/\""},
        {"com.vela_group.vela_kor.evse_abl1", "/com/vela_group/vela_kor//e",
         "invalid D-Bus object path \"/com/vela_group/vela_kor//e\""},
        {"com.vela_group.vela_kor.evse_abl1", "/com/vela_group/vela_kor/a.b",
         "invalid D-Bus object path \"/com/vela_group/vela_kor/a.b\""},
    };
    for (const Case& c : cases) {
        auto r = NewClient(c.destination, c.path);
        // An empty expected error marks a case that must yield a client; every other case must
        // fail with exactly that message.
        if (*c.error == '\0') {
            EXPECT_TRUE(r) << c.destination << " " << c.path << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.destination << " " << c.path;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // A name whose interface name would pass 255 characters.
    const std::string longName = std::string(kNamePrefix) + std::string(220, 'a');
    // kNamePrefix plus 220 characters must be refused while plus 200 is accepted, which brackets
    // where the length limit lies.
    EXPECT_FALSE(NewClient(longName, kPath));
    EXPECT_TRUE(NewClient(std::string(kNamePrefix) + std::string(200, 'a'), kPath));
}

TEST(EvseDbusCalls, ArgumentsArriveInOrderAndDriverErrorsComeBackWithTheirText) {
    SimDriver driver(kName, kPath);
    auto c = client();
    ASSERT_NE(c, nullptr);
    // (1 << 32) + 14 is 4294967310; the recorded string shows the state arrives as a full 64-bit
    // value, not cut to 32 bits.
    EXPECT_FALSE(c->SetMaxChargingCurrent("x", 6000, 0, 0, true, false, false));
    EXPECT_FALSE(c->SetStateOverride("x", true, (uint64_t{1} << 32) + 14));

    // From here the driver answers every call with this error, and its text must come back
    // unchanged as the Error's message.
    driver.setMode(SimDriver::Mode::Fail, "EVSE not found");
    Error err = c->SetMaxChargingCurrent("y", 0, 0, 0, true, true, true);
    EXPECT_EQ(err.message(), "EVSE not found");
    err = c->SetStateOverride("y", false, 0);
    EXPECT_EQ(err.message(), "EVSE not found");

    EXPECT_EQ(driver.calls(), (std::vector<std::string>{
                                  "SetMaxChargingCurrent x 6000 0 0 100",
                                  "SetStateOverride x 1 4294967310",
                                  "SetMaxChargingCurrent y 0 0 0 111",
                                  "SetStateOverride y 0 0",
                              }));
}

// Both calls return an error while calls() has two entries, so the driver did run them and the
// client rejects the reply only for carrying a value.
TEST(EvseDbusCalls, AReplyThatCarriesAValueFailsAlthoughTheDriverTookTheCall) {
    SimDriver driver("com.vela_group.vela_kor.evse_chatty1", "/com/vela_group/vela_kor/evse_c1",
                     /*answersWithValue=*/true);
    auto c = client("com.vela_group.vela_kor.evse_chatty1", "/com/vela_group/vela_kor/evse_c1");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->SetMaxChargingCurrent("x", 6000, 6000, 6000, true, true, true));
    EXPECT_TRUE(c->SetStateOverride("x", false, 0));
    EXPECT_EQ(driver.calls().size(), 2u);
}

TEST(EvseDbusCalls, ADriverThatVanishesFailsTheCallsAndTheSameClientWorksWhenItReturns) {
    // Made while nobody owns the name: only the call tells.
    auto c = client("com.vela_group.vela_kor.evse_later1", "/com/vela_group/vela_kor/evse_l1");
    ASSERT_NE(c, nullptr);
    // Nobody owns the name yet, so the call fails and the driver never sees it, which is why
    // calls() lacks it.
    EXPECT_TRUE(c->SetMaxChargingCurrent("x", 0, 0, 0, true, true, true));

    SimDriver driver("com.vela_group.vela_kor.evse_later1", "/com/vela_group/vela_kor/evse_l1");
    EXPECT_FALSE(c->SetMaxChargingCurrent("x", 1000, 0, 0, true, false, false));
    // After the name is released the same client's call fails and is not recorded; start claims
    // the name again and the next call succeeds without a new client.
    driver.vanish();
    EXPECT_TRUE(c->SetStateOverride("x", true, 14));
    driver.start();
    EXPECT_FALSE(c->SetStateOverride("x", true, 14));
    EXPECT_EQ(driver.calls(), (std::vector<std::string>{"SetMaxChargingCurrent x 1000 0 0 100",
                                                        "SetStateOverride x 1 14"}));
}

TEST(EvseDbusCalls, AHungDriverEndsAtTheBoundWhileAnotherDriverIsServed) {
    // Each driver owns its own name, so the hung one blocks only calls addressed to it.
    SimDriver hung(kName, kPath);
    SimDriver other("com.vela_group.vela_kor.evse_other1", "/com/vela_group/vela_kor/evse_o1");
    hung.setMode(SimDriver::Mode::Hang);
    auto c = client();
    auto c2 = client("com.vela_group.vela_kor.evse_other1", "/com/vela_group/vela_kor/evse_o1");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c2, nullptr);

    auto pending = std::async(std::launch::async, [&] {
        return c->SetMaxChargingCurrent("x", 6000, 6000, 6000, true, true, true);
    });
    // A second call to the hung driver through the same client is not
    // queued behind the first one's lock: both wait for the driver alone.
    auto second =
        std::async(std::launch::async, [&] { return c->SetStateOverride("x", true, 14); });
    // c2 is answered while both calls to the hung driver still wait, so calls to different drivers
    // do not share one blocking path.
    EXPECT_FALSE(c2->SetMaxChargingCurrent("y", 6000, 0, 0, true, false, false));
    // wait_for with zero only checks the status and does not block.
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the hung call cannot have ended before the other driver answered";

    // Both hung calls end with the client's 2000 ms timeout, well before the driver's 20 s bound;
    // the still waiting handler is let go when hung's destructor calls vanish at the end of the
    // test.
    const Error err = pending.get();
    EXPECT_NE(err.message().find("timed out after 2000 ms"), std::string::npos) << err.message();
    EXPECT_NE(second.get().message().find("timed out after 2000 ms"), std::string::npos);
    EXPECT_EQ(other.calls(), std::vector<std::string>{"SetMaxChargingCurrent y 6000 0 0 100"});
}

}  // namespace
}  // namespace kor::emobility::evsedbus
