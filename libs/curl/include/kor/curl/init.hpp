#pragma once

namespace kor::curl {

// Initialises libcurl (and its TLS and SSH libraries) once per process. Call
// it in main before other threads start; every transfer calls it too, so a
// forgotten call costs nothing but the guarantee of running it
// single-threaded.
void Init();

}  // namespace kor::curl
