#pragma once
// Resources appended to an executable. The patch builder copies the patcher
// executable and appends the resources after it; the patcher finds them at
// the end of its own file. All integers are little-endian.
//
//   [executable][data of resource 1]...[data of resource n][table][trailer]
//
//   table:   n entries of 32 bytes
//            0  16  type    ASCII, NUL-padded ("MPK", "PATCH_INFO")
//            16  4  id
//            20  4  size    bytes of data
//            24  8  offset  of the data from the start of the file
//   trailer: 32 bytes, the last bytes of the file
//            0   8  areaStart    end of the executable proper (first data byte)
//            8   8  tableOffset  start of the table
//            16  4  count        entries in the table
//            20  4  version      1
//            24  8  magic        "PATCHRES"
//
// A reader checks that the trailer ends the file, that the table lies just
// before it and that every resource lies between areaStart and the table.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kest/base/String.h"

namespace patcher {

constexpr size_t kResourceEntrySize = 32;
constexpr size_t kResourceTrailerSize = 32;
constexpr size_t kResourceTypeSize = 16;
constexpr uint32_t kResourceVersion = 1;
inline constexpr char kResourceMagic[8] = {'P', 'A', 'T', 'C', 'H', 'R', 'E', 'S'};

struct ResourceEntry {
    std::string type;
    uint16_t id = 0;
    uint32_t size = 0;
    uint64_t offset = 0;
};

// Reads `size` bytes at `offset` of the file; false when it cannot.
using ReadAtFn = std::function<bool(uint64_t offset, void* buffer, size_t size)>;

// Reads the resource table of a file of `fileSize` bytes. Returns false
// when the file carries no (sound) table; `areaStart` is then the file size.
bool readResourceTable(const ReadAtFn& readAt, uint64_t fileSize, std::vector<ResourceEntry>& out, uint64_t& areaStart);

// The first entry of the given type and id, or null.
const ResourceEntry* findResourceEntry(const std::vector<ResourceEntry>& entries, std::string_view type, uint16_t id);

// One resource to append: its data comes from a file, or is given in memory.
struct NewResource {
    std::string type;
    uint16_t id = 0;
    kest::WString file; // used when not empty
    std::string bytes;  // used when `file` is empty
};

// Writes `out`: the executable `stub` without any resources it already
// carries, followed by the resources. False, with the reason in `error`,
// when a file cannot be read or written or a type name is too long.
bool writeWithResources(const kest::WString& stub, const kest::WString& out, const std::vector<NewResource>& resources,
                        std::string& error);

} // namespace patcher
