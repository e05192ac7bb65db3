#pragma once
// The platform's codes of a few errors, for tests that inject failures
// through an EnvWrapper or check what the seam reports.
#include <cstdint>
#ifdef _WIN32
namespace kest::test {
inline constexpr uint32_t kErrNotFound = 2;     // ERROR_FILE_NOT_FOUND
inline constexpr uint32_t kErrAccessDenied = 5; // ERROR_ACCESS_DENIED
inline constexpr uint32_t kErrSharing = 32;     // ERROR_SHARING_VIOLATION
inline constexpr uint32_t kErrDiskFull = 112;   // ERROR_DISK_FULL
inline constexpr uint32_t kErrIo = 1117;        // ERROR_IO_DEVICE
inline constexpr uint32_t kErrInvalid = 87;     // ERROR_INVALID_PARAMETER
inline constexpr uint32_t kErrExists = 80;      // ERROR_FILE_EXISTS
inline constexpr uint32_t kErrReadOnlyFs = 19;  // ERROR_WRITE_PROTECT
} // namespace kest::test
#else
#include <cerrno>
namespace kest::test {
inline constexpr uint32_t kErrNotFound = ENOENT;
inline constexpr uint32_t kErrAccessDenied = EACCES;
inline constexpr uint32_t kErrSharing = EBUSY;
inline constexpr uint32_t kErrDiskFull = ENOSPC;
inline constexpr uint32_t kErrIo = EIO;
inline constexpr uint32_t kErrInvalid = EINVAL;
inline constexpr uint32_t kErrExists = EEXIST;
inline constexpr uint32_t kErrReadOnlyFs = EROFS;
} // namespace kest::test
#endif
