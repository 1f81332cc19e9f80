#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kor/base/error.hpp"
#include "kor/dbus/codec.hpp"
#include "kor/dbus/connection.hpp"

namespace kor::dbus {

// The error name of every failed exported method.
inline constexpr const char* kFailedError = "org.freedesktop.DBus.Error.Failed";

// One exported method: its name, signatures and the function that reads the
// arguments, runs the handler and writes the reply. A returned error becomes
// the error reply kFailedError with the error's text.
struct MethodSpec {
    std::string name;
    std::string inSignature;
    std::string outSignature;
    std::vector<std::string> inNames;   // optional, for introspection
    std::vector<std::string> outNames;  // optional, for introspection
    std::function<Error(Reader&, Writer&)> invoke;
};

namespace detail {

template <class R>
struct HandlerResult;
template <>
struct HandlerResult<Error> {
    static std::string signature() { return {}; }
    static Error finish(Error e, Writer&) { return e; }
};
template <class T>
struct HandlerResult<Result<T>> {
    static std::string signature() { return signatureOf<T>(); }
    static Error finish(Result<T> r, Writer& w) {
        if (!r) {
            return r.error();
        }
        Codec<T>::write(w, *r);
        return {};
    }
};
// Result<std::tuple<...>>: several out-arguments (a single structure is
// Result<std::tuple<std::tuple<...>>>).
template <class... T>
struct HandlerResult<Result<std::tuple<T...>>> {
    static std::string signature() { return signatureOf<T...>(); }
    static Error finish(Result<std::tuple<T...>> r, Writer& w) {
        if (!r) {
            return r.error();
        }
        std::apply([&w](const auto&... v) { writeAll(w, v...); }, *r);
        return {};
    }
};

template <class F>
struct HandlerTraits : HandlerTraits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct HandlerTraits<R (C::*)(A...) const> {
    using Return = R;
    using Args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct HandlerTraits<R (C::*)(A...)> : HandlerTraits<R (C::*)(A...) const> {};

}  // namespace detail

// The methods of one exported interface, each declared once with its typed
// handler. A handler takes its in-arguments as parameters and returns
// kor::Error (no out-arguments) or kor::Result<T> (one out-argument of type
// T; Result<std::tuple<A, B>> for two). Exceptions thrown by a handler become
// error replies too.
//
//   dbus::Methods()
//       .add("SetStateOverride",
//            [this](const std::string& id, bool on, uint64_t state) -> Error {...})
//       .add("GetInterface", [this](const std::string& app, const std::string& name)
//                                -> Result<std::string> {...});
class Methods {
public:
    template <class F>
    Methods& add(std::string name, F handler, std::vector<std::string> inNames = {},
                 std::vector<std::string> outNames = {}) {
        using Traits = detail::HandlerTraits<std::decay_t<F>>;
        using Args = typename Traits::Args;
        using Out = detail::HandlerResult<typename Traits::Return>;
        MethodSpec spec;
        spec.name = std::move(name);
        spec.inSignature = std::apply(
            [](const auto&... a) { return signatureOf<std::decay_t<decltype(a)>...>(); }, Args{});
        spec.outSignature = Out::signature();
        spec.inNames = std::move(inNames);
        spec.outNames = std::move(outNames);
        spec.invoke = [h = std::move(handler)](Reader& r, Writer& w) -> Error {
            Args args;
            readAll(r, args);
            if (r.failed()) {
                return Error("malformed arguments");
            }
            return Out::finish(std::apply(h, std::move(args)), w);
        };
        specs_.push_back(std::move(spec));
        return *this;
    }

    // A method given in its untyped form.
    Methods& add(MethodSpec spec) {
        specs_.push_back(std::move(spec));
        return *this;
    }

    const std::vector<MethodSpec>& specs() const { return specs_; }
    std::vector<MethodSpec>& specs() { return specs_; }

private:
    std::vector<MethodSpec> specs_;
};

struct ServiceOptions {
    // Threads that run exported methods. One serialises all calls of the
    // service; more let a slow method not hold up the others.
    int threads = 1;
    // Calls waiting for a serving thread; beyond that a call is refused.
    int queueCapacity = 64;
};

// A well-known bus name owned by this process, with the objects exported
// under it.
class Service {
public:
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Records an interface with its methods for the object path; nothing is
    // sent to the bus before Serve.
    void Export(const std::string& path, const std::string& interface, Methods methods);
    Connection& GetConnection();
    // Publishes every recorded object (those recorded since the last Serve);
    // from then on their calls are served. Each object path answers
    // org.freedesktop.DBus.Introspectable with every exported interface and
    // its methods (sd-bus adds org.freedesktop.DBus.Peer and .Properties).
    Error Serve();

    struct Impl;

private:
    friend Result<std::unique_ptr<Service>> NewService(const std::string&, ServiceOptions);
    explicit Service(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Owns the bus name on the shared system-bus connection (without queueing
// and without replacing an owner): "Name already taken" when another
// connection (or this one) owns it already.
Result<std::unique_ptr<Service>> NewService(const std::string& busName,
                                            ServiceOptions options = {});

}  // namespace kor::dbus
