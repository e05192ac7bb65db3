/*
 * Tests the patch session: the patch info record that PatchInfo::make builds and its accessors
 * read back, loading that record from an embedded resource, file digests, version number parsing,
 * and checkVersion. checkVersion reads the installation's scheme file, finds the client whose name
 * matches the record, and tests that client's local version against the package's inclusive range.
 * Each test drives its own FakePlatform and FakeView, then inspects what they recorded: message
 * boxes, exit requests and registry values. checkVersion needs the session's info and installDir
 * set before it runs. The CheckVersion fixture's check helper sets both, in that order, after
 * writing a fresh scheme file.
 */
#include <gtest/gtest.h>

#include "FakePlatform.h"
#include "core/Messages.h"
#include "core/PatchSession.h"
#include "kest/base/Path.h"

namespace patcher::testing {
namespace {

// Builds a record for the range from..to with a digest of forty 'A's. A failing make counts as a
// test failure, but the record is still returned so that later checks show what it holds.
PatchInfo makeInfo(uint32_t from, uint32_t to, std::string_view client = "内测版") {
    PatchInfo info;
    EXPECT_TRUE(PatchInfo::make(from, to, std::string(40, 'A'), client, info));
    return info;
}

TEST(PatchInfoRecord, FieldsAndLimits) {
    PatchInfo info = makeInfo(19050611, 19050711);
    EXPECT_EQ(info.bytes[0], 0x73); // 19050611 = 0x0122AF73, little-endian
    EXPECT_EQ(info.bytes[3], 0x01);
    EXPECT_EQ(info.fromVersion(), 19050611u);
    EXPECT_EQ(info.toVersion(), 19050711u);
    EXPECT_EQ(info.packageDigest(), std::string(40, 'A'));
    EXPECT_EQ(u8(info.clientName()), "内测版");

    // Fields without any NUL byte are read within their field only.
    info.bytes.fill('Z');
    // With every byte set to 'Z' and no NUL anywhere, the digest reads as 42 characters and the
    // client name as 16. Those are the widths of their fields. Together with the two 4-byte
    // versions they give 4 + 4 + 42 + 16 = 66, the one resource size that loads below.
    EXPECT_EQ(info.packageDigest(), std::string(42, 'Z'));
    EXPECT_EQ(info.clientNameUtf8(), std::string(16, 'Z'));

    PatchInfo out;
    // A 16-byte client name fits exactly, while 17 bytes is refused. A 43-character digest is
    // refused too. An empty digest is accepted.
    EXPECT_TRUE(PatchInfo::make(1, 2, "", std::string(16, 'c'), out));
    EXPECT_FALSE(PatchInfo::make(1, 2, "", std::string(17, 'c'), out));
    EXPECT_FALSE(PatchInfo::make(1, 2, std::string(43, 'D'), "c", out));
}

TEST(LoadPatchInfo, FailuresEndTheProcess) {
    struct Case {
        const char* what;
        int bytes; // -1: no resource
        // The resource exists, but its data cannot be obtained.
        bool withoutData;
        int message; // -1: loads
    } cases[] = {
        {"missing", -1, false, MSG_INFO_MISSING}, {"too short", 65, false, MSG_INFO_SIZE},
        {"too long", 67, false, MSG_INFO_SIZE},   {"empty", 0, false, MSG_INFO_SIZE},
        {"no data", 66, true, MSG_INFO_DATA},     {"good", 66, false, -1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        FakePlatform platform(dir.path());
        FakeView view;
        // Every byte is 0x07, so a loaded record reads fromVersion as four 0x07 bytes, 0x07070707.
        if (c.bytes >= 0) platform.setResource(kPatchInfoType, kPatchInfoId, std::string(size_t(c.bytes), '\x07'));
        if (c.withoutData) platform.resourcesWithoutData.insert({WString(kPatchInfoType), kPatchInfoId});
        // Each case gets a fresh session, so an earlier load never leaves data in info.
        PatchSession session;
        bool loaded = session.loadPatchInfo(platform, &view);
        if (c.message < 0) {
            EXPECT_TRUE(loaded);
            EXPECT_TRUE(platform.boxes.empty());
            EXPECT_EQ(session.info.fromVersion(), 0x07070707u);
            continue;
        }
        EXPECT_FALSE(loaded) << c.what;
        // Every failure shows exactly one owned box with the caption "patch", whose first line
        // names the cause. It then asks the platform to exit with code 0 and leaves the record
        // zeroed.
        ASSERT_EQ(platform.boxes.size(), 1u) << c.what;
        EXPECT_EQ(firstLine(platform.boxes[0].text), message(c.message)) << c.what;
        // The cause a player can act on: the patcher file is incomplete.
        EXPECT_EQ(detailLines(platform.boxes[0].text), u8(message(MSG_PATCH_DAMAGED))) << c.what;
        EXPECT_EQ(platform.boxes[0].caption, u"patch") << c.what;
        EXPECT_TRUE(platform.boxes[0].owned) << c.what;
        EXPECT_EQ(platform.exits, std::vector<int>{0}) << c.what;
        EXPECT_EQ(session.info.fromVersion(), 0u) << c.what;
    }
}

// Digests come out as 40 upper-case hex characters. The million-byte input is read in several
// pieces, so it checks that the digest carries across reads.
TEST(FileDigest, KnownDigestsAndFailures) {
    TempDir dir;
    struct Case {
        std::string content;
        const char* digest;
    } cases[] = {
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"}, // several pieces
    };
    for (const Case& c : cases) {
        fs::path p = dir.write("f.bin", c.content);
        WString out;
        ASSERT_TRUE(computeFileDigest(p.u16string(), out));
        EXPECT_EQ(u8(out), c.digest);
    }
    // Out is pre-filled, so the next check proves that a failed call does not write to it.
    WString out = u"unchanged";
    EXPECT_FALSE(computeFileDigest((dir.path() / "missing").u16string(), out));
    EXPECT_EQ(out, u"unchanged");
}

// Leading blanks and a sign are accepted, and parsing stops at the first non-digit. Text without
// digits, and null, give 0. "-1" wraps to 0xFFFFFFFF as an unsigned 32-bit value.
TEST(VersionNumber, ParsesLikeAnIntegerQuery) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"19050611", 19050611u}, {"-1", 0xFFFFFFFFu},         {" +7", 7u}, {"12abc", 12u}, {"abc", 0u}, {"", 0u},
        {nullptr, 0u},           {"4294967295", 0xFFFFFFFFu},
    };
    for (const Case& c : cases) EXPECT_EQ(parseVersionNumber(c.text), c.value) << (c.text ? c.text : "(null)");
}

class CheckVersion : public ::testing::Test {
protected:
    // Message table 0x0804 is selected because the literal box texts in these tests expect it.
    CheckVersion() : platform(dir.path()) { selectMessageTable(0x0804); }

    // Writes the scheme file and runs the check with the given range.
    bool check(std::string_view xml, uint32_t from, uint32_t to, std::string_view client = "内测版") {
        // The scheme file is rewritten on every call, so each case sees only its own XML.
        dir.write("game/UPDATESCHEME.XML", xml);
        session.info = makeInfo(from, to, client);
        session.installDir = (dir.path() / "game").u16string();
        return session.checkVersion(platform, &view);
    }
    // A first client named "other" with local version 1 comes before the target, so a match must
    // go by name and not by position. Server version 99 lies outside every tested range, yet
    // in-range local versions still pass, so only local_version is compared.
    static std::string scheme(std::string_view ver, std::string_view name = "内测版") {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update>\n <client name=\"other\">"
               "<local_version ver=\"1\"/></client>\n <client name=\"" +
               std::string(name) + "\">\n  <server_version ver=\"99\"/>\n  <local_version ver=\"" + std::string(ver) +
               "\"/>\n </client>\n</update>\n";
    }

    TempDir dir;
    FakePlatform platform;
    FakeView view;
    PatchSession session;
};

// Both ends of the range are accepted. Below the start gives TooOld, with a message naming the
// start version as the one to update to. Above the end gives TooNew. "-1" parses to 0xFFFFFFFF,
// which is above any end, while the message repeats the file's text "-1" as written.
TEST_F(CheckVersion, RangeIsInclusive) {
    struct Case {
        const char* ver;
        bool pass;
        std::string message;
        VersionVerdict verdict;
    } cases[] = {
        {"19050611", true, "", VersionVerdict::Accepted},
        {"19050711", true, "", VersionVerdict::Accepted},
        {"19050700", true, "", VersionVerdict::Accepted},
        {"19050712", false, "当前版本为【内测版:19050712】,补丁包版本为【内测版:19050711】.该补丁不需要更新.",
         VersionVerdict::TooNew},
        {"19050610", false,
         "当前版本为【内测版:19050610】,补丁包版本为【内测版:19050611】.你需要更新到【内测版:"
         "19050611】后才可以使用该补丁包.",
         VersionVerdict::TooOld},
        {"-1", false, "当前版本为【内测版:-1】,补丁包版本为【内测版:19050711】.该补丁不需要更新.",
         VersionVerdict::TooNew},
    };
    for (const Case& c : cases) {
        // The platform is shared by all cases in the fixture, so boxes from the previous case must
        // be cleared.
        platform.boxes.clear();
        EXPECT_EQ(check(scheme(c.ver), 19050611, 19050711), c.pass) << c.ver;
        EXPECT_EQ(session.verdict, c.verdict) << c.ver;
        if (c.pass) {
            EXPECT_TRUE(platform.boxes.empty()) << c.ver;
            continue;
        }
        ASSERT_EQ(platform.boxes.size(), 1u) << c.ver;
        EXPECT_EQ(u8(platform.boxes[0].text), c.message);
        EXPECT_EQ(platform.boxes[0].caption, message(MSG_CAPTION_NOTE));
        EXPECT_TRUE(platform.boxes[0].owned);
    }
}

TEST_F(CheckVersion, SeparatorAppendedAndFileRead) {
    EXPECT_TRUE(check(scheme("5"), 5, 5));
    // The first check appends the separator to installDir. A second check on the same session
    // leaves it unchanged, so the separator is added only when it is missing.
    EXPECT_EQ(session.installDir, (dir.path() / "game").u16string() + kest::kPathSeparator);
    // A directory already ending in the separator is kept as it is.
    WString before = session.installDir;
    EXPECT_TRUE(session.checkVersion(platform, &view));
    EXPECT_EQ(session.installDir, before);
}

TEST_F(CheckVersion, VersionFileFoundWhateverItsCase) {
    // The file is written in lower case while the other tests use upper case. It is still found,
    // and once it is removed the verdict becomes Unreadable.
    dir.write("game/updatescheme.xml", scheme("19050611"));
    session.info = makeInfo(19050611, 19050711, "内测版");
    session.installDir = (dir.path() / "game").u16string();
    EXPECT_TRUE(session.checkVersion(platform, &view));
    EXPECT_TRUE(platform.boxes.empty());
    fs::remove(dir.path() / "game/updatescheme.xml");
    EXPECT_FALSE(session.checkVersion(platform, &view));
    EXPECT_EQ(session.verdict, VersionVerdict::Unreadable);
}

TEST_F(CheckVersion, ClientMatchIgnoresAsciiCase) {
    // The two names differ only in the case of ASCII letters; their non-ASCII parts are identical.
    EXPECT_TRUE(check(scheme("5", "Beta-内测"), 5, 5, "bETA-内测"));
    EXPECT_TRUE(platform.boxes.empty());
}

TEST_F(CheckVersion, NoMatchingClient) {
    // Message 14, then the check goes on with version 0.
    EXPECT_FALSE(check(scheme("5", "正式版"), 5, 9));
    // Two boxes appear: the client-mismatch note, then the TooOld note, because the fallback
    // version 0 is below 5.
    ASSERT_EQ(platform.boxes.size(), 2u);
    EXPECT_EQ(u8(platform.boxes[0].text), "该补丁包用于更新【内测版】客户端,与你本地客户端版本不匹配!");
    EXPECT_EQ(platform.boxes[0].caption, u"patch");
    EXPECT_EQ(u8(platform.boxes[1].text),
              "当前版本为【内测版:0】,补丁包版本为【内测版:5】.你需要更新到【内测版:5】后才可以使用该补丁包.");

    platform.boxes.clear();
    // With a range starting at 0, the fallback version 0 is in range. Only the mismatch box
    // appears, and the check passes.
    EXPECT_TRUE(check(scheme("5", "正式版"), 0, 9));
    EXPECT_EQ(platform.boxes.size(), 1u);
}

// Unparsable and empty files give MSG_VERSION_MISSING. A well-formed file with no root element, or
// no local_version under the matching client, gives MSG_VERSION_BAD.
TEST_F(CheckVersion, BrokenFiles) {
    struct Case {
        const char* what;
        std::string xml;
        int message;
    } cases[] = {
        {"not xml", "<update><client", MSG_VERSION_MISSING},
        {"empty", "", MSG_VERSION_MISSING},
        {"no root", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", MSG_VERSION_BAD},
        {"no local_version", "<u><client name=\"内测版\"><server_version ver=\"5\"/></client></u>", MSG_VERSION_BAD},
    };
    for (const Case& c : cases) {
        platform.boxes.clear();
        EXPECT_FALSE(check(c.xml, 0, 9)) << c.what;
        // Only the first box is checked; more may follow it.
        ASSERT_FALSE(platform.boxes.empty()) << c.what;
        EXPECT_EQ(platform.boxes[0].text, message(c.message)) << c.what;
        EXPECT_EQ(platform.boxes[0].caption, u"patch") << c.what;
    }
    platform.boxes.clear();
    // A directory that has no scheme file is reported like an unreadable one.
    session.installDir = (dir.path() / "nowhere").u16string();
    EXPECT_FALSE(session.checkVersion(platform, &view));
    ASSERT_EQ(platform.boxes.size(), 1u);
    EXPECT_EQ(platform.boxes[0].text, message(MSG_VERSION_MISSING));

    platform.boxes.clear();
    // An empty installDir fails without showing any box.
    session.installDir.clear();
    EXPECT_FALSE(session.checkVersion(platform, &view));
    EXPECT_TRUE(platform.boxes.empty());
}

// The declared encoding or a byte-order mark decides how names are decoded before matching. With
// no declaration, or no encoding attribute, UTF-8 is assumed. GBK bytes declared as UTF-8 do not
// yield the client's name, so that check fails.
TEST_F(CheckVersion, Encodings) {
    const std::string gbkName = "\xC4\xDA\xB2\xE2\xB0\xE6"; // 内测版 in GBK
    const std::string utf8Body = "<u><c name=\"内测版\"><local_version ver=\"7\"/></c></u>";
    struct Case {
        const char* what;
        std::string xml;
        bool pass;
    } cases[] = {
        {"declared GBK",
         "<?xml version=\"1.0\" encoding=\"GBK\"?><u><c name=\"" + gbkName + "\"><local_version ver=\"7\"/></c></u>",
         true},
        {"byte-order mark", "\xEF\xBB\xBF" + utf8Body, true},
        {"declared utf8", "<?xml version=\"1.0\" encoding=\"utf8\"?>" + utf8Body, true},
        {"no encoding named", "<?xml version=\"1.0\"?>" + utf8Body, true},
        {"no declaration", utf8Body, true},
        {"GBK bytes read as UTF-8",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><u><c name=\"" + gbkName + "\"><local_version ver=\"7\"/></c></u>",
         false},
    };
    for (const Case& c : cases) {
        platform.boxes.clear();
        EXPECT_EQ(check(c.xml, 7, 7), c.pass) << c.what;
        // A box appears exactly when the check fails.
        EXPECT_EQ(platform.boxes.empty(), c.pass) << c.what;
    }
}

} // namespace
} // namespace patcher::testing
