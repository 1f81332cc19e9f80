// A REST server alone in its process, so that the benchmark can read what the
// server itself costs (threads, memory) while its clients do their work.
//   kor-rest-bench-server SOCKET
// Serves GET /api/bench/open (a small JSON answer) with the default limits
// until it is ended by a signal.

#include <iostream>

#include "kor/log/log.hpp"
#include "kor/rest/json.hpp"
#include "kor/rest/rest.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kor-rest-bench-server SOCKET\n";
        return 2;
    }
    kor::log::InitLogger("error", true);
    const nlohmann::ordered_json answer = {{"charge_mode", "pv"}, {"main_fuse", 32000}};
    auto server = kor::rest::NewServer(
        "/api/bench", {argv[1], "unix", ""},
        {{"GET", "/open", "noauth",
          [&](const kor::rest::Request&) -> std::optional<kor::rest::Response> {
              return kor::rest::NewJSONResponse(answer);
          }}});
    if (!server) {
        return 1;
    }
    server->Serve();
    return 0;
}
