#include <gtest/gtest.h>

#include "core/Messages.h"
#include "kest/base/String.h"

namespace patcher {
namespace {

// Converts to UTF-8 so expectations can be written as plain string literals.
std::string u8(kest::WStringView s) {
    return kest::toUtf8(s);
}

TEST(MessageTables, LocaleChoosesTable) {
    struct Case {
        uint32_t locale;
        bool traditional;
    } cases[] = {
        {0x0404, true},  {0x0C04, true},  {0x1404, true},              // zh-TW, zh-HK, zh-MO: traditional script
        {0x0804, false}, {0x1004, false}, {0x0409, false}, {0, false}, // zh-SG writes simplified
    };
    for (const Case& c : cases) {
        // Selection is global state that message() reads; the last line restores the simplified
        // table other tests rely on.
        selectMessageTable(c.locale);
        EXPECT_EQ(traditionalTable(), c.traditional) << std::hex << c.locale;
        EXPECT_EQ(u8(message(MSG_DEFAULT_DIR)),
                  c.traditional ? "C:\\Program Files\\Quarlen\\Morvane" : "C:\\Program Files\\Ostrelle\\Morvane");
        EXPECT_EQ(u8(message(MSG_REG_KEY)),
                  c.traditional ? "Software\\Quarlen\\Morvane" : "Software\\Ostrelle\\Morvane");
    }
    selectMessageTable(0x0804);
}

TEST(MessageTables, TextsThatDifferBetweenTables) {
    struct Case {
        int n;
        const char* simplified;
        const char* traditional;
    } cases[] = {
        {1, "Software\\Ostrelle\\Morvane", "Software\\Quarlen\\Morvane"},
        {2, "《Morvane》更新成功! ", "《Morvane》更新成功! "},
        {7, "错误", "錯誤"},
        {23, "提取资源包失败,资源长度为0,请联系官网客服!", "提取資源包失敗,資源長度為,請聯繫官網客服!"},
        {20, "请先关闭所有正在运行中的《Morvane》客户端，等更新完成后再重新开启",
         "請先關閉所有正在運行中的《Morvane》用戶端，等更新完成後再重新開啟"},
        {32, "正在安装资源文件[%s]...%d%%", "正在安裝資源檔案[%s]...%d%%"},
        {30, "MVNLaunch.exe", "MVNLaunch.exe"},
        {40, "取消", "取消"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(tableMessage(false, c.n)), c.simplified) << c.n;
        EXPECT_EQ(u8(tableMessage(true, c.n)), c.traditional) << c.n;
    }
    // Every index in range must have a text in both tables.
    for (int n = 0; n < kMessageCount; ++n) {
        EXPECT_FALSE(kest::WStringView(tableMessage(false, n)).empty()) << n;
        EXPECT_FALSE(kest::WStringView(tableMessage(true, n)).empty()) << n;
    }
    // Out-of-range numbers on either side yield an empty text rather than failing.
    EXPECT_TRUE(kest::WStringView(tableMessage(false, -1)).empty());
    EXPECT_TRUE(kest::WStringView(tableMessage(true, kMessageCount)).empty());
}

TEST(MessageFormat, Conversions) {
    const kest::WString name = u"内测版";
    // Arguments are consumed in order, a string for %s and a number for %d.
    EXPECT_EQ(u8(formatMessage(tableMessage(false, 9), {name, 19050712u, name, 19050711u})),
              "当前版本为【内测版:19050712】,补丁包版本为【内测版:19050711】.该补丁不需要更新.");
    // %d shows a 32-bit integer with its sign; %% is a percent sign.
    EXPECT_EQ(u8(formatMessage(u"[%s]...%d%%", {u"data.mpk", 42u})), "[data.mpk]...42%");
    EXPECT_EQ(u8(formatMessage(u"%d", {0xFFFFFFFFu})), "-1");
    // Missing arguments format as nothing / 0; a lone % stays.
    EXPECT_EQ(u8(formatMessage(u"a%sb%dc%", {})), "ab0c%");
}

TEST(MessageFormat, LengthLimit) {
    kest::WString longName(400, u'x');
    // By default the result stops at 255 characters, so 400 x's and "!" are cut; a limit of 1023
    // keeps all 401.
    EXPECT_EQ(formatMessage(u"%s!", {longName}).size(), 255u);
    EXPECT_EQ(formatMessage(u"%s!", {longName}, 1023).size(), 401u);
}

} // namespace
} // namespace patcher
