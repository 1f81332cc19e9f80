/*
 * Reports device facts: identity strings from the boardident library, the hardware address through
 * the SIOCGIFHWADDR ioctl, an IPv4 address through routing netlink, the time zone through
 * `config::ReadJSON`, and clock validity from whether a marker file exists. An IP lookup opens a
 * netlink socket, resolves the interface name to a link index with RTM_GETLINK, dumps the IPv4
 * addresses with RTM_GETADDR and picks one. Both netlink requests go through `netlinkExchange`,
 * which stamps a sequence number and reads answers until the reply is complete. `InfoImpl`
 * forwards every virtual to the free functions and keeps only the interface name for IP and MAC.
 */
#include "kor/device/device.hpp"

#include <arpa/inet.h>
#include <boardident.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kor/base/paths.hpp"
#include "kor/config/config.hpp"
#include "kor/log/log.hpp"

namespace kor::device {

namespace {

// The library may return NULL for a value it cannot read.
std::string copy(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// Owns one descriptor and closes it on destruction; copying is deleted to prevent a double close.
// A negative descriptor from a failed socket() is kept as it is and never closed.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One request/answer exchange with the kernel's routing netlink. Calls back
// for each answer message until the answer is complete; false on any failure.
template <class OnMessage>
bool netlinkExchange(const Socket& s, nlmsghdr* req, OnMessage&& onMessage) {
    // Shared by all calls and threads; answers whose sequence differs from the current request are
    // skipped below.
    static std::atomic<std::uint32_t> seq{0};
    req->nlmsg_seq = ++seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.get(), req, req->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return false;
    }
    // A dump is answered by many messages ending in NLMSG_DONE; a plain request gets a single
    // answer, so the loop returns after the first one.
    const bool dump = (req->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    // A dump can span several recv calls, each refilling this 32 KiB buffer; the outer loop
    // continues until DONE.
    std::vector<char> buf(32768);
    for (;;) {
        const ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // The receive timeout (EAGAIN), a closed socket or any other error ends the exchange as a
        // failure.
        if (n <= 0) return false;
        auto len = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != req->nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // An error code of 0 is an acknowledgement; a negative errno, such as for an
                // unknown link name, is a failure.
                return e->error == 0;
            }
            onMessage(h);
            if (!dump) return true;
        }
    }
}

int openRouteNetlink() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd >= 0) {
        // The kernel answers at once; the bound only guards against the
        // unexpected.
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return fd;
}

// The index of the named link, 0 when it cannot be found.
int linkIndex(const Socket& s, std::string_view name) {
    struct {
        nlmsghdr h;
        ifinfomsg i;
        // Room for one IFLA_IFNAME attribute holding up to IFNAMSIZ bytes, including the
        // terminator.
        char attrs[RTA_SPACE(IFNAMSIZ)];
    } req{};
    // The name plus its NUL must fit in IFNAMSIZ (16); a longer name gives index 0, which makes
    // GetDeviceIP consider all links.
    if (name.size() >= IFNAMSIZ) return 0;
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.i.ifi_family = AF_UNSPEC;
    auto* rta = reinterpret_cast<rtattr*>(req.attrs);
    rta->rta_type = IFLA_IFNAME;
    // The +1 sends the terminating NUL, which is already zero because `req{}` zero-initialised the
    // buffer.
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(name.size() + 1));
    std::memcpy(RTA_DATA(rta), name.data(), name.size());
    // For "br0", RTA_SPACE(4) is 8 and NLMSG_LENGTH(16) is 32, so 40 bytes are sent.
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.i) + RTA_SPACE(name.size() + 1);
    int index = 0;
    // The result is ignored: on failure the index stays 0.
    netlinkExchange(s, &req.h, [&](const nlmsghdr* h) {
        if (h->nlmsg_type == RTM_NEWLINK) {
            index = static_cast<const ifinfomsg*>(NLMSG_DATA(h))->ifi_index;
        }
    });
    return index;
}

struct Address {
    std::string text;
    // The kernel's scope value; RT_SCOPE_UNIVERSE is 0, and link or host scope addresses have
    // larger values.
    unsigned scope;
};

// The IPv4 addresses of one link (index > 0) or of all links, in the order
// the kernel lists them.
std::vector<Address> ipv4Addresses(const Socket& s, int index) {
    struct {
        nlmsghdr h;
        ifaddrmsg a;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.a);
    req.h.nlmsg_type = RTM_GETADDR;
    // The kernel dumps every IPv4 address; filtering by link happens in the callback.
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.a.ifa_family = AF_INET;
    std::vector<Address> out;
    const bool ok = netlinkExchange(s, &req.h, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        // An index of 0 keeps addresses from every link.
        if (a->ifa_family != AF_INET || (index > 0 && static_cast<int>(a->ifa_index) != index)) {
            return;
        }
        const void* local = nullptr;
        const void* address = nullptr;
        auto len = static_cast<unsigned>(IFA_PAYLOAD(h));
        for (const rtattr* rta = IFA_RTA(a); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            if (rta->rta_type == IFA_LOCAL) local = RTA_DATA(rta);
            if (rta->rta_type == IFA_ADDRESS) address = RTA_DATA(rta);
        }
        // IFA_LOCAL is the interface's own address; on point-to-point links IFA_ADDRESS is the
        // peer's, so it is only a fallback.
        const void* ip = local != nullptr ? local : address;
        if (ip == nullptr) return;
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, ip, text, sizeof text) != nullptr) {
            out.push_back({text, a->ifa_scope});
        }
    });
    // A failed exchange drops any addresses gathered before the failure, so the caller sees an
    // empty list.
    if (!ok) out.clear();
    return out;
}

// The implementation for both factories; through a BasicInfo pointer `GetDeviceType` is simply not
// reachable.
class InfoImpl final : public Info {
public:
    explicit InfoImpl(std::string interface) : interface_(std::move(interface)) {}
    std::string GetDeviceType() const override { return device::GetDeviceType(); }
    std::string GetFirmwareVersion() const override { return device::GetFirmwareVersion(); }
    std::string GetHardwareRevision() const override { return device::GetHardwareRevision(); }
    std::string GetIP() const override { return device::GetDeviceIP(interface_); }
    std::string GetMac() const override { return device::GetDeviceMac(interface_); }
    std::string GetProductName() const override { return device::GetProductName(); }
    std::string GetSerial() const override { return device::GetDeviceSerial(); }
    bool GetTimestampValidity() const override { return device::GetTimestampValidity(); }
    std::pair<std::string, Error> GetTimezone() const override { return device::GetTimezone(); }

private:
    std::string interface_;
};

}  // namespace

// `copy` turns a NULL from the library into an empty string.
std::string GetDeviceSerial() { return copy(boardident_get_serial_str()); }
std::string GetFirmwareVersion() { return copy(boardident_get_firmware_version_str()); }
std::string GetHardwareRevision() { return copy(boardident_get_hardware_revision_str()); }
std::string GetProductName() { return copy(boardident_get_product_name()); }
std::string GetDeviceType() { return copy(boardident_get_device_type_str()); }

std::string GetDeviceMac(std::string_view interface) {
    ifreq ifr{};
    // The name needs room for its NUL; `ifr{}` is zeroed, so copying only the name's bytes leaves
    // it terminated.
    bool ok = interface.size() < sizeof ifr.ifr_name;
    if (ok) {
        interface.copy(ifr.ifr_name, interface.size());
        Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Failing to open the socket and failing the ioctl, for example on an unknown interface,
        // both end in the same log line.
        ok = s.get() >= 0 && ::ioctl(s.get(), SIOCGIFHWADDR, &ifr) == 0;
    }
    if (!ok) {
        log::Errorf("Failed to get MAC address of %s", interface);
        return {};
    }
    const auto* b = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    // Formats the first six bytes of sa_data as lowercase hex.
    return log::Sprintf("%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

std::string GetDeviceIP(std::string_view interface) {
    // A fresh socket for each call, closed when it goes out of scope.
    const Socket s(openRouteNetlink());
    if (s.get() < 0) return {};
    // Without the link, the addresses of all links count.
    const std::vector<Address> list = ipv4Addresses(s, linkIndex(s, interface));
    for (const Address& a : list) {
        if (a.scope == RT_SCOPE_UNIVERSE) return a.text;
    }
    // With no universe address, the last one listed is returned: with only loopback, that is
    // 127.0.0.1.
    return list.empty() ? std::string() : list.back().text;
}

std::pair<std::string, Error> GetTimezone() {
    std::string name;
    // On a missing file or a non-string value, `name` stays empty and the error is returned with
    // it.
    Error err = config::ReadJSON(devicePath("/cfglog/system/timezone.json"), name);
    return {std::move(name), std::move(err)};
}

bool GetTimestampValidity() {
    struct stat st {};
    // Valid only when stat fails with ENOENT; an existing marker or any other stat error, such as
    // ENOTDIR, means invalid.
    return ::stat(devicePath("/run/kor/system/time-invalid").c_str(), &st) != 0 && errno == ENOENT;
}

std::unique_ptr<Info> NewInfo() { return std::make_unique<InfoImpl>(std::string(kInterface)); }

std::unique_ptr<BasicInfo> NewBasicInfo(std::string interface) {
    return std::make_unique<InfoImpl>(std::move(interface));
}

}  // namespace kor::device
