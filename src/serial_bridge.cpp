#include "serial_bridge.h"
// Placeholder until the serial line lands.
namespace ncbridge {
Error run_serial_bridge(const std::string&, std::span<char>, CncAdapter&) {
    return Error::of_kind(Error::Kind::os, "serial line not built yet");
}
}
