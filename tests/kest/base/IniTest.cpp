/*
 * Checks the Ini profile-file reader and writer against files written into a TempDir: typed
 * getters over a shared sample file, writes that must keep other sections and keys, the ANSI (GBK)
 * and UTF-16 file encodings, and resolution of relative names. TraceCapture collects the log lines
 * produced during each call, so the tests can require an exact warning or error, or none at all.
 * Section and key names are always passed in a different case from the file, so every lookup also
 * checks case-insensitive matching.
 */
#include <gtest/gtest.h>

#include "BaseTestUtil.h"
#include "kest/base/Ini.h"

using namespace kest;
using kest::test::TempDir;
using kest::test::TraceCapture;

namespace {
// The sample has CRLF line ends, a leading comment, a blank line, a key indented by a space,
// spaces around '=' and a quoted value, so the readers must trim whitespace and strip quotes.
const std::string kFile = "; settings\r\n"
                          "[App]\r\n"
                          "debugBreakBox = 1\r\n"
                          "Name=\"quoted value\"\r\n"
                          "\r\n"
                          "[Values]\r\n"
                          "Empty=\r\n"
                          "s2=2\r\n s_on = On\r\nsDisable=DISABLE\r\nsAuto=Auto\r\ns3=3\r\ns12=12\r\nmaybe=maybe\r\n"
                          "bEnable=Enable\r\nb0=0\r\nb00=00\r\nb7=7\r\nb10=10\r\nb2x=2x\r\nyes=yes\r\n"
                          "hex=0x1F\r\nneg=-42\r\ntext=abcdef\r\n";
} // namespace

// getState maps "Disable" and 0 to 0, "On" to 1, and "Auto", 2 or a missing key to 2. An empty
// value returns the default 7 without a warning. "3", "12" and "maybe" also return 7, but each
// logs its own warning that includes the value.
TEST(Ini, GetStateWordsAndWarnings) {
    TempDir d("ini");
    d.write("s.ini", kFile);
    Ini ini(d.w("s.ini"));
    struct Case {
        const char16_t* key;
        int32_t expected;
        const char16_t* warning; // null: none
    } cases[] = {
        {u"missing", 2, nullptr}, // "auto" stands for a missing key
        {u"Empty", 7, nullptr},
        {u"s2", 2, nullptr},
        {u"S_ON", 1, nullptr},
        {u"sDisable", 0, nullptr},
        {u"sAuto", 2, nullptr},
        {u"s3", 7, u"[common]WARNING: kest::Ini::getState:不是有效的状态值:3\n"},
        {u"s12", 7, u"[common]WARNING: kest::Ini::getState:无法转换为状态值:12\n"},
        {u"maybe", 7, u"[common]WARNING: kest::Ini::getState:无效的状态值:maybe\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.key));
        // The capture is made inside the loop, so each case sees only the lines its own call
        // logged.
        TraceCapture cap;
        // The section is asked for as "values" while the file has "[Values]".
        EXPECT_EQ(ini.getState(u"values", c.key, 7), c.expected);
        const auto lines = cap.lines();
        if (c.warning) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], c.warning);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// getBoolean treats "0", "00" and "Disable" as false. Any other value that starts with digits is
// true, even "2x". "Enable" and "On" are true. A missing or empty value returns the default
// silently, and "yes" returns the default with one warning.
TEST(Ini, GetBooleanWordsAndWarnings) {
    TempDir d("ini");
    d.write("s.ini", kFile);
    Ini ini(d.w("s.ini"));
    struct Case {
        const char16_t* key;
        bool def, expected, warns;
    } cases[] = {
        {u"bEnable", false, true, false},  {u"b0", true, false, false},   {u"b00", true, false, false},
        {u"b7", false, true, false},       {u"b10", false, true, false},  {u"b2x", false, true, false},
        {u"sDisable", true, false, false}, {u"s_on", false, true, false}, {u"missing", true, true, false},
        {u"Empty", true, true, false},     {u"yes", true, true, true},    {u"yes", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.key));
        TraceCapture cap;
        EXPECT_EQ(ini.getBoolean(u"Values", c.key, c.def), c.expected);
        // Checking both the count and the total number of lines proves that the warning is the
        // only thing logged.
        EXPECT_EQ(cap.count(u"[common]WARNING: kest::Ini::getBoolean:无效的布尔值,yes\n"), c.warns ? 1u : 0u);
        EXPECT_EQ(cap.lines().size(), c.warns ? 1u : 0u);
    }
}

// getInt reads decimal, 0x-prefixed hex (0x1F gives 31) and negative values. A present value with
// no digits gives 0, while a missing key, section or file gives the default.
TEST(Ini, IntsAndStrings) {
    TempDir d("ini");
    d.write("s.ini", kFile);
    Ini ini(d.w("s.ini"));
    EXPECT_EQ(ini.getInt(u"app", u"DEBUGBREAKBOX", 0), 1);
    EXPECT_EQ(ini.getInt(u"Values", u"hex", 0), 31);
    EXPECT_EQ(ini.getInt(u"Values", u"neg", 0), -42);
    EXPECT_EQ(ini.getInt(u"Values", u"maybe", 5), 0); // no digits
    EXPECT_EQ(ini.getInt(u"Values", u"missing", 5), 5);
    EXPECT_EQ(ini.getInt(u"NoSection", u"neg", 5), 5);
    EXPECT_EQ(Ini(d.w("none.ini")).getInt(u"App", u"x", -3), -3);

    // In the buffer form, the return value is the full length of the value (6 for "abcdef"). With
    // a 4-unit buffer, only 3 characters plus the terminator are stored. A null buffer with size 0
    // only queries the length.
    WChar buf[8];
    EXPECT_EQ(ini.getString(u"Values", u"text", buf, 4, u""), 6u);
    EXPECT_EQ(WString(buf), u"abc");
    EXPECT_EQ(ini.getString(u"Values", u"missing", buf, 8, u"dflt"), 4u);
    EXPECT_EQ(WString(buf), u"dflt");
    EXPECT_EQ(ini.getString(u"Values", u"text", nullptr, 0, u""), 6u);
    // The surrounding quotes are removed from the value.
    EXPECT_EQ(ini.getString(u"App", u"Name"), u"quoted value");
    EXPECT_EQ(ini.getString(u"Values", u"hex"), u"0x1F");

    // A 300-character value is read back as 255 characters, so values read this way are capped.
    d.write("long.ini", "[A]\nk=" + std::string(300, 'x') + "\n");
    EXPECT_EQ(Ini(d.w("long.ini")).getString(u"A", u"k").size(), 255u);
}

// What the platforms' profile functions share: values read back, the other
// sections and keys kept, names of any case, GBK text in ANSI files.
TEST(Ini, WritesKeepTheOtherKeys) {
    TempDir d("iniw");
    d.write("s.ini", "; keep me\r\n[App]\r\nA=1\r\nB=keep\r\n\r\n[Other]\r\nC=2\r\n");
    Ini ini(d.w("s.ini"));
    // Lower-case "app" and "a" update the existing A in [App] instead of adding a new section or
    // key.
    EXPECT_TRUE(ini.setInt(u"app", u"a", -17));
    EXPECT_TRUE(ini.setString(u"APP", u"新", u"中文"));
    // The section does not exist yet, so the write creates it.
    EXPECT_TRUE(ini.setString(u"第三", u"C", u"x\ny")); // a line end makes no line of its own
    EXPECT_EQ(ini.getInt(u"App", u"A", 0), -17);
    EXPECT_EQ(ini.getString(u"app", u"新"), u"中文");
    EXPECT_EQ(ini.getString(u"App", u"B"), u"keep");
    EXPECT_EQ(ini.getInt(u"OTHER", u"c", 0), 2);
    EXPECT_EQ(ini.getString(u"第三", u"c"), u"x y");
    // Looking up "y" shows that the text after the newline did not become a key.
    EXPECT_EQ(ini.getString(u"第三", u"y", u"none"), u"none");
    // The file has no byte-order mark, so the non-ASCII key and value must have been stored as GBK
    // bytes.
    const std::string bytes = d.read("s.ini");
    EXPECT_NE(bytes.find("; keep me\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("\r\n\xD0\xC2=\xD6\xD0\xCE\xC4\r\n"), std::string::npos) << bytes; // GBK

    // Deletion also matches section and key names regardless of case.
    EXPECT_TRUE(ini.deleteKey(u"other", u"C"));
    EXPECT_TRUE(ini.deleteKey(u"other", u"C")); // already gone
    EXPECT_EQ(ini.getInt(u"Other", u"C", 9), 9);
    // The whole section goes, including the key added by setString, while the other sections keep
    // their keys.
    EXPECT_TRUE(ini.deleteSection(u"APP"));
    EXPECT_EQ(ini.getString(u"App", u"B", u"gone"), u"gone");
    EXPECT_EQ(ini.getString(u"app", u"新", u"gone"), u"gone");
    EXPECT_EQ(ini.getString(u"第三", u"C"), u"x y");
}

// A file created by a write gets no byte-order mark: it holds just the section line and the key
// line, both ending in CRLF.
TEST(Ini, NewFilesAreAnsiWithCrLf) {
    TempDir d("inin");
    Ini fresh(d.w("new.ini"));
    EXPECT_TRUE(fresh.setString(u"S", u"名", u"值"));
    EXPECT_EQ(d.read("new.ini"), "[S]\r\n\xC3\xFB=\xD6\xB5\r\n");

    // Deleting from a missing file succeeds and makes no file.
    Ini none(d.w("none.ini"));
    EXPECT_TRUE(none.deleteKey(u"S", u"K"));
    EXPECT_TRUE(none.deleteSection(u"S"));
    EXPECT_FALSE(std::filesystem::exists(d.path() / "none.ini"));

    // Writes into a directory that does not exist return false and log the call's arguments. Only
    // the prefix is counted, because the error code that follows is platform-specific.
    TraceCapture cap;
    Ini bad(d.w("missing/dir/x.ini"));
    EXPECT_FALSE(bad.setInt(u"S", u"K", -1));
    EXPECT_FALSE(bad.setString(u"S", u"K", u"v"));
    EXPECT_EQ(cap.count(u"[Base]ERROR: Ini::setInt(S,K,-1)发生错误，错误码="), 1u);
    EXPECT_EQ(cap.count(u"[Base]ERROR: Ini::setString(S,K,v)发生错误，错误码="), 1u);
}

namespace {
// Emits each UTF-16 unit low byte first. No byte-order mark is added: the caller starts the text
// with U+FEFF, which becomes FF FE.
std::string utf16le(std::u16string_view text) {
    std::string out;
    for (const char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}
} // namespace

// A file with the UTF-16 byte-order mark holds any text and stays UTF-16; an
// ANSI file takes only what GBK has, and a write of anything else fails
// instead of leaving a '?' in the file.
TEST(Ini, EncodingsOfTheFile) {
    TempDir d("inienc");
    const WString thai = u"\u0E01"; // not in GBK
    d.write("u.ini", utf16le(u"\uFEFF[设置]\r\n名字=内测版\r\n"));
    Ini u(d.w("u.ini"));
    EXPECT_EQ(u.getString(u"设置", u"名字"), u"内测版");
    // Text outside GBK is accepted in section, key and value alike, because the file is UTF-16.
    EXPECT_TRUE(u.setString(u"设置", u"泰", thai));
    EXPECT_TRUE(u.setString(thai, thai, thai));
    EXPECT_EQ(u.getString(u"设置", u"泰"), thai);
    EXPECT_EQ(u.getString(thai, thai), thai);
    EXPECT_EQ(u.getString(u"设置", u"名字"), u"内测版");
    // The writes leave the byte-order mark in place, so the file stays UTF-16.
    EXPECT_EQ(d.read("u.ini").substr(0, 2), "\xFF\xFE");

    const std::string gbk = "[\xC9\xE8\xD6\xC3]\r\n\xC3\xFB\xD7\xD6=\xC4\xDA\xB2\xE2\xB0\xE6\r\n";
    d.write("g.ini", gbk);
    Ini g(d.w("g.ini"));
    EXPECT_EQ(g.getString(u"设置", u"名字"), u"内测版");
    TraceCapture cap;
    // Each rejected write returns false, and the file must stay byte-for-byte unchanged.
    EXPECT_FALSE(g.setString(u"设置", u"泰", thai));
    EXPECT_FALSE(g.setString(u"设置", thai, u"x"));
    EXPECT_FALSE(g.setInt(thai, u"n", 1));
    EXPECT_EQ(d.read("g.ini"), gbk);
    EXPECT_EQ(cap.count(u"[Base]ERROR: Ini::setString(设置,泰," + thai + u")发生错误，错误码="), 1u);
    EXPECT_EQ(cap.count(u"[Base]ERROR: Ini::setInt(" + thai + u",n,1)发生错误，错误码="), 1u);
    // A new file is written as ANSI, so text outside GBK fails and no file is left behind.
    EXPECT_FALSE(Ini(d.w("n.ini")).setString(u"S", u"K", thai));
    EXPECT_FALSE(std::filesystem::exists(d.path() / "n.ini"));
}

// ExeDirEnv sets the executable's directory for this scope. A relative Ini name resolves inside
// it, and a default-constructed Ini reports the directory itself as its path.
TEST(Ini, RelativeNamesLiveBesideTheExecutable) {
    TempDir d("iniexe");
    d.write("config.ini", "[App]\ndebugBreakBox=1\n");
    kest::test::ExeDirEnv exe(d.w());
    Ini ini(u"config.ini");
    EXPECT_EQ(ini.path().str(), d.w("config.ini"));
    EXPECT_EQ(ini.getInt(u"App", u"debugBreakBox", 0), 1);
    EXPECT_EQ(Ini().path().str(), d.w());
}
