#pragma once

// Texts of a delivery run: times as the user reads them and the export e-mail.

#include <string>

#include "kor/base/clock.hpp"

namespace kor::cron {
class Zone;
}

namespace kor::datalogger::schedule {

// "YYYY-MM-DD hh:mm:ss" and the zone's abbreviation, in the zone.
std::string ZoneTimeText(WallTime t, const cron::Zone& zone);

struct MessageFacts {
    std::string hostName;
    std::string recipient;
    std::string subject;
    std::string serial;
    std::string start;  // ZoneTimeText
    std::string end;
    std::string resolution;
};

// The head and text part of the export e-mail (SendMail appends the files).
std::string ComposeMessage(const MessageFacts& facts);

}  // namespace kor::datalogger::schedule
