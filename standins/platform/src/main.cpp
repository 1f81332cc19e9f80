// kor-platform-standin: owns, on the system bus it is given
// (DBUS_SYSTEM_BUS_ADDRESS), the three device services our programs call:
//
//   com.vela_group.vela_kor.web_login1        ValidateAuthToken (s) -> (s as)
//   com.vela_group.vela_kor.health_check1     Notification.Send (s y s s x),
//                                             Performance.GetPerformance -> 8 t,
//                                             Service.SendServiceLog (s s)
//   com.vela_group.vela_kor.device_settings1  SerialControl: BindInterface,
//                                             GetInterface, ListInterfaces, Reset,
//                                             SetOperState, UnbindInterface
//
// and a control service, com.vela_group.vela_kor.platform_standin1, through
// which a test switches a method's behaviour at run time. Every call is
// recorded as one JSON line ({"service","method","args"}) in the record file.
//
// Options:
//   --tokens FILE          token table {"<token>": {"user": "...", "roles": [...]}},
//                          read on every ValidateAuthToken
//   --record FILE          where calls are recorded (default: none)
//   --ready-fd N           write "ready\n" there once every name is served
//                          (default: standard output)
//   --behave M=MODE[:TEXT] start with method M behaving as MODE: ok, fail (error
//                          reply with TEXT), wrong-shape (reply one boolean
//                          instead of the declared values; only here, not at
//                          run time), stall (no reply until released)
//   --bind IFACE=APP       start with the serial interface bound by APP
//   --performance a,b,...  the eight GetPerformance values (default 1..8)

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kor/dbus/service.hpp"

namespace {

using kor::Error;
using kor::Result;
using nlohmann::json;
namespace dbus = kor::dbus;

constexpr const char* kPrefix = "com.vela_group.vela_kor.";
constexpr const char* kWebLogin = "web_login1";
constexpr const char* kHealthCheck = "health_check1";
constexpr const char* kDeviceSettings = "device_settings1";
constexpr const char* kControl = "platform_standin1";

// `busName` appends a service suffix to the shared prefix to form the well-known bus name.
// `objectPath` puts the same suffix under the fixed slash-separated root used for every exported
// object.
std::string busName(const char* service) { return std::string(kPrefix) + service; }
std::string objectPath(const char* service) {
    return "/com/vela_group/vela_kor/" + std::string(service);
}

// `WrongShape` never reaches the `Switchboard`. `main` routes it to `withSwitches`, and
// `SetBehaviour` rejects it, so the board only ever holds `Ok`, `Fail` or `Stall`.
enum class Mode { Ok, Fail, WrongShape, Stall };

struct Behaviour {
    Mode mode = Mode::Ok;
    std::string text;
};

Result<Behaviour> parseBehaviour(const std::string& mode, const std::string& text) {
    if (mode == "ok") {
        return Behaviour{Mode::Ok, ""};
    }
    if (mode == "fail") {
        return Behaviour{Mode::Fail, text.empty() ? "stand-in failure" : text};
    }
    if (mode == "wrong-shape") {
        return Behaviour{Mode::WrongShape, ""};
    }
    if (mode == "stall") {
        return Behaviour{Mode::Stall, ""};
    }
    return Error("unknown mode \"" + mode + "\" (ok, fail, wrong-shape, stall)");
}

// What every service shares: behaviours, the record file, stalled calls.
class Switchboard {
public:
    // An empty record path turns recording off, and `record` then returns at once.
    explicit Switchboard(std::string recordPath) : recordPath_(std::move(recordPath)) {}

    // Overwrites any earlier behaviour for `method`. Because a stalled call waits for
    // `generation_` to change, setting any method's behaviour wakes every stalled call, not only
    // that method's.
    void set(const std::string& method, Behaviour b) {
        std::lock_guard lock(mutex_);
        behaviours_[method] = std::move(b);
        ++generation_;
        changed_.notify_all();
    }

    // A method without an entry behaves as ok, so clearing the map resets every method and also
    // wakes all stalled calls.
    void releaseAll() {
        std::lock_guard lock(mutex_);
        behaviours_.clear();
        ++generation_;
        changed_.notify_all();
    }

    // Records the call, then applies its behaviour: an error for fail; for
    // stall, waits until the behaviour changes, shutdown, or a minute passed.
    Error enter(const char* service, const std::string& method, json args) {
        // The call is recorded before its behaviour is looked up, so failed and stalled calls
        // appear in the record file too. Recording takes `recordMutex_`, not `mutex_`, so writing
        // a line never holds up `set` or `releaseAll`.
        record(service, method, std::move(args));
        std::unique_lock lock(mutex_);
        // Behaviours are keyed by method name alone, without the service.
        auto it = behaviours_.find(method);
        if (it == behaviours_.end()) {
            return {};
        }
        if (it->second.mode == Mode::Fail) {
            return Error(it->second.text);
        }
        if (it->second.mode == Mode::Stall) {
            // `wait_for` drops the lock while waiting, and the predicate ignores spurious wakeups.
            // Whether woken by a change, by `stop`, or by the one-minute timeout, a stalled call
            // always ends with this error and never succeeds.
            const auto gen = generation_;
            changed_.wait_for(lock, std::chrono::minutes(1),
                              [&] { return stopping_ || generation_ != gen; });
            return Error("stalled call released");
        }
        return {};
    }

    // `stopping_` is never cleared, so after `stop` any later stall finds the predicate true and
    // returns at once.
    void stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

private:
    void record(const char* service, const std::string& method, json args) {
        if (recordPath_.empty()) {
            return;
        }
        json line = {{"service", service}, {"method", method}, {"args", std::move(args)}};
        std::lock_guard lock(recordMutex_);
        // The file is opened in append mode and closed for every line, so each line is written out
        // when `out` goes out of scope.
        std::ofstream out(recordPath_, std::ios::app);
        // Compact one-line output. `replace` substitutes invalid UTF-8 in arguments instead of
        // throwing, so any string argument can be recorded.
        out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }

    const std::string recordPath_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Behaviour> behaviours_;
    // Bumped by every `set` and `releaseAll`; a stalled call compares it with the value it saw on
    // entry.
    std::uint64_t generation_ = 0;
    bool stopping_ = false;
    std::mutex recordMutex_;
};

// Methods started with "wrong-shape" reply one boolean in place of what they
// declare (they still run and record). sd-bus holds a reply to the declared
// signature, so this is chosen at start and declared so.
dbus::Methods withSwitches(dbus::Methods methods, const std::set<std::string>& wrongShape) {
    // Only methods named in `wrongShape` are changed; every other spec passes through untouched.
    for (auto& spec : methods.specs()) {
        if (wrongShape.count(spec.name) == 0) {
            continue;
        }
        spec.outSignature.assign(1, 'b');  // GCC 12 -O3 warns falsely on = "b"
        spec.outNames.clear();
        if (!spec.inNames.empty()) {
            spec.outNames = {"wrong"};
        }
        // The original handler still runs, with its declared output sent to a `Writer` over
        // nullptr and dropped, so it still records the call. Any error it returns passes through,
        // including a fail or stall set later for the same name. Only when it succeeds does the
        // boolean true go out.
        spec.invoke = [inner = spec.invoke](dbus::Reader& r, dbus::Writer& w) -> Error {
            dbus::Writer discard(nullptr);
            if (auto err = inner(r, discard)) {
                return err;
            }
            w.put(true);
            return {};
        };
    }
    return methods;
}

struct Options {
    std::string tokens;
    std::string record;
    // 1 is standard output.
    int readyFd = 1;
    std::vector<std::pair<std::string, Behaviour>> behaviours;
    std::map<std::string, std::string> bound;
    std::array<std::uint64_t, 8> performance{1, 2, 3, 4, 5, 6, 7, 8};
};

// Every option takes exactly one value, and `value` advances `i` past it. An unknown option
// therefore also consumes the next argument before being reported, and a trailing option with
// nothing after it reports "needs a value". `std::stoi` and `std::stoull` may throw on bad
// numbers; `main` catches that.
Result<Options> parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> Result<std::string> {
            if (i + 1 >= argc) {
                return Error("option " + a + " needs a value");
            }
            return std::string(argv[++i]);
        };
        auto v = value();
        if (!v) {
            return v.error();
        }
        if (a == "--tokens") {
            o.tokens = *v;
        } else if (a == "--record") {
            o.record = *v;
        } else if (a == "--ready-fd") {
            o.readyFd = std::stoi(*v);
        } else if (a == "--behave") {
            // Splits at the first '=' and then at the first ':' after it, so TEXT may itself
            // contain colons. For example, "Send=fail:disk: full" gives method `Send`, mode fail
            // and text "disk: full".
            auto eq = v->find('=');
            if (eq == std::string::npos) {
                return Error("--behave needs METHOD=MODE[:TEXT]");
            }
            std::string rest = v->substr(eq + 1);
            auto colon = rest.find(':');
            auto b = parseBehaviour(rest.substr(0, colon),
                                    colon == std::string::npos ? "" : rest.substr(colon + 1));
            if (!b) {
                return b.error();
            }
            // Repeated `--behave` for one method are kept in order. `main` applies them in turn,
            // so the last non-wrong-shape one wins.
            o.behaviours.emplace_back(v->substr(0, eq), *b);
        } else if (a == "--bind") {
            auto eq = v->find('=');
            if (eq == std::string::npos) {
                return Error("--bind needs IFACE=APP");
            }
            // A repeated IFACE keeps the last APP. Interface names the `SerialControl` constructor
            // does not know are ignored there.
            o.bound[v->substr(0, eq)] = v->substr(eq + 1);
        } else if (a == "--performance") {
            std::stringstream ss(*v);
            std::string item;
            // Exactly eight comma-separated numbers are read into the fixed array. "1,2,3" fails
            // on the fourth, and anything after the eighth is ignored.
            for (auto& p : o.performance) {
                if (!std::getline(ss, item, ',')) {
                    return Error("--performance needs eight numbers");
                }
                p = std::stoull(item);
            }
        } else {
            return Error("unknown option " + a);
        }
    }
    return o;
}

// Web login: bearer tokens from the token table.
dbus::Methods webLogin(const std::string& tokensPath, Switchboard& board) {
    return dbus::Methods().add(
        "ValidateAuthToken",
        [tokensPath, &board](
            const std::string& token) -> Result<std::tuple<std::string, std::vector<std::string>>> {
            // The token itself is a secret: only whether it was given is recorded.
            if (auto err = board.enter(kWebLogin, "ValidateAuthToken",
                                       json::array({token.empty() ? "" : "<token>"}))) {
                return err;
            }
            // The table is re-read on every call, so a test can change tokens without restarting.
            // With exceptions off, a missing or malformed file parses to a discarded value, fails
            // `is_object`, and gives "invalid token".
            std::ifstream in(tokensPath);
            json table = json::parse(in, nullptr, false);
            if (!table.is_object() || !table.contains(token)) {
                return Error("invalid token");
            }
            const auto& entry = table[token];
            // A missing "user" or "roles" yields an empty string or an empty list.
            return std::tuple{entry.value("user", std::string()),
                              entry.value("roles", std::vector<std::string>{})};
        },
        {"token"}, {"user", "roles"});
}

// Device settings: the bind state of the RS485 interfaces.
class SerialControl {
public:
    SerialControl(Switchboard& board, const std::map<std::string, std::string>& bound)
        : board_(board) {
        // Only the interfaces already in `state_` (APP1 and APP2) can be pre-bound; other names
        // are skipped.
        for (const auto& [iface, app] : bound) {
            if (auto it = state_.find(iface); it != state_.end()) {
                it->second.owner = app;
            }
        }
    }

    dbus::Methods methods() {
        return dbus::Methods()
            .add("BindInterface",
                 [this](const std::string& app, const std::string& iface,
                        const std::string& settings, bool flag) -> Error {
                     // Each handler calls `enter` before taking `mutex_`, so a stalled or failing
                     // call never holds the interface state locked against the other handlers.
                     if (auto err = enter("BindInterface", {app, iface, settings, flag})) {
                         return err;
                     }
                     std::lock_guard lock(mutex_);
                     auto* s = find(iface);
                     if (s == nullptr) {
                         return Error("unknown interface " + iface);
                     }
                     // Binding an interface the caller already owns succeeds again and replaces
                     // its settings; only an owner other than `app` is refused.
                     if (!s->owner.empty() && s->owner != app) {
                         return Error("interface " + iface + " is not available");
                     }
                     s->owner = app;
                     s->settings = settings;
                     return {};
                 })
            .add("GetInterface",
                 [this](const std::string& app, const std::string& iface) -> Result<std::string> {
                     if (auto err = enter("GetInterface", {app, iface})) {
                         return err;
                     }
                     std::lock_guard lock(mutex_);
                     auto* s = find(iface);
                     // Reading settings requires that the caller be the owner; an unknown
                     // interface gives the same error.
                     if (s == nullptr || s->owner != app) {
                         return Error("interface " + iface + " is not bound");
                     }
                     return s->settings;
                 })
            .add("ListInterfaces",
                 [this](const std::string& app) -> Result<std::map<std::string, std::uint8_t>> {
                     if (auto err = enter("ListInterfaces", {app})) {
                         return err;
                     }
                     std::lock_guard lock(mutex_);
                     std::map<std::string, std::uint8_t> out;
                     for (const auto& [name, s] : state_) {
                         // Per interface: 0 when free, 1 when owned by the caller, 2 when owned by
                         // another application.
                         out[name] = s.owner.empty() ? 0 : (s.owner == app ? 1 : 2);
                     }
                     return out;
                 })
            .add("Reset",
                 [this](const std::string& app, const std::string& iface) -> Error {
                     if (auto err = enter("Reset", {app, iface})) {
                         return err;
                     }
                     std::lock_guard lock(mutex_);
                     auto* s = find(iface);
                     if (s == nullptr || s->owner != app) {
                         return Error("interface " + iface + " is not bound");
                     }
                     // The owner stays; only settings (set to the text "null") and oper state are
                     // reset.
                     s->settings = "null";
                     s->operState = 0;
                     return {};
                 })
            .add("SetOperState",
                 [this](const std::string& app, const std::string& iface,
                        std::uint8_t state) -> Error {
                     if (auto err = enter("SetOperState", {app, iface, state})) {
                         return err;
                     }
                     std::lock_guard lock(mutex_);
                     auto* s = find(iface);
                     // Only the interface's existence is checked here, not its owner.
                     if (s == nullptr) {
                         return Error("unknown interface " + iface);
                     }
                     s->operState = state;
                     return {};
                 })
            .add("UnbindInterface",
                 [this](const std::string& app, const std::string& iface) -> Error {
                     if (auto err = enter("UnbindInterface", {app, iface})) {
                         return err;
                     }
                     std::lock_guard lock(mutex_);
                     auto* s = find(iface);
                     if (s == nullptr) {
                         return Error("unknown interface " + iface);
                     }
                     // Unbinding a free interface succeeds. Oper state is left as it was.
                     if (!s->owner.empty() && s->owner != app) {
                         return Error("interface " + iface + " is not available");
                     }
                     s->owner.clear();
                     s->settings.clear();
                     return {};
                 });
    }

private:
    struct State {
        std::string owner;
        std::string settings;
        std::uint8_t operState = 0;
    };

    Error enter(const char* method, json args) {
        return board_.enter(kDeviceSettings, method, std::move(args));
    }
    State* find(const std::string& iface) {
        auto it = state_.find(iface);
        return it == state_.end() ? nullptr : &it->second;
    }

    Switchboard& board_;
    std::mutex mutex_;
    // The set of interfaces is fixed at these two; no method adds or removes entries.
    std::map<std::string, State> state_{{"APP1", {}}, {"APP2", {}}};
};

// Interface names for the health service are its bus name plus a suffix, for example
// ".Notification".
std::string healthInterface(const char* suffix) { return busName(kHealthCheck) + suffix; }

}  // namespace

int main(int argc, char** argv) {
    // Placeholder only; it is overwritten by `parseOptions` or by the catch below.
    Result<Options> opts = Error("bad options");
    try {
        opts = parseOptions(argc, argv);
    } catch (const std::exception& e) {
        // Reached when `std::stoi` or `std::stoull` in `parseOptions` throws on a non-numeric or
        // out-of-range value.
        opts = Error(std::string("bad number: ") + e.what());
    }
    if (!opts) {
        std::cerr << "kor-platform-standin: " << opts.error().message() << "\n";
        // Exit code 2 marks bad command-line use; failures on the bus below return 1.
        return 2;
    }
    // Handled by sigwait below; blocked before any thread starts.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    Switchboard board(opts->record);
    std::set<std::string> wrongShape;
    // Wrong-shape methods only change their declared reply, which must be fixed before export;
    // every other start-up behaviour goes to the board in order.
    for (const auto& [method, b] : opts->behaviours) {
        if (b.mode == Mode::WrongShape) {
            wrongShape.insert(method);
        } else {
            board.set(method, b);
        }
    }
    SerialControl serial(board, opts->bound);
    // Copied so the `GetPerformance` handler can capture the eight values by value.
    const auto perf = opts->performance;

    // Several serving threads, so that a stalled call leaves the others alone.
    const dbus::ServiceOptions serving{4, 64};
    std::vector<std::unique_ptr<dbus::Service>> services;
    // Each service is kept in `services`. The returned raw pointer stays valid as the vector
    // grows, because only the `unique_ptr`s move.
    auto own = [&](const char* service) -> dbus::Service* {
        auto s = dbus::NewService(busName(service), serving);
        if (!s) {
            std::cerr << "kor-platform-standin: " << busName(service) << ": " << s.error().message()
                      << "\n";
            return nullptr;
        }
        services.push_back(std::move(*s));
        return services.back().get();
    };

    auto* login = own(kWebLogin);
    auto* health = own(kHealthCheck);
    auto* settings = own(kDeviceSettings);
    auto* control = own(kControl);
    // If any name cannot be owned the program exits with 1; services already created are destroyed
    // with the vector.
    if (login == nullptr || health == nullptr || settings == nullptr || control == nullptr) {
        return 1;
    }

    // The web login interface is named by the bus name itself, with no suffix.
    login->Export(objectPath(kWebLogin), busName(kWebLogin),
                  withSwitches(webLogin(opts->tokens, board), wrongShape));

    // The three health interfaces share one object path and differ only in interface name.
    health->Export(
        objectPath(kHealthCheck), healthInterface(".Notification"),
        withSwitches(
            dbus::Methods().add(
                "Send",
                [&board](const std::string& app, std::uint8_t severity, const std::string& key,
                         const std::string& detail, std::int64_t time) -> Error {
                    return board.enter(kHealthCheck, "Send", {app, severity, key, detail, time});
                },
                {"app", "severity", "key", "detail", "time"}),
            wrongShape));
    health->Export(
        objectPath(kHealthCheck), healthInterface(".Performance"),
        withSwitches(
            dbus::Methods().add(
                "GetPerformance",
                [&board, perf]() -> Result<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t,
                                                      std::uint64_t, std::uint64_t, std::uint64_t,
                                                      std::uint64_t, std::uint64_t>> {
                    if (auto err = board.enter(kHealthCheck, "GetPerformance", json::array())) {
                        return err;
                    }
                    return std::tuple{perf[0], perf[1], perf[2], perf[3],
                                      perf[4], perf[5], perf[6], perf[7]};
                }),
            wrongShape));
    health->Export(objectPath(kHealthCheck), healthInterface(".Service"),
                   withSwitches(dbus::Methods().add(
                                    "SendServiceLog",
                                    [&board](const std::string& a, const std::string& b) -> Error {
                                        return board.enter(kHealthCheck, "SendServiceLog", {a, b});
                                    }),
                                wrongShape));

    settings->Export(objectPath(kDeviceSettings), busName(kDeviceSettings) + ".SerialControl",
                     withSwitches(serial.methods(), wrongShape));

    // The control interface is not passed through `withSwitches` and its handlers never call
    // `board.enter`, so its calls are neither recorded nor switchable.
    control->Export(objectPath(kControl), busName(kControl) + ".Control",
                    dbus::Methods()
                        .add("SetBehaviour",
                             [&board](const std::string& method, const std::string& mode,
                                      const std::string& text) -> Error {
                                 auto b = parseBehaviour(mode, text);
                                 if (!b) {
                                     return b.error();
                                 }
                                 // Rejected because the reply signature is fixed at export; only
                                 // `--behave` at start can choose it.
                                 if (b->mode == Mode::WrongShape) {
                                     return Error("wrong-shape is chosen on the command line");
                                 }
                                 board.set(method, *b);
                                 return {};
                             },
                             {"method", "mode", "text"})
                        .add("Release", [&board]() -> Error {
                            board.releaseAll();
                            return {};
                        }));

    // "ready" is written only after every service is serving, so a reader of the ready descriptor
    // can call any of them at once.
    for (auto& s : services) {
        if (auto err = s->Serve()) {
            std::cerr << "kor-platform-standin: " << err.message() << "\n";
            return 1;
        }
    }
    const char ready[] = "ready\n";
    // The trailing NUL of the array is not written.
    if (::write(opts->readyFd, ready, sizeof(ready) - 1) < 0) {
        return 1;
    }
    // Any descriptor other than standard output is closed once the ready line is written.
    if (opts->readyFd != 1) {
        ::close(opts->readyFd);
    }

    int sig = 0;
    // Blocks until SIGTERM or SIGINT arrives.
    sigwait(&sigs, &sig);
    // Wakes stalled calls first, so no serving thread stays parked in a stall while the services
    // are torn down.
    board.stop();
    services.clear();
    return 0;
}
