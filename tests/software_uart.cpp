/*
 * Turns bytes into line levels, samples those levels back into characters, and renders the
 * characters as what a terminal's reader would get. A Wire gathers levels; uart_receive walks them
 * through a Sampler and yields characters. Those feed line_discipline, driver_counts and
 * shim_requests separately, while driver_reads cuts them into packets and applies the first two to
 * each. Only the wire builds up state between calls; everything after it depends on its arguments
 * alone.
 */
#include "software_uart.h"

#include <algorithm>
#include <bit>
#include <optional>

namespace ncbridge::testing {
namespace {

// Gives the bit that brings the number of ones to even or odd: 0x41 has two ones, so it gets 0
// under even and 1 under odd. Anything but even counts as odd, so callers rule out Parity::none
// first.
bool parity_bit(unsigned data, serial::Parity parity) {
    const bool odd_ones = std::popcount(data) % 2 == 1;
    return parity == serial::Parity::even ? odd_ones : !odd_ones;
}

// Time on the wire counts in units of 1 / (sender baud * receiver baud * 16)
// seconds, so both the sender's bits and the receiver's sixteenth-bit ticks
// are whole numbers of units: no rounding decides a sample.
class Sampler {
public:
    // A sender's bit lasts receiver baud * 16 units and a tick lasts sender baud units. With a
    // sender at 4800 and a receiver at 9600 that is 153600 and 4800, so one sent bit spans 32
    // ticks. The product is widened first so that it cannot overflow 32 bits.
    Sampler(const Wire& wire, uint32_t receiver_baud)
        : levels_(wire.levels), bit_units_(int64_t{receiver_baud} * 16), tick_units_(wire.baud) {}

    // The level at `tick`; idle past the end of the wire.
    bool level(int64_t tick) const {
        // Rounds down to the bit that holds the tick: at 32 ticks per bit, tick 31 is still bit 0
        // and tick 32 is bit 1.
        const int64_t bit = tick * tick_units_ / bit_units_;
        return bit >= static_cast<int64_t>(levels_.size()) || levels_[static_cast<size_t>(bit)];
    }

    // The first tick at or after `tick` at which the line is at `wanted`;
    // none when the wire ends first (and, for space, never comes).
    std::optional<int64_t> next(int64_t tick, bool wanted) const {
        // Starts at the bit that holds `tick`, so a line already at the wanted level counts at
        // once. Past the end of the wire the loop does not run.
        for (size_t bit = static_cast<size_t>(tick * tick_units_ / bit_units_); bit < levels_.size(); ++bit) {
            if (levels_[bit] != wanted) continue;
            // The first tick inside this bit, or `tick` itself when it is.
            const int64_t first = (static_cast<int64_t>(bit) * bit_units_ + tick_units_ - 1) / tick_units_;
            // A bit's start is rounded up to a whole tick; for the bit that holds `tick` it may
            // lie earlier, and the maximum keeps the search from going backwards.
            return std::max(first, tick);
        }
        // The idle line begins where the last bit ends: 12 levels at equal rates give tick 192,
        // unless `tick` is already later.
        if (wanted) return std::max(tick, (static_cast<int64_t>(levels_.size()) * bit_units_ + tick_units_ - 1) / tick_units_);
        return std::nullopt;
    }

private:
    // A reference, so the wire must outlive the sampler.
    const std::vector<bool>& levels_;
    int64_t bit_units_;
    int64_t tick_units_;
};

}  // namespace

void Wire::send(std::string_view bytes, const serial::LineSettings& settings, int idle_bits) {
    for (const char byte : bytes) {
        // The mask comes before the parity is worked out, so a bit the sender drops does not count
        // in it. 'A' at 7E2 goes out as space, 1000001, parity 0, then the marks.
        const unsigned data = static_cast<unsigned char>(byte) & ((1u << settings.data_bits) - 1);
        levels.push_back(false);
        for (int i = 0; i < settings.data_bits; ++i) levels.push_back(((data >> i) & 1u) != 0);
        if (settings.parity != serial::Parity::none) levels.push_back(parity_bit(data, settings.parity));
        // Stop bits and gap are both mark, so they go out as one run.
        idle(settings.stop_bits + idle_bits);
    }
}

// `bits` must not be negative, since the cast would make it a huge count.
void Wire::idle(int bits) { levels.insert(levels.end(), static_cast<size_t>(bits), true); }

void Wire::hold_low(int bits) { levels.insert(levels.end(), static_cast<size_t>(bits), false); }

std::vector<UartCharacter> uart_receive(const Wire& wire, const serial::LineSettings& receiver) {
    const Sampler line(wire, receiver.baud);
    std::vector<UartCharacter> received;
    // Counted in sixteenths of the receiver's bit; each pass moves it forward, so the loop ends
    // once no space is left.
    int64_t tick = 0;
    for (;;) {
        const std::optional<int64_t> fall = line.next(tick, false);
        if (!fall) return received;
        // Half a bit in; steps of 16 from here land in the middle of each later bit. A fall at
        // tick 32 at 7E2 puts the data at 56 to 152, the parity at 168 and the stop bit at 184.
        const int64_t middle = *fall + 8;
        if (line.level(middle)) {  // a spike, no start bit
            // Moves on by one tick only, so that a real start bit close behind the spike is still
            // found.
            tick = *fall + 1;
            continue;
        }
        int64_t at = middle;
        unsigned data = 0;
        // Zero data alone does not make a break: under odd parity a good zero byte has its parity
        // bit at mark.
        bool all_space = true;
        for (int i = 0; i < receiver.data_bits; ++i) {
            at += 16;
            if (line.level(at)) {
                data |= 1u << i;
                all_space = false;
            }
        }
        bool parity_ok = true;
        if (receiver.parity != serial::Parity::none) {
            at += 16;
            const bool bit = line.level(at);
            all_space = all_space && !bit;
            parity_ok = bit == parity_bit(data, receiver.parity);
        }
        at += 16;
        const bool stop = line.level(at);
        UartCharacter character{static_cast<unsigned char>(data), UartCharacter::Status::good};
        // The break is tested first because a line held low also fails odd parity and would
        // otherwise pass for a parity error.
        if (all_space && !stop) {
            character.status = UartCharacter::Status::line_break;
        } else if (!parity_ok) {
            character.status = UartCharacter::Status::parity_error;
        } else if (!stop) {
            character.status = UartCharacter::Status::framing_error;
        }
        received.push_back(character);
        // Resumes in the middle of the stop bit, so a start bit right behind it is caught. The
        // search for mark always has a result, since the line is idle past the wire's end.
        tick = stop ? at : *line.next(at, true);
    }
}

serial::LineCounters driver_counts(const std::vector<UartCharacter>& characters) {
    serial::LineCounters counted;
    for (const UartCharacter& c : characters) {
        switch (c.status) {
            case UartCharacter::Status::parity_error: ++counted.parity; break;
            case UartCharacter::Status::framing_error: ++counted.framing; break;
            case UartCharacter::Status::line_break: ++counted.breaks; break;
            case UartCharacter::Status::good: break;
        }
    }
    return counted;
}

std::string line_discipline(const std::vector<UartCharacter>& characters, tcflag_t iflag) {
    const bool marked = (iflag & PARMRK) != 0;
    std::string read;
    for (const UartCharacter& c : characters) {
        const bool damaged = c.status == UartCharacter::Status::parity_error ||
                             c.status == UartCharacter::Status::framing_error;
        // Without INPCK a damaged character falls through to the last branch and reads as ordinary
        // text, as does a break when none of its flags is set.
        if (damaged && (iflag & INPCK) != 0) {
            if ((iflag & IGNPAR) != 0) continue;
            // The length is given because the string holds a zero byte, at which a plain literal
            // would end. IGNPAR has already won over PARMRK here.
            read += marked ? std::string("\xff\0", 2) + static_cast<char>(c.data) : std::string(1, '\0');
        } else if (c.status == UartCharacter::Status::line_break && (iflag & (IGNBRK | BRKINT | PARMRK)) != 0) {
            if ((iflag & (IGNBRK | BRKINT)) != 0) continue;
            read += std::string("\xff\0\0", 3);
        } else {
            const unsigned char data = (iflag & ISTRIP) != 0 ? c.data & 0x7f : c.data;
            // Doubled so that a reader can tell a real 0xFF from the start of a mark. Stripping
            // comes first, so under ISTRIP it is 0x7F and stays single.
            if (data == 0xff && marked) read += '\xff';
            read += static_cast<char>(data);
        }
    }
    return read;
}

// Works in passes: cut the packets, find each one's worst status, add up the counters, then build
// the reads. The counters must be complete first because a read looks one packet ahead.
std::vector<DriverRead> driver_reads(const std::vector<UartCharacter>& characters, const DriverProfile& profile,
                                     tcflag_t iflag) {
    using Status = UartCharacter::Status;
    using Marks = DriverProfile::Marks;
    using Counts = DriverProfile::Counts;
    auto rank = [](Status status) {
        switch (status) {
            case Status::line_break: return 3;
            case Status::parity_error: return 2;
            case Status::framing_error: return 1;
            case Status::good: return 0;
        }
        return 0;
    };
    std::vector<std::vector<UartCharacter>> packets;
    // The packet size must be above zero or the loop never advances. Ten characters in packets of
    // four give 4, 4 and 2.
    for (size_t at = 0; at < characters.size(); at += profile.packet) {
        packets.emplace_back(characters.begin() + static_cast<std::ptrdiff_t>(at),
                             characters.begin() + static_cast<std::ptrdiff_t>(std::min(at + profile.packet, characters.size())));
    }
    std::vector<Status> worst;
    for (const std::vector<UartCharacter>& packet : packets) {
        Status status = Status::good;
        for (const UartCharacter& c : packet) {
            if (rank(c.status) > rank(status)) status = c.status;
        }
        worst.push_back(status);
    }

    std::vector<serial::LineCounters> counted_by_packet;  // up to and with each packet
    serial::LineCounters counted;
    for (size_t p = 0; p < packets.size(); ++p) {
        if (profile.counts == Counts::per_character) {
            const serial::LineCounters more = driver_counts(packets[p]);
            counted.parity += more.parity;
            counted.framing += more.framing;
            counted.breaks += more.breaks;
        } else if (profile.counts == Counts::per_packet) {
            // One made-up character carries the packet's worst status, so two parity errors add
            // one, and a break beside a parity error adds only the break.
            const serial::LineCounters more = driver_counts({UartCharacter{0, worst[p]}});
            counted.parity += more.parity;
            counted.framing += more.framing;
            counted.breaks += more.breaks;
        }
        counted_by_packet.push_back(counted);
    }

    std::vector<DriverRead> reads;
    for (size_t p = 0; p < packets.size(); ++p) {
        std::vector<UartCharacter> handed = packets[p];
        for (UartCharacter& c : handed) {
            switch (profile.marks) {
                case Marks::per_character: break;
                case Marks::per_packet: c.status = worst[p]; break;
                // The first packet has nothing before it and reads as good; damage in the last
                // packet is never marked.
                case Marks::next_packet: c.status = p == 0 ? Status::good : worst[p - 1]; break;
                case Marks::none: c.status = Status::good; break;
            }
        }
        DriverRead read{line_discipline(handed, iflag), std::nullopt};
        // The last read has no packet after it and sees the total. Counters kept at zero show as
        // zeros, absent ones as no value.
        if (profile.keeps_counters()) read.counted = counted_by_packet[std::min(p + 1, packets.size() - 1)];
        reads.push_back(std::move(read));
    }
    return reads;
}

// 0x01 announces a damaged character and 0x02 0x00 a break. A good 0x01 or 0x02 gets 0x02 in
// front, so it cannot be taken for either; a good zero byte goes bare.
std::string shim_requests(const std::vector<UartCharacter>& characters) {
    std::string requests;
    for (const UartCharacter& c : characters) {
        switch (c.status) {
            case UartCharacter::Status::parity_error:
            case UartCharacter::Status::framing_error:
                requests += '\x01';
                requests += static_cast<char>(c.data);
                break;
            case UartCharacter::Status::line_break: requests += std::string("\x02\0", 2); break;
            case UartCharacter::Status::good:
                if (c.data == 0x01 || c.data == 0x02) requests += '\x02';
                requests += static_cast<char>(c.data);
                break;
        }
    }
    return requests;
}

}  // namespace ncbridge::testing
