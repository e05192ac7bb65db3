/*
 * Opens a built patcher, finds the two resources it carries and prints what the patcher would do
 * with them. printPatcherInfo looks at the first bytes to choose between readPe, which loads the
 * whole image and walks its PE resource directory, and readAppended, which reads the table
 * appended to an ELF stub. Both fill one Carried record through the same seek-and-read callback.
 * The description is printed, the package is hashed with sha1Hex and compared with the digest the
 * description holds, and the package is then opened in memory so each entry is shown with the
 * action it leads to, the two list entries being read through entryText.
 */
#include "PatcherInfo.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "BuildDiff.h"
#include "core/PatchInfo.h"
#include "kest/base/Digest.h"
#include "core/PatchLists.h"
#include "core/PatchSession.h"
#include "core/PeResources.h"
#include "core/ResourceTrailer.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStream.h"

namespace mkpatch {
namespace {

// Returns the SHA-1 of data as uppercase hex, two digits per byte with the high nibble first (a
// byte 0x3C gives "3C"), or an empty string when the digest cannot be computed.
std::string sha1Hex(const std::vector<uint8_t>& data) {
    // The library's digest: the system's own on every platform.
    kest::Sha1 sha1;
    kest::Sha1::Digest md;
    if (!sha1.update(data.data(), data.size()) || !sha1.finish(md)) return std::string();
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t byte : md) {
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    }
    return out;
}

// Reads a whole entry of the open package; an entry that is missing, will not open or cannot be
// read gives an empty string, as does an entry of zero length.
std::string entryText(kest::IPkgOperation& pkg, kest::WStringView name) {
    std::unique_ptr<kest::PkgStream> s(pkg.openFile(WString(name)));
    if (!s || !s->open(kest::OpenRead | kest::ShareRead | kest::OpenExisting)) return std::string();
    std::string text(s->getLength(), '\0');
    if (!text.empty() && !s->read(text.data(), uint32_t(text.size()))) return std::string();
    return text;
}

// The two resources a patcher carries, from either form.
struct Carried {
    // False unless the PATCH_INFO resource exists with exactly kPatchInfoSize bytes and those
    // bytes were read into info.
    bool haveInfo = false;
    patcher::PatchInfo info;
    std::vector<uint8_t> package; // empty when missing or empty
    uint64_t patchBytes = 0;      // what the patch adds to the stub
};

// An ELF patcher: the table appended to the stub.
bool readAppended(const patcher::ReadAtFn& readAt, uint64_t size, Carried& out) {
    std::vector<patcher::ResourceEntry> table;
    uint64_t areaStart = 0;
    if (!patcher::readResourceTable(readAt, size, table, areaStart)) return false;
    // Everything from the start of the resource area to the end of the file counts as the patch,
    // so the stub is the first areaStart bytes.
    out.patchBytes = size - areaStart;
    const patcher::ResourceEntry* info = patcher::findResourceEntry(table, "PATCH_INFO", patcher::kPatchInfoId);
    out.haveInfo = info && info->size == patcher::kPatchInfoSize &&
                   readAt(info->offset, out.info.bytes.data(), out.info.bytes.size());
    const patcher::ResourceEntry* mpk = patcher::findResourceEntry(table, "MPK", patcher::kPackageId);
    // The buffer is sized first and cleared again when the read fails, so an unreadable package
    // shows up the same as a missing one.
    out.package.resize(mpk ? mpk->size : 0);
    if (mpk && !out.package.empty() && !readAt(mpk->offset, out.package.data(), out.package.size()))
        out.package.clear();
    return true;
}

// A Windows patcher: the resources of its PE resource directory.
bool readPe(const patcher::ReadAtFn& readAt, uint64_t size, Carried& out, std::string& error) {
    // The whole image is held in memory, since the PE resource parser works on the full byte
    // string.
    std::string image(size, '\0');
    if (!readAt(0, image.data(), image.size())) {
        error = "not readable";
        return false;
    }
    std::vector<patcher::PeResource> resources;
    if (!patcher::readPeResources(image, resources, error)) return false;
    const patcher::PeResource* info = patcher::findPeResource(resources, patcher::PeResName::text(u"PATCH_INFO"),
                                                              patcher::PeResName::number(patcher::kPatchInfoId));
    const patcher::PeResource* mpk = patcher::findPeResource(resources, patcher::PeResName::text(u"MPK"),
                                                             patcher::PeResName::number(patcher::kPackageId));
    // A description of any other size is treated as absent and its bytes are not copied.
    out.haveInfo = info && info->data.size() == patcher::kPatchInfoSize;
    if (out.haveInfo) std::copy(info->data.begin(), info->data.end(), out.info.bytes.begin());
    if (mpk) out.package.assign(mpk->data.begin(), mpk->data.end());
    // Here the patch size is the sum of the two resources' data; the bytes the resource directory
    // itself takes are not counted.
    out.patchBytes = (info ? info->data.size() : 0) + (mpk ? mpk->data.size() : 0);
    return true;
}

} // namespace

int printPatcherInfo(const std::string& path) {
    // The argument is UTF-8, so it goes through u8string to keep non-ASCII names intact.
    const fs::path patcherFile(std::u8string(path.begin(), path.end()));
    std::error_code ec;
    const uint64_t size = fs::file_size(patcherFile, ec);
    std::ifstream in(patcherFile, std::ios::binary);
    // A failed file_size and a stream that will not open are reported alike; the error code's
    // message is used when there is one.
    if (ec || !in) {
        std::fprintf(stderr, "mkpatch: cannot open %s: %s\n", path.c_str(), ec ? ec.message().c_str() : "not readable");
        return 1;
    }
    // The stream state is cleared before each seek so that one failed read, such as a short read
    // at the end of the file, does not make every later read fail too.
    const patcher::ReadAtFn readAt = [&in](uint64_t offset, void* buffer, size_t n) {
        in.clear();
        in.seekg(std::streamoff(offset));
        return bool(in.read(static_cast<char*>(buffer), std::streamsize(n)));
    };
    char head[4096] = {};
    // At most the first 4096 bytes decide the kind, and a shorter file is read whole. Anything not
    // recognised as PE, an unreadable head included, is tried as an ELF stub with appended
    // resources.
    const size_t headSize = size < sizeof(head) ? size_t(size) : sizeof(head);
    const bool pe =
        readAt(0, head, headSize) && patcher::exeKind(std::string_view(head, headSize)) == patcher::ExeKind::Pe;
    Carried carried;
    std::string error;
    if (pe && !readPe(readAt, size, carried, error)) {
        std::fprintf(stderr, "mkpatch: %s carries no patch (%s)\n", path.c_str(), error.c_str());
        return 1;
    }
    if (!pe && !readAppended(readAt, size, carried)) {
        std::fprintf(stderr, "mkpatch: %s carries no patch (no resource table)\n", path.c_str());
        return 1;
    }
    std::printf("patcher: %s\nkind: %s\nsize: %llu bytes (the stub %llu, the patch %llu)\n", path.c_str(),
                pe ? "Windows (PE resources)" : "ELF (appended resources)", (unsigned long long)size,
                (unsigned long long)(size - carried.patchBytes), (unsigned long long)carried.patchBytes);

    const patcher::PatchInfo& info = carried.info;
    const bool haveInfo = carried.haveInfo;
    if (haveInfo)
        std::printf("client: %s\nfrom: %u\nto: %u\ndigest: %s\n", info.clientNameUtf8().c_str(), info.fromVersion(),
                    info.toVersion(), info.packageDigest().c_str());
    else
        std::printf("description: missing or not %zu bytes: the patcher refuses to run\n", patcher::kPatchInfoSize);

    const std::vector<uint8_t>& data = carried.package;
    if (data.empty()) {
        std::printf("package: missing or empty: the patcher refuses to run\n");
        return 1;
    }
    // The hex SHA-1 of the carried bytes is compared with the description's digest text; a
    // mismatch is printed, but the exit status stays 0.
    const std::string digest = sha1Hex(data);
    if (haveInfo)
        std::printf("digest check: %s\n", digest == info.packageDigest()
                                              ? "the package matches"
                                              : ("MISMATCH, the package is " + digest).c_str());
    kest::PkgOperationPtr pkg(kest::createPkgOperation());
    // The package is opened from the memory buffer, with its size passed as 32 bits.
    if (!pkg || !pkg->openPackage(data.data(), uint32_t(data.size()))) {
        std::printf("package: %zu bytes that do not open as a package\n", data.size());
        return 1;
    }
    const std::vector<WString> names = pkg->getFileList();
    // The count leaves out one name for the "(listfile)" entry, which the loop below also skips.
    std::printf("package: %zu bytes, %zu entries\n", data.size(), names.empty() ? size_t(0) : names.size() - 1);
    bool scheme = false;
    for (const WString& name : names) {
        if (name == u"(listfile)") continue;
        const std::string shown = kest::toUtf8(name);
        const kest::PkgBlockEntry* b = pkg->getBlockEntry(name);
        const unsigned long long bytes = b ? b->fSize : 0;
        // The version file is matched without regard to ASCII case and only noted here, so it is
        // listed after every other entry.
        if (kest::asciiUpper(name) == patcher::kSchemeFile) {
            scheme = true;
        } else if (name == patcher::kDeletionsName) {
            // The deletion list gives one line per deletion: a whole file when the entry part is
            // empty, else one entry of that file's package.
            for (const patcher::Deletion& d : patcher::parseDeletions(entryText(*pkg, name))) {
                if (d.entry.empty())
                    std::printf("  delete               %s\n", kest::toUtf8(d.file).c_str());
                else
                    std::printf("  delete from %s   %s\n", kest::toUtf8(d.file).c_str(), kest::toUtf8(d.entry).c_str());
            }
        } else if (name == patcher::kExecutablesName) {
            for (const WString& file : patcher::parseNameList(entryText(*pkg, name)))
                std::printf("  make executable      %s\n", kest::toUtf8(file).c_str());
        } else if (isInnerPackageName(name)) {
            // Names isInnerPackageName accepts are merged into the installed package of the same
            // name; every other entry is extracted as a file.
            std::printf("  merge into           %s (%llu bytes; extracted when not installed)\n", shown.c_str(), bytes);
        } else {
            std::printf("  extract              %s (%llu bytes)\n", shown.c_str(), bytes);
        }
    }
    if (scheme)
        std::printf("  extract last         %s (only when every merge succeeded)\n",
                    kest::toUtf8(patcher::kSchemeFile).c_str());
    else
        std::printf("  no %s: the installation's version stays as it is\n", kest::toUtf8(patcher::kSchemeFile).c_str());
    // Reaching here means the package opened; the status is 0 whether or not the description was
    // present or the digest matched.
    return 0;
}

} // namespace mkpatch
