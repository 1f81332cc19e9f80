/*
 * Checks that API and Details rows marshal to JSON with every key, empty ones too, in declaration
 * order, and that StateFromBus and IsErrorState map raw bus values to states and classify them.
 */
#include "kor/evse/evsehandler/types.hpp"

#include <gtest/gtest.h>

#include "kor/config/json.hpp"

namespace kor::evse::evsehandler {
namespace {

TEST(EvseHandlerTypes, ApiRowHasEveryKeyInOrder) {
    API row;
    row.UUID = "u";
    row.State = StateNoCommunication;
    row.Manufacturer = "abl";
    EXPECT_EQ(*config::Marshal(row),
              R"({"uuid":"u","label":"","ip":"","slave_addr":"","modbus_interface":"",)"
              R"("state":21,"manufacturer":"abl"})");
    EXPECT_EQ(*config::Marshal(Details{"-", "", "V02.03", "PCBA 170725"}),
              R"({"serial":"-","model":"","version":"V02.03","hardware":"PCBA 170725"})");
}

TEST(EvseHandlerTypes, StateFromBusTakesTheLow32Bits) {
    // The bit at position 32 is dropped, which leaves 11, and 11 is StateProbing.
    EXPECT_EQ(StateFromBus((uint64_t{1} << 32) + 11), StateProbing);
    EXPECT_EQ(StateFromBus(14), StatePaused);
    EXPECT_FALSE(IsErrorState(StatePaused));
    EXPECT_TRUE(IsErrorState(StateError));
    EXPECT_TRUE(IsErrorState(StateNoCommunication));
}

}  // namespace
}  // namespace kor::evse::evsehandler
