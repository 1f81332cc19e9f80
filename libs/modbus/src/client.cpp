/*
 * Implements the Modbus client operations on top of a Packager, which encodes, verifies and
 * decodes frames, and a Transporter, which carries them over the line. Each public operation
 * checks its arguments and builds the request data as big-endian 16-bit words. It then passes the
 * request through send, which runs one encode, exchange, verify and decode cycle and turns a reply
 * with a different function code into a ModbusError. Afterwards the operation checks the reply's
 * shape: reads strip a leading byte count, and writes compare the echoed address, value or
 * quantity with the request. RequireRegisters adds an exact-length check on top of a register
 * read, and both NewClient overloads hand out the hidden client class.
 */
#include <string>

#include "kor/modbus/modbus.hpp"

namespace kor::modbus {

namespace {

// Appends x high byte first, so 0x1234 becomes 0x12 then 0x34; every request word in this file
// goes through here.
void put16(Bytes& out, std::uint16_t x) {
    out.push_back(static_cast<std::uint8_t>(x >> 8));
    out.push_back(static_cast<std::uint8_t>(x & 0xFF));
}

// Reads the big-endian word at pos and pos + 1 with no bounds check, so each caller checks the
// data size first. The bytes are promoted to int before the shift, so the high byte survives.
std::uint16_t get16(const Bytes& data, std::size_t pos) {
    return static_cast<std::uint16_t>(data[pos] << 8 | data[pos + 1]);
}

// Packs the words back to back, two bytes each: {0x0014, 0x0001} becomes 00 14 00 01.
Bytes words(std::initializer_list<std::uint16_t> xs) {
    Bytes out;
    out.reserve(2 * xs.size());
    for (auto x : xs) {
        put16(out, x);
    }
    return out;
}

// Names the argument and its inclusive bounds; quantity 0 against 1 and 125 gives "modbus:
// quantity '0' must be between '1' and '125',", the exact text the tests compare.
Error quantityError(const char* what, std::size_t quantity, std::size_t min, std::size_t max) {
    return Error(std::string("modbus: ") + what + " '" + std::to_string(quantity) +
                 "' must be between '" + std::to_string(min) + "' and '" + std::to_string(max) +
                 "',");
}

// Inclusive range: min and max themselves pass.
bool outside(std::uint16_t quantity, std::uint16_t min, std::uint16_t max) {
    return quantity < min || quantity > max;
}

Error sizeMismatch(std::size_t length, std::size_t expected) {
    return Error("modbus: response data size '" + std::to_string(length) +
                 "' does not match expected '" + std::to_string(expected) + "'");
}

// The reply disagrees with what was sent in the named field; got is the reply's word and want is
// the request's.
Error echoMismatch(const char* what, std::uint16_t got, std::uint16_t want) {
    return Error(std::string("modbus: response ") + what + " '" + std::to_string(got) +
                 "' does not match request '" + std::to_string(want) + "'");
}

// Holds only shared references to the packager and transporter, so each call is independent of
// earlier ones. Both references may point to one object when built through the ClientHandler
// overload of NewClient.
class client final : public Client {
public:
    client(std::shared_ptr<Packager> packager, std::shared_ptr<Transporter> transporter)
        : packager_(std::move(packager)), transporter_(std::move(transporter)) {}

    // Coil and discrete-input reads share the bit limits of readBits, and the two register reads
    // share the limits of readRegisters; only the function code differs.
    Reply ReadCoils(std::uint16_t address, std::uint16_t quantity) override {
        return readBits(FuncCodeReadCoils, address, quantity);
    }
    Reply ReadDiscreteInputs(std::uint16_t address, std::uint16_t quantity) override {
        return readBits(FuncCodeReadDiscreteInputs, address, quantity);
    }
    Reply ReadHoldingRegisters(std::uint16_t address, std::uint16_t quantity) override {
        return readRegisters(FuncCodeReadHoldingRegisters, address, quantity);
    }
    Reply ReadInputRegisters(std::uint16_t address, std::uint16_t quantity) override {
        return readRegisters(FuncCodeReadInputRegisters, address, quantity);
    }

    Reply WriteSingleCoil(std::uint16_t address, std::uint16_t value) override {
        // Only the two coil states are accepted, and any other value is refused before anything is
        // sent.
        if (value != 0xFF00 && value != 0x0000) {
            return Error("modbus: state '" + std::to_string(value) +
                         "' must be either 0xFF00 (ON) or 0x0000 (OFF)");
        }
        return writeSingle(FuncCodeWriteSingleCoil, address, value);
    }
    Reply WriteSingleRegister(std::uint16_t address, std::uint16_t value) override {
        return writeSingle(FuncCodeWriteSingleRegister, address, value);
    }

    Reply WriteMultipleCoils(std::uint16_t address, std::uint16_t quantity,
                             const Bytes& value) override {
        // Only quantity is range-checked; the value bytes go out as given, with their own length
        // as byte count.
        if (outside(quantity, 1, 1968)) {
            return quantityError("quantity", quantity, 1, 1968);
        }
        return writeMultiple(FuncCodeWriteMultipleCoils, address, quantity, value);
    }
    Reply WriteMultipleRegisters(std::uint16_t address, std::uint16_t quantity,
                                 const Bytes& value) override {
        if (outside(quantity, 1, 123)) {
            return quantityError("quantity", quantity, 1, 123);
        }
        return writeMultiple(FuncCodeWriteMultipleRegisters, address, quantity, value);
    }

    Reply MaskWriteRegister(std::uint16_t address, std::uint16_t andMask,
                            std::uint16_t orMask) override {
        // The request is address, AND-mask and OR-mask, and the reply must echo all three in six
        // bytes. On success the two mask words, bytes 2 to 5, are returned without the address.
        auto reply = send({FuncCodeMaskWriteRegister, words({address, andMask, orMask})});
        if (!reply) {
            return reply;
        }
        const Bytes& data = reply.value();
        if (data.size() != 6) {
            return sizeMismatch(data.size(), 6);
        }
        if (get16(data, 0) != address) {
            return echoMismatch("address", get16(data, 0), address);
        }
        if (get16(data, 2) != andMask) {
            return echoMismatch("AND-mask", get16(data, 2), andMask);
        }
        if (get16(data, 4) != orMask) {
            return echoMismatch("OR-mask", get16(data, 4), orMask);
        }
        return Bytes(data.begin() + 2, data.end());
    }

    Reply ReadWriteMultipleRegisters(std::uint16_t readAddress, std::uint16_t readQuantity,
                                     std::uint16_t writeAddress, std::uint16_t writeQuantity,
                                     const Bytes& value) override {
        // Both quantities are checked before anything is built, read first, so a call with both
        // out of range reports the read quantity.
        if (outside(readQuantity, 1, 125)) {
            return quantityError("quantity to read", readQuantity, 1, 125);
        }
        if (outside(writeQuantity, 1, 121)) {
            return quantityError("quantity to write", writeQuantity, 1, 121);
        }
        // Request layout: read address, read quantity, write address, write quantity, then a
        // one-byte count taken from value.size() rather than writeQuantity, then the value bytes.
        Bytes data = words({readAddress, readQuantity, writeAddress, writeQuantity});
        data.push_back(static_cast<std::uint8_t>(value.size()));
        data.insert(data.end(), value.begin(), value.end());
        // The reply is a byte count followed by the registers read, so the counted-payload check
        // applies.
        return countedPayload(send({FuncCodeReadWriteMultipleRegisters, std::move(data)}));
    }

    Reply ReadFIFOQueue(std::uint16_t address) override {
        auto reply = send({FuncCodeReadFIFOQueue, words({address})});
        if (!reply) {
            return reply;
        }
        const Bytes& data = reply.value();
        // The two header words, a byte count and a FIFO count, must be present before get16 may
        // read them.
        if (data.size() < 4) {
            return Error("modbus: response data size '" + std::to_string(data.size()) +
                         "' is less than expected '4'");
        }
        // The count covers everything after itself, including the FIFO count word: a reply of 6
        // bytes needs a count of 4.
        const std::size_t count = get16(data, 0);
        if (count != data.size() - 2) {
            return Error("modbus: response data size '" + std::to_string(data.size() - 2) +
                         "' does not match count '" + std::to_string(count) + "'");
        }
        const std::size_t fifoCount = get16(data, 2);
        if (fifoCount > 31) {
            return Error("modbus: fifo count '" + std::to_string(fifoCount) +
                         "' is greater than expected '31'");
        }
        // Only the queued words after the two header words are returned.
        return Bytes(data.begin() + 4, data.end());
    }

private:
    // One transaction: encode, exchange, verify, decode, and check the reply's
    // function code. Nothing is retried here.
    Reply send(const ProtocolDataUnit& request) {
        auto frame = packager_->Encode(request);
        if (!frame) {
            return frame.error();
        }
        auto response = transporter_->Send(*frame);
        if (!response) {
            return response.error();
        }
        // Verify receives both the sent frame and the answer, so it can compare fields between the
        // two. An error here ends the exchange before decoding.
        if (auto err = packager_->Verify(*frame, *response)) {
            return err;
        }
        auto pdu = packager_->Decode(*response);
        if (!pdu) {
            return pdu.error();
        }
        // Any function code other than the request's is reported as an exception. The first data
        // byte becomes the exception code, or 0 when there is no data. A read with code 3 answered
        // with 0x83 and data 02 yields ModbusError{131, 2}.
        if (pdu->FunctionCode != request.FunctionCode) {
            return ModbusError{pdu->FunctionCode,
                               pdu->Data.empty() ? std::uint8_t{0} : pdu->Data[0]};
        }
        // This check comes after the exception case and guarantees a non-empty payload to every
        // caller, which countedPayload relies on when it reads data[0].
        if (pdu->Data.empty()) {
            return Error("modbus: response data is empty");
        }
        return std::move(pdu->Data);
    }

    // A byte count followed by that many bytes; returns the bytes.
    static Reply countedPayload(Reply reply) {
        if (!reply) {
            return reply;
        }
        const Bytes& data = reply.value();
        // send never returns empty data on success, so data[0] exists here.
        const std::size_t count = data[0];
        const std::size_t length = data.size() - 1;
        // The count byte must equal the bytes after it: 0x0A followed by ten bytes passes, while
        // 0x0A followed by two reports size '2' against count '10'.
        if (count != length) {
            return Error("modbus: response data size '" + std::to_string(length) +
                         "' does not match count '" + std::to_string(count) + "'");
        }
        return Bytes(data.begin() + 1, data.end());
    }

    Reply readBits(std::uint8_t functionCode, std::uint16_t address, std::uint16_t quantity) {
        // Allows 1 to 2000 bits. The counted reply is not compared with quantity.
        if (outside(quantity, 1, 2000)) {
            return quantityError("quantity", quantity, 1, 2000);
        }
        return countedPayload(send({functionCode, words({address, quantity})}));
    }

    Reply readRegisters(std::uint8_t functionCode, std::uint16_t address, std::uint16_t quantity) {
        // Allows 1 to 125 registers. The byte count is checked only against the bytes that follow,
        // not against 2 * quantity; RequireRegisters adds that check for callers that need it.
        if (outside(quantity, 1, 125)) {
            return quantityError("quantity", quantity, 1, 125);
        }
        return countedPayload(send({functionCode, words({address, quantity})}));
    }

    Reply writeSingle(std::uint8_t functionCode, std::uint16_t address, std::uint16_t value) {
        auto reply = send({functionCode, words({address, value})});
        if (!reply) {
            return reply;
        }
        const Bytes& data = reply.value();
        // The reply must be exactly the echoed address and value. The value's two bytes are
        // returned.
        if (data.size() != 4) {
            return sizeMismatch(data.size(), 4);
        }
        if (get16(data, 0) != address) {
            return echoMismatch("address", get16(data, 0), address);
        }
        if (get16(data, 2) != value) {
            return echoMismatch("value", get16(data, 2), value);
        }
        return Bytes(data.begin() + 2, data.end());
    }

    Reply writeMultiple(std::uint8_t functionCode, std::uint16_t address, std::uint16_t quantity,
                        const Bytes& value) {
        // The byte count is the length of the value, whatever the quantity.
        Bytes data = words({address, quantity});
        data.push_back(static_cast<std::uint8_t>(value.size()));
        data.insert(data.end(), value.begin(), value.end());
        auto reply = send({functionCode, std::move(data)});
        if (!reply) {
            return reply;
        }
        const Bytes& answer = reply.value();
        // The reply echoes address and quantity. On success the two quantity bytes are returned,
        // such as 00 01 for one register.
        if (answer.size() != 4) {
            return sizeMismatch(answer.size(), 4);
        }
        if (get16(answer, 0) != address) {
            return echoMismatch("address", get16(answer, 0), address);
        }
        if (get16(answer, 2) != quantity) {
            return echoMismatch("quantity", get16(answer, 2), quantity);
        }
        return Bytes(answer.begin() + 2, answer.end());
    }

    // packager_ and transporter_ are set once in the constructor, and every exchange uses both
    // through send.
    std::shared_ptr<Packager> packager_;
    std::shared_ptr<Transporter> transporter_;
};

}  // namespace

// Names the exception codes listed here. Any other code, including the 0 that send uses for an
// exception reply without data, gives "unknown".
const char* exceptionName(std::uint8_t exceptionCode) {
    switch (exceptionCode) {
        case 1:
            return "illegal function";
        case 2:
            return "illegal data address";
        case 3:
            return "illegal data value";
        case 4:
            return "server device failure";
        case 5:
            return "acknowledge";
        case 6:
            return "server device busy";
        case 8:
            return "memory parity error";
        case 10:
            return "gateway path unavailable";
        case 11:
            return "gateway target device failed to respond";
        default:
            return "unknown";
    }
}

// With exception code 2 and function 131 this gives "modbus: exception '2' (illegal data address),
// function '131'".
std::string ModbusError::text() const {
    return "modbus: exception '" + std::to_string(ExceptionCode) + "' (" +
           exceptionName(ExceptionCode) + "), function '" + std::to_string(FunctionCode) + "'";
}

// Errors pass through unchanged, so a ModbusError keeps its kind. A successful reply must hold
// exactly two bytes per register: quantity 5 needs 10 bytes.
Reply RequireRegisters(Reply reply, std::uint16_t quantity) {
    if (!reply) {
        return reply;
    }
    const std::size_t expected = 2 * static_cast<std::size_t>(quantity);
    if (reply.value().size() != expected) {
        return Error("modbus: response register bytes '" + std::to_string(reply.value().size()) +
                     "' do not match expected '" + std::to_string(expected) + "'");
    }
    return reply;
}

std::unique_ptr<Client> NewClient(std::shared_ptr<Packager> packager,
                                  std::shared_ptr<Transporter> transporter) {
    return std::make_unique<client>(std::move(packager), std::move(transporter));
}

// The one handler serves as both packager and transporter, with both pointers sharing ownership of
// it. The copy into packager has to come before the move into transporter.
std::unique_ptr<Client> NewClient(std::shared_ptr<ClientHandler> handler) {
    std::shared_ptr<Packager> packager = handler;
    std::shared_ptr<Transporter> transporter = std::move(handler);
    return NewClient(std::move(packager), std::move(transporter));
}

}  // namespace kor::modbus
