/*
 * Tests the EVSE handler's priority list, read routes, and pause and resume against a simulated
 * driver whose received calls are then inspected. The fixture builds a handler on a fake clock and
 * a new-charging queue. Known registers an EVSE bound to the simulated driver without putting it
 * in the priority list, so each test chooses who joins and in what order. Most checks pair an HTTP
 * status or list content with the exact setpoints and overrides the driver saw, including after
 * injected driver failures.
 */
#include "kor/emobility/evse/registry.hpp"

#include <gtest/gtest.h>

#include "bus_client.hpp"
#include "kor/emobility/testing/simdriver.hpp"
#include "kor/testsupport/fake_clock.hpp"

namespace kor::emobility::evse {
namespace {

using namespace std::chrono_literals;
namespace st = ::kor::evse::evsehandler;

// An empty id leaves vars unset, so routes see no ID variable at all rather than an empty one.
rest::Request Req(std::string_view id = {}, std::string_view body = {}) {
    rest::Request r;
    if (!id.empty()) r.vars = {{"ID", id}};
    r.body = body;
    return r;
}

// Keeps list order, so comparisons check the order of the priority list as well as its members.
std::vector<std::string> Ids(const types::EVSEList& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e->GetID());
    return out;
}

// Members are built in declaration order, so driver, clock and queue exist before reg is
// constructed from them.
class Registry : public ::testing::Test {
protected:
    testing::SimDriver driver{"", 0};
    testsupport::FakeClock clock;
    NewChargingQueue queue{kNewChargingQueueCapacity};
    Handler reg{nullptr, queue, clock, BusClients()};

    // Registers the EVSE in the handler's records only. The "Box " label and the topic reappear in
    // the JSON expected by ReadRoutes.
    RecordPtr Known(const std::string& id, types::EvParameters params = {}) {
        RecordPtr e = reg.EVSEs().AddEVSE(id);
        // SetDbusInfo returns an error; it must be empty, or the record has no client and later
        // driver assertions would see no calls.
        EXPECT_FALSE(e->SetDbusInfo(driver.BusName(), driver.ObjectPath()));
        types::Information info;
        info.ID = id;
        info.Label = "Box " + id;
        info.Topic = "gdr/local/config/abl/evse";
        (void)e->SetEVSEInfo(info);
        e->SetEvParameters(params);
        return e;
    }
};

// The repeated b and the null pointer are ignored, so the list is b, a, c. Removing the unknown x
// sends nothing. Removing a sends exactly one stop: zero current on all three phases, all enabled.
TEST_F(Registry, PriorityListKeepsTheOrderOfJoiningAndStopsWhatLeaves) {
    auto a = Known("a"), b = Known("b"), c = Known("c");
    reg.AddEVSEToPrioList(b);
    reg.AddEVSEToPrioList(a);
    reg.AddEVSEToPrioList(b);
    reg.AddEVSEToPrioList(nullptr);
    reg.AddEVSEToPrioList(c);
    EXPECT_EQ(Ids(reg.GetEVSEPrioList()), (std::vector<std::string>{"b", "a", "c"}));

    reg.RemoveEVSEFromPrioList("x");
    EXPECT_TRUE(driver.Calls().empty());
    reg.RemoveEVSEFromPrioList("a");
    EXPECT_EQ(Ids(reg.GetEVSEPrioList()), (std::vector<std::string>{"b", "c"}));
    auto stops = driver.Setpoints("a");
    ASSERT_EQ(stops.size(), 1U);
    EXPECT_EQ(stops[0].l1 + stops[0].l2 + stops[0].l3, 0U);
    EXPECT_TRUE(stops[0].e1 && stops[0].e2 && stops[0].e3);

    // A removal that the driver refuses happens all the same.
    driver.Fail("EVSE not found");
    // The injected failure lasts until driver.Answer().
    reg.RemoveEVSEFromPrioList("b");
    EXPECT_EQ(Ids(reg.GetEVSEPrioList()), (std::vector<std::string>{"c"}));

    // The setpoint for a, which left the list, while the driver still fails returns an error.
    // After Answer, c, still listed, gets its setpoint with no error.
    EXPECT_TRUE(reg.SendEvseSetpoint("a", {}));
    driver.Answer();
    EXPECT_FALSE(reg.SendEvseSetpoint("c", {{0, 6000, 6000, 6000}, {false, true, true, true}}));
}

// An empty registry answers "[]" for both lists and "{}" for the parameter map.
TEST_F(Registry, ReadRoutes) {
    EXPECT_EQ(*reg.GetEVSEsHTTP(Req()).Body, "[]");
    EXPECT_EQ(*reg.GetEVSEListHTTP(Req()).Body, "[]");
    EXPECT_EQ(*reg.GetAllEvParametersHTTP(Req()).Body, "{}");

    // The parameters map in order to min_current, max_current, phases_used (total, l1, l2, l3) and
    // probing_successful, as the body at 97 shows.
    auto b = Known("b", {6000, 16000, {false, true, false, false}, true});
    auto a = Known("a");
    a->SetState(st::StateCharging);
    a->SetCurrentMeasurement({18000, 6000, 6000, 6000});
    // Although b was added first, a is listed first. A charging EVSE shows state 10; one left
    // untouched shows 0.
    EXPECT_EQ(*reg.GetEVSEListHTTP(Req()).Body,
              R"([{"uuid":"a","label":"Box a","ip":"","slave_addr":"","modbus_interface":"",)"
              R"("state":10,"manufacturer":""},)"
              R"({"uuid":"b","label":"Box b","ip":"","slave_addr":"","modbus_interface":"",)"
              R"("state":0,"manufacturer":""}])");
    EXPECT_NE(
        reg.GetEVSEsHTTP(Req()).Body->find(
            R"({"manufacturer_data":{"label":"Box a","id":"a","topic":"gdr/local/config/abl/evse",)"
            R"("ip":"","manufacturer":"","slave_addr":"","modbus_interface":""},)"
            R"("charging_current":{"total":18000,"l1":6000,"l2":6000,"l3":6000},"state":10})"),
        std::string::npos);
    EXPECT_EQ(*reg.GetEvParametersHTTP(Req("b")).Body,
              R"({"min_current":6000,"max_current":16000,)"
              R"("phases_used":{"total":false,"l1":true,"l2":false,"l3":false},)"
              R"("probing_successful":true})");
    EXPECT_EQ(*reg.IsEvChargingHTTP(Req("a")).Body, "true");
    EXPECT_EQ(*reg.IsEvChargingHTTP(Req("b")).Body, "false");
    // a was given no parameters, so it reports the defaults, starting with min_current 0.
    EXPECT_NE(reg.GetAllEvParametersHTTP(Req()).Body->find(R"("a":{"min_current":0,)"),
              std::string::npos);

    // The id arrives percent-encoded; both routes decode it ("x%2Fy" to "x/y") before echoing it
    // in the 404 body.
    for (auto route : {&Handler::GetEvParametersHTTP, &Handler::IsEvChargingHTTP}) {
        rest::Response r = (reg.*route)(Req("x%2Fy"));
        EXPECT_EQ(r.Status, 404);
        EXPECT_EQ(*r.Body, R"("invalid evse id: x/y")");
    }
}

TEST_F(Registry, PauseAndResume) {
    auto a = Known("a"), b = Known("b");
    reg.AddEVSEToPrioList(a);
    reg.AddEVSEToPrioList(b);
    struct Case {
        std::string id, body;
        int status;
        std::string answer;
    };
    // x with an empty body answers 400, not 404, so the body is checked before the id is looked
    // up. A truncated body or a non-boolean pause is also 400.
    for (const Case& c : std::vector<Case>{
             {"x", R"({"pause":true})", 404, R"("invalid evse id: ")"},
             {"x", "", 400, ""},
             {"a", R"({"pause":)", 400, ""},
             {"a", R"({"pause":"yes"})", 400, ""},
         }) {
        SCOPED_TRACE(c.id + " " + c.body);
        rest::Response r = reg.SetEvChargingHTTP(Req(c.id, c.body));
        EXPECT_EQ(r.Status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(*r.Body, c.answer);
        }
    }
    EXPECT_TRUE(driver.Calls().empty());

    // The cycle read the list before the pause; its late setpoint is refused.
    const types::EVSEList before = reg.GetEVSEPrioList();
    rest::Response r = reg.SetEvChargingHTTP(Req("a", R"({"pause":true})"));
    EXPECT_EQ(r.Status, 204);
    EXPECT_FALSE(r.Body);
    EXPECT_TRUE(reg.GetEvPausedState("a"));
    EXPECT_EQ(Ids(reg.GetEVSEPrioList()), (std::vector<std::string>{"b"}));
    EXPECT_EQ(a->GetState(), st::StatePaused);
    // A setpoint through the stale snapshot returns an error. Any setpoint a did receive has zero
    // current, and exactly one override went out.
    EXPECT_TRUE(before[0]->SendMaxCurrent({{0, 16000, 16000, 16000}, {false, true, true, true}}));
    for (const auto& call : driver.Setpoints("a")) EXPECT_EQ(call.l1 + call.l2 + call.l3, 0U);
    ASSERT_EQ(driver.Overrides("a").size(), 1U);
    EXPECT_EQ(driver.Overrides("a")[0].state, 14U);

    // Twice paused, never paused: nothing to do.
    driver.ClearCalls();
    EXPECT_EQ(reg.SetEvChargingHTTP(Req("a", R"({"pause":true})")).Status, 204);
    EXPECT_EQ(reg.SetEvChargingHTTP(Req("b", R"({"pause":false})")).Status, 204);
    EXPECT_EQ(reg.SetEvChargingHTTP(Req("b", "{}")).Status, 204);
    EXPECT_TRUE(driver.Calls().empty());

    // Resumed, it rejoins behind those that joined meanwhile.
    reg.AddEVSEToPrioList(Known("c"));
    // Unknown keys are ignored. a rejoins at the end, behind c, which joined while a was paused.
    // One override with override false goes out, after which setpoints are accepted again.
    EXPECT_EQ(reg.SetEvChargingHTTP(Req("a", R"({"pause":false,"other":1})")).Status, 204);
    EXPECT_EQ(Ids(reg.GetEVSEPrioList()), (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_FALSE(reg.GetEvPausedState("a"));
    ASSERT_EQ(driver.Overrides("a").size(), 1U);
    EXPECT_FALSE(driver.Overrides("a")[0].override);
    EXPECT_FALSE(a->SendMaxCurrent({{0, 6000, 6000, 6000}, {false, true, true, true}}));
}

// Each round uses fresh ids suffixed with the failing method. The first round fails every call;
// the second fails only SetStateOverride.
TEST_F(Registry, AFailedPauseAnswers502AndLeavesTheVehicleUnderControl) {
    const types::Setpoints charging{{0, 16000, 16000, 16000}, kAll};
    struct Case {
        std::string method;  // the one that fails; empty: every call
        std::string text;
    };
    for (const Case& c :
         std::vector<Case>{{"", "modbus: no answer"}, {"SetStateOverride", "EVSE not found"}}) {
        SCOPED_TRACE(c.text);
        const std::string a = "a" + c.method, b = "b" + c.method;
        reg.AddEVSEToPrioList(Known(a));
        reg.AddEVSEToPrioList(Known(b));
        // Gives a a current to restore: 16000 mA on each of three phases, 48000 in total.
        ASSERT_FALSE(reg.SendEvseSetpoint(a, charging));

        driver.ClearCalls();
        driver.Fail(c.text, c.method);
        rest::Response r = reg.SetEvChargingHTTP(Req(a, R"({"pause":true})"));
        // The driver's error text reaches the 502 body.
        EXPECT_EQ(r.Status, 502);
        EXPECT_NE(r.Body->find(c.text), std::string::npos) << *r.Body;
        // Back at its place, not paused, and told again what it had: the
        // stop may have reached the wallbox.
        EXPECT_EQ(Ids(reg.GetEVSEPrioList()), (std::vector<std::string>{a, b}));
        EXPECT_FALSE(reg.GetEvPausedState(a));
        auto sent = driver.Setpoints(a);
        // At least two setpoints: the zero stop first, then the 48000 mA it had before.
        ASSERT_GE(sent.size(), 2U);
        EXPECT_EQ(sent.front().l1, 0U);
        EXPECT_EQ(sent.back().l1 + sent.back().l2 + sent.back().l3, 48000U);

        // A resume finds nothing to undo; the vehicle gets setpoints again.
        driver.Answer();
        driver.ClearCalls();
        // The failed pause left nothing paused, so resume sends no override.
        EXPECT_EQ(reg.SetEvChargingHTTP(Req(a, R"({"pause":false})")).Status, 204);
        EXPECT_TRUE(driver.Overrides(a).empty());
        ASSERT_FALSE(reg.SendEvseSetpoint(a, {{0, 6000, 6000, 6000}, kAll}));
        ASSERT_EQ(driver.Setpoints(a).size(), 1U);
        EXPECT_EQ(driver.Setpoints(a)[0].l1, 6000U);

        // A retry of the pause runs fully.
        EXPECT_EQ(reg.SetEvChargingHTTP(Req(a, R"({"pause":true})")).Status, 204);
        EXPECT_TRUE(reg.GetEvPausedState(a));
        EXPECT_EQ(Ids(reg.GetEVSEPrioList()), (std::vector<std::string>{b}));
        ASSERT_EQ(driver.Overrides(a).size(), 1U);
        EXPECT_EQ(driver.Overrides(a)[0].state, 14U);
        // Empties the list so the next round starts from none.
        reg.RemoveEVSEFromPrioList(b);
    }

    // A failed resume leaves the EVSE paused, so that it can be tried again.
    driver.Fail("modbus: no answer");
    // "a" is the first round's EVSE, still paused by that round's retry.
    EXPECT_EQ(reg.SetEvChargingHTTP(Req("a", R"({"pause":false})")).Status, 502);
    EXPECT_TRUE(reg.GetEvPausedState("a"));
    EXPECT_TRUE(reg.GetEVSEPrioList().empty());
}

// The driver dropped the wallbox while its pause was under way (which is why
// the pause failed): the failed pause brings back nothing that is gone, and
// the wallbox announced again under its id joins as a new one.
TEST_F(Registry, AFailedPauseRestoresNoEVSEThatLeftMeanwhile) {
    // The record is dropped from the handler's EVSEs while it stays in the priority list. The
    // failed pause then must not restore it.
    auto a = Known("a");
    auto b = Known("b");
    reg.AddEVSEToPrioList(a);
    reg.AddEVSEToPrioList(b);
    reg.EVSEs().RemoveEVSE("a");  // the driver's description no longer lists it
    driver.Fail("EVSE not found", "SetStateOverride");
    EXPECT_TRUE(reg.SetEvCharging(a, false).err);
    EXPECT_EQ(Ids(reg.GetEVSEPrioList()), (std::vector<std::string>{"b"}));
    driver.Answer();
    driver.ClearCalls();
    auto again = Known("a");
    reg.AddEVSEToPrioList(again);
    // The new record joins at the end as a different object from the removed one, as the pointer
    // check shows.
    EXPECT_EQ(Ids(reg.GetEVSEPrioList()), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(reg.GetEVSEPrioList()[1], again);
    // Nothing went out to the wallbox for the one that left.
    EXPECT_TRUE(driver.Setpoints("a").empty());
}

// After Close, with the driver hung, the setpoint and override return errors and the removal sends
// nothing.
TEST_F(Registry, AfterCloseNoCallWaitsForADriver) {
    auto a = Known("a");
    reg.AddEVSEToPrioList(a);
    driver.Hang();
    reg.Close();
    EXPECT_TRUE(a->SendMaxCurrent({{0, 6000, 6000, 6000}, {false, true, true, true}}));
    EXPECT_TRUE(a->SetStateOverride(true, st::StatePaused));
    reg.RemoveEVSEFromPrioList("a");
    // None reached the hung driver.
    EXPECT_TRUE(driver.Calls().empty());
}

}  // namespace
}  // namespace kor::emobility::evse
