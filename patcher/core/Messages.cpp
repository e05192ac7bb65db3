/*
 * Holds two fixed text tables indexed by MessageId, a process-wide flag that picks one of them,
 * and a small printf-like formatter. selectMessageTable sets the flag from a locale number.
 * message() reads the flag and indexes the chosen table through tableMessage. formatMessage fills
 * %s, %d and %% from FormatArg values. Both tables point at string literals, so every returned
 * pointer stays valid for the whole process.
 */
#include "core/Messages.h"

#include <atomic>

namespace patcher {
namespace {

// The number after each entry is its index and must equal the matching MessageId. The array is
// sized kMessageCount, so an extra entry fails to compile, while a missing one leaves the last
// slots as null pointers. Some entries are not shown as text: 0 is the default installation
// directory, 1 the settings key and 30 the launcher's file name. Entries 9 and 10 take %s:%d
// pairs, 32 takes a %s then a %d, and 48 takes a %s.
const WChar* const kSimplified[kMessageCount] = {
    u"C:\\Program Files\\Ostrelle\\Morvane",                                                 // 0
    u"Software\\Ostrelle\\Morvane",                                                          // 1
    u"《Morvane》更新成功! ",                                                                // 2
    u"补丁包哈西值不匹配!文件可能已损坏,请联系官网客服!",                                    // 3
    u"补丁信息不合法,该补丁不可用,请联系官网客服!",                                          // 4
    u"创建临时文件失败,请联系官网客服!",                                                     // 5
    u"创建资源文件对象失败,请联系官网客服!",                                                 // 6
    u"错误",                                                                                 // 7
    u"打开临时资源文件失败,请联系官网客服!",                                                 // 8
    u"当前版本为【%s:%d】,补丁包版本为【%s:%d】.该补丁不需要更新.",                          // 9
    u"当前版本为【%s:%d】,补丁包版本为【%s:%d】.你需要更新到【%s:%d】后才可以使用该补丁包.", // 10
    u"当前选择的更新目录版本信息错误,请重新选择!",                                           // 11
    u"当前选择的更新目录没有发现《Morvane》版本信息,请重新选择!",                            // 12
    u"读取补丁信息失败,该补丁不可用,请联系官网客服!",                                        // 13
    u"该补丁包用于更新【%s】客户端,与你本地客户端版本不匹配!",                               // 14
    u"更新版本信息失败,请联系官网客服!",                                                     // 15
    u"更新资源文件失败,请关闭正在运行的《Morvane》客户端!",                                  // 16
    u"合并资源文件失败,打不开原始资源包,请联系官网客服!",                                    // 17
    u"合并资源文件失败,临时资源文件导出不成功,请联系官网客服!",                              // 18
    u"合并资源文件失败,内部错误,请联系官网客服!",                                            // 19
    u"请先关闭所有正在运行中的《Morvane》客户端，等更新完成后再重新开启",                    // 20
    u"请选择《Morvane》安装目录!",                                                           // 21
    u"提取资源包失败,请联系官网客服!",                                                       // 22
    u"提取资源包失败,资源长度为0,请联系官网客服!",                                           // 23
    u"提取资源内容失败,请联系官网客服!",                                                     // 24
    u"提示",                                                                                 // 25
    u"信息",                                                                                 // 26
    u"选择文件夹",                                                                           // 27
    u"已经有一个《Morvane》补丁程序正在运行！",                                              // 28
    u"应用程序向导生成的本地应用程序",                                                       // 29
    u"MVNLaunch.exe",                                                                        // 30
    u"载入补丁信息失败,该补丁不可用,请联系官网客服!",                                        // 31
    u"正在安装资源文件[%s]...%d%%",                                                          // 32
    u"正在更新,请耐心等待!",                                                                 // 33
    u"正在更新中…请稍候…",                                                                   // 34
    u"《Morvane》补丁更新",                                                                  // 35
    u"请选择《Morvane》安装目录:",                                                           // 36
    u"当前文件",                                                                             // 37
    u"全部更新",                                                                             // 38
    u"开始更新",                                                                             // 39
    u"取消",                                                                                 // 40
    // Texts the first tables lacked: causes named as they are, the end of a
    // run, and what the patcher says about a run that was interrupted.
    u"磁盘空间不足,请释放磁盘空间后重新运行补丁!",                    // 41
    u"没有写入《Morvane》安装目录的权限,请使用有权限的帐户运行补丁!", // 42
    u"更新失败,可以重新开始更新.",                                    // 43
    u"更新完成.",                                                     // 44
    u"正在更新,确定要取消吗?取消后需要重新运行补丁才能完成更新.",     // 45
    u"上次更新没有完成,请重新运行补丁以完成更新.",                    // 46
    u"无法启动《Morvane》启动程序!",                                  // 47
    u"日志文件: %s",                                                  // 48
    u"补丁文件不完整或已损坏,请重新下载补丁!",                        // 49
};

// Same order and count as kSimplified. A new text must go into both tables at the same index,
// because tableMessage reads both with one n. Entries 0 and 1 differ from the other table, so the
// default directory and the settings key depend on which table is selected.
const WChar* const kTraditional[kMessageCount] = {
    u"C:\\Program Files\\Quarlen\\Morvane",                                                  // 0
    u"Software\\Quarlen\\Morvane",                                                           // 1
    u"《Morvane》更新成功! ",                                                                // 2
    u"補丁包哈西值不匹配!檔可能已損壞,請聯繫官網客服!",                                      // 3
    u"補丁資訊不合法,該補丁不可用,請聯繫官網客服!",                                          // 4
    u"創建暫存檔案失敗,請聯繫官網客服!",                                                     // 5
    u"創建資源檔案物件失敗,請聯繫官網客服!",                                                 // 6
    u"錯誤",                                                                                 // 7
    u"打開臨時資源檔案失敗,請聯繫官網客服!",                                                 // 8
    u"當前版本為【%s:%d】,補丁包版本為【%s:%d】.該補丁不需要更新.",                          // 9
    u"當前版本為【%s:%d】,補丁包版本為【%s:%d】.你需要更新到【%s:%d】後才可以使用該補丁包.", // 10
    u"當前選擇的更新目錄版本資訊錯誤,請重新選擇!",                                           // 11
    u"當前選擇的更新目錄沒有發現《Morvane》版本資訊,請重新選擇!",                            // 12
    u"讀取補丁資訊失敗,該補丁不可用,請聯繫官網客服!",                                        // 13
    u"該補丁包用於更新【%s】用戶端,與你本地用戶端版本不匹配!",                               // 14
    u"更新版本資訊失敗,請聯繫官網客服!",                                                     // 15
    u"更新資源檔案失敗,請關閉正在運行的《Morvane》用戶端!",                                  // 16
    u"合併資源檔案失敗,打不開原始資源包,請聯繫官網客服!",                                    // 17
    u"合併資源檔案失敗,臨時資源檔案導出不成功,請聯繫官網客服!",                              // 18
    u"合併資源檔案失敗,內部錯誤,請聯繫官網客服!",                                            // 19
    u"請先關閉所有正在運行中的《Morvane》用戶端，等更新完成後再重新開啟",                    // 20
    u"請選擇《Morvane》安裝目錄!",                                                           // 21
    u"提取資源包失敗,請聯繫官網客服!",                                                       // 22
    u"提取資源包失敗,資源長度為,請聯繫官網客服!",                                            // 23
    u"提取資源內容失敗,請聯繫官網客服!",                                                     // 24
    u"提示",                                                                                 // 25
    u"信息",                                                                                 // 26
    u"選擇檔夾",                                                                             // 27
    u"已經有一個《Morvane》補丁程式正在運行！",                                              // 28
    u"應用程式嚮導生成的本地應用程式",                                                       // 29
    u"MVNLaunch.exe",                                                                        // 30
    u"載入補丁資訊失敗,該補丁不可用,請聯繫官網客服!",                                        // 31
    u"正在安裝資源檔案[%s]...%d%%",                                                          // 32
    u"正在更新,請耐心等待!",                                                                 // 33
    u"正在更新中…請稍候…",                                                                   // 34
    u"《Morvane》補丁更新",                                                                  // 35
    u"請選擇《Morvane》安裝目錄:",                                                           // 36
    u"當前文件",                                                                             // 37
    u"全部更新",                                                                             // 38
    u"開始更新",                                                                             // 39
    u"取消",                                                                                 // 40
    u"磁碟空間不足,請釋放磁碟空間後重新執行補丁!",                                           // 41
    u"沒有寫入《Morvane》安裝目錄的權限,請使用有權限的帳戶執行補丁!",                        // 42
    u"更新失敗,可以重新開始更新.",                                                           // 43
    u"更新完成.",                                                                            // 44
    u"正在更新,確定要取消嗎?取消後需要重新執行補丁才能完成更新.",                            // 45
    u"上次更新沒有完成,請重新執行補丁以完成更新.",                                           // 46
    u"無法啟動《Morvane》啟動程式!",                                                         // 47
    u"日誌檔案: %s",                                                                         // 48
    u"補丁檔案不完整或已損壞,請重新下載補丁!",                                               // 49
};
// Atomic so that message() on any thread never races with selectMessageTable. It starts false, so
// the simplified table is current until a selection is made.
std::atomic<bool> g_traditional{false};

} // namespace

// Each call replaces the earlier choice. Every other value, 0 included, selects the simplified
// table.
void selectMessageTable(uint32_t locale) {
    g_traditional = (locale == 0x0404 || locale == 0x0C04 || locale == 0x1404);
}

bool traditionalTable() {
    return g_traditional;
}

// An index out of range, negative ones included, returns an empty literal rather than null.
// Callers can therefore print or concatenate the result without a check; for example, n = 50
// returns "".
const WChar* tableMessage(bool traditional, int n) {
    if (n < 0 || n >= kMessageCount) return u"";
    return traditional ? kTraditional[n] : kSimplified[n];
}

// Reads the flag on every call, so a later selection changes what later calls return. Pointers
// obtained earlier keep pointing into the old table.
const WChar* message(int n) {
    return tableMessage(g_traditional, n);
}

// Copies format one character at a time and replaces each conversion with the next argument in
// order; leftover arguments are ignored. Example: "[%s]...%d%%" with {u"a.mpk", 42} gives
// "[a.mpk]...42%".
WString formatMessage(WStringView format, std::initializer_list<FormatArg> args, size_t maxChars) {
    WString out;
    // Advances once per %s or %d, even for an argument of the wrong kind, so each later conversion
    // still meets its own argument.
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        WChar c = format[i];
        // A % in the last position has nothing after it to read and is copied as is: "100%" stays
        // "100%".
        if (c != u'%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        // Pre-incrementing i makes the loop's ++i step past the conversion character as well.
        WChar conversion = format[++i];
        if (conversion == u'%') {
            out += u'%';
        } else if (conversion == u's') {
            if (next != args.end()) {
                // A number given for %s is consumed and adds nothing.
                if (next->isText()) out += next->text();
                ++next;
            }
        } else if (conversion == u'd') {
            int32_t v = 0;
            if (next != args.end()) {
                // A text given for %d is consumed and prints 0. A number prints as the signed
                // value FormatArg stored.
                if (!next->isText()) v = next->number();
                ++next;
            }
            // std::to_string yields only '-' and ASCII digits, so widening each char keeps its
            // value.
            std::string digits = std::to_string(v);
            out.append(digits.begin(), digits.end());
        } else {
            // An unknown conversion such as %x is kept as both characters and consumes no
            // argument.
            out += u'%';
            out += conversion;
        }
    }
    // The cut counts WString elements and happens after every substitution, so a long %s argument
    // can push the rest of the format out. Example: with maxChars 5, "%s!" and "abcdef" give
    // "abcde".
    if (out.size() > maxChars) out.resize(maxChars);
    return out;
}

} // namespace patcher
