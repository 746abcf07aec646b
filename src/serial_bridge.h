#pragma once
// Placeholder until the serial line lands.
#include "cncadapter.h"
#include "result.h"
#include <span>
#include <string>
namespace ncbridge {
Error run_serial_bridge(const std::string& serial_port, std::span<char> receive_buffer, CncAdapter& adapter);
}
