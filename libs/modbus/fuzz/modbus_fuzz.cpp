// Feeds arbitrary answers to the response check and decoding, and through the
// client's answer checks of every operation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kor/modbus/ascii.hpp"

namespace {

class OneAnswer : public kor::modbus::Transporter {
public:
    // Returns the fuzz input as the answer to any request.
    kor::Result<std::string> Send(const std::string&) override { return answer; }
    std::string answer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Copies the bytes as they are, embedded zeros included.
    const std::string response(reinterpret_cast<const char*>(data), size);
    // Slave id 1, as in the fixed request frame, so Verify can get past its id comparison.
    auto packager = std::make_shared<kor::modbus::ASCIIPackager>(1);
    (void)packager->Verify(":0103002E0005C9\r\n", response);
    (void)packager->Decode(response);

    auto line = std::make_shared<OneAnswer>();
    line->answer = response;
    // Every operation below gets the same input as its answer; all results are discarded.
    auto client = kor::modbus::NewClient(packager, line);
    (void)kor::modbus::RequireRegisters(client->ReadHoldingRegisters(0x002E, 5), 5);
    (void)client->WriteMultipleRegisters(0x0014, 1, {0x03, 0xE8});
    (void)client->ReadCoils(0, 16);
    (void)client->WriteSingleCoil(0, 0xFF00);
    (void)client->MaskWriteRegister(1, 2, 3);
    (void)client->ReadWriteMultipleRegisters(0, 2, 0, 1, {0, 1});
    (void)client->ReadFIFOQueue(1);
    return 0;
}
