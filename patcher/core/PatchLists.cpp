/*
 * Turns the deletion and executable lists into their CR LF text and back again. Deletions reuse
 * the plain name list, and each line may carry a '|' between a package file and one of its
 * entries.
 */
#include "core/PatchLists.h"

namespace patcher {

namespace {
constexpr char16_t kEntrySeparator = u'|';
}

bool isPatchListName(kest::WStringView name) {
    return name == kDeletionsName || name == kExecutablesName;
}

std::string formatNameList(const std::vector<kest::WString>& names) {
    std::string text;
    for (const kest::WString& name : names) text += kest::toUtf8(name) + "\r\n";
    return text;
}

std::vector<kest::WString> parseNameList(std::string_view text) {
    std::vector<kest::WString> names;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A line ending in LF alone is accepted too, and empty or lone-CR lines are dropped. For
        // example, "a\r\n\r\nb" gives {a, b}.
        if (!line.empty()) names.push_back(kest::fromUtf8(line));
        start = end + 1;
    }
    return names;
}

std::string formatDeletions(const std::vector<Deletion>& deletions) {
    std::vector<kest::WString> lines;
    // An empty entry is written as the bare file name, so parsing the text again gives back the
    // same Deletion.
    for (const Deletion& d : deletions) lines.push_back(d.entry.empty() ? d.file : d.file + kEntrySeparator + d.entry);
    return formatNameList(lines);
}

std::vector<Deletion> parseDeletions(std::string_view text) {
    std::vector<Deletion> deletions;
    for (const kest::WString& line : parseNameList(text)) {
        const size_t bar = line.find(kEntrySeparator);
        // Only the first '|' splits, so "X.MPK|a|b" gives file "X.MPK" and entry "a|b". A line
        // whose '|' is first or last, such as "|a" or "a|", is dropped rather than kept as a
        // whole-file deletion.
        if (bar == kest::WString::npos)
            deletions.push_back({line, {}});
        else if (bar > 0 && bar + 1 < line.size())
            deletions.push_back({line.substr(0, bar), line.substr(bar + 1)});
    }
    return deletions;
}

} // namespace patcher
