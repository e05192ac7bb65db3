#pragma once
// The patch description carried by the patcher executable (resource
// PATCH_INFO 157): exactly 66 bytes, little-endian, no header.
//
//   offset 0   4 bytes  fromVersion    lowest installed version accepted
//   offset 4   4 bytes  toVersion      version the patch brings the client to
//   offset 8  42 bytes  packageDigest  SHA-1 of the package, 40 upper-case hex
//                                      digits, NUL-padded
//   offset 50 16 bytes  clientName     client edition, UTF-8, NUL-padded
//
// The text fields are read up to their first NUL byte and never beyond
// their field, also when the field holds no NUL at all.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kest/base/String.h"

namespace patcher {

constexpr size_t kPatchInfoSize = 66;
constexpr size_t kDigestFieldSize = 42;
constexpr size_t kClientFieldSize = 16;
constexpr uint16_t kPatchInfoId = 157;
constexpr uint16_t kPackageId = 155;
inline constexpr kest::WStringView kPatchInfoType = u"PATCH_INFO";
inline constexpr kest::WStringView kPackageType = u"MPK";

struct PatchInfo {
    std::array<uint8_t, kPatchInfoSize> bytes{};

    uint32_t fromVersion() const;
    uint32_t toVersion() const;
    // The digest text up to its first NUL byte (at most 42 characters).
    std::string packageDigest() const;
    // The client name's UTF-8 bytes up to the first NUL (at most 16 bytes).
    std::string clientNameUtf8() const;
    // The client name as a wide string.
    kest::WString clientName() const;

    // Builds a record; false when the digest is longer than 42 bytes or the
    // client name longer than 16 UTF-8 bytes.
    static bool make(uint32_t fromVersion, uint32_t toVersion, std::string_view digest, std::string_view clientUtf8,
                     PatchInfo& out);
};

} // namespace patcher
