// The types are header-only; this unit checks that the headers stand alone.
#include "kor/evse/evsehandler/types.hpp"

#include "kor/evse/evsehandler/evse.hpp"
