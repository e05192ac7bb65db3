// INI files on POSIX systems: the library's own reader and writer. They read
// and write the files as the Windows private-profile functions do (UTF-16
// after its byte-order mark, else the ANSI code page; CR LF in new files).
// A UTF-8 file with its byte-order mark is read and written as UTF-8 too.
//
// Lines the caller does not change are written back with their own bytes,
// so a byte that the code page cannot decode survives every write.
#include <cerrno>
#include <string>
#include <vector>

#include "../../base/OsProfile.h"
#include "../../base/OsText.h"
#include "kest/base/Env.h"

namespace kest::os {

namespace {

enum class Encoding { Ansi, Utf8, Utf16 };

const std::string kUtf8Bom = "\xEF\xBB\xBF";
const std::string kUtf16Bom = "\xFF\xFE";

struct Line {
    WString text;
    std::string bytes; // encoded, without the line end
};

struct ProfileFile {
    Encoding encoding = Encoding::Ansi;
    bool crlf = true;
    std::vector<Line> lines;
};

enum class Load { Ok, Missing, Failed };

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

WString decodeUtf16(std::string_view bytes) {
    WString out(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<WChar>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

std::string encodeUtf16(WStringView text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const WChar c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

WString decodeBytes(std::string_view bytes, Encoding encoding) {
    if (encoding == Encoding::Utf8) return fromUtf8(bytes);
    WString out;
    if (!bytes.empty() && !codePageToWide(bytes, ansiCodePage(), out)) out.clear();
    return out;
}

// The text in the file's encoding; false when the encoding cannot hold it
// (the ANSI code page lacks a character, or the text holds an unpaired
// surrogate).
bool encode(WStringView text, Encoding encoding, std::string& bytes) {
    if (encoding == Encoding::Utf16) {
        bytes = encodeUtf16(text);
        return true;
    }
    if (encoding == Encoding::Utf8) {
        bytes = toUtf8(text);
    } else if (!wideToCodePage(text, ansiCodePage(), bytes)) {
        return false;
    }
    return decodeBytes(bytes, encoding) == text;
}

std::string readAll(EnvFile& f, bool& ok) {
    std::string bytes;
    char buf[8192];
    for (;;) {
        const int64_t n = f.read(buf, sizeof(buf));
        if (n < 0) {
            ok = false;
            return {};
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
    }
    ok = true;
    return bytes;
}

// Lines of a byte encoding, split on the bytes themselves: no trail byte of
// GBK or UTF-8 is a line feed.
void splitBytes(std::string_view all, ProfileFile& file) {
    size_t start = 0;
    while (start < all.size()) {
        size_t lf = all.find('\n', start);
        if (lf == std::string_view::npos) lf = all.size();
        std::string bytes(all.substr(start, lf - start));
        if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
        file.lines.push_back({decodeBytes(bytes, file.encoding), std::move(bytes)});
        start = lf + 1;
    }
}

void splitText(WStringView all, ProfileFile& file) {
    size_t start = 0;
    while (start < all.size()) {
        size_t lf = all.find(u'\n', start);
        if (lf == WStringView::npos) lf = all.size();
        WString text(all.substr(start, lf - start));
        if (!text.empty() && text.back() == u'\r') text.pop_back();
        std::string bytes = encodeUtf16(text);
        file.lines.push_back({std::move(text), std::move(bytes)});
        start = lf + 1;
    }
}

Load loadFile(const WString& path, ProfileFile& file) {
    Env* e = Env::Default();
    auto f = e->openFile(path, ENV_READ | ENV_SHARE_READ | ENV_SHARE_WRITE | ENV_OPEN_EXISTING);
    if (!f) return e->isNotFoundError(e->lastError()) ? Load::Missing : Load::Failed;
    bool ok = false;
    const std::string bytes = readAll(*f, ok);
    if (!ok) return Load::Failed;
    if (bytes.compare(0, 2, kUtf16Bom) == 0) {
        file.encoding = Encoding::Utf16;
        const WString all = decodeUtf16(std::string_view(bytes).substr(2));
        file.crlf = all.empty() || all.find(u"\r\n") != WString::npos;
        splitText(all, file);
        return Load::Ok;
    }
    std::string_view body(bytes);
    if (bytes.compare(0, 3, kUtf8Bom) == 0) {
        file.encoding = Encoding::Utf8;
        body.remove_prefix(3);
    }
    file.crlf = body.empty() || body.find("\r\n") != std::string_view::npos;
    splitBytes(body, file);
    return Load::Ok;
}

bool saveFile(const WString& path, const ProfileFile& file) {
    std::string bytes = file.encoding == Encoding::Utf16 ? kUtf16Bom : file.encoding == Encoding::Utf8 ? kUtf8Bom : "";
    const std::string eol = file.crlf ? "\r\n" : "\n";
    const std::string lineEnd = file.encoding == Encoding::Utf16 ? encodeUtf16(fromUtf8(eol)) : eol;
    for (const Line& l : file.lines) {
        bytes += l.bytes;
        bytes += lineEnd;
    }
    auto f = Env::Default()->openFile(path, ENV_WRITE | ENV_CREATE_ALWAYS);
    if (!f) return false;
    if (f->write(bytes.data(), bytes.size()) != static_cast<int64_t>(bytes.size())) return false;
    return f->close();
}

// A new line in the file's encoding; false (EILSEQ) when it cannot hold it.
bool makeLine(const WString& text, Encoding encoding, Line& line) {
    line.text = text;
    if (encode(text, encoding, line.bytes)) return true;
    Env::Default()->setLastError(EILSEQ);
    return false;
}

// "[name]" lines: the section name, or nothing.
bool sectionName(WStringView line, WStringView& name) {
    line = trim(line);
    if (line.empty() || line[0] != u'[') return false;
    const size_t close = line.find(u']');
    name = trim(line.substr(1, close == WStringView::npos ? WStringView::npos : close - 1));
    return true;
}

// "key=value" lines; one pair of quotes around the value is dropped.
bool keyValue(WStringView line, WStringView& key, WStringView& value) {
    const WStringView t = trim(line);
    if (t.empty() || t[0] == u';' || t[0] == u'#' || t[0] == u'[') return false;
    const size_t eq = t.find(u'=');
    if (eq == WStringView::npos) return false;
    key = trim(t.substr(0, eq));
    value = trim(t.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return true;
}

// Line range [begin, end) of the first section of that name; begin is the
// header line. False when there is none.
bool findSection(const ProfileFile& file, WStringView section, size_t& begin, size_t& end) {
    for (size_t i = 0; i < file.lines.size(); ++i) {
        WStringView name;
        if (sectionName(file.lines[i].text, name) && equalsNoCase(name, section)) {
            begin = i;
            end = i + 1;
            WStringView other;
            while (end < file.lines.size() && !sectionName(file.lines[end].text, other)) ++end;
            return true;
        }
    }
    return false;
}

// The line of key inside [begin, end), with the key as written and its value.
bool findKey(const ProfileFile& file, size_t begin, size_t end, WStringView key, size_t& at, WString* written,
             WString* value) {
    for (size_t i = begin + 1; i < end; ++i) {
        WStringView k, v;
        if (keyValue(file.lines[i].text, k, v) && equalsNoCase(k, key)) {
            at = i;
            if (written) *written = WString(k);
            if (value) *value = WString(v);
            return true;
        }
    }
    return false;
}

// The value of section/key, or false when the file, section or key is missing.
bool readValue(const WString& path, WStringView section, WStringView key, WString& value) {
    ProfileFile file;
    if (loadFile(path, file) != Load::Ok) return false;
    size_t b, e, at;
    if (!findSection(file, section, b, e) || !findKey(file, b, e, key, at, nullptr, &value)) return false;
    if (value.size() > kProfileValueLimit) value.resize(kProfileValueLimit);
    return true;
}

} // namespace

WString profileString(const WString& path, WStringView section, WStringView key, WStringView def) {
    WString v;
    if (readValue(path, section, key, v)) return v;
    return WString(def.substr(0, kProfileValueLimit));
}

int32_t profileInt(const WString& path, WStringView section, WStringView key, int32_t def) {
    WString v;
    if (!readValue(path, section, key, v) || v.empty()) return def;
    size_t i = 0;
    bool negative = false;
    if (v[i] == u'-' || v[i] == u'+') negative = v[i++] == u'-';
    uint32_t n = 0;
    if (i + 1 < v.size() && v[i] == u'0' && (v[i + 1] == u'x' || v[i + 1] == u'X')) {
        for (i += 2; i < v.size(); ++i) {
            const WChar c = v[i];
            const int d = isDigit(c)                 ? c - u'0'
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

bool writeProfileString(const WString& path, WStringView section, WStringView key, WStringView value) {
    ProfileFile file;
    if (loadFile(path, file) == Load::Failed) return false;
    size_t b, e, at;
    WString written;
    if (findSection(file, section, b, e)) {
        // An existing key keeps the spelling it has in the file.
        if (findKey(file, b, e, key, at, &written, nullptr))
            return makeLine(written + u"=" + WString(value), file.encoding, file.lines[at]) && saveFile(path, file);
        Line line;
        if (!makeLine(WString(key) + u"=" + WString(value), file.encoding, line)) return false;
        size_t insertAt = e;
        while (insertAt > b + 1 && trim(file.lines[insertAt - 1].text).empty()) --insertAt;
        file.lines.insert(file.lines.begin() + static_cast<ptrdiff_t>(insertAt), std::move(line));
        return saveFile(path, file);
    }
    Line header, line;
    if (!makeLine(u"[" + WString(section) + u"]", file.encoding, header) ||
        !makeLine(WString(key) + u"=" + WString(value), file.encoding, line))
        return false;
    file.lines.push_back(std::move(header));
    file.lines.push_back(std::move(line));
    return saveFile(path, file);
}

bool deleteProfileKey(const WString& path, WStringView section, WStringView key) {
    ProfileFile file;
    const Load l = loadFile(path, file);
    if (l != Load::Ok) return l == Load::Missing;
    size_t b, e, at;
    if (!findSection(file, section, b, e) || !findKey(file, b, e, key, at, nullptr, nullptr)) return true;
    file.lines.erase(file.lines.begin() + static_cast<ptrdiff_t>(at));
    return saveFile(path, file);
}

bool deleteProfileSection(const WString& path, WStringView section) {
    ProfileFile file;
    const Load l = loadFile(path, file);
    if (l != Load::Ok) return l == Load::Missing;
    size_t b, e;
    if (!findSection(file, section, b, e)) return true;
    file.lines.erase(file.lines.begin() + static_cast<ptrdiff_t>(b), file.lines.begin() + static_cast<ptrdiff_t>(e));
    return saveFile(path, file);
}

} // namespace kest::os
