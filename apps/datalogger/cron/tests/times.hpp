/*
 * Turns RFC 3339 strings with a Z or ±hh:mm offset into WallTime instants, and turns instants back
 * into UTC text. at() reads the date, the time, an optional three-digit millisecond part and the
 * offset. show() prints an empty optional as "none", so expected and actual values compare as
 * plain strings.
 */
#pragma once

// Times written as in RFC 3339, for the tests' tables.

#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "kor/base/clock.hpp"

namespace kor::cron::testing {

// "2026-03-29T03:00:00+02:00", "2026-01-05T10:00:00.500Z".
inline WallTime at(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, n = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6) {
        ADD_FAILURE() << "bad time " << text;
        return {};
    }
    // %n stores how many characters the date and time used, so rest starts at the fraction or the
    // offset.
    std::string rest = text.substr(static_cast<std::size_t>(n));
    int ms = 0;
    if (rest.starts_with('.')) {
        // Only three fraction digits are read as milliseconds: ".500Z" gives 500 and leaves "Z".
        ms = std::stoi(rest.substr(1, 3));
        rest = rest.substr(4);
    }
    int offset = 0;
    if (rest != "Z") {
        char sign = '+';
        int oh = 0, om = 0;
        if (std::sscanf(rest.c_str(), "%c%2d:%2d", &sign, &oh, &om) != 3) {
            ADD_FAILURE() << "bad offset " << text;
        }
        // The offset is subtracted to reach UTC: "2026-03-29T03:00:00+02:00" gives +7200 s, so the
        // instant is 01:00:00Z.
        offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    }
    using namespace std::chrono;
    const date::sys_days day(date::year(y) / mo / d);
    return WallTime(day.time_since_epoch() + hours(h) + minutes(mi) + seconds(s) +
                    milliseconds(ms) - seconds(offset));
}

// UTC, with milliseconds when there are any; "none" for none.
inline std::string show(std::optional<WallTime> t) {
    if (!t) {
        return "none";
    }
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(*t);
    // Whole seconds print without a fraction, so "…10:00:00Z" and "…10:00:00.500Z" both read back
    // as written.
    return ms == std::chrono::floor<std::chrono::seconds>(ms)
               ? date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(ms))
               : date::format("%FT%TZ", ms);
}

}  // namespace kor::cron::testing
