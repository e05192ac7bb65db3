#include "core/TempFiles.h"

#include <random>
#include <string>
#include <vector>

#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"

namespace patcher {
namespace {

using kest::WChar;

constexpr WStringView kModule = u"UnknownModule";
constexpr WStringView kTempMark = u"~mvn";
// Names already taken are tried again with other letters, this many times.
constexpr int kNameAttempts = 100;

WString randomLetters(std::mt19937& random, size_t count) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
    WString out;
    for (size_t i = 0; i < count; ++i) out += WChar(kLetters[pick(random)]);
    return out;
}

bool isPatcherPrefix(WStringView name) {
    return name.substr(0, 3) == u"pat" || name.substr(0, 3) == u"mpk";
}

} // namespace

WString tempFilePrefix(WStringView prefix, uint32_t pid) {
    WString out(prefix.substr(0, 3));
    out.append(kTempMark);
    for (char c : std::to_string(pid)) out += WChar(c);
    return out + u"~";
}

int64_t tempFileOwner(WStringView name) {
    if (name.size() < 3 || name.substr(3, kTempMark.size()) != kTempMark) return -1;
    const WStringView rest = name.substr(3 + kTempMark.size());
    const size_t end = rest.find(u'~');
    if (end == 0 || end == WStringView::npos || end > 10) return -1;
    int64_t pid = 0;
    for (WChar c : rest.substr(0, end)) {
        if (c < u'0' || c > u'9') return -1;
        pid = pid * 10 + (c - u'0');
    }
    return pid > int64_t(UINT32_MAX) ? -1 : pid;
}

WString makeOwnedTempFile(WStringView prefix) {
    kest::Env* env = kest::Env::Default();
    const WString start = tempFilePrefix(prefix, env->processId());
    const WString dir = env->tempDirectory();
    std::random_device seed;
    std::mt19937 random(seed());
    uint32_t error = 0;
    for (int i = 0; i < kNameAttempts; ++i) {
        const WString path = kest::addSlash(dir) + start + randomLetters(random, 6);
        if (env->createNewFile(path)) return path;
        // The caller names the cause (disk full, access denied) from this error,
        // which the look at the name below would overwrite.
        error = env->lastError();
        // Only a name already taken is worth another try.
        if (!env->exists(path)) break;
    }
    KEST_TRACE_MODULE(kModule, kest::TRACE_WARNING, u"makeOwnedTempFile, cannot create a file in: " + dir);
    env->setLastError(error);
    return WString();
}

void removeStaleTempFiles() {
    kest::Env* env = kest::Env::Default();
    const WString dir = env->tempDirectory();
    std::vector<kest::EnvDirEntry> entries;
    if (!env->listDirectory(dir, entries)) return;
    const uint32_t self = env->processId();
    for (const kest::EnvDirEntry& e : entries) {
        if (e.isDir || e.isLink || !isPatcherPrefix(e.name)) continue;
        const int64_t pid = tempFileOwner(e.name);
        // A patcher that still runs (or a process of another user) keeps its files.
        if (pid <= 0 || uint32_t(pid) == self || env->processRunning(uint32_t(pid))) continue;
        const WString path = kest::addSlash(dir) + e.name;
        KEST_TRACE_MODULE(kModule, kest::TRACE_INFO, u"removeStaleTempFiles: " + path);
        env->deleteFile(path);
    }
}

} // namespace patcher
