#pragma once
// Platform part of the INI access (implemented per OS): the system's
// private-profile functions on Windows, the library's own reader and writer
// elsewhere. Both read and write the files the same way for plain files:
//  - "[section]" lines and "key=value" lines; section and key lookups ignore
//    case; blanks around names and values and one pair of quotes around a
//    value are dropped;
//  - a file that starts with the UTF-16 little-endian byte-order mark is
//    UTF-16, any other file is in the ANSI code page (GBK), and a new file
//    is written in the ANSI code page with CR LF line ends;
//  - a write keeps the file's encoding and its other sections and keys.
#include <cstdint>

#include "kest/base/String.h"

namespace kest::os {

// Values are read through a buffer of 256 characters.
inline constexpr size_t kProfileValueLimit = 255;

// The value of key in section, cut to kProfileValueLimit characters; def
// (cut alike) when the file, the section or the key is missing.
WString profileString(const WString& path, WStringView section, WStringView key, WStringView def);
// The key's value as an integer (decimal with an optional sign, or "0x"
// hexadecimal); def when the file, the section or the key is missing or the
// value is empty.
int32_t profileInt(const WString& path, WStringView section, WStringView key, int32_t def);
// Writes key=value into section, creating the file, the section and the key
// as needed. False on failure, with the reason in Env::lastError(); a text
// that the file's encoding cannot hold is refused, never written with
// replacement characters.
bool writeProfileString(const WString& path, WStringView section, WStringView key, WStringView value);
// Remove a key, or a section with its keys; a missing file, section or key
// is no failure (and no file is created).
bool deleteProfileKey(const WString& path, WStringView section, WStringView key);
bool deleteProfileSection(const WString& path, WStringView section);

} // namespace kest::os
