// The library's own INI writer (POSIX systems): how it lays out the lines it
// writes, and that it leaves every other line's bytes alone.
#include <gtest/gtest.h>

#include "BaseTestUtil.h"
#include "kest/base/Ini.h"

using namespace kest;
using kest::test::TempDir;
using kest::test::TraceCapture;

TEST(IniPosix, WritesKeepTheOtherLinesByteForByte) {
    TempDir d("iniw");
    d.write("s.ini", "; keep me\r\n[App]\r\nA=1\r\n\r\n[Other]\r\nB=2\r\n");
    Ini ini(d.w("s.ini"));
    EXPECT_TRUE(ini.setInt(u"app", u"a", -17));          // replaced in place
    EXPECT_TRUE(ini.setString(u"APP", u"New", u"中文")); // appended to its section
    EXPECT_TRUE(ini.setString(u"Third", u"C", u"x\ny")); // new section; no line injection
    EXPECT_EQ(ini.getInt(u"App", u"A", 0), -17);
    EXPECT_EQ(d.read("s.ini"),
              "; keep me\r\n[App]\r\nA=-17\r\nNew=\xD6\xD0\xCE\xC4\r\n\r\n[Other]\r\nB=2\r\n[Third]\r\nC=x y\r\n");

    EXPECT_TRUE(ini.deleteKey(u"other", u"b"));
    EXPECT_TRUE(ini.deleteKey(u"other", u"b")); // already gone
    EXPECT_TRUE(ini.deleteSection(u"APP"));
    EXPECT_EQ(d.read("s.ini"), "; keep me\r\n[Other]\r\n[Third]\r\nC=x y\r\n");

    Ini fresh(d.w("new.ini"));
    EXPECT_TRUE(fresh.setInt(u"S", u"K", 5));
    EXPECT_EQ(d.read("new.ini"), "[S]\r\nK=5\r\n");

    TraceCapture cap;
    Ini bad(d.w("missing/dir/x.ini"));
    EXPECT_FALSE(bad.setInt(u"S", u"K", -1));
    EXPECT_FALSE(bad.setString(u"S", u"K", u"v"));
    EXPECT_EQ(cap.count(u"[Base]ERROR: Ini::setInt(S,K,-1)发生错误，错误码="), 1u);
    EXPECT_EQ(cap.count(u"[Base]ERROR: Ini::setString(S,K,v)发生错误，错误码="), 1u);
}

// Lines the caller does not touch keep their bytes, even those the code page
// cannot decode, and a file with LF line ends keeps them.
TEST(IniPosix, UntouchedLinesKeepTheirBytes) {
    TempDir d("inib");
    const std::string odd = "x=\x81\xFF\x80\n"; // no GBK character
    d.write("s.ini", "[A]\n" + odd + "k=1\n");
    Ini ini(d.w("s.ini"));
    EXPECT_TRUE(ini.setInt(u"a", u"K", 2));
    EXPECT_EQ(d.read("s.ini"), "[A]\n" + odd + "k=2\n");

    d.write("u8.ini", "\xEF\xBB\xBF[A]\r\nk=1\r\n"); // UTF-8 with its mark stays UTF-8
    Ini u8(d.w("u8.ini"));
    EXPECT_TRUE(u8.setString(u"A", u"k", u"\u0E01"));
    EXPECT_EQ(d.read("u8.ini"), "\xEF\xBB\xBF[A]\r\nk=\xE0\xB8\x81\r\n");
}
