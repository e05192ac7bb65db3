/*
 * Converts text between code pages and UTF-16, and wraps a few system services. Every conversion
 * passes through toWide or fromWide, which replace CODE_PAGE_ANSI with the OS's ANSI code page,
 * convert UTF-8 in the library and hand any other code page to the OS layer. The array-returning
 * forms take an optional in/out length, where -1 means "up to and including the terminating zero",
 * and write back the count they produced. Error texts and the last error come from the default
 * Env.
 */
#include "kest/base/Api.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "OsText.h"
#include "kest/base/Env.h"

namespace kest {

namespace {

// Only CODE_PAGE_ANSI is replaced, so the UTF-8 test in the callers also catches an ANSI code page
// that is UTF-8.
uint32_t resolveCodePage(uint32_t codePage) {
    return codePage == CODE_PAGE_ANSI ? os::ansiCodePage() : codePage;
}

bool toWide(std::string_view in, uint32_t codePage, WString& out) {
    codePage = resolveCodePage(codePage);
    if (codePage == CODE_PAGE_UTF8) {
        out = fromUtf8(in);
        return true;
    }
    return os::codePageToWide(in, codePage, out);
}

bool fromWide(WStringView in, uint32_t codePage, std::string& out) {
    codePage = resolveCodePage(codePage);
    if (codePage == CODE_PAGE_UTF8) {
        out = toUtf8(in);
        return true;
    }
    return os::wideToCodePage(in, codePage, out);
}

size_t wideLength(const WChar* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

} // namespace

SharedArray<WChar> multiByteToWide(const char* text, int32_t* length, uint32_t codePage) {
    if (!text) return {};
    // With no length or -1, n also counts the terminating zero, so "ab" gives n = 3 and the zero
    // is passed on to the conversion; any other negative length gives an empty array.
    size_t n;
    if (!length || *length == -1)
        n = std::strlen(text) + 1;
    else if (*length < 0)
        return {};
    else
        n = static_cast<size_t>(*length);
    WString w;
    // An empty result counts as failure, so an explicit length of 0 gives an empty array and
    // leaves *length unchanged.
    if (!toWide(std::string_view(text, n), codePage, w) || w.empty()) return {};
    std::shared_ptr<WChar[]> data(new WChar[w.size()]);
    std::memcpy(data.get(), w.data(), w.size() * sizeof(WChar));
    if (length) *length = static_cast<int32_t>(w.size());
    return SharedArray<WChar>(std::move(data), w.size());
}

SharedArray<char> wideToMultiByte(const WChar* text, int32_t* length, uint32_t codePage) {
    if (!text) return {};
    size_t n;
    // wideLength counts units up to the zero; the +1 passes the zero on as well.
    if (!length || *length == -1)
        n = wideLength(text) + 1;
    else if (*length < 0)
        return {};
    else
        n = static_cast<size_t>(*length);
    std::string s;
    if (!fromWide(WStringView(text, n), codePage, s) || s.empty()) return {};
    std::shared_ptr<char[]> data(new char[s.size()]);
    std::memcpy(data.get(), s.data(), s.size());
    if (length) *length = static_cast<int32_t>(s.size());
    return SharedArray<char>(std::move(data), s.size());
}

WChar* multiByteToWideBuffer(const char* text, int32_t length, uint32_t codePage, WChar* buffer, int32_t* capacity) {
    // *capacity is the buffer size in WChars on entry and the count written on success; a result
    // larger than the buffer writes nothing, returns nullptr and leaves *capacity unchanged.
    if (!text || !buffer || !capacity || *capacity <= 0) return nullptr;
    size_t n;
    if (length == -1)
        n = std::strlen(text) + 1;
    else if (length < 0)
        return nullptr;
    else
        n = static_cast<size_t>(length);
    WString w;
    if (!toWide(std::string_view(text, n), codePage, w) || w.empty() || w.size() > static_cast<size_t>(*capacity))
        return nullptr;
    std::memcpy(buffer, w.data(), w.size() * sizeof(WChar));
    *capacity = static_cast<int32_t>(w.size());
    return buffer;
}

// A failed conversion gives an empty string, which cannot be told apart from an empty input.
WString codePageToWString(std::string_view text, uint32_t codePage) {
    WString w;
    if (!toWide(text, codePage, w)) return {};
    return w;
}

std::string wstringToCodePage(WStringView text, uint32_t codePage) {
    std::string s;
    if (!fromWide(text, codePage, s)) return {};
    return s;
}

WString ansiToWString(std::string_view text) {
    return codePageToWString(text, CODE_PAGE_ANSI);
}
std::string wstringToAnsi(WStringView text) {
    return wstringToCodePage(text, CODE_PAGE_ANSI);
}
std::string wstringToUtf8(WStringView text) {
    return toUtf8(text);
}

const WString& systemErrorText(uint32_t code) {
    // One static string serves all callers, so the returned reference is overwritten by the next
    // call from any thread.
    static WString text;
    text = Env::Default()->errorText(code);
    while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.pop_back();
    return text;
}

uint32_t lastSystemError() {
    return Env::Default()->lastError();
}

uint32_t millisecondCounter() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // Steady-clock milliseconds cut to 32 bits, so the counter wraps after 2^32 ms, about 49.7
    // days.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

void sleepMilliseconds(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace kest
