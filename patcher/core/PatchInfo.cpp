/*
 * Reads and builds the fixed 66-byte patch description. Two little-endian 32-bit versions sit at
 * offsets 0 and 4, followed by the digest and client-name text fields. Each accessor reads
 * straight from the byte array at its fixed offset, and make writes the same layout.
 */
#include "core/PatchInfo.h"

#include <cstring>

namespace patcher {
namespace {

uint32_t readLE32(const uint8_t* p) {
    // Byte 0 is the least significant, so the bytes 01 02 00 00 give 0x0201, which is 513.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The bytes of a NUL-padded field up to its first NUL, within the field.
std::string fieldText(const uint8_t* field, size_t size) {
    const void* nul = std::memchr(field, 0, size);
    // A field with no NUL is taken whole, so a full 16-byte client name yields 16 bytes and
    // nothing past the field is read.
    size_t len = nul ? size_t(static_cast<const uint8_t*>(nul) - field) : size;
    return std::string(reinterpret_cast<const char*>(field), len);
}

} // namespace

uint32_t PatchInfo::fromVersion() const {
    return readLE32(bytes.data());
}

uint32_t PatchInfo::toVersion() const {
    return readLE32(bytes.data() + 4);
}

std::string PatchInfo::packageDigest() const {
    return fieldText(bytes.data() + 8, kDigestFieldSize);
}

std::string PatchInfo::clientNameUtf8() const {
    return fieldText(bytes.data() + 8 + kDigestFieldSize, kClientFieldSize);
}

kest::WString PatchInfo::clientName() const {
    return kest::fromUtf8(clientNameUtf8());
}

bool PatchInfo::make(uint32_t fromVersion, uint32_t toVersion, std::string_view digest, std::string_view clientUtf8,
                     PatchInfo& out) {
    // Checked before anything is written, so `out` stays untouched on failure. Text exactly as
    // long as its field is accepted and is then stored without a NUL.
    if (digest.size() > kDigestFieldSize || clientUtf8.size() > kClientFieldSize) return false;
    // Zeroing first supplies the NUL padding after shorter texts and clears any earlier record in
    // `out`.
    out.bytes.fill(0);
    writeLE32(out.bytes.data(), fromVersion);
    writeLE32(out.bytes.data() + 4, toVersion);
    std::memcpy(out.bytes.data() + 8, digest.data(), digest.size());
    std::memcpy(out.bytes.data() + 8 + kDigestFieldSize, clientUtf8.data(), clientUtf8.size());
    return true;
}

} // namespace patcher
