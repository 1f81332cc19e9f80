#pragma once

// The serial connection of one wallbox, shared by the record and the register
// writer of its measurement handler. Every register exchange takes a copy of
// the client under the pointer lock and holds the process-wide RS485 lock for
// the exchange alone, so a reconnection or a close on another thread never
// pulls the client from under an exchange.

#include <memory>
#include <mutex>
#include <utility>

#include "kor/evse/evsehandler/evse.hpp"
#include "kor/evseabl/evse/evse.hpp"
#include "kor/modbus/ascii.hpp"
#include "kor/modbus/modbus.hpp"

namespace kor::evseabl::evse {

class Link {
public:
    explicit Link(evsehandler::RS485Lock* rs485) : rs485_(rs485) {}

    modbus::Reply Read(std::uint16_t address, std::uint16_t quantity) {
        return ReadWith(rs485_, client(), address, quantity);
    }
    modbus::Reply Write(std::uint16_t address, std::uint16_t quantity, const modbus::Bytes& value) {
        if (rs485_ == nullptr) {
            return Error(kRS485MutexNil);
        }
        auto c = client();
        if (!c) {
            return Error(kModbusClientNil);
        }
        std::lock_guard lock(*rs485_);
        return c->WriteMultipleRegisters(address, quantity, value);
    }

    // A read on a client that is not (yet) this link's, as the probe of a
    // reconnection makes it.
    static modbus::Reply ReadWith(evsehandler::RS485Lock* rs485,
                                  const std::shared_ptr<modbus::Client>& client,
                                  std::uint16_t address, std::uint16_t quantity) {
        if (rs485 == nullptr) {
            return Error(kRS485MutexNil);
        }
        if (!client) {
            return Error(kModbusClientNil);
        }
        std::lock_guard lock(*rs485);
        return client->ReadHoldingRegisters(address, quantity);
    }

    evsehandler::RS485Lock* rs485() const { return rs485_; }

    // Takes over a connection and closes the port of the one it replaces.
    void Set(std::shared_ptr<modbus::ASCIIClientHandler> conn,
             std::shared_ptr<modbus::Client> client) {
        std::shared_ptr<modbus::ASCIIClientHandler> old;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(conn_, std::move(conn));
            client_ = std::move(client);
        }
        if (old) {
            old->Close();
        }
    }

    // Closes the port and forgets the connection: later exchanges fail.
    void Drop() {
        std::shared_ptr<modbus::ASCIIClientHandler> old;
        {
            std::lock_guard lock(mutex_);
            old = std::move(conn_);
            client_.reset();
        }
        if (old) {
            old->Close();
        }
    }

    bool HasClient() const { return client() != nullptr; }

private:
    std::shared_ptr<modbus::Client> client() const {
        std::lock_guard lock(mutex_);
        return client_;
    }

    evsehandler::RS485Lock* const rs485_;
    mutable std::mutex mutex_;
    std::shared_ptr<modbus::ASCIIClientHandler> conn_;
    std::shared_ptr<modbus::Client> client_;
};

}  // namespace kor::evseabl::evse
