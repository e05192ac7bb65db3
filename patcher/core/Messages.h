#pragma once
// The two message tables of the patcher (simplified and traditional
// Chinese, 41 texts each) and the one current table of the process.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "kest/base/String.h"

namespace patcher {

using kest::WChar;
using kest::WString;
using kest::WStringView;

constexpr int kMessageCount = 50;

// Indexes of the texts that carry a meaning beyond being shown.
enum MessageId : int {
    MSG_DEFAULT_DIR = 0, // default installation directory
    MSG_REG_KEY = 1,     // settings key under the current user
    MSG_PATCH_DONE = 2,
    MSG_DIGEST_MISMATCH = 3,
    MSG_INFO_SIZE = 4,
    MSG_TEMP_FAILED = 5,
    MSG_PKG_OBJECT = 6,
    MSG_CAPTION_ERROR = 7,
    MSG_PKG_OPEN = 8,
    MSG_VERSION_NEWER = 9,
    MSG_VERSION_OLDER = 10,
    MSG_VERSION_BAD = 11,
    MSG_VERSION_MISSING = 12,
    MSG_INFO_MISSING = 13,
    MSG_CLIENT_MISMATCH = 14,
    MSG_SCHEME_FAILED = 15,
    MSG_EXTRACT_FAILED = 16,
    MSG_MERGE_OPEN = 17,
    MSG_MERGE_EXPORT = 18,
    MSG_MERGE_FAILED = 19,
    MSG_CLOSE_CLIENT = 20,
    MSG_CHOOSE_DIR = 21,
    MSG_RES_MISSING = 22,
    MSG_RES_EMPTY = 23,
    MSG_RES_DATA = 24,
    MSG_CAPTION_NOTE = 25,
    MSG_CAPTION_INFO = 26,
    MSG_BROWSE_TITLE = 27,
    MSG_ALREADY_RUNNING = 28,
    MSG_PROFILE_KEY = 29,
    MSG_LAUNCHER = 30,
    MSG_INFO_DATA = 31,
    MSG_MERGE_PROGRESS = 32,
    MSG_UPDATING = 33,
    MSG_BUSY = 34,
    MSG_TITLE = 35,
    MSG_DIR_LABEL = 36,
    MSG_FILE_LABEL = 37,
    MSG_TOTAL_LABEL = 38,
    MSG_START = 39,
    MSG_CANCEL = 40,
    MSG_DISK_FULL = 41,     // the temporary folder or the installation is short of space
    MSG_NO_PERMISSION = 42, // the installation cannot be written by this user
    MSG_RUN_FAILED = 43,    // status line: the run failed and may be started again
    MSG_RUN_DONE = 44,      // status line: the run completed
    MSG_CANCEL_RUN = 45,    // Yes/No: cancel a run that is under way
    MSG_INTERRUPTED = 46,   // the previous run did not end: run the patch again
    MSG_LAUNCH_FAILED = 47, // the launcher could not be started
    MSG_LOG_FILE = 48,      // the line naming the run's log file
    MSG_PATCH_DAMAGED = 49  // the patcher's own data is missing or incomplete
};

// Chooses the current table once from a Windows locale number: 0x0404
// (Taiwan), 0x0C04 (Hong Kong) and 0x1404 (Macau) write the traditional
// script and take the traditional table; every other locale, 0x0804 and
// 0x1004 (Singapore, simplified script) among them, the simplified one.
void selectMessageTable(uint32_t locale);

// True when the traditional table is current.
bool traditionalTable();

// Message n of the current table (empty for an index outside the table).
const WChar* message(int n);

// Message n of a given table (empty for an index outside the table).
const WChar* tableMessage(bool traditional, int n);

// One argument of a formatted message: a text for %s, a 32-bit integer for
// %d (shown signed, as the format prescribes).
class FormatArg {
public:
    FormatArg(WStringView s) : m_text(s), m_isText(true) {}
    FormatArg(const WString& s) : m_text(s), m_isText(true) {}
    FormatArg(const WChar* s) : m_text(s ? WStringView(s) : WStringView()), m_isText(true) {}
    FormatArg(int32_t v) : m_number(v) {}
    FormatArg(uint32_t v) : m_number(static_cast<int32_t>(v)) {}

    bool isText() const { return m_isText; }
    WStringView text() const { return m_text; }
    int32_t number() const { return m_number; }

private:
    WStringView m_text;
    int32_t m_number = 0;
    bool m_isText = false;
};

// Formats a message with %s, %d and %% and cuts the result to maxChars
// characters. A conversion without its argument, or with an argument of the
// other kind, formats as empty text / 0.
WString formatMessage(WStringView format, std::initializer_list<FormatArg> args, size_t maxChars = 255);

} // namespace patcher
