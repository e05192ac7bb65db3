#pragma once
// Resources of Windows executables (PE32 and PE32+), read and written
// without the Windows API, so that patchers for Windows can be built on any
// system.
//
// The writer rebuilds the resource section from the resources the file
// already carries (dialogs, icons, string tables, the manifest, ...) and the
// ones given. Where the section is followed only by sections that nothing
// refers to by address (the base relocations and debugging data, all marked
// discardable), it is rewritten in place and those sections move up; else a
// new resource section is added at the end of the image. The header's image
// size, data directory and checksum follow the change. A signature no longer
// matches a changed file and is dropped from the directory.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace patcher {

// A resource type, name or language key: a number, or a name when `name`
// is not empty. Names are kept in upper case, as the resource compiler
// stores them and as the loader looks them up.
struct PeResName {
    uint16_t id = 0;
    std::u16string name;

    static PeResName number(uint16_t id) { return PeResName{id, {}}; }
    static PeResName text(std::u16string_view name);
    bool isName() const { return !name.empty(); }
    bool operator==(const PeResName&) const = default;
};

// Standard resource types.
constexpr uint16_t kRtIcon = 3;
constexpr uint16_t kRtDialog = 5;
constexpr uint16_t kRtString = 6;
constexpr uint16_t kRtGroupIcon = 14;
constexpr uint16_t kRtManifest = 24;

// Language neutral.
constexpr uint16_t kLangNeutral = 0;

struct PeResource {
    PeResName type;
    PeResName name;
    uint16_t language = kLangNeutral;
    uint32_t codePage = 0;
    std::string data;
};

enum class ExeKind { Unknown, Pe, Elf };

// The kind of an executable from its first bytes (at least 64 for a PE file,
// more when its DOS header is long: the whole file is always enough).
ExeKind exeKind(std::string_view image);

// Reads every resource of a PE image (the whole file). False, with the
// reason in `error`, when the file is not a PE file or its resource tree is
// damaged; a file without resources yields an empty list.
bool readPeResources(std::string_view image, std::vector<PeResource>& out, std::string& error);

// The first resource of the given type and name (any language), or null.
const PeResource* findPeResource(const std::vector<PeResource>& resources, const PeResName& type,
                                 const PeResName& name);

// Sets resources of a PE image: each given resource replaces every resource
// of its type and name (in all languages); all others are kept. False, with
// the reason in `error` and `image` unchanged, when the image cannot take
// them.
bool updatePeResources(std::string& image, const std::vector<PeResource>& resources, std::string& error);

// The checksum of the optional header as the loader of drivers checks it.
uint32_t peChecksum(std::string_view image, size_t checksumOffset);

} // namespace patcher
