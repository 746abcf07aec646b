// SHA-256, for the fingerprints of the audit trail, computed by Nettle.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ncbridge {

class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    // Adds bytes; a large program can be hashed in pieces.
    void update(std::string_view bytes);
    // The digest of everything added. The object is spent afterwards.
    Digest finish();

private:
    sha256_ctx context_;
};

// A digest as 64 lower-case hexadecimal digits.
std::string hex_digest(const Sha256::Digest& digest);

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace ncbridge
