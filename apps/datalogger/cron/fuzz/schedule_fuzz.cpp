// Cron expressions reach the parser from the configuration (export schedule)
// and the device's zone file: any text must give a schedule or an error, and
// the next fire times of a schedule must move forward.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kor/cron/schedule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const kor::cron::Zone berlin = *kor::cron::Zone::Locate("Europe/Berlin");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto schedule = kor::cron::Schedule::Parse(text, berlin);
    if (!schedule) {
        return 0;
    }
    kor::WallTime t{std::chrono::seconds(1'774'000'000)};
    for (int i = 0; i < 4; ++i) {
        auto next = schedule->Next(t);
        if (!next) {
            break;
        }
        if (*next <= t) {
            std::abort();
        }
        t = *next;
    }
    return 0;
}
