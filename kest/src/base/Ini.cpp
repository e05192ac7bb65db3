#include "kest/base/Ini.h"

#include <string>
#include <vector>

#include "kest/base/Env.h"
#include "kest/base/Trace.h"

namespace kest {

namespace {

constexpr size_t kValueLimit = 255; // values are read through 256 characters

bool isBlank(WChar c) {
    return c == u' ' || c == u'\t';
}

WStringView trim(WStringView s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool isDigit(WChar c) {
    return c >= u'0' && c <= u'9';
}

// The file as lines (without line ends); the line end style is kept.
struct IniText {
    std::vector<WString> lines;
    bool crlf = false;
};

enum class Load { Ok, Missing, Failed };

Load loadFile(const WString& path, IniText& text) {
    Env* e = Env::Default();
    auto f = e->openFile(path, ENV_READ | ENV_SHARE_READ | ENV_SHARE_WRITE | ENV_OPEN_EXISTING);
    if (!f) return e->isNotFoundError(e->lastError()) ? Load::Missing : Load::Failed;
    std::string bytes;
    char buf[8192];
    for (;;) {
        const int64_t n = f->read(buf, sizeof(buf));
        if (n < 0) return Load::Failed;
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    const WString all = fromUtf8(bytes);
    text.crlf = all.find(u"\r\n") != WString::npos;
    size_t start = 0;
    while (start < all.size()) {
        size_t lf = all.find(u'\n', start);
        if (lf == WString::npos) lf = all.size();
        WString line = all.substr(start, lf - start);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        text.lines.push_back(std::move(line));
        start = lf + 1;
    }
    return Load::Ok;
}

bool saveFile(const WString& path, const IniText& text) {
    std::string bytes;
    const char* eol = text.crlf ? "\r\n" : "\n";
    for (const WString& l : text.lines) {
        bytes += toUtf8(l);
        bytes += eol;
    }
    auto f = Env::Default()->openFile(path, ENV_WRITE | ENV_CREATE_ALWAYS);
    if (!f) return false;
    if (f->write(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) return false;
    return f->close();
}

// "[name]" lines: the section name, or nothing.
bool sectionName(WStringView line, WStringView& name) {
    line = trim(line);
    if (line.empty() || line[0] != u'[') return false;
    const size_t close = line.find(u']');
    name = trim(line.substr(1, close == WStringView::npos ? WStringView::npos : close - 1));
    return true;
}

// "key=value" lines.
bool keyValue(WStringView line, WStringView& key, WStringView& value) {
    const WStringView t = trim(line);
    if (t.empty() || t[0] == u';' || t[0] == u'#' || t[0] == u'[') return false;
    const size_t eq = t.find(u'=');
    if (eq == WStringView::npos) return false;
    key = trim(t.substr(0, eq));
    value = trim(t.substr(eq + 1));
    if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"') value = value.substr(1, value.size() - 2);
    return true;
}

// Line range [begin, end) of the first section of that name; begin is the
// header line. False when there is none.
bool findSection(const IniText& text, WStringView section, size_t& begin, size_t& end) {
    for (size_t i = 0; i < text.lines.size(); ++i) {
        WStringView name;
        if (sectionName(text.lines[i], name) && equalsNoCase(name, section)) {
            begin = i;
            end = i + 1;
            WStringView other;
            while (end < text.lines.size() && !sectionName(text.lines[end], other)) ++end;
            return true;
        }
    }
    return false;
}

bool findKey(const IniText& text, size_t begin, size_t end, WStringView key, size_t& at, WString* value) {
    for (size_t i = begin + 1; i < end; ++i) {
        WStringView k, v;
        if (keyValue(text.lines[i], k, v) && equalsNoCase(k, key)) {
            at = i;
            if (value) *value = WString(v);
            return true;
        }
    }
    return false;
}

// The value of section/key, or false when the file, section or key is missing.
bool readValue(const WString& path, WStringView section, WStringView key, WString& value) {
    IniText text;
    if (loadFile(path, text) != Load::Ok) return false;
    size_t b, e, at;
    if (!findSection(text, section, b, e) || !findKey(text, b, e, key, at, &value)) return false;
    if (value.size() > kValueLimit) value.resize(kValueLimit);
    return true;
}

bool writeValue(const WString& path, WStringView section, WStringView key, WStringView value) {
    IniText text;
    if (loadFile(path, text) == Load::Failed) return false;
    const WString line = WString(key) + u"=" + WString(value);
    size_t b, e, at;
    if (findSection(text, section, b, e)) {
        if (findKey(text, b, e, key, at, nullptr)) {
            text.lines[at] = line;
        } else {
            size_t insertAt = e;
            while (insertAt > b + 1 && trim(text.lines[insertAt - 1]).empty()) --insertAt;
            text.lines.insert(text.lines.begin() + static_cast<ptrdiff_t>(insertAt), line);
        }
    } else {
        text.lines.push_back(u"[" + WString(section) + u"]");
        text.lines.push_back(line);
    }
    return saveFile(path, text);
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
    WString v;
    if (!readValue(m_path.str(), section, key, v) || v.empty()) return def;
    size_t i = 0;
    bool negative = false;
    if (v[i] == u'-' || v[i] == u'+') negative = v[i++] == u'-';
    uint32_t n = 0;
    if (i + 1 < v.size() && v[i] == u'0' && (v[i + 1] == u'x' || v[i + 1] == u'X')) {
        for (i += 2; i < v.size(); ++i) {
            const WChar c = v[i];
            int d = isDigit(c)                 ? c - u'0'
                    : (c >= u'a' && c <= u'f') ? c - u'a' + 10
                    : (c >= u'A' && c <= u'F') ? c - u'A' + 10
                                               : -1;
            if (d < 0) break;
            n = n * 16 + static_cast<uint32_t>(d);
        }
    } else {
        for (; i < v.size() && isDigit(v[i]); ++i) n = n * 10 + static_cast<uint32_t>(v[i] - u'0');
    }
    return static_cast<int32_t>(negative ? 0u - n : n);
}

uint32_t Ini::getString(WStringView section, WStringView key, WChar* buffer, uint32_t capacity, WStringView def) const {
    WString v;
    if (!readValue(m_path.str(), section, key, v)) {
        v = WString(def);
        if (v.size() > kValueLimit) v.resize(kValueLimit);
    }
    if (buffer && capacity > 0) {
        const size_t n = v.size() < capacity - 1 ? v.size() : capacity - 1;
        v.copy(buffer, n);
        buffer[n] = 0;
    }
    return static_cast<uint32_t>(v.size());
}

WString Ini::getString(WStringView section, WStringView key, WStringView def) const {
    WString v;
    if (!readValue(m_path.str(), section, key, v)) {
        v = WString(def);
        if (v.size() > kValueLimit) v.resize(kValueLimit);
    }
    return v;
}

int32_t Ini::getState(WStringView section, WStringView key, int32_t def) const {
    const WString v = getString(section, key, u"auto");
    if (v.empty()) return def;
    if (isDigit(v[0])) {
        if (v.size() > 1) {
            KEST_TRACE(TRACE_WARNING, u"kest::Ini::getState:无法转换为状态值:" + v);
            return def;
        }
        const int32_t n = v[0] - u'0';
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
    e->setLastError(0);
    if (writeValue(m_path.str(), section, key, toWString(value))) return true;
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
    if (writeValue(m_path.str(), section, key, v)) return true;
    const uint32_t code = e->lastError();
    KEST_TRACE_BASE(TRACE_ERROR, u"Ini::setString(" + WString(section) + u"," + WString(key) + u"," + WString(value) +
                                     u")发生错误，错误码=" + toWString(code));
    return false;
}

bool Ini::deleteKey(WStringView section, WStringView key) {
    IniText text;
    const Load l = loadFile(m_path.str(), text);
    if (l == Load::Missing) return true;
    if (l == Load::Failed) return false;
    size_t b, e, at;
    if (!findSection(text, section, b, e) || !findKey(text, b, e, key, at, nullptr)) return true;
    text.lines.erase(text.lines.begin() + static_cast<ptrdiff_t>(at));
    return saveFile(m_path.str(), text);
}

bool Ini::deleteSection(WStringView section) {
    IniText text;
    const Load l = loadFile(m_path.str(), text);
    if (l == Load::Missing) return true;
    if (l == Load::Failed) return false;
    size_t b, e;
    if (!findSection(text, section, b, e)) return true;
    text.lines.erase(text.lines.begin() + static_cast<ptrdiff_t>(b), text.lines.begin() + static_cast<ptrdiff_t>(e));
    return saveFile(m_path.str(), text);
}

} // namespace kest
