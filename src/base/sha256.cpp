/*
 * Passes bytes through a Nettle SHA-256 context and spells the resulting digest in hexadecimal;
 * `sha256_hex` does both for data held in one piece.
 */
#include "base/sha256.h"

namespace ncbridge {

// `finish` passes the array's size to Nettle as the length to write, so the two must agree.
static_assert(SHA256_DIGEST_SIZE == std::tuple_size_v<Sha256::Digest>);

Sha256::Sha256() { sha256_init(&context_); }

void Sha256::update(std::string_view bytes) {
    sha256_update(&context_, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
}

Sha256::Digest Sha256::finish() {
    Digest digest;
    sha256_digest(&context_, digest.size(), digest.data());
    return digest;
}

std::string hex_digest(const Sha256::Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (uint8_t byte : digest) {
        // High half first: 0xa7 becomes "a7".
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hex_digest(hash.finish());
}

}  // namespace ncbridge
