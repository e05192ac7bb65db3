#pragma once
// What a patch carries beyond entries to merge or extract: installed files
// and installed package entries to delete, and files that must be
// executable. Each list travels as a small text entry of the patch package,
// so the patch stays a plain package for every reader of the format. A
// patcher that does not know the lists extracts them as two small text
// files at the top of the installation and changes nothing else: no game
// file has these names, and neither name contains ".MPK".
//
//   "(deletions)"    UTF-8, one line per deletion, each ending in CR LF:
//                      NAME            a file of the installation
//                      PACKAGE|ENTRY   the entry ENTRY of the installed package PACKAGE
//                    ('|' never occurs in a file name, so the first one splits)
//   "(executables)"  UTF-8, one NAME per line: files that get execute permission
//
// Names use '\' between folders, as entry names do.
#include <string>
#include <string_view>
#include <vector>

#include "kest/base/String.h"

namespace patcher {

inline constexpr kest::WStringView kDeletionsName = u"(deletions)";
inline constexpr kest::WStringView kExecutablesName = u"(executables)";

struct Deletion {
    kest::WString file;  // the installed file, or the installed package
    kest::WString entry; // the entry of that package; empty: the file itself

    bool operator==(const Deletion& o) const { return file == o.file && entry == o.entry; }
};

// True for the names of the two list entries.
bool isPatchListName(kest::WStringView name);

// The text of a list entry: one line per name, CR LF after each.
std::string formatNameList(const std::vector<kest::WString>& names);
// The names of a list entry's text; blank lines are skipped, a missing final
// line end is accepted.
std::vector<kest::WString> parseNameList(std::string_view text);

std::string formatDeletions(const std::vector<Deletion>& deletions);
std::vector<Deletion> parseDeletions(std::string_view text);

} // namespace patcher
