// Writes minute rows, description records and prunes, as the data logger
// does, as fast as it can until it is killed. Usage: kor-datalogger-dbwriter
// SOURCE. Prints "open" once the database is open.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "kor/datalogger/database.hpp"

namespace database = kor::datalogger::database;

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: kor-datalogger-dbwriter SOURCE\n");
        return 2;
    }
    auto db = database::NewDBHandler(argv[1], 1);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().message().c_str());
        return 1;
    }
    std::printf("open\n");
    std::fflush(stdout);
    auto last = (*db)->ReadLastTimestamp(database::AggrInterval(database::kMin));
    int64_t t = last ? last->timestamp + 60 : 60;
    std::vector<uint8_t> energy(300), live(3000);
    for (uint64_t i = 0;; ++i, t += 60) {
        for (auto& b : energy) b = static_cast<uint8_t>(i + (&b - energy.data()));
        for (auto& b : live) b = static_cast<uint8_t>(i * 7 + (&b - live.data()));
        if (auto err =
                (*db)->Write(database::AggrInterval(database::kMin), t, "uuid", energy, live)) {
            std::fprintf(stderr, "write: %s\n", err.message().c_str());
            return 1;
        }
        if (i % 7 == 0) {
            (*db)->WriteGCRs("uuid-" + std::to_string(t), t * 1'000'000'000, live);
        }
        if (i % 50 == 0) {
            (*db)->DeleteDBOldValues(database::AggrInterval(database::kMin), 0);
        }
    }
}
