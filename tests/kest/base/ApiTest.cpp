/*
 * Tests the base library's text helpers: number and hex formatting, ASCII-only case folding, UTF-8
 * and code-page conversions that replace invalid input, counted conversions into shared arrays and
 * caller buffers, and system error text, the millisecond counter and sleeping. Text cases are
 * checked in both directions, so each must survive a round trip.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "BaseTestUtil.h"
#include "kest/base/Api.h"
#include "kest/base/String.h"

using namespace kest;

TEST(Text, NumberAndCaseHelpers) {
    EXPECT_EQ(toWString(0), u"0");
    EXPECT_EQ(toWString(-12), u"-12");
    // INT64_MIN is the one value whose magnitude does not fit in int64, the edge case for the
    // minus sign.
    EXPECT_EQ(toWString(INT64_MIN), u"-9223372036854775808");
    EXPECT_EQ(toWString(4294967295u), u"4294967295");
    // A uint8_t is formatted as a number, not as a character.
    EXPECT_EQ(toWString(static_cast<uint8_t>(200)), u"200");
    // hex8 pads to eight uppercase digits.
    EXPECT_EQ(hex8(0xBEEF), u"0000BEEF");
    EXPECT_EQ(hex8(0xFFFFFFFF), u"FFFFFFFF");
    // Only ASCII letters are lowered; U+00C4 is left as it is.
    EXPECT_EQ(asciiLower(u"AbC\u00C4"), u"abc\u00C4");
    EXPECT_TRUE(equalsNoCase(u"App", u"aPP"));
    EXPECT_FALSE(equalsNoCase(u"App", u"Ap"));
}

TEST(Text, Utf8BothWays) {
    struct Case {
        std::string utf8;
        WString wide;
    } cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xE5\x86\x85\xE6\xB5\x8B\xE7\x89\x88", u"内测版"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"}, // surrogate pair
    };
    // Each case runs both ways, so decoding and encoding must agree.
    for (const Case& c : cases) {
        EXPECT_EQ(fromUtf8(c.utf8), c.wide);
        EXPECT_EQ(toUtf8(c.wide), c.utf8);
    }
    // Invalid input: replacement characters, nothing lost after them.
    EXPECT_EQ(fromUtf8("a\xFF"
                       "b"),
              u"a\uFFFDb");
    EXPECT_EQ(fromUtf8("a\xE5\x86"), u"a\uFFFD");                            // truncated sequence
    EXPECT_EQ(fromUtf8("\xC0\xAF"), u"\uFFFD");                              // overlong "/"
    // A lone high surrogate becomes one replacement character, and the 'x' after it is kept.
    EXPECT_EQ(toUtf8(WString(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx"); // lone surrogate
}

TEST(Conversion, CountedConversions) {
    const char* neice = "\xE5\x86\x85\xE6\xB5\x8B\xE7\x89\x88";
    // With -1 the whole terminated input is converted, and len reports the characters written
    // including the terminator: three plus NUL gives 4, with w[3] the NUL.
    int32_t len = -1;
    SharedArray<WChar> w = utf8ToWide(neice, &len);
    ASSERT_TRUE(w);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(WString(w.get()), u"内测版");
    EXPECT_EQ(w[3], 0);

    w = utf8ToWide(""); // no length: the terminator alone
    ASSERT_TRUE(w);
    EXPECT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], 0);

    len = 1;
    // A positive length converts only that many units and adds no terminator, so the array holds
    // exactly 'a'.
    SharedArray<char> a = wideToUtf8(u"a", &len); // explicit length: no terminator
    ASSERT_TRUE(a);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], 'a');

    // A length of 0, or a negative length other than -1, gives an empty array and leaves len as it
    // was.
    len = 0; // nothing produced: empty result, length unchanged
    EXPECT_FALSE(utf8ToWide("abc", &len));
    EXPECT_EQ(len, 0);
    len = -5;
    EXPECT_FALSE(utf8ToWide("abc", &len));
    EXPECT_FALSE(utf8ToWide(nullptr, nullptr));
    EXPECT_FALSE(multiByteToWide("abc", nullptr, 12345)); // unknown code page

    // Copies share one buffer and count owners, so the count is 2 while both live.
    SharedArray<WChar> copy = w; // shared, counted
    EXPECT_EQ(copy.get(), w.get());
    EXPECT_EQ(w.useCount(), 2);
}

// ANSI means GBK here. Characters GBK lacks become '?', a cut-off double byte becomes U+FFFD, and
// other code pages can be named explicitly.
TEST(Conversion, AnsiIsGbk) {
    const std::string gbk = "\xC4\xDA\xB2\xE2\xB0\xE6"; // 内测版 in GBK
    EXPECT_EQ(ansiToWString(gbk), u"内测版");
    EXPECT_EQ(wstringToAnsi(u"内测版"), gbk);
    EXPECT_EQ(wstringToAnsi(u"a\uD55Cb"), "a?b");         // Hangul is not in GBK
    EXPECT_EQ(ansiToWString("a\x81"), u"a\uFFFD");        // truncated double byte
    EXPECT_EQ(codePageToWString("\xA4\xA4", 950), u"中"); // Big5
    EXPECT_EQ(wstringToUtf8(u"版"), "\xE7\x89\x88");
    // Every character of the string is converted, also after a NUL.
    EXPECT_EQ(ansiToWString(std::string("a\0b", 3)), WString(u"a\0b", 3));
    // -1 reports bytes written with the terminator: the two GBK bytes plus NUL give 3.
    int32_t len = -1;
    SharedArray<char> a = wideToAnsi(u"内", &len);
    ASSERT_TRUE(a);
    EXPECT_EQ(len, 3);
    EXPECT_STREQ(a.get(), "\xC4\xDA");
}

TEST(Conversion, IntoCallerBuffer) {
    WChar buf[4];
    int32_t cap = 4;
    // cap is the capacity on input and the count written on output: "abc" plus NUL needs exactly
    // 4.
    EXPECT_EQ(multiByteToWideBuffer("abc", -1, CODE_PAGE_UTF8, buf, &cap), buf);
    EXPECT_EQ(cap, 4);
    EXPECT_EQ(WString(buf), u"abc");
    cap = 3; // four characters do not fit into three
    EXPECT_EQ(multiByteToWideBuffer("abc", -1, CODE_PAGE_UTF8, buf, &cap), nullptr);
    EXPECT_EQ(cap, 3);
    cap = 4;
    EXPECT_EQ(multiByteToWideBuffer("abc", 0, CODE_PAGE_UTF8, buf, &cap), nullptr);
    EXPECT_EQ(multiByteToWideBuffer(nullptr, -1, CODE_PAGE_UTF8, buf, &cap), nullptr);
}

// Unknown codes give empty text. An Env override then supplies text ending in CR LF to show it is
// trimmed, and setDefault(nullptr) reinstates the platform Env.
TEST(SystemUtilities, ErrorTextCounterAndSleep) {
#ifdef _WIN32
    EXPECT_FALSE(systemErrorText(2).empty()); // ERROR_FILE_NOT_FOUND, in the system's language
#else
    EXPECT_EQ(systemErrorText(ENOENT), fromUtf8(std::strerror(ENOENT)));
#endif
    EXPECT_TRUE(systemErrorText(987654).empty());

    // A text ending in CR LF comes back without them.
    struct CrlfEnv : EnvWrapper {
        CrlfEnv() : EnvWrapper(Env::Platform()) {}
        WString errorText(uint32_t) override { return u"Access is denied.\r\n"; }
    } crlf;
    Env::setDefault(&crlf);
    EXPECT_EQ(systemErrorText(5), u"Access is denied.");
    Env::setDefault(nullptr);

    // The counter is 32-bit; unsigned subtraction still gives the right difference if it wraps.
    // The bounds allow 1 ms of timer slack and flag only a gross overshoot.
    const uint32_t t0 = millisecondCounter();
    sleepMilliseconds(20);
    const uint32_t dt = millisecondCounter() - t0;
    EXPECT_GE(dt, 19u);
    EXPECT_LT(dt, 5000u);
}
