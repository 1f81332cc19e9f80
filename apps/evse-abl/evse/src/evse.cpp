// The wallbox record: connection and probe, manufacturer data, configuration
// updates, closing, and the overload-protection listener.
#include "kor/evseabl/evse/evse.hpp"

#include "kor/base/paths.hpp"
#include "kor/evseabl/evse/registers.hpp"
#include "kor/log/log.hpp"
#include "link.hpp"

namespace kor::evseabl::evse {

using namespace std::chrono_literals;

namespace {

constexpr const char* kManufacturer = "abl";
constexpr int kBaudRate = 38400;
// This is the serial read timeout, and kIdleClose is the idle time after which the connection
// closes its port; both are set on each connection opened below.
constexpr auto kReadTimeout = 100ms;
constexpr auto kIdleClose = 60s;

// Function-local statics are built at first use, so the order of static initialisation does not
// matter. Both settings-listener functions hold this mutex.
std::mutex& packageMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<emobilityconfig::Handler>& packageEmobility() {
    static std::shared_ptr<emobilityconfig::Handler> h;
    return h;
}

// Splits the wall time into whole seconds and a non-negative nanosecond rest. floor rounds down,
// so 1.5 s before the epoch gives {-2, 500000000}.
configuration::Time timeOf(WallTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
    auto s = std::chrono::floor<std::chrono::seconds>(ns);
    return configuration::Time{s.count(), static_cast<std::int32_t>((ns - s).count())};
}

// Each of the three entries must index one of the wallbox's currents, 0 to 2.
bool validRotation(const configuration::PhaseMapping& m) {
    for (auto p : {m.PhaseL1, m.PhaseL2, m.PhaseL3}) {
        if (p < 0 || p > 2) {
            return false;
        }
    }
    return true;
}

}  // namespace

void SetEmobilityConfigHandler(std::shared_ptr<emobilityconfig::Handler> handler) {
    std::lock_guard lock(packageMutex());
    packageEmobility() = std::move(handler);
}

std::shared_ptr<emobilityconfig::Handler> EmobilityConfigHandler() {
    std::lock_guard lock(packageMutex());
    return packageEmobility();
}

// A connection opened for a configuration, with the answer of its probe.
struct Evse::Connection {
    std::shared_ptr<modbus::ASCIIClientHandler> conn;
    std::shared_ptr<modbus::Client> client;
    Error probeError;
    modbus::Bytes identification;  // registers 0x0001-0x0002 when the probe succeeded
};

// The environment is copied with the process-wide ramp filled in when none is given, so
// env_.turnUp is set from here on. clock_ is taken from the parameter before that copy.
Evse::Evse(const configuration::EVSEConfig& cfg, evsehandler::RS485Lock* rs485, Environment env)
    : clock_(env.clock != nullptr ? *env.clock : SystemClock::instance()),
      env_([&] {
          if (!env.turnUp) {
              env.turnUp = ablevses::DefaultTurnUp();
          }
          return env;
      }()),
      link_(std::make_shared<Link>(rs485)),
      config_(cfg) {
    if (!validRotation(config_.PhaseRotation)) {
        log::Errorf("Invalid phase rotation of evse %s: %d %d %d, using 0 1 2", config_.Label,
                    config_.PhaseRotation.PhaseL1, config_.PhaseRotation.PhaseL2,
                    config_.PhaseRotation.PhaseL3);
        config_.PhaseRotation = {0, 1, 2};
    }
    if (env_.emobility) {
        // Registered before the grid type is read: a change that arrives in
        // between waits in the mailbox for the listener, which starts when
        // the wallbox connects.
        opConfigChannel_ = std::make_shared<emobilityconfig::OverloadProtectionMailbox>();
        env_.emobility->RegisterOverloadProtection(opConfigChannel_);
        // No other thread sees the record yet, so the Locked helpers run here without mutex_. With
        // no handler chosen, the wallbox counts as measuring, so the phases are 1 only on a
        // one-phase grid and 3 otherwise.
        gridType_ = env_.emobility->GetOverloadProtectionConfig().GridType;
        numberOfPhases_ = effectivePhasesLocked();
        updatePhaseRotationLocked();
    }
}

// The listener is stopped first because it calls applyOverloadProtection on this record. The rest
// repeats Close for a record never closed, without its locks, since no other owner is left.
Evse::~Evse() {
    if (listener_.joinable()) {
        listener_.request_stop();
        listener_.join();
    }
    if (!closed_) {
        if (opConfigChannel_ && env_.emobility) {
            env_.emobility->UnregisterOverloadProtection(opConfigChannel_);
        }
        if (ablevse_) {
            ablevse_->Close();
        }
        link_->Drop();
    }
}

// Locks are taken in the documented order, mutex_ then commutex_. A closed record is never
// reconnected.
Error Evse::Connect() {
    log::Debugf("Connecting to %s evse", kManufacturer);
    std::unique_lock lock(mutex_);
    std::lock_guard com(commutex_);
    if (closed_) {
        return Error(kModbusClientNil);
    }
    return connectLocked();
}

// The old connection is dropped first. A configuration error returns before any link is installed.
// A failed probe still installs the link and starts the listener, marks the wallbox as not
// communicating, and leaves the handler to be chosen once the wallbox answers.
Error Evse::connectLocked() {
    link_->Drop();
    auto c = openConnection(config_);
    if (!c) {
        return c.error();
    }
    link_->Set(c->conn, c->client);
    if (c->probeError) {
        state_ = ablevses::StatusNoCommunication;
    } else {
        chooseHandlerLocked(c->identification);
    }
    startListener();
    return c->probeError;
}

Result<Evse::Connection> Evse::openConnection(const configuration::EVSEConfig& cfg) {
    // Only the two application ports are accepted, and the slave address must parse. The port is
    // opened through devicePath at 38400 baud, 8 data bits, even parity and 1 stop bit.
    if (cfg.ModbusInterface != "APP1" && cfg.ModbusInterface != "APP2") {
        return Error(log::Sprintf("Invalid Modbus interface: %s", cfg.ModbusInterface));
    }
    auto slave = SlaveId(cfg.SlaveAddr);
    if (!slave) {
        return slave.error();
    }
    Connection c;
    c.conn = modbus::NewASCIIClientHandler(devicePath("/dev/tty" + cfg.ModbusInterface), clock_);
    c.conn->Config.BaudRate = kBaudRate;
    c.conn->Config.DataBits = 8;
    c.conn->Config.Parity = std::string("E");
    c.conn->Config.StopBits = 1;
    c.conn->Config.Timeout = kReadTimeout;
    c.conn->IdleTimeout = kIdleClose;
    c.conn->SlaveId = *slave;
    c.client = modbus::NewClient(c.conn);
    log::Debugf("Slave Address: %d", *slave);
    log::Debugf(
        "Serial settings: %s, %d baud, %d data bits, parity %s, %d stop bit, "
        "read timeout %v, idle close %v",
        c.conn->Config.Address, c.conn->Config.BaudRate, c.conn->Config.DataBits,
        c.conn->Config.Parity, c.conn->Config.StopBits, c.conn->Config.Timeout,
        c.conn->IdleTimeout);

    // Probe: the identification registers, a second time when the first
    // read fails. Its answer also tells which measurement handler fits.
    auto probe = [&] {
        return modbus::RequireRegisters(
            Link::ReadWith(link_->rs485(), c.client, RegisterIdentification, IdentificationCount),
            IdentificationCount);
    };
    // A single failed read is retried once; only two failures in a row make the probe fail.
    auto r = probe();
    if (!r) {
        r = probe();
    }
    if (!r) {
        log::Debugf("Connection cant be established to %s evse", kManufacturer);
        c.probeError = r.error();
        log::Debugf("Evse Init Error: %s", c.probeError);
        // The client reopens the port at its next exchange.
        c.conn->Close();
    } else {
        c.identification = std::move(r).value();
    }
    return c;
}

// A record gets one handler in its life: later calls, and calls after Close, do nothing. The
// identification decides which handler. The one without measurement holds charging paused, writes
// through a shared reference to link_, and ramps on the shared TurnUp.
void Evse::chooseHandlerLocked(std::span<const std::uint8_t> identification) {
    if (ablevse_ || closed_) {
        return;
    }
    if (MeasuresCurrents(identification)) {
        log::Debug("Creating new measurement supported handler");
        ablevse_ = ablevses::NewAblEvseSupported();
    } else {
        pauseState_ = true;
        ablevse_ = ablevses::NewAblEvseNotSupported(
            [link = link_](std::uint16_t address, std::uint16_t quantity,
                           const modbus::Bytes& value) {
                return link->Write(address, quantity, value);
            },
            env_.turnUp);
    }
    if (pendingSaved_) {
        // Saved values that waited for a wallbox silent at start: without
        // them its learnt start current would be lost at the next save.
        ablevse_->SetLastControlValue(pendingSaved_->lastControlValue);
        ablevse_->SetIMinValue(pendingSaved_->iMinValue);
        log::Infof("Saved control values applied to evse %s: %d %d", config_.Label,
                   pendingSaved_->lastControlValue, pendingSaved_->iMinValue);
        pendingSaved_.reset();
    }
    // Choosing the handler can change the phase count: without an installation on a three-phase
    // grid, a non-measuring wallbox drops from 3 phases to 1.
    phasesMayHaveChangedLocked();
}

void Evse::adoptLateHandler() {
    // The wallbox did not answer its probe at connection but answers now:
    // probe it once more and take the handler its answer calls for.
    auto ident = modbus::RequireRegisters(link_->Read(RegisterIdentification, IdentificationCount),
                                          IdentificationCount);
    if (!ident) {
        return;  // next poll
    }
    // The read above ran without mutex_, so the record stays readable during the exchange. If
    // another call chose a handler meanwhile, chooseHandlerLocked leaves it as it is.
    std::unique_lock lock(mutex_);
    chooseHandlerLocked(ident.value());
}

// Examples: an installation of 1 or a grid of 1 gives 1. Grid 3 with a measuring wallbox gives 3.
// Grid 3 with a non-measuring wallbox gives 3 only when it is installed on three phases, else 1.
std::uint8_t Evse::effectivePhasesLocked() const {
    if (installationPhases_ == 1 || gridType_ == 1) {
        return 1;
    }
    // A wallbox without measurement reports its control value on these
    // phases: installed on three phases, a three-phase car draws on all of
    // them, and the overload protection must see it on L2 and L3 too. Without
    // an installation it cannot tell, and reports one.
    const bool measures = !ablevse_ || ablevse_->GetMeasSupported();
    return (measures || installationPhases_ == 3) ? 3 : 1;
}

void Evse::phasesMayHaveChangedLocked() {
    const std::uint8_t p = effectivePhasesLocked();
    // The rotation is recomputed only when the count changes.
    if (p != numberOfPhases_) {
        numberOfPhases_ = p;
        updatePhaseRotationLocked();
    }
}

Error Evse::UpdatePhaseRotation() {
    std::unique_lock lock(mutex_);
    return updatePhaseRotationLocked();
}

// If the slave address does not parse, the previous rotation stays in config_.
Error Evse::updatePhaseRotationLocked() {
    auto m = PhaseRotation(numberOfPhases_, config_.SlaveAddr);
    if (!m) {
        return m.error();
    }
    config_.PhaseRotation = *m;
    log::Debugf("Phase Rotation L1: %d  L2: %d  L3: %d", m->PhaseL1, m->PhaseL2, m->PhaseL3);
    return Error::none();
}

std::uint8_t Evse::NumberOfPhases() const {
    std::shared_lock lock(mutex_);
    return numberOfPhases_;
}

void Evse::SetNumberOfPhases(std::uint8_t installation) {
    std::unique_lock lock(mutex_);
    // Any value but 1, including 0, is stored as 3, so after the first call the installation is
    // never "none" again.
    installationPhases_ = installation == 1 ? 1 : 3;
    phasesMayHaveChangedLocked();
}

// Without a handler the values wait in pendingSaved_, where a later call replaces earlier ones,
// and chooseHandlerLocked applies them.
bool Evse::ApplySavedControlValues(std::uint32_t lastControlValue, std::uint32_t iMinValue) {
    std::unique_lock lock(mutex_);
    if (!ablevse_) {
        pendingSaved_ = SavedValues{lastControlValue, iMinValue};
        return false;
    }
    ablevse_->SetLastControlValue(lastControlValue);
    ablevse_->SetIMinValue(iMinValue);
    return true;
}

std::optional<AblEvseData> Evse::LastControlValue() const {
    std::shared_lock lock(mutex_);
    if (!ablevse_) {
        return std::nullopt;
    }
    // The accessors hold their own reference to the handler and take no lock of the record when
    // called.
    auto h = ablevse_;
    return AblEvseData{[h] { return h->GetLastControlValue(); },
                       [h](std::uint32_t v) { h->SetLastControlValue(v); }};
}

std::optional<AblEvseData> Evse::IMinValue() const {
    std::shared_lock lock(mutex_);
    if (!ablevse_) {
        return std::nullopt;
    }
    auto h = ablevse_;
    return AblEvseData{[h] { return h->GetIMinValue(); },
                       [h](std::uint32_t v) { h->SetIMinValue(v); }};
}

std::optional<bool> Evse::GetMeasSupported() const {
    std::shared_lock lock(mutex_);
    if (!ablevse_) {
        return std::nullopt;
    }
    return ablevse_->GetMeasSupported();
}

void Evse::Destructor() {
    std::shared_ptr<ablevses::ABLEvse> h;
    {
        // Only the copy is taken under the lock, so the handler's clean-up never runs under
        // mutex_.
        std::shared_lock lock(mutex_);
        h = ablevse_;
    }
    if (h) {
        h->Destructor();
    }
}

ablevses::EvseStatus Evse::StateByte() const {
    std::shared_lock lock(mutex_);
    return state_;
}

bool Evse::PauseState() const {
    std::shared_lock lock(mutex_);
    return pauseState_;
}

configuration::EVSEConfig Evse::GetConfig() {
    log::Debugf("Getting config of %s evse", kManufacturer);
    std::shared_lock lock(mutex_);
    return config_;
}

Result<evsehandler::Details> Evse::GetDetails() {
    log::Debugf("Getting details of %s evse", kManufacturer);
    // An exclusive lock is needed because the read may choose a handler and a failure rewrites
    // state_ and details_. The register reads run with mutex_ held.
    std::unique_lock lock(mutex_);
    auto fail = [&](Error err) -> Result<evsehandler::Details> {
        state_ = ablevses::StatusNoCommunication;
        details_ = {};
        return err;
    };
    auto ident = modbus::RequireRegisters(link_->Read(RegisterIdentification, IdentificationCount),
                                          IdentificationCount);
    if (!ident) {
        log::Debugf("Error reading manufacturer info from %s", kManufacturer);
        return fail(ident.error());
    }
    // A wallbox that missed its probe gets its handler from this answer.
    chooseHandlerLocked(ident.value());
    evsehandler::Details d;
    d.Version = FirmwareVersion(ident.value());
    d.Hardware = HardwareName(ident.value());
    // An empty name means the unused board code; the details are then cleared, as for a failed
    // read.
    if (d.Hardware.empty()) {
        const std::string msg = log::Sprintf("Unused hardware code from %s", kManufacturer);
        log::Error(msg);
        return fail(Error(msg));
    }
    auto serial = modbus::RequireRegisters(link_->Read(RegisterSerial, SerialCount), SerialCount);
    if (!serial) {
        return fail(serial.error());
    }
    d.Serial = SerialNumber(serial.value());
    details_ = d;
    return d;
}

Error Evse::Update(const configuration::EVSEConfig& cfg) {
    log::Debugf("Updating configuration of %s evse", kManufacturer);
    std::unique_lock lock(mutex_);
    // A new label is taken and stamped at once, even when the connection change below fails.
    if (cfg.Label != config_.Label) {
        config_.Label = cfg.Label;
        config_.LastChange = timeOf(clock_.wallNow());
    }
    Error err;
    // A new address or port is probed on a fresh connection first. Only a probe that answers
    // replaces the link and the stored address, so on any failure the record keeps the old
    // connection and settings.
    if (cfg.SlaveAddr != config_.SlaveAddr || cfg.ModbusInterface != config_.ModbusInterface) {
        std::lock_guard com(commutex_);
        if (closed_) {
            err = Error(kModbusClientNil);
        } else if (auto c = openConnection(cfg); !c) {
            err = c.error();
        } else if (c->probeError) {
            err = c->probeError;
        } else {
            link_->Set(c->conn, c->client);
            config_.SlaveAddr = cfg.SlaveAddr;
            config_.ModbusInterface = cfg.ModbusInterface;
            config_.LastChange = timeOf(clock_.wallNow());
            updatePhaseRotationLocked();
            // The handler stays; a record still without one takes it now.
            chooseHandlerLocked(c->identification);
        }
    }
    // Logged on success too, with an empty error.
    log::Debugf("\r\nUpdate Error: %s\r\n", err);
    return err;
}

void Evse::Close() {
    log::Debugf("Disconnecting from %s evse", kManufacturer);
    std::shared_ptr<emobilityconfig::OverloadProtectionMailbox> channel;
    std::jthread listener;
    std::shared_ptr<ablevses::ABLEvse> handler;
    {
        std::unique_lock lock(mutex_);
        // closed_ is set and the resources are taken under both locks, so a Connect or Update
        // waiting on them sees the record as closed. A second Close returns here.
        std::lock_guard com(commutex_);
        if (closed_) {
            return;
        }
        closed_ = true;
        channel = opConfigChannel_;
        // Moving the thread out leaves listener_ empty, so the destructor does not join it again.
        listener = std::move(listener_);
        handler = ablevse_;
        link_->Drop();
    }
    // Outside the record's locks: the listener may be waiting for them.
    if (channel && env_.emobility) {
        env_.emobility->UnregisterOverloadProtection(channel);
    }
    if (listener.joinable()) {
        listener.request_stop();
        listener.join();
    }
    if (handler) {
        handler->Close();
    }
}

void Evse::startListener() {
    // The listener is started only once, and only for a record with a mailbox.
    if (!opConfigChannel_ || listener_.joinable()) {
        return;
    }
    listener_ = std::jthread([this, box = opConfigChannel_](std::stop_token stop) {
        // Take blocks until a change arrives or a stop is requested; the loop ends when it returns
        // nothing.
        while (auto op = box->Take(stop)) {
            applyOverloadProtection(*op);
        }
    });
}

void Evse::applyOverloadProtection(const kor::evse::types::OverloadProtection& op) {
    // Grid types other than 1 and 3 are logged and dropped. A valid one is applied even without a
    // handler, and the rotation is recomputed on every message.
    if (op.GridType != 1 && op.GridType != 3) {
        log::Errorf("Overload protection: number of phases (%d) not supported", op.GridType);
        return;
    }
    std::unique_lock lock(mutex_);
    if (!ablevse_) {
        log::Error("Get measurement wrapper functions is nil");
    }
    gridType_ = op.GridType;
    numberOfPhases_ = effectivePhasesLocked();
    updatePhaseRotationLocked();
}

std::shared_ptr<evsehandler::EVSE> NewEVSE(const configuration::EVSEConfig& cfg,
                                           evsehandler::RS485Lock& rs485, const std::string&) {
    // Clock, ramp and voltages stay unset, so the record uses the system clock, the process-wide
    // ramp and the program's voltage listener.
    Environment env;
    env.emobility = EmobilityConfigHandler();
    return NewEVSEWith(cfg, &rs485, std::move(env));
}

std::shared_ptr<Evse> NewEVSEWith(const configuration::EVSEConfig& cfg,
                                  evsehandler::RS485Lock* rs485, Environment env) {
    return std::make_shared<Evse>(cfg, rs485, std::move(env));
}

}  // namespace kor::evseabl::evse
