/*
 * Hands the whole argument list, program name included, to Run and returns its exit status.
 */
#include <string>
#include <vector>

#include "kor/evseabl/service/service.hpp"

int main(int argc, char** argv) {
    return kor::evseabl::service::Run(std::vector<std::string>(argv, argv + argc));
}
