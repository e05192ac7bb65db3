// Code-page conversions over iconv. The ANSI code page of this platform is
// GBK (936).
#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "../../base/OsText.h"

namespace kest::os {

namespace {

// The wide side of every conversion is UTF-16 in the machine's own byte order, so the bytes iconv
// produces can be copied straight into char16_t units.
constexpr const char* kWideName = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// Unlisted numbers fall through to "CP" plus the number, e.g. 1252 gives "CP1252"; if iconv_open
// refuses such a name, run sees the invalid descriptor and returns false.
std::string codePageName(uint32_t cp) {
    switch (cp) {
    case 936:
        return "GBK";
    case 950:
        return "BIG5";
    case 54936:
        return "GB18030";
    case 20127:
        return "ASCII";
    case 28591:
        return "ISO-8859-1";
    case 1200:
        return kWideName;
    default:
        return "CP" + std::to_string(cp);
    }
}

// One cached conversion descriptor per direction and thread.
struct Cache {
    uint32_t cp = 0;
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    ~Cache() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    iconv_t get(uint32_t codePage, bool toWide) {
        // A descriptor for the same code page is reused; the all-null iconv call resets any shift
        // state a previous conversion left behind.
        if (cd != reinterpret_cast<iconv_t>(-1) && cp == codePage) {
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            return cd;
        }
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
        const std::string name = codePageName(codePage);
        // A failed open stores (iconv_t)-1, so the next call for this code page tries to open it
        // again.
        cd = toWide ? iconv_open(kWideName, name.c_str()) : iconv_open(name.c_str(), kWideName);
        cp = codePage;
        return cd;
    }
};

// Descriptors carry conversion state, so each thread keeps its own, one per direction, and
// alternating directions does not reopen them.
thread_local Cache t_toWide;
thread_local Cache t_fromWide;

// Runs iconv over the whole input; on invalid input appends the replacement
// and skips one input unit (unitSize bytes).
bool run(iconv_t cd, const char* in, size_t inSize, size_t unitSize, const std::string& replacement, std::string& out) {
    out.clear();
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // Starts at four output bytes per input byte plus slack; E2BIG doubles the buffer and the loop
    // resumes where iconv stopped.
    std::string buf(inSize * 4 + 16, '\0');
    char* src = const_cast<char*>(in);
    size_t srcLeft = inSize;
    size_t produced = 0;
    while (srcLeft > 0) {
        // dst is recomputed on every pass because a resize may move the buffer's storage.
        char* dst = buf.data() + produced;
        size_t dstLeft = buf.size() - produced;
        const size_t r = iconv(static_cast<iconv_t>(cd), &src, &srcLeft, &dst, &dstLeft);
        produced = buf.size() - dstLeft;
        // Any result other than -1 means the whole input was consumed.
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // EILSEQ or EINVAL (truncated sequence at the end).
        if (buf.size() - produced < replacement.size()) buf.resize(buf.size() * 2 + replacement.size());
        std::memcpy(buf.data() + produced, replacement.data(), replacement.size());
        produced += replacement.size();
        // The skip is clamped to what remains, so a truncated final sequence shorter than unitSize
        // is dropped in one step.
        const size_t skip = srcLeft < unitSize ? srcLeft : unitSize;
        src += skip;
        srcLeft -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state.
    for (;;) {
        char* dst = buf.data() + produced;
        size_t dstLeft = buf.size() - produced;
        // With null input, iconv writes any closing shift sequence a stateful encoding needs.
        const size_t r = iconv(cd, nullptr, nullptr, &dst, &dstLeft);
        produced = buf.size() - dstLeft;
        if (r != static_cast<size_t>(-1) || errno != E2BIG) break;
        buf.resize(buf.size() * 2);
    }
    buf.resize(produced);
    out.swap(buf);
    return true;
}

} // namespace

uint32_t ansiCodePage() {
    return 936;
}

bool codePageToWide(std::string_view in, uint32_t codePage, WString& out) {
    iconv_t cd = t_toWide.get(codePage, true);
    const char16_t fffd = 0xFFFD;
    std::string bytes;
    // Each undecodable byte becomes one U+FFFD, e.g. a lone GBK lead byte at the end hits EINVAL
    // and yields one U+FFFD.
    if (!run(cd, in.data(), in.size(), 1, std::string(reinterpret_cast<const char*>(&fffd), 2), bytes)) return false;
    out.assign(bytes.size() / 2, u'\0');
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return true;
}

bool wideToCodePage(WStringView in, uint32_t codePage, std::string& out) {
    iconv_t cd = t_fromWide.get(codePage, false);
    // Each offending 2-byte UTF-16 unit becomes one "?".
    return run(cd, reinterpret_cast<const char*>(in.data()), in.size() * 2, 2, "?", out);
}

} // namespace kest::os
