/*
 * Moves values between C++ and an sd-bus message through the C API: Writer appends basic values
 * and containers, and Reader reads them back. Both keep the first negative sd-bus result as a
 * positive errno in err_ and skip the message on every later call, so a whole argument list can be
 * encoded or decoded before failed() is checked once. A Writer with no message drops everything
 * without an error.
 */
#include "kor/dbus/codec.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <string>

namespace kor::dbus {

namespace {

// The classes keep the message as an untyped pointer; this casts it back for the C calls.
sd_bus_message* msg(void* m) { return static_cast<sd_bus_message*>(m); }

}  // namespace

// One put per basic type: Expr turns the value into what sd-bus reads at that type code, since
// append_basic takes it through a pointer.
#define KOR_DBUS_PUT(Type, Code, Expr)                                  \
    void Writer::put(Type v) {                                          \
        if (err_ == 0 && m_ != nullptr) {                               \
            auto value = Expr;                                          \
            int r = sd_bus_message_append_basic(msg(m_), Code, &value); \
            if (r < 0) {                                                \
                err_ = -r;                                              \
            }                                                           \
        }                                                               \
    }
// sd-bus keeps a boolean as an int, so a bool is widened before its address is taken.
KOR_DBUS_PUT(bool, 'b', static_cast<int>(v))
KOR_DBUS_PUT(std::uint8_t, 'y', v)
KOR_DBUS_PUT(std::int16_t, 'n', v)
KOR_DBUS_PUT(std::uint16_t, 'q', v)
KOR_DBUS_PUT(std::int32_t, 'i', v)
KOR_DBUS_PUT(std::uint32_t, 'u', v)
KOR_DBUS_PUT(std::int64_t, 'x', v)
KOR_DBUS_PUT(std::uint64_t, 't', v)
KOR_DBUS_PUT(double, 'd', v)
#undef KOR_DBUS_PUT

void Writer::put(std::string_view v) {
    if (err_ != 0 || m_ == nullptr) {
        return;
    }
    // D-Bus strings hold no NUL; sd-bus checks that the rest is valid UTF-8
    // (the bus daemon would drop the connection over a malformed message).
    if (v.find('\0') != std::string_view::npos) {
        err_ = EINVAL;
        return;
    }
    // A string_view need not end in NUL; the copy gives append_basic a terminated string.
    const std::string s(v);
    int r = sd_bus_message_append_basic(msg(m_), 's', s.c_str());
    if (r < 0) {
        err_ = -r;
    }
}

void Writer::open(char type, const std::string& contents) {
    if (err_ == 0 && m_ != nullptr) {
        int r = sd_bus_message_open_container(msg(m_), type, contents.c_str());
        if (r < 0) {
            err_ = -r;
        }
    }
}

void Writer::close() {
    if (err_ == 0 && m_ != nullptr) {
        int r = sd_bus_message_close_container(msg(m_));
        if (r < 0) {
            err_ = -r;
        }
    }
}

namespace {

// Turns a 0 result into an error, so a message with too few values makes the Reader fail instead
// of reporting success.
template <class T>
int readBasic(void* m, char code, T& v) {
    int r = sd_bus_message_read_basic(msg(m), code, &v);
    // 0: no value left where one was expected.
    return r == 0 ? -ENXIO : r;
}

}  // namespace

#define KOR_DBUS_GET(Type, Code)            \
    void Reader::get(Type& v) {             \
        if (err_ == 0) {                    \
            int r = readBasic(m_, Code, v); \
            if (r < 0) {                    \
                err_ = -r;                  \
            }                               \
        }                                   \
    }
KOR_DBUS_GET(std::uint8_t, 'y')
KOR_DBUS_GET(std::int16_t, 'n')
KOR_DBUS_GET(std::uint16_t, 'q')
KOR_DBUS_GET(std::int32_t, 'i')
KOR_DBUS_GET(std::uint32_t, 'u')
KOR_DBUS_GET(std::int64_t, 'x')
KOR_DBUS_GET(std::uint64_t, 't')
KOR_DBUS_GET(double, 'd')
#undef KOR_DBUS_GET

void Reader::get(bool& v) {
    // sd-bus reads a boolean into an int; when an earlier error skips the read, b stays 0 and v
    // becomes false.
    int b = 0;
    if (err_ == 0) {
        int r = readBasic(m_, 'b', b);
        if (r < 0) {
            err_ = -r;
        }
    }
    v = b != 0;
}

void Reader::get(std::string& v) {
    // The pointer read points into the message; v gets a copy, or an empty string when the read is
    // skipped.
    const char* s = nullptr;
    if (err_ == 0) {
        int r = readBasic(m_, 's', s);
        if (r < 0) {
            err_ = -r;
        }
    }
    v = s != nullptr ? s : "";
}

// True only when a container was entered; a 0 result, as at the end of an array, gives false
// without setting an error.
bool Reader::enter(char type, const std::string& contents) {
    if (err_ != 0) {
        return false;
    }
    int r = sd_bus_message_enter_container(msg(m_), type, contents.c_str());
    if (r < 0) {
        err_ = -r;
    }
    return r > 0;
}

void Reader::exit() {
    if (err_ == 0) {
        int r = sd_bus_message_exit_container(msg(m_));
        if (r < 0) {
            err_ = -r;
        }
    }
}

// A failed Reader reports the end, so a loop that reads until atEnd stops after an error.
bool Reader::atEnd() {
    if (err_ != 0) {
        return true;
    }
    int r = sd_bus_message_at_end(msg(m_), 0);
    if (r < 0) {
        err_ = -r;
        return true;
    }
    return r > 0;
}

}  // namespace kor::dbus
