// A serial line in software, for tests: a sender puts characters on the wire
// bit by bit at its settings, a UART at the bridge's settings samples the
// wire, and its driver and the kernel's line discipline hand the bytes over
// as a reader of the terminal gets them under its input flags. So a test can
// see what any sender gives any bridge, damage marks and all, without a
// serial port.
#pragma once

#include "line/line_settings.h"
#include "line/serial_line.h"

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ncbridge::testing {

// The line's level, one entry per bit time of the sender: true is idle
// (mark), false is space.
struct Wire {
    uint32_t baud = 4800;
    std::vector<bool> levels;

    // Puts `bytes` on the wire as a sender set to `settings` (its baud is
    // the wire's): for each, a start bit, the data bits least significant
    // first (a 7-bit sender drops the eighth), the parity bit if any and the
    // stop bits, then `idle_bits` of idle line before the next.
    void send(std::string_view bytes, const serial::LineSettings& settings, int idle_bits = 1);
    void idle(int bits);
    // Holds the line at space, as a break does.
    void hold_low(int bits);
};

// One character as the UART hands it to its driver.
struct UartCharacter {
    enum class Status { good, parity_error, framing_error, line_break };
    unsigned char data = 0;
    Status status = Status::good;

    bool operator==(const UartCharacter&) const = default;
};

// The characters a UART set to `receiver` (its baud included) reads from
// `wire`. Like a 16550: it watches the line 16 times per bit; a fall to space
// that is still space half a bit later is a start bit, and each further bit
// is sampled at its middle. Only the first stop bit is checked. A character
// whose bits, parity and stop bit are all space is a break; a stop bit at
// space is a framing error; after either, the UART waits for the line to go
// idle before it looks for the next start bit.
std::vector<UartCharacter> uart_receive(const Wire& wire, const serial::LineSettings& receiver);

// What the driver counts for those characters (TIOCGICOUNT): whatever the
// input flags, as the 8250 driver does.
serial::LineCounters driver_counts(const std::vector<UartCharacter>& characters);

// What a reader of the terminal gets for those characters under the input
// flags `iflag`, as the 8250 driver and the n_tty line discipline hand them
// over. The driver reports a parity or framing error only under INPCK, and a
// break only under IGNBRK, BRKINT or PARMRK. A reported damaged character
// reads as 0xFF 0x00 and the character under PARMRK, as nothing under
// IGNPAR, else as 0x00; a break as 0xFF 0x00 0x00 under PARMRK, nothing
// under IGNBRK or BRKINT, else 0x00. Any other character is stripped to 7
// bits under ISTRIP, and a 0xFF left whole reads as 0xFF 0xFF under PARMRK.
std::string line_discipline(const std::vector<UartCharacter>& characters, tcflag_t iflag);

// The same characters as the requests tests/line_marks_shim.cpp turns into
// what the line discipline hands over, to be written to a pseudo-terminal
// whose reader has the shim loaded.
std::string shim_requests(const std::vector<UartCharacter>& characters);

// How a driver hands over what its UART received, one row per kind of
// adapter: which characters a damaged one gets marked on, and what the
// error counters (TIOCGICOUNT) say. The driver hands characters over a
// packet at a time, each packet one read of the bridge; it counts an error
// as it takes the packet in, before the line discipline passes the packet
// on, so a read may already see the counts of the next read's characters.
struct DriverProfile {
    enum class Marks {
        per_character,  // the damaged character itself
        per_packet,     // every character of the packet that holds it
        next_packet,    // every character of the packet after it: the
                        // status arrives apart and is applied late
        none,
    };
    enum class Counts {
        per_character,
        per_packet,  // one count for a packet with any damaged character
        kept_at_zero,  // the counters are there but never rise
        none,  // no counters at all
    };
    std::string_view name;
    std::string_view driver;  // as sysfs names it
    Marks marks;
    Counts counts;
    size_t packet;  // characters per packet

    // True when a damaged character always shows: marked itself, or counted.
    bool signals_damage() const {
        return marks == Marks::per_character || marks == Marks::per_packet || counts == Counts::per_character ||
               counts == Counts::per_packet;
    }
    bool keeps_counters() const { return counts != Counts::none; }
};

inline constexpr DriverProfile driver_profiles[] = {
    {"16550", "serial8250", DriverProfile::Marks::per_character, DriverProfile::Counts::per_character, 14},
    {"FTDI", "ftdi_sio", DriverProfile::Marks::per_packet, DriverProfile::Counts::per_packet, 62},
    {"pl2303", "pl2303", DriverProfile::Marks::next_packet, DriverProfile::Counts::none, 64},
    {"ch341", "ch341-uart", DriverProfile::Marks::none, DriverProfile::Counts::kept_at_zero, 32},
    {"cp210x without events", "cp210x", DriverProfile::Marks::none, DriverProfile::Counts::kept_at_zero, 64},
    {"cp210x with events", "cp210x", DriverProfile::Marks::per_character, DriverProfile::Counts::per_character, 64},
};

// One read of the bridge, and the driver's counters as it sees them right
// after it (none when the driver keeps none).
struct DriverRead {
    std::string bytes;
    std::optional<serial::LineCounters> counted;
};

// The reads a reader of the terminal gets for `characters` under the input
// flags `iflag` through a driver of `profile`: a packet per read, each
// damaged character marked where the profile marks it (a packet marked for
// one takes the worst status of those it holds, a break over a parity error
// over a framing error, as the drivers rank them), and the counters of each
// read counting up to the end of the next packet.
std::vector<DriverRead> driver_reads(const std::vector<UartCharacter>& characters, const DriverProfile& profile,
                                     tcflag_t iflag);

}  // namespace ncbridge::testing
