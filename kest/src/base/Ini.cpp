/*
 * Reads and writes keys of one INI file through the OS profile layer. The path is made absolute
 * against the executable's directory when it is set, and each call names the file by that path, so
 * no file state is held between calls. getState and getBoolean build on getString, map the text to
 * a number or a flag, and fall back to the default with a warning trace on text they cannot read.
 * The setters clear the last error first and trace its code when the write fails.
 */
#include "kest/base/Ini.h"

#include "OsProfile.h"
#include "kest/base/Env.h"
#include "kest/base/Trace.h"

namespace kest {

namespace {

bool isDigit(WChar c) {
    return c >= u'0' && c <= u'9';
}

} // namespace

Ini::Ini(WStringView path) {
    setFile(path);
}

void Ini::setFile(WStringView path) {
    WString p(path);
    makeAbsolutePath(p);
    m_path = PathString(p, true);
}

int32_t Ini::getInt(WStringView section, WStringView key, int32_t def) const {
    return os::profileInt(m_path.str(), section, key, def);
}

uint32_t Ini::getString(WStringView section, WStringView key, WChar* buffer, uint32_t capacity, WStringView def) const {
    // At most capacity-1 characters plus a zero are stored, but the full length is returned:
    // "abcdef" with capacity 4 stores "abc" and returns 6.
    const WString v = getString(section, key, def);
    if (buffer && capacity > 0) {
        const size_t n = v.size() < capacity - 1 ? v.size() : capacity - 1;
        v.copy(buffer, n);
        buffer[n] = 0;
    }
    return static_cast<uint32_t>(v.size());
}

WString Ini::getString(WStringView section, WStringView key, WStringView def) const {
    return os::profileString(m_path.str(), section, key, def);
}

int32_t Ini::getState(WStringView section, WStringView key, int32_t def) const {
    // A missing key reads as "auto" and so gives 2; def is returned for an empty value or text
    // that cannot be read.
    const WString v = getString(section, key, u"auto");
    if (v.empty()) return def;
    if (isDigit(v[0])) {
        // Only one digit is accepted: "1" gives 1, while "10" warns and gives def.
        if (v.size() > 1) {
            KEST_TRACE(TRACE_WARNING, u"kest::Ini::getState:无法转换为状态值:" + v);
            return def;
        }
        const int32_t n = v[0] - u'0';
        // Digits 3 to 9 are warned about and give def.
        if (n <= 2) return n;
        KEST_TRACE(TRACE_WARNING, u"kest::Ini::getState:不是有效的状态值:" + toWString(n));
        return def;
    }
    const WString lower = asciiLower(v);
    if (lower == u"false" || lower == u"off" || lower == u"disable") return 0;
    if (lower == u"true" || lower == u"on" || lower == u"enable") return 1;
    if (lower == u"auto") return 2;
    KEST_TRACE(TRACE_WARNING, u"kest::Ini::getState:无效的状态值:" + v);
    return def;
}

bool Ini::getBoolean(WStringView section, WStringView key, bool def) const {
    const WString v = getString(section, key, u"");
    if (v.empty()) return def;
    if (isDigit(v[0])) {
        // Only the leading run of digits is read, and any nonzero digit in it gives true: "007" is
        // true, "00" false, and "0x1" false because reading stops at 'x'.
        for (size_t i = 0; i < v.size() && isDigit(v[i]); ++i)
            if (v[i] != u'0') return true;
        return false;
    }
    const WString lower = asciiLower(v);
    if (lower == u"false" || lower == u"off" || lower == u"disable") return false;
    if (lower == u"true" || lower == u"on" || lower == u"enable") return true;
    KEST_TRACE(TRACE_WARNING, u"kest::Ini::getBoolean:无效的布尔值," + v);
    return def;
}

bool Ini::setInt(WStringView section, WStringView key, int32_t value) {
    Env* e = Env::Default();
    // Cleared so that the code read after a failure belongs to this write.
    e->setLastError(0);
    if (os::writeProfileString(m_path.str(), section, key, toWString(value))) return true;
    const uint32_t code = e->lastError();
    KEST_TRACE_BASE(TRACE_ERROR, u"Ini::setInt(" + WString(section) + u"," + WString(key) + u"," + toWString(value) +
                                     u")发生错误，错误码=" + toWString(code));
    return false;
}

bool Ini::setString(WStringView section, WStringView key, WStringView value) {
    Env* e = Env::Default();
    e->setLastError(0);
    // A line end in the value would make lines of its own.
    WString v(value);
    for (auto& c : v)
        if (c == u'\r' || c == u'\n') c = u' ';
    if (os::writeProfileString(m_path.str(), section, key, v)) return true;
    const uint32_t code = e->lastError();
    KEST_TRACE_BASE(TRACE_ERROR, u"Ini::setString(" + WString(section) + u"," + WString(key) + u"," + WString(value) +
                                     u")发生错误，错误码=" + toWString(code));
    return false;
}

bool Ini::deleteKey(WStringView section, WStringView key) {
    return os::deleteProfileKey(m_path.str(), section, key);
}

bool Ini::deleteSection(WStringView section) {
    return os::deleteProfileSection(m_path.str(), section);
}

} // namespace kest
