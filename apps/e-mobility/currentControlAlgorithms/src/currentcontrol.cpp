#include "kor/emobility/currentcontrolalgorithms/currentcontrol.hpp"

#include <string>

#include "kor/log/log.hpp"

namespace kor::emobility::currentcontrolalgorithms {

namespace {

// The error of a handler without an algorithm.
constexpr const char* kUnknownAlgorithm = "unknown algorithm";

}  // namespace

types::Setpoints Handler::DetermineControlAlgorithmResult() {
    log::Error(std::string("Error updating algorithm: ") + kUnknownAlgorithm);
    return {};
}

}  // namespace kor::emobility::currentcontrolalgorithms
