#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kor/base/error.hpp"

namespace kor::modbus {

using Bytes = std::vector<std::uint8_t>;

// Function codes of the operations of Client.
inline constexpr std::uint8_t FuncCodeReadCoils = 1;
inline constexpr std::uint8_t FuncCodeReadDiscreteInputs = 2;
inline constexpr std::uint8_t FuncCodeReadHoldingRegisters = 3;
inline constexpr std::uint8_t FuncCodeReadInputRegisters = 4;
inline constexpr std::uint8_t FuncCodeWriteSingleCoil = 5;
inline constexpr std::uint8_t FuncCodeWriteSingleRegister = 6;
inline constexpr std::uint8_t FuncCodeWriteMultipleCoils = 15;
inline constexpr std::uint8_t FuncCodeWriteMultipleRegisters = 16;
inline constexpr std::uint8_t FuncCodeMaskWriteRegister = 22;
inline constexpr std::uint8_t FuncCodeReadWriteMultipleRegisters = 23;
inline constexpr std::uint8_t FuncCodeReadFIFOQueue = 24;

struct ProtocolDataUnit {
    std::uint8_t FunctionCode = 0;
    Bytes Data;

    friend bool operator==(const ProtocolDataUnit&, const ProtocolDataUnit&) = default;
};

// An exception reply of the slave.
struct ModbusError {
    std::uint8_t FunctionCode = 0;  // as received, with the top bit set
    std::uint8_t ExceptionCode = 0;

    std::string text() const;
    friend bool operator==(const ModbusError&, const ModbusError&) = default;
};

// Name of an exception code ("illegal data address", ... "unknown").
const char* exceptionName(std::uint8_t exceptionCode);

// What a register operation returns: the payload, or an error. An exception
// reply of the slave also carries the ModbusError, so callers can tell "the
// wallbox refused" apart from "the line failed".
class Reply {
public:
    Reply(Bytes payload) : payload_(std::move(payload)) {}  // NOLINT: implicit
    Reply(Error error) : error_(std::move(error)) {}        // NOLINT: implicit
    Reply(const ModbusError& exception)
        : error_(exception.text()), exception_(exception) {}  // NOLINT

    bool ok() const { return error_.isNone(); }
    explicit operator bool() const { return ok(); }

    // The payload; empty on error.
    const Bytes& value() const& { return payload_; }
    Bytes&& value() && { return std::move(payload_); }
    const Error& error() const { return error_; }
    // The exception reply, when that is what failed.
    const std::optional<ModbusError>& modbusError() const { return exception_; }

    // The payload or the error text, for callers that need no exception detail.
    Result<Bytes> toResult() && {
        if (!ok()) {
            return error_;
        }
        return std::move(payload_);
    }

private:
    Bytes payload_;
    Error error_;
    std::optional<ModbusError> exception_;
};

// Checks that a register answer holds exactly 2 x quantity bytes, so a caller
// that indexes into it never reads beyond a short answer. Errors pass through.
Reply RequireRegisters(Reply reply, std::uint16_t quantity);

// Builds request frames and checks and decodes response frames.
class Packager {
public:
    virtual ~Packager() = default;
    virtual Result<ProtocolDataUnit> Decode(const std::string& response) = 0;
    virtual Result<std::string> Encode(const ProtocolDataUnit& pdu) = 0;
    virtual Error Verify(const std::string& request, const std::string& response) = 0;
};

// Carries one request frame to the slave and returns its answer.
class Transporter {
public:
    virtual ~Transporter() = default;
    virtual Result<std::string> Send(const std::string& request) = 0;
};

class ClientHandler : public Packager, public Transporter {};

// The register operations of a Modbus master; each is one exchange.
class Client {
public:
    virtual ~Client() = default;
    virtual Reply MaskWriteRegister(std::uint16_t address, std::uint16_t andMask,
                                    std::uint16_t orMask) = 0;
    virtual Reply ReadCoils(std::uint16_t address, std::uint16_t quantity) = 0;
    virtual Reply ReadDiscreteInputs(std::uint16_t address, std::uint16_t quantity) = 0;
    virtual Reply ReadFIFOQueue(std::uint16_t address) = 0;
    virtual Reply ReadHoldingRegisters(std::uint16_t address, std::uint16_t quantity) = 0;
    virtual Reply ReadInputRegisters(std::uint16_t address, std::uint16_t quantity) = 0;
    virtual Reply ReadWriteMultipleRegisters(std::uint16_t readAddress, std::uint16_t readQuantity,
                                             std::uint16_t writeAddress,
                                             std::uint16_t writeQuantity, const Bytes& value) = 0;
    virtual Reply WriteMultipleCoils(std::uint16_t address, std::uint16_t quantity,
                                     const Bytes& value) = 0;
    virtual Reply WriteMultipleRegisters(std::uint16_t address, std::uint16_t quantity,
                                         const Bytes& value) = 0;
    virtual Reply WriteSingleCoil(std::uint16_t address, std::uint16_t value) = 0;
    virtual Reply WriteSingleRegister(std::uint16_t address, std::uint16_t value) = 0;
};

// A client that uses the handler as packager and as transporter. The client
// shares the handler, so its owner may close the handler's port and keep
// using the client (the port reopens on the next exchange).
std::unique_ptr<Client> NewClient(std::shared_ptr<ClientHandler> handler);
std::unique_ptr<Client> NewClient(std::shared_ptr<Packager> packager,
                                  std::shared_ptr<Transporter> transporter);

}  // namespace kor::modbus
