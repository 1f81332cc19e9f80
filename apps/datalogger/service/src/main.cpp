// kor-app-datalogger: records the measurement messages of the smart meter, the
// sensors and the groups in SQLite and offers them over REST.

#include <cstdio>
#include <string>
#include <vector>

#include "kor/datalogger/service.hpp"

int main(int argc, char** argv) {
    namespace service = kor::datalogger::service;
    const auto cl = service::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (cl.action) {
        case service::CommandLine::Action::Help:
            std::fputs(service::kUsage, stdout);
            return 0;
        case service::CommandLine::Action::Version:
            std::printf("%s\n", service::kVersion);
            return 0;
        case service::CommandLine::Action::Usage:
            std::fprintf(stderr, "%s\n", service::UsageLines().c_str());
            return 1;
        case service::CommandLine::Action::Run:
            break;
    }
    return service::Run(cl.options);
}
