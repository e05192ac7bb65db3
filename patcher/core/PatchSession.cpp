/*
 * Loads the patch description from the executable's resource and decides from the installation's
 * version scheme XML whether the patch applies. It also supplies the version-number parser and the
 * SHA-1 file digest the worker uses. loadPatchInfo ends the process when the resource is unusable.
 * checkVersion first resets `verdict`, then leaves in it the reason for whichever exit it takes,
 * showing a message box for each refusal.
 */
#include "core/PatchSession.h"

#include <tinyxml.h>

#include <memory>
#include <vector>

#include "core/InstallPath.h"
#include "core/Messages.h"
#include "core/WholeFile.h"
#include "kest/base/Api.h"
#include "kest/base/Digest.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"

namespace patcher {
namespace {

constexpr WStringView kModule = u"UnknownModule";

void showOk(IPlatform& platform, IPatchView* owner, WStringView text, WStringView caption) {
    platform.messageBox(owner, text, caption, Buttons::Ok);
}

bool isUtf8Name(std::string_view enc) {
    std::string lower;
    // Only ASCII letters are lowered, so "UTF-8" and "Utf8" match, while other spellings such as
    // "utf_8" do not.
    for (char c : enc) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return lower == "utf-8" || lower == "utf8";
}

} // namespace

bool PatchSession::loadPatchInfo(IPlatform& platform, IPatchView* owner) {
    Resource res = platform.findResource(kPatchInfoType, kPatchInfoId);
    // The value -1 means usable. The tests run in order, so a missing resource is reported as
    // missing even though its size is also wrong.
    int failure = -1;
    if (!res.found)
        failure = MSG_INFO_MISSING;
    else if (res.size != kPatchInfoSize)
        failure = MSG_INFO_SIZE;
    else if (!res.data)
        failure = MSG_INFO_DATA;
    if (failure >= 0) {
        KEST_TRACE_MODULE(kModule, kest::TRACE_ERROR,
                          u"loadPatchInfo, patch description not usable, size: " + kest::toWString(res.size));
        // Without its data the patcher file itself is short or damaged,
        // most often an interrupted download.
        showOk(platform, owner, WString(message(failure)) + u"\n" + message(MSG_PATCH_DAMAGED), platform.appName());
        // The false return is reached only if exitProcess comes back to its caller.
        platform.exitProcess(0);
        return false;
    }
    std::copy(res.data, res.data + kPatchInfoSize, info.bytes.begin());
    return true;
}

bool PatchSession::checkVersion(IPlatform& platform, IPatchView* owner) {
    // Reset first, so an early return on an empty directory leaves None, as the enum describes.
    verdict = VersionVerdict::None;
    if (installDir.empty()) return false;
    // The separator is appended to the session's own installDir, so the worker and later checks
    // see the completed path.
    if (installDir.back() != kest::kPathSeparator) installDir += kest::kPathSeparator;
    const WString appName = platform.appName();
    const WString schemePath = resolveInstalledPath(installDir, kSchemeFile);
    // Set before loading, so every refusal up to the client lookup, including a missing root or a
    // missing local_version, leaves Unreadable as the verdict.
    verdict = VersionVerdict::Unreadable;

    std::string text;
    TiXmlDocument doc;
    // The scheme file is read only if it is at most 1 GiB (1 << 30 bytes).
    bool loaded = readWholeFile(schemePath, text, uint64_t(1) << 30);
    if (loaded) {
        // The XML parser steps over a UTF-8 sequence by the length its lead
        // byte announces, without looking for the terminator inside it: on a
        // damaged file it would step past the end of the text. NUL padding
        // keeps every such step inside the buffer, where it stops.
        const size_t length = text.size();
        text.append(16, '\0');
        // Thanks to the comma operator, Parse's return value is ignored and only Error() decides.
        // The resize that follows restores the original text for the byte-order-mark test below.
        loaded = (doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UNKNOWN), !doc.Error());
        text.resize(length);
    }
    if (!loaded) {
        KEST_TRACE_MODULE(kModule, kest::TRACE_WARNING, u"checkVersion, version file not loadable: " + schemePath);
        showOk(platform, owner, message(MSG_VERSION_MISSING), appName);
        return false;
    }

    // UTF-8 with a byte-order mark, a declaration naming UTF-8 or no
    // encoding, or no declaration at all; the ANSI code page otherwise.
    bool utf8 = true;
    // A UTF-8 byte-order mark keeps utf8 true without consulting any declaration.
    if (text.compare(0, 3, "\xEF\xBB\xBF") != 0) {
        for (const TiXmlNode* n = doc.FirstChild(); n; n = n->NextSibling()) {
            if (const TiXmlDeclaration* decl = n->ToDeclaration()) {
                const char* enc = decl->Encoding();
                utf8 = !enc || !*enc || isUtf8Name(enc);
                break;
            }
            // A declaration is honoured only before the first element; one that follows the root
            // element is ignored.
            if (n->ToElement()) break;
        }
    }
    auto toWide = [utf8](const char* s) -> WString {
        if (!s) return WString();
        return utf8 ? kest::fromUtf8(s) : kest::ansiToWString(s);
    };

    const TiXmlElement* root = doc.RootElement();
    if (!root) {
        showOk(platform, owner, message(MSG_VERSION_BAD), appName);
        return false;
    }

    const WString client = info.clientName();
    uint32_t installed = 0;
    const TiXmlElement* match = nullptr;
    for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const char* name = e->Attribute("name");
        // Each name attribute is decoded in the chosen encoding and compared with the patch's
        // client name without regard to case. The first match wins.
        if (name && kest::equalsNoCase(toWide(name), client)) {
            match = e;
            break;
        }
    }
    if (match) {
        const TiXmlElement* local = match->FirstChildElement("local_version");
        if (!local) {
            showOk(platform, owner, message(MSG_VERSION_BAD), appName);
            return false;
        }
        installed = parseVersionNumber(local->Attribute("ver"));
    } else {
        // With no matching element the check goes on with installed at 0. If fromVersion is 0 the
        // patch is then accepted after this box; otherwise TooOld follows with a second box.
        showOk(platform, owner, formatMessage(message(MSG_CLIENT_MISMATCH), {client}), appName);
    }

    const uint32_t from = info.fromVersion();
    const uint32_t to = info.toVersion();
    // An installed version equal to toVersion passes this test. For example, with from 5 and to 7,
    // an installed 7 is accepted, 8 is TooNew and 4 is TooOld.
    if (installed > to) {
        verdict = VersionVerdict::TooNew;
        showOk(platform, owner, formatMessage(message(MSG_VERSION_NEWER), {client, installed, client, to}),
               message(MSG_CAPTION_NOTE));
        return false;
    }
    if (installed < from) {
        verdict = VersionVerdict::TooOld;
        showOk(platform, owner,
               formatMessage(message(MSG_VERSION_OLDER), {client, installed, client, from, client, from}),
               message(MSG_CAPTION_NOTE));
        return false;
    }
    verdict = VersionVerdict::Accepted;
    return true;
}

uint32_t parseVersionNumber(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    bool negative = false;
    // A sign is consumed even when no digit follows it, so "-" and "+x" give 0.
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10u + uint32_t(*p++ - '0');
    // Unsigned negation wraps, so "-1" gives 0xFFFFFFFF and "-0" gives 0.
    return negative ? 0u - value : value;
}

bool computeFileDigest(WStringView path, WString& out) {
    auto file = kest::Env::Default()->openFile(path, kest::ENV_READ | kest::ENV_SHARE_READ | kest::ENV_OPEN_EXISTING);
    if (!file) {
        KEST_TRACE_MODULE(kModule, kest::TRACE_WARNING, u"computeFileDigest, cannot open: " + WString(path));
        return false;
    }
    kest::Sha1 sha1;
    // One 1 MiB buffer is reused for every read, so memory stays bounded whatever the file's size.
    std::vector<uint8_t> buffer(1 << 20);
    for (;;) {
        int64_t n = file->read(buffer.data(), buffer.size());
        if (n < 0) {
            KEST_TRACE_MODULE(kModule, kest::TRACE_WARNING, u"computeFileDigest, read error: " + WString(path));
            return false;
        }
        if (n == 0) break;
        // A failed update returns without touching `out`, like every other failure in this
        // function.
        if (!sha1.update(buffer.data(), size_t(n))) return false;
    }
    kest::Sha1::Digest md;
    if (!sha1.finish(md)) return false;
    static const char16_t kHex[] = u"0123456789ABCDEF";
    WString hex;
    hex.reserve(40);
    // Each byte gives two upper-case digits, high nibble first, so 0x3A becomes "3A". The 20 bytes
    // of a SHA-1 give the 40 digits the patch description stores.
    for (uint8_t byte : md) {
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
    }
    // `out` is assigned only here, after the digest is complete.
    out = hex;
    return true;
}

} // namespace patcher
