#pragma once
// Code-page conversions and small system utilities.
//
// Counted conversions take the input length through a pointer: null or a
// value of -1 means "the whole NUL-terminated text, terminator included";
// on success the number of produced characters is stored back. With -1 the
// result is NUL-terminated (the NUL is counted); with an explicit length it
// holds exactly the produced characters and no terminator.
//
// Invalid input is converted with replacement characters (U+FFFD towards
// UTF-16, '?' towards a multibyte code page).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kest/base/String.h"

namespace kest {

// Code pages (named apart from the macros of <windows.h>). CODE_PAGE_ANSI
// is the system's ANSI code page: GBK (936) on POSIX, the system's setting
// on Windows.
constexpr uint32_t CODE_PAGE_ANSI = 0;
constexpr uint32_t CODE_PAGE_GBK = 936;
constexpr uint32_t CODE_PAGE_UTF8 = 65001;

// A shared, reference-counted array of characters; empty when null.
template <class C>
class SharedArray {
public:
    SharedArray() = default;
    SharedArray(std::shared_ptr<C[]> data, size_t size) : m_data(std::move(data)), m_size(size) {}
    C* get() const { return m_data.get(); }
    size_t size() const { return m_size; }
    bool empty() const { return !m_data; }
    explicit operator bool() const { return static_cast<bool>(m_data); }
    C& operator[](size_t i) const { return m_data[i]; }
    long useCount() const { return m_data.use_count(); }

private:
    std::shared_ptr<C[]> m_data;
    size_t m_size = 0;
};

SharedArray<WChar> multiByteToWide(const char* text, int32_t* length, uint32_t codePage);
inline SharedArray<WChar> ansiToWide(const char* text, int32_t* length = nullptr) {
    return multiByteToWide(text, length, CODE_PAGE_ANSI);
}
inline SharedArray<WChar> utf8ToWide(const char* text, int32_t* length = nullptr) {
    return multiByteToWide(text, length, CODE_PAGE_UTF8);
}
SharedArray<char> wideToMultiByte(const WChar* text, int32_t* length, uint32_t codePage);
inline SharedArray<char> wideToAnsi(const WChar* text, int32_t* length = nullptr) {
    return wideToMultiByte(text, length, CODE_PAGE_ANSI);
}
inline SharedArray<char> wideToUtf8(const WChar* text, int32_t* length = nullptr) {
    return wideToMultiByte(text, length, CODE_PAGE_UTF8);
}
// Converts into the caller's buffer; null when the result is empty or does
// not fit, else the buffer with *capacity set to the produced count.
WChar* multiByteToWideBuffer(const char* text, int32_t length, uint32_t codePage, WChar* buffer, int32_t* capacity);

// Whole-string conversions (every character of the string is converted).
WString ansiToWString(std::string_view text);
std::string wstringToAnsi(WStringView text);
std::string wstringToUtf8(WStringView text);
WString codePageToWString(std::string_view text, uint32_t codePage);
std::string wstringToCodePage(WStringView text, uint32_t codePage);

// Text of a system error code without trailing CR/LF; empty when the system
// has none. The returned string is process-wide and overwritten by the next
// call.
const WString& systemErrorText(uint32_t code);
// Error code of the calling thread's last failed system call.
uint32_t lastSystemError();

// Milliseconds of a monotonic high-resolution counter (wraps at 2^32).
uint32_t millisecondCounter();
void sleepMilliseconds(uint32_t ms);

// Command-line programs.
// The program's arguments after the program name, as UTF-8. Windows hands
// argv over in the ANSI code page, so there they come from the wide command
// line; elsewhere argv is UTF-8 already.
std::vector<std::string> programArguments(int argc, char** argv);
// Makes standard output and standard error pass bytes unchanged (Windows
// would turn LF into CR LF).
void setBinaryStandardStreams();

} // namespace kest
