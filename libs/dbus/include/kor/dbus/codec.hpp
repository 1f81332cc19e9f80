#pragma once

// Typed D-Bus values without the D-Bus library in sight: C++ types map to
// D-Bus signatures at compile time, and values travel through Writer and
// Reader, which wrap one message inside libs/dbus.
//
//   bool b, uint8_t y, int16_t n, uint16_t q, int32_t i, uint32_t u,
//   int64_t x, uint64_t t, double d, std::string s (arguments may also be
//   std::string_view or const char*), std::vector<T> aT, std::map<K, V> a{KV},
//   std::tuple<T...> (T...) (a structure).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kor::dbus {

// Appends values to a message. Failures are remembered and reported by
// failed(); later writes are then ignored. A Writer over no message (nullptr)
// discards everything.
class Writer {
public:
    explicit Writer(void* message) : m_(message) {}

    void put(bool v);
    void put(std::uint8_t v);
    void put(std::int16_t v);
    void put(std::uint16_t v);
    void put(std::int32_t v);
    void put(std::uint32_t v);
    void put(std::int64_t v);
    void put(std::uint64_t v);
    void put(double v);
    void put(std::string_view v);

    // type is 'a' (array), 'e' (dictionary entry) or 'r' (structure);
    // contents is the signature of what goes inside.
    void open(char type, const std::string& contents);
    void close();

    bool failed() const { return err_ != 0; }
    int errorCode() const { return err_; }

private:
    void* m_;
    int err_ = 0;
};

// Reads values from a message whose signature was checked before, so a
// mismatch here means a broken message; it is remembered like in Writer.
class Reader {
public:
    explicit Reader(void* message) : m_(message) {}

    void get(bool& v);
    void get(std::uint8_t& v);
    void get(std::int16_t& v);
    void get(std::uint16_t& v);
    void get(std::int32_t& v);
    void get(std::uint32_t& v);
    void get(std::int64_t& v);
    void get(std::uint64_t& v);
    void get(double& v);
    void get(std::string& v);

    // Enters a container; false at the end of the enclosing one.
    bool enter(char type, const std::string& contents);
    void exit();
    // True when the current container (or the message) has no more values.
    bool atEnd();

    bool failed() const { return err_ != 0; }
    int errorCode() const { return err_; }

private:
    void* m_;
    int err_ = 0;
};

// Signature and coding of one C++ type. Specialise for further types.
template <class T, class Enable = void>
struct Codec;

#define KOR_DBUS_BASIC_CODEC(Type, Code)                     \
    template <>                                              \
    struct Codec<Type> {                                     \
        static void signature(std::string& s) { s += Code; } \
        static void write(Writer& w, Type v) { w.put(v); }   \
        static void read(Reader& r, Type& v) { r.get(v); }   \
    }
KOR_DBUS_BASIC_CODEC(bool, 'b');
KOR_DBUS_BASIC_CODEC(std::uint8_t, 'y');
KOR_DBUS_BASIC_CODEC(std::int16_t, 'n');
KOR_DBUS_BASIC_CODEC(std::uint16_t, 'q');
KOR_DBUS_BASIC_CODEC(std::int32_t, 'i');
KOR_DBUS_BASIC_CODEC(std::uint32_t, 'u');
KOR_DBUS_BASIC_CODEC(std::int64_t, 'x');
KOR_DBUS_BASIC_CODEC(std::uint64_t, 't');
KOR_DBUS_BASIC_CODEC(double, 'd');
#undef KOR_DBUS_BASIC_CODEC

template <>
struct Codec<std::string> {
    static void signature(std::string& s) { s += 's'; }
    static void write(Writer& w, const std::string& v) { w.put(std::string_view(v)); }
    static void read(Reader& r, std::string& v) { r.get(v); }
};
// Argument-only forms of a string.
template <>
struct Codec<std::string_view> {
    static void signature(std::string& s) { s += 's'; }
    static void write(Writer& w, std::string_view v) { w.put(v); }
};
template <>
struct Codec<const char*> {
    static void signature(std::string& s) { s += 's'; }
    static void write(Writer& w, const char* v) { w.put(std::string_view(v)); }
};
template <>
struct Codec<char*> : Codec<const char*> {};

// The signature of a list of types, such as "sas" for (std::string,
// std::vector<std::string>).
template <class... T>
std::string signatureOf() {
    std::string s;
    (Codec<std::decay_t<T>>::signature(s), ...);
    return s;
}

template <class T>
struct Codec<std::vector<T>> {
    static void signature(std::string& s) {
        s += 'a';
        Codec<T>::signature(s);
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.open('a', signatureOf<T>());
        for (const auto& e : v) {
            Codec<T>::write(w, e);
        }
        w.close();
    }
    static void read(Reader& r, std::vector<T>& v) {
        v.clear();
        if (!r.enter('a', signatureOf<T>())) {
            return;
        }
        while (!r.atEnd() && !r.failed()) {
            T e{};
            Codec<T>::read(r, e);
            v.push_back(std::move(e));
        }
        r.exit();
    }
};

template <class K, class V>
struct Codec<std::map<K, V>> {
    static void signature(std::string& s) {
        s += "a{";
        Codec<K>::signature(s);
        Codec<V>::signature(s);
        s += '}';
    }
    static void write(Writer& w, const std::map<K, V>& m) {
        const std::string entry = signatureOf<K, V>();
        w.open('a', "{" + entry + "}");
        for (const auto& [k, v] : m) {
            w.open('e', entry);
            Codec<K>::write(w, k);
            Codec<V>::write(w, v);
            w.close();
        }
        w.close();
    }
    static void read(Reader& r, std::map<K, V>& m) {
        m.clear();
        const std::string entry = signatureOf<K, V>();
        if (!r.enter('a', "{" + entry + "}")) {
            return;
        }
        while (!r.atEnd() && !r.failed()) {
            if (!r.enter('e', entry)) {
                break;
            }
            K k{};
            V v{};
            Codec<K>::read(r, k);
            Codec<V>::read(r, v);
            r.exit();
            m.insert_or_assign(std::move(k), std::move(v));
        }
        r.exit();
    }
};

template <class... T>
struct Codec<std::tuple<T...>> {
    static void signature(std::string& s) {
        s += '(';
        (Codec<T>::signature(s), ...);
        s += ')';
    }
    static void write(Writer& w, const std::tuple<T...>& v) {
        w.open('r', signatureOf<T...>());
        std::apply([&w](const auto&... e) { (Codec<std::decay_t<decltype(e)>>::write(w, e), ...); },
                   v);
        w.close();
    }
    static void read(Reader& r, std::tuple<T...>& v) {
        if (!r.enter('r', signatureOf<T...>())) {
            return;
        }
        std::apply([&r](auto&... e) { (Codec<std::decay_t<decltype(e)>>::read(r, e), ...); }, v);
        r.exit();
    }
};

// Writes a list of values as consecutive arguments.
template <class... T>
void writeAll(Writer& w, const T&... v) {
    (Codec<std::decay_t<T>>::write(w, v), ...);
}

// Reads consecutive arguments into a tuple.
template <class... T>
void readAll(Reader& r, std::tuple<T...>& v) {
    std::apply([&r](auto&... e) { (Codec<std::decay_t<decltype(e)>>::read(r, e), ...); }, v);
}

}  // namespace kor::dbus
