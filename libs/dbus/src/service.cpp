#include "kor/dbus/service.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "internal.hpp"
#include "kor/base/utf8.hpp"

namespace kor::dbus {

namespace {

const Target kBusDaemon{
    "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", {}};
constexpr std::uint32_t kDoNotQueue = 4;
constexpr std::uint32_t kPrimaryOwner = 1;

// The text with each byte that does not begin valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = utf8::Decode(text, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

void sendError(const sdbus::MethodCall& call, const char* name, const std::string& text) {
    if (call.doesntExpectReply()) {
        return;
    }
    std::optional<sdbus::MethodReply> reply;
    try {
        reply = call.createErrorReply(sdbus::Error(name, text));
    } catch (const std::exception&) {
        // sd-bus takes only UTF-8 texts; an error text that is not (a file
        // name, say) must still answer the caller, who would wait otherwise.
    }
    try {
        if (!reply) {
            reply = call.createErrorReply(sdbus::Error(name, validUtf8(text)));
        }
        reply->send();
    } catch (const std::exception&) {
        // The caller is gone or the bus is: nobody is left to tell.
    }
}

// Runs one call: reads the arguments, runs the handler and sends the reply.
// Nothing thrown here may reach sdbus-c++ or the serving thread.
void serveCall(const sdbus::MethodCall& call, const MethodSpec& spec) {
    try {
        Reader r(MessageAccess::raw(call));
        if (call.doesntExpectReply()) {
            // Nothing to answer; still run the method.
            Writer discard(nullptr);
            (void)spec.invoke(r, discard);
            return;
        }
        auto reply = call.createReply();
        Writer w(MessageAccess::raw(reply));
        Error err = spec.invoke(r, w);
        if (!err && w.failed()) {
            err = Error("cannot encode the reply: " + std::string(std::strerror(w.errorCode())));
        }
        if (err) {
            sendError(call, kFailedError, err.message());
            return;
        }
        reply.send();
    } catch (const std::exception& e) {
        sendError(call, kFailedError, e.what());
    } catch (...) {
        sendError(call, kFailedError, "unknown error");
    }
}

}  // namespace

struct Service::Impl {
    struct Exported {
        std::string path;
        std::string interface;
        Methods methods;
    };
    struct Job {
        sdbus::MethodCall call;
        const MethodSpec* spec;
    };

    Connection* conn = nullptr;
    std::string name;
    ServiceOptions options;
    std::vector<std::unique_ptr<Exported>> exports;
    std::vector<std::unique_ptr<sdbus::IObject>> objects;
    std::size_t published = 0;  // exports[0, published) are on the bus

    std::mutex mutex;
    std::condition_variable_any ready;
    std::deque<Job> queue;
    std::vector<std::jthread> workers;

    // On the bus thread: hand the call to a serving thread, never wait.
    void post(sdbus::MethodCall call, const MethodSpec* spec) {
        {
            std::lock_guard lock(mutex);
            if (static_cast<int>(queue.size()) < options.queueCapacity) {
                queue.push_back(Job{std::move(call), spec});
                ready.notify_one();
                return;
            }
        }
        sendError(call, "org.freedesktop.DBus.Error.LimitsExceeded", "too many calls waiting");
    }

    void work(std::stop_token stop) {
        while (true) {
            std::unique_lock lock(mutex);
            if (!ready.wait(lock, stop, [this] { return !queue.empty(); })) {
                return;
            }
            Job job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            serveCall(job.call, *job.spec);
        }
    }

    void stop() {
        // Withdraw the objects first: no call reaches the queue afterwards
        // (sd-bus dispatches under the lock that removing a vtable takes).
        objects.clear();
        for (auto& w : workers) {
            w.request_stop();
        }
        workers.clear();
        std::deque<Job> left;
        {
            std::lock_guard lock(mutex);
            left.swap(queue);
        }
        for (auto& job : left) {
            sendError(job.call, kFailedError, "service stopped");
        }
    }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() {
    impl_->stop();
    (void)impl_->conn->Call<std::uint32_t>(kBusDaemon, "ReleaseName", impl_->name);
}

void Service::Export(const std::string& path, const std::string& interface, Methods methods) {
    impl_->exports.push_back(
        std::make_unique<Impl::Exported>(Impl::Exported{path, interface, std::move(methods)}));
}

Connection& Service::GetConnection() { return *impl_->conn; }

Error Service::Serve() {
    auto& d = *impl_;
    if (d.workers.empty()) {
        for (int i = 0; i < std::max(1, d.options.threads); ++i) {
            d.workers.emplace_back([&d](std::stop_token st) { d.work(st); });
        }
    }
    // One object per path, its interfaces in the order they were exported.
    // Exports recorded after an earlier Serve are published now.
    std::map<std::string, std::vector<Impl::Exported*>> byPath;
    for (std::size_t i = d.published; i < d.exports.size(); ++i) {
        byPath[d.exports[i]->path].push_back(d.exports[i].get());
    }
    d.published = d.exports.size();
    try {
        for (auto& [path, list] : byPath) {
            auto object = sdbus::createObject(*d.conn->impl().bus, path);
            for (auto* e : list) {
                for (const auto& spec : e->methods.specs()) {
                    auto callback = [&d, s = &spec](sdbus::MethodCall call) {
                        // Nothing may be thrown into sd-bus's C frames.
                        try {
                            d.post(std::move(call), s);
                        } catch (...) {
                            // Out of memory: the caller's call runs into its time-out.
                        }
                    };
                    if (spec.inNames.empty() && spec.outNames.empty()) {
                        object->registerMethod(e->interface, spec.name, spec.inSignature,
                                               spec.outSignature, callback);
                    } else {
                        object->registerMethod(e->interface, spec.name, spec.inSignature,
                                               spec.inNames, spec.outSignature, spec.outNames,
                                               callback);
                    }
                }
            }
            object->finishRegistration();
            d.objects.push_back(std::move(object));
        }
    } catch (const sdbus::Error& e) {
        return Error("cannot export on D-Bus: " + errorText(e));
    } catch (const std::exception& e) {
        return Error(std::string("cannot export on D-Bus: ") + e.what());
    }
    return {};
}

Result<std::unique_ptr<Service>> NewService(const std::string& busName, ServiceOptions options) {
    auto conn = Connection::System();
    if (!conn) {
        return conn.error();
    }
    auto reply = (*conn)->Call<std::uint32_t>(kBusDaemon, "RequestName", busName, kDoNotQueue);
    if (!reply) {
        return reply.error();
    }
    if (std::get<0>(*reply) != kPrimaryOwner) {
        return Error("Name already taken");
    }
    (*conn)->impl().ownsNames = true;
    auto impl = std::make_unique<Service::Impl>();
    impl->conn = *conn;
    impl->name = busName;
    impl->options = options;
    return std::unique_ptr<Service>(new Service(std::move(impl)));
}

}  // namespace kor::dbus
