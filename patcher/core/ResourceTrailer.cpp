/*
 * Appends named resources to a copy of an executable and reads them back, using a trailer at the
 * end of the file rather than the PE resource section. The file is laid out as the executable's
 * own bytes, then each resource's data back to back, then a table of fixed-size entries
 * (NUL-padded type name, id, size, data offset), then the trailer holding the data start, table
 * offset, entry count, version and magic. readResourceTable parses that layout through a
 * caller-supplied read function. writeWithResources copies the stub only up to its existing
 * resource area, so earlier appended resources are replaced rather than stacked, then writes data,
 * table and trailer in that order.
 */
#include "core/ResourceTrailer.h"

#include <cstring>

#include "kest/base/Env.h"

namespace patcher {
namespace {

// Little-endian, the same byte order put32 and put64 write.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t le64(const uint8_t* p) {
    return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32;
}

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char(v >> (8 * i));
}

void put64(std::string& out, uint64_t v) {
    put32(out, uint32_t(v));
    put32(out, uint32_t(v >> 32));
}

// Loops because a write may accept fewer bytes than asked; a zero or negative count ends the copy
// as a failure.
bool writeAll(kest::EnvFile& file, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size) {
        int64_t n = file.write(p, size);
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// Copies `size` bytes from `from` (at its current position) to `to`.
bool copyBytes(kest::EnvFile& from, kest::EnvFile& to, uint64_t size) {
    // Copies in 1 MiB chunks; a read that returns zero before `size` bytes are copied means the
    // source is shorter than expected and fails the copy.
    std::vector<uint8_t> buffer(1 << 20);
    while (size) {
        size_t want = size_t(std::min<uint64_t>(size, buffer.size()));
        int64_t n = from.read(buffer.data(), want);
        if (n <= 0) return false;
        if (!writeAll(to, buffer.data(), size_t(n))) return false;
        size -= uint64_t(n);
    }
    return true;
}

} // namespace

// On every failure `out` is empty and `areaStart` is `fileSize`, so a caller that ignores the
// result treats the whole file as executable bytes.
bool readResourceTable(const ReadAtFn& readAt, uint64_t fileSize, std::vector<ResourceEntry>& out,
                       uint64_t& areaStart) {
    out.clear();
    areaStart = fileSize;
    if (fileSize < kResourceTrailerSize) return false;
    uint8_t trailer[kResourceTrailerSize];
    if (!readAt(fileSize - kResourceTrailerSize, trailer, sizeof trailer)) return false;
    // The version sits at trailer offset 20 and the magic at 24; both must match before any offset
    // in the trailer is used.
    if (std::memcmp(trailer + 24, kResourceMagic, sizeof kResourceMagic) != 0 || le32(trailer + 20) != kResourceVersion)
        return false;
    const uint64_t start = le64(trailer);
    const uint64_t tableOffset = le64(trailer + 8);
    const uint64_t count = le32(trailer + 16);
    const uint64_t tableEnd = fileSize - kResourceTrailerSize;
    // The table must fill exactly the space between tableOffset and the trailer (count times
    // kResourceEntrySize), and the data start must not lie past the table.
    if (tableOffset > tableEnd || (tableEnd - tableOffset) != count * kResourceEntrySize || start > tableOffset)
        return false;
    std::vector<uint8_t> table(size_t(count * kResourceEntrySize));
    if (!table.empty() && !readAt(tableOffset, table.data(), table.size())) return false;
    std::vector<ResourceEntry> entries;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = table.data() + i * kResourceEntrySize;
        ResourceEntry r;
        // A type shorter than the field ends at its first NUL; one filling all kResourceTypeSize
        // bytes has no NUL and is taken whole.
        const void* nul = std::memchr(e, 0, kResourceTypeSize);
        r.type.assign(reinterpret_cast<const char*>(e),
                      nul ? size_t(static_cast<const uint8_t*>(nul) - e) : kResourceTypeSize);
        const uint32_t id = le32(e + 16);
        r.size = le32(e + 20);
        r.offset = le64(e + 24);
        // Each entry's data must lie between start and the table; the size is compared against a
        // subtraction so that offset plus size cannot overflow.
        if (id > 0xFFFF || r.offset < start || r.offset > tableOffset || r.size > tableOffset - r.offset) return false;
        r.id = uint16_t(id);
        entries.push_back(std::move(r));
    }
    out = std::move(entries);
    areaStart = start;
    return true;
}

// Linear search returning the first match, so with a duplicated type and id the earlier entry
// wins.
const ResourceEntry* findResourceEntry(const std::vector<ResourceEntry>& entries, std::string_view type, uint16_t id) {
    for (const ResourceEntry& e : entries)
        if (e.type == type && e.id == id) return &e;
    return nullptr;
}

bool writeWithResources(const kest::WString& stub, const kest::WString& out, const std::vector<NewResource>& resources,
                        std::string& error) {
    kest::Env* env = kest::Env::Default();
    auto in = env->openFile(stub, kest::ENV_READ | kest::ENV_SHARE_READ | kest::ENV_OPEN_EXISTING);
    if (!in) {
        error = "cannot open the patcher executable " + kest::toUtf8(stub);
        return false;
    }
    const int64_t stubSize = in->size();
    if (stubSize < 0) {
        error = "cannot read the patcher executable " + kest::toUtf8(stub);
        return false;
    }
    kest::EnvFile* inRaw = in.get();
    ReadAtFn readAt = [inRaw](uint64_t offset, void* buffer, size_t size) {
        if (inRaw->seek(int64_t(offset), kest::ENV_SEEK_BEGIN) != int64_t(offset)) return false;
        auto* p = static_cast<uint8_t*>(buffer);
        while (size) {
            int64_t n = inRaw->read(p, size);
            if (n <= 0) return false;
            p += n;
            size -= size_t(n);
        }
        return true;
    };
    std::vector<ResourceEntry> old;
    uint64_t areaStart = 0;
    // When the stub carries no valid table, areaStart stays at the stub's size and the whole stub
    // is copied.
    readResourceTable(readAt, uint64_t(stubSize), old, areaStart);

    auto dst = env->openFile(out, kest::ENV_WRITE | kest::ENV_CREATE_ALWAYS);
    if (!dst) {
        error = "cannot create " + kest::toUtf8(out);
        return false;
    }
    if (in->seek(0, kest::ENV_SEEK_BEGIN) != 0 || !copyBytes(*in, *dst, areaStart)) {
        error = "cannot copy the patcher executable " + kest::toUtf8(stub);
        return false;
    }
    std::string table;
    // Table offsets are absolute file positions: with areaStart 1000 and resources of 10 and 20
    // bytes, the entries get offsets 1000 and 1010, and the table starts at 1030.
    uint64_t offset = areaStart;
    for (const NewResource& r : resources) {
        // Exactly kResourceTypeSize characters is accepted, since the reader takes a name without
        // a NUL.
        if (r.type.empty() || r.type.size() > kResourceTypeSize) {
            error = "resource type name not usable: " + r.type;
            return false;
        }
        uint64_t size = 0;
        if (!r.file.empty()) {
            auto src = env->openFile(r.file, kest::ENV_READ | kest::ENV_SHARE_READ | kest::ENV_OPEN_EXISTING);
            int64_t n = src ? src->size() : -1;
            // Sizes above UINT32_MAX are refused because an entry stores its size in 32 bits.
            if (n < 0 || n > int64_t(UINT32_MAX) || !copyBytes(*src, *dst, uint64_t(n))) {
                error = "cannot copy the resource file " + kest::toUtf8(r.file);
                return false;
            }
            size = uint64_t(n);
        } else {
            if (r.bytes.size() > UINT32_MAX || !writeAll(*dst, r.bytes.data(), r.bytes.size())) {
                error = "cannot write " + kest::toUtf8(out);
                return false;
            }
            size = r.bytes.size();
        }
        std::string type = r.type;
        type.resize(kResourceTypeSize, '\0');
        table += type;
        put32(table, r.id);
        put32(table, uint32_t(size));
        put64(table, offset);
        offset += size;
    }
    std::string trailer;
    put64(trailer, areaStart);
    // The table is written directly after the last resource's data, so the end of the data is the
    // table offset.
    put64(trailer, offset);
    put32(trailer, uint32_t(resources.size()));
    put32(trailer, kResourceVersion);
    trailer.append(kResourceMagic, sizeof kResourceMagic);
    // The result of close is checked as well, so a write failure that is only reported at close is
    // not lost.
    if (!writeAll(*dst, table.data(), table.size()) || !writeAll(*dst, trailer.data(), trailer.size()) ||
        !dst->close()) {
        error = "cannot write " + kest::toUtf8(out);
        return false;
    }
    return true;
}

} // namespace patcher
