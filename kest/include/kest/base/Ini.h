#pragma once
// Access to a settings file in the INI format: "[section]" lines and
// "key=value" lines. Section and key lookups ignore case. Nothing is cached:
// every call goes to the platform's profile functions (the system's on
// Windows), which read the file or rewrite it keeping its other lines. A file
// that starts with the UTF-16 byte-order mark is UTF-16, any other is in the
// ANSI code page (GBK); new files are ANSI.
#include <cstdint>

#include "kest/base/Path.h"
#include "kest/base/String.h"

namespace kest {

class Ini {
public:
    // A relative path is resolved against the executable's directory.
    explicit Ini(WStringView path = u"");
    void setFile(WStringView path);
    const PathString& path() const { return m_path; }

    // Decimal (optionally signed) or "0x" hexadecimal prefix of the value;
    // 0 for a value without digits; def when the file, section or key is
    // missing or the value is empty.
    int32_t getInt(WStringView section, WStringView key, int32_t def) const;
    // Copies at most capacity - 1 characters and a NUL; returns the length of
    // the value (values are cut at 255 characters).
    uint32_t getString(WStringView section, WStringView key, WChar* buffer, uint32_t capacity, WStringView def) const;
    WString getString(WStringView section, WStringView key, WStringView def = u"") const;
    // 0 off, 1 on, 2 auto.
    int32_t getState(WStringView section, WStringView key, int32_t def) const;
    bool getBoolean(WStringView section, WStringView key, bool def) const;

    // Writes fail (and trace why) when the file's encoding cannot hold the
    // section, key or value: an ANSI file takes only what the ANSI code page
    // has.
    bool setInt(WStringView section, WStringView key, int32_t value);
    bool setString(WStringView section, WStringView key, WStringView value);
    bool deleteKey(WStringView section, WStringView key);
    bool deleteSection(WStringView section);

private:
    PathString m_path;
};

} // namespace kest
