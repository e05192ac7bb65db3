/*
 * Embeds resources into a patcher stub in the form its executable kind needs. `writePatcher` reads
 * the stub's header kind and hands ELF stubs to `writeWithResources`. PE stubs go to
 * `writePePatcher`, which converts the resources into PE resources first. It then uses the
 * system's resource update on Windows, or rewrites the image in memory with `updatePeResources`
 * and writes it out.
 */
#include "core/PatcherImage.h"

#include <algorithm>

#include "core/WholeFile.h"
#include "kest/base/Env.h"

namespace patcher {
namespace {

// The resources as PE resources: types by their (upper-case) names, language neutral.
bool toPeResources(const std::vector<NewResource>& resources, std::vector<PeResource>& out, std::string& error) {
    // Every resource becomes a numbered name under a text type. The type text is upper-cased by
    // `PeResName::text`, so a type that yields no usable name, such as an empty one, stops the
    // whole conversion.
    for (const NewResource& r : resources) {
        PeResource pe;
        pe.type = PeResName::text(kest::fromUtf8(r.type));
        pe.name = PeResName::number(r.id);
        if (!pe.type.isName()) {
            error = "resource type name not usable: " + r.type;
            return false;
        }
        // A resource file, when given, takes precedence over any inline bytes.
        if (!r.file.empty()) {
            if (!readWholeFile(r.file, pe.data)) {
                error = "cannot read the resource file " + kest::toUtf8(r.file);
                return false;
            }
        } else {
            pe.data = r.bytes;
        }
        out.push_back(std::move(pe));
    }
    return true;
}

bool writePePatcher(const kest::WString& stub, const kest::WString& out, const std::vector<NewResource>& resources,
                    std::string& error) {
    std::vector<PeResource> pe;
    if (!toPeResources(resources, pe, error)) return false;
#ifdef _WIN32
    // The system update would delete a resource given no data, so a single empty resource sends
    // the whole set through the in-memory writer instead.
    const bool anyEmpty = std::any_of(pe.begin(), pe.end(), [](const PeResource& r) { return r.data.empty(); });
    if (!anyEmpty) return writePatcherWin32(stub, out, pe, error);
#endif
    std::string image;
    if (!readWholeFile(stub, image)) {
        error = "cannot read the patcher executable " + kest::toUtf8(stub);
        return false;
    }
    // The error text from `updatePeResources` is prefixed with the stub path so the message names
    // the file.
    if (!updatePeResources(image, pe, error)) {
        error = kest::toUtf8(stub) + ": " + error;
        return false;
    }
    if (!writeWholeFile(out, image)) {
        error = "cannot write " + kest::toUtf8(out);
        return false;
    }
    return true;
}

} // namespace

// An unreadable file is reported as `Unknown`, the same as a file of no known kind.
ExeKind stubKind(const kest::WString& path) {
    std::string image;
    return readWholeFile(path, image) ? exeKind(image) : ExeKind::Unknown;
}

bool writePatcher(const kest::WString& stub, const kest::WString& out, const std::vector<NewResource>& resources,
                  std::string& error) {
    switch (stubKind(stub)) {
    case ExeKind::Pe:
        return writePePatcher(stub, out, resources, error);
    case ExeKind::Elf:
        return writeWithResources(stub, out, resources, error);
    case ExeKind::Unknown:
        break;
    }
    error = kest::toUtf8(stub) + " is no Windows (PE) or ELF executable";
    return false;
}

} // namespace patcher
