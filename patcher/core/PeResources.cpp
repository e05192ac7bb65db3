/*
 * Reads and rewrites the resource tree of a PE image held in memory. `parseLayout` locates the
 * COFF header, the optional header, the data directory and the section table. `TreeReader` walks
 * the three-level tree of type, name and language into a flat list. `updatePeResources` merges new
 * resources over the existing ones and builds a fresh tree with `buildTree`. It then either
 * rewrites the resource section in place, shifting the sections behind it, or appends a new
 * section. Finally it reparses the result to set the image size, clear the security directory and
 * recompute the checksum.
 */
#include "core/PeResources.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

namespace patcher {
namespace {

// The optional header magic tells PE32 from PE32+; the two place the directory count at different
// offsets.
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kDirEntrySize = 8;
// These are indexes into the data directory. The security entry holds a file offset rather than an
// address, which is why the address checks skip it.
constexpr uint32_t kDirResource = 2;
constexpr uint32_t kDirSecurity = 4;
constexpr uint32_t kDirBaseReloc = 5;
// Only sections carrying this flag may be moved by `rebuildInPlace`.
constexpr uint32_t kScnDiscardable = 0x02000000;
// Initialised data, readable: what resource compilers give the section.
constexpr uint32_t kRsrcCharacteristics = 0x40000040;
// In a directory entry, the top bit marks a name string offset in the name field, or a
// subdirectory offset in the target field.
constexpr uint32_t kHighBit = 0x80000000;
// A damaged tree may point many entries at the same subtrees; the walk
// stops well before that multiplies into something large.
constexpr size_t kMaxResources = 65536;

// Little-endian read with no bounds check; the caller must already have checked that both bytes
// lie inside the image.
uint16_t get16(std::string_view s, size_t at) {
    return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}

uint32_t get32(std::string_view s, size_t at) {
    return uint32_t(get16(s, at)) | uint32_t(get16(s, at + 2)) << 16;
}

void set16(std::string& s, size_t at, uint16_t v) {
    s[at] = char(v);
    s[at + 1] = char(v >> 8);
}

void set32(std::string& s, size_t at, uint32_t v) {
    set16(s, at, uint16_t(v));
    set16(s, at + 2, uint16_t(v >> 16));
}

// Rounds up to a multiple of `a`, and an alignment of 0 leaves the value unchanged. For example,
// `alignUp(0x1234, 0x200)` gives 0x1400.
uint64_t alignUp(uint64_t v, uint32_t a) {
    return a ? (v + a - 1) / a * a : v;
}

struct Section {
    size_t headerAt = 0; // offset of its header in the file
    std::string name;
    uint32_t virtualSize = 0;
    uint32_t va = 0;
    uint32_t rawSize = 0;
    uint32_t rawPtr = 0;
    uint32_t characteristics = 0;

    // A virtual size of 0 falls back to the raw size. For example, va 0x3000 with raw size 0x400
    // ends at 0x3400.
    uint32_t virtualEnd() const { return va + (virtualSize ? virtualSize : rawSize); }
};

// The parts of the headers the reader and the writer need.
struct PeLayout {
    size_t coffAt = 0; // the COFF file header
    size_t optAt = 0;  // the optional header
    size_t dirAt = 0;  // the data directory
    uint32_t dirCount = 0;
    uint32_t sectionAlign = 0;
    uint32_t fileAlign = 0;
    uint32_t headersSize = 0;
    size_t sectionTableAt = 0;
    std::vector<Section> sections;

    // These three optional-header offsets are the same in PE32 and PE32+, so no magic check is
    // needed here.
    size_t checksumAt() const { return optAt + 64; }
    size_t imageSizeAt() const { return optAt + 56; }
    size_t initDataSizeAt() const { return optAt + 8; }

    // Directories beyond the header's count read as 0, which callers treat as absent.
    uint32_t dirRva(std::string_view image, uint32_t i) const {
        return i < dirCount ? get32(image, dirAt + i * kDirEntrySize) : 0;
    }
    uint32_t dirSize(std::string_view image, uint32_t i) const {
        return i < dirCount ? get32(image, dirAt + i * kDirEntrySize + 4) : 0;
    }

    // The section whose image holds the address, or null.
    const Section* sectionOf(uint32_t rva) const {
        for (const Section& s : sections)
            if (rva >= s.va && rva < s.virtualEnd()) return &s;
        return nullptr;
    }

    // The file offset of `size` bytes at `rva`, when they lie in the raw data
    // of one section.
    std::optional<size_t> fileOffset(uint32_t rva, uint32_t size) const {
        // The whole span must lie in the section's file data; bytes only in the virtual tail have
        // no file offset. With va 0x5000, raw pointer 0x800 and raw size 0x200, rva 0x5010 of size
        // 0x20 maps to 0x810, while size 0x200 gives nullopt.
        const Section* s = sectionOf(rva);
        if (!s) return std::nullopt;
        const uint64_t into = rva - s->va;
        if (into + size > s->rawSize) return std::nullopt;
        return size_t(s->rawPtr + into);
    }
};

bool parseLayout(std::string_view image, PeLayout& pe, std::string& error) {
    if (exeKind(image) != ExeKind::Pe) {
        error = "not a PE executable";
        return false;
    }
    // The offset at 0x3C points at the "PE\0\0" signature, which `exeKind` has verified, and the
    // COFF header follows those 4 bytes.
    pe.coffAt = get32(image, 0x3C) + 4;
    const uint16_t sectionCount = get16(image, pe.coffAt + 2);
    const uint16_t optSize = get16(image, pe.coffAt + 16);
    pe.optAt = pe.coffAt + 20;
    // At least 2 bytes are needed to read the magic.
    if (pe.optAt + optSize > image.size() || optSize < 2) {
        error = "PE optional header truncated";
        return false;
    }
    const uint16_t magic = get16(image, pe.optAt);
    size_t dirCountAt = 0;
    if (magic == kPe32PlusMagic)
        dirCountAt = pe.optAt + 108;
    else if (magic == kPe32Magic)
        dirCountAt = pe.optAt + 92;
    else {
        error = "unknown PE optional header";
        return false;
    }
    if (dirCountAt + 4 > pe.optAt + optSize) {
        error = "PE optional header too short";
        return false;
    }
    pe.dirAt = dirCountAt + 4;
    // The declared count is capped by what fits in the optional header. A header claiming 16
    // entries with room for only 10 yields 10, so `dirRva` never reads past the header.
    pe.dirCount =
        std::min<uint32_t>(get32(image, dirCountAt), uint32_t((pe.optAt + optSize - pe.dirAt) / kDirEntrySize));
    pe.sectionAlign = get32(image, pe.optAt + 32);
    pe.fileAlign = get32(image, pe.optAt + 36);
    pe.headersSize = get32(image, pe.optAt + 60);
    pe.sectionTableAt = pe.optAt + optSize;
    // The whole section table must fit before any header is read from it.
    if (pe.sectionTableAt + size_t(sectionCount) * kSectionHeaderSize > image.size()) {
        error = "PE section table truncated";
        return false;
    }
    for (uint16_t i = 0; i < sectionCount; ++i) {
        Section s;
        s.headerAt = pe.sectionTableAt + i * kSectionHeaderSize;
        std::string_view name = image.substr(s.headerAt, 8);
        // A name filling all 8 bytes has no terminator and is kept whole.
        s.name = std::string(name.substr(0, name.find('\0')));
        s.virtualSize = get32(image, s.headerAt + 8);
        s.va = get32(image, s.headerAt + 12);
        s.rawSize = get32(image, s.headerAt + 16);
        s.rawPtr = get32(image, s.headerAt + 20);
        s.characteristics = get32(image, s.headerAt + 36);
        // Each section's raw data must lie in the file, so later substrings taken through
        // `fileOffset` stay in range.
        if (uint64_t(s.rawPtr) + s.rawSize > image.size()) {
            error = "PE section " + s.name + " lies beyond the end of the file";
            return false;
        }
        pe.sections.push_back(s);
    }
    return true;
}

// ---- reading the tree -----------------------------------------------------

class TreeReader {
public:
    // `m_rootAt` is the file offset of the root directory, and `m_rootSize` is the byte count from
    // there to the end of the section's raw data. All offsets inside the tree are relative to the
    // root.
    TreeReader(std::string_view image, const PeLayout& pe, size_t rootAt, uint32_t rootSize)
        : m_image(image), m_pe(pe), m_rootAt(rootAt), m_rootSize(rootSize) {}

    bool read(std::vector<PeResource>& out, std::string& error) {
        PeResource r;
        // `r` is the path being walked: each level overwrites its own key, and every data leaf
        // copies it.
        if (!readDirectory(0, 0, r, out)) {
            error = m_error;
            return false;
        }
        return true;
    }

private:
    bool fail(const std::string& why) {
        m_error = "damaged resource directory: " + why;
        return false;
    }

    // The sum is taken in 64 bits, so a large offset plus size cannot wrap around and pass the
    // check.
    bool inTree(uint64_t offset, uint64_t size) const { return offset + size <= m_rootSize; }

    // Without the top bit the field is an id that must fit 16 bits. With it, the low 31 bits give
    // the tree-relative offset of a 16-bit length followed by that many UTF-16 units, upper-cased
    // by `PeResName::text`.
    bool readName(uint32_t field, PeResName& out) {
        if (!(field & kHighBit)) {
            if (field > 0xFFFF) return fail("id out of range");
            out = PeResName::number(uint16_t(field));
            return true;
        }
        const uint32_t at = field & ~kHighBit;
        if (!inTree(at, 2)) return fail("name outside the section");
        const uint16_t length = get16(m_image, m_rootAt + at);
        if (!inTree(at + 2, uint64_t(length) * 2)) return fail("name outside the section");
        std::u16string name;
        for (uint16_t i = 0; i < length; ++i) name += char16_t(get16(m_image, m_rootAt + at + 2 + 2 * i));
        out = PeResName::text(name);
        if (!out.isName()) return fail("empty name");
        return true;
    }

    // Level 0 holds types, 1 names, 2 languages; entries of level 2 lead to
    // data entries.
    bool readDirectory(uint32_t at, int level, PeResource& path, std::vector<PeResource>& out) {
        if (!inTree(at, 16)) return fail("directory outside the section");
        // The header's two counts, named entries at 12 and numbered entries at 14, together give
        // the number of entries that follow.
        const uint32_t count = uint32_t(get16(m_image, m_rootAt + at + 12)) + get16(m_image, m_rootAt + at + 14);
        if (!inTree(at + 16, uint64_t(count) * kDirEntrySize)) return fail("directory entries outside the section");
        for (uint32_t i = 0; i < count; ++i) {
            const size_t entryAt = m_rootAt + at + 16 + i * kDirEntrySize;
            const uint32_t nameField = get32(m_image, entryAt);
            const uint32_t target = get32(m_image, entryAt + 4);
            PeResName key;
            if (!readName(nameField, key)) return false;
            // Levels 0 and 1 accept names or ids, but a language must be an id.
            if (level == 0)
                path.type = key;
            else if (level == 1)
                path.name = key;
            else if (key.isName())
                return fail("language given by name");
            else
                path.language = key.id;
            const bool subdirectory = (target & kHighBit) != 0;
            // The top bit must be set exactly at levels 0 and 1. This bounds recursion at three
            // levels even when entries loop back to the root.
            if (subdirectory != (level < 2)) return fail("tree deeper or shallower than three levels");
            if (subdirectory) {
                if (!readDirectory(target & ~kHighBit, level + 1, path, out)) return false;
            } else if (!readData(target, path, out)) {
                return false;
            }
        }
        return true;
    }

    bool readData(uint32_t at, const PeResource& path, std::vector<PeResource>& out) {
        if (!inTree(at, 16)) return fail("data entry outside the section");
        // Checked before each leaf, so subtrees shared by many entries cannot multiply the output
        // past `kMaxResources`.
        if (out.size() >= kMaxResources) return fail("too many resources");
        const uint32_t rva = get32(m_image, m_rootAt + at);
        const uint32_t size = get32(m_image, m_rootAt + at + 4);
        // A data entry holds an image address, not a tree offset, so it is translated through the
        // sections and may point into any section.
        std::optional<size_t> data = m_pe.fileOffset(rva, size);
        if (!data) return fail("data outside the file");
        PeResource r = path;
        r.codePage = get32(m_image, m_rootAt + at + 8);
        r.data.assign(m_image.substr(*data, size));
        out.push_back(std::move(r));
        return true;
    }

    std::string_view m_image;
    const PeLayout& m_pe;
    size_t m_rootAt;
    uint32_t m_rootSize;
    std::string m_error;
};

// An image with no resource directory gives an empty list and succeeds.
bool readTree(std::string_view image, const PeLayout& pe, std::vector<PeResource>& out, std::string& error) {
    out.clear();
    const uint32_t rva = pe.dirRva(image, kDirResource);
    const uint32_t size = pe.dirSize(image, kDirResource);
    if (rva == 0 || size == 0) return true;
    const Section* s = pe.sectionOf(rva);
    // The root must start inside the section's file data, not in its virtual tail.
    if (!s || rva - s->va >= s->rawSize) {
        error = "the resource directory lies outside the file";
        return false;
    }
    // The tree is bounded by the section's raw data, not by the directory
    // size: the data entries commonly lie beyond what the size covers.
    const uint32_t into = rva - s->va;
    TreeReader reader(image, pe, s->rawPtr + into, s->rawSize - into);
    return reader.read(out, error);
}

// ---- building the tree ------------------------------------------------------

bool keyLess(const PeResName& a, const PeResName& b) {
    // Named entries sort before numbered ones. Names compare by their upper-cased UTF-16 units and
    // ids compare numerically, which is the order each directory is written in.
    if (a.isName() != b.isName()) return a.isName(); // named entries come first
    return a.isName() ? a.name < b.name : a.id < b.id;
}

struct KeyLess {
    bool operator()(const PeResName& a, const PeResName& b) const { return keyLess(a, b); }
};

using LangMap = std::map<uint16_t, const PeResource*>;
using NameMap = std::map<PeResName, LangMap, KeyLess>;
using TypeMap = std::map<PeResName, NameMap, KeyLess>;

// Lays the tree out as the resource compiler does: all directories, then the
// names, then the data entries, then the data, each piece aligned.
std::string buildTree(const std::vector<const PeResource*>& resources, uint32_t baseRva) {
    TypeMap types;
    // A later resource with the same type, name and language replaces the earlier one in the map.
    for (const PeResource* r : resources) types[r->type][r->name][r->language] = r;

    // Each directory is a 16-byte header plus 8 bytes per entry. One type with one name in one
    // language takes 3 × 24 = 72 bytes.
    auto dirSize = [](size_t entries) { return 16 + entries * kDirEntrySize; };
    size_t dirBytes = dirSize(types.size());
    std::map<std::u16string, uint32_t> nameOffsets;
    size_t nameBytes = 0;
    // Each distinct string is stored once, as a 16-bit length and its units with no terminator.
    // Its offset is counted from the start of the names area.
    auto addName = [&](const PeResName& key) {
        if (key.isName() && !nameOffsets.count(key.name)) {
            nameOffsets[key.name] = uint32_t(nameBytes);
            nameBytes += 2 + 2 * key.name.size();
        }
    };
    for (const auto& [type, names] : types) {
        addName(type);
        dirBytes += dirSize(names.size());
        for (const auto& [name, langs] : names) {
            addName(name);
            dirBytes += dirSize(langs.size());
        }
    }
    const size_t namesAt = dirBytes;
    // Continuing the 72-byte example with no names: names start at 72, entries at 72, and one
    // 16-byte data entry puts the data at 88. That data gets the address `baseRva` + 88.
    const size_t entriesAt = alignUp(namesAt + nameBytes, 8);
    size_t dataAt = alignUp(entriesAt + resources.size() * 16, 8);

    // The buffer covers directories, names and data entries; resource data is appended after it.
    std::string out(dataAt, '\0');
    for (const auto& [name, offset] : nameOffsets) {
        set16(out, namesAt + offset, uint16_t(name.size()));
        for (size_t i = 0; i < name.size(); ++i) set16(out, namesAt + offset + 2 + 2 * i, uint16_t(name[i]));
    }
    auto keyField = [&](const PeResName& key) {
        // A name key points at its string with the top bit set, and an id key is the id itself.
        return key.isName() ? kHighBit | uint32_t(namesAt + nameOffsets[key.name]) : uint32_t(key.id);
    };
    auto writeDirHeader = [&](size_t at, size_t named, size_t numbered) {
        set16(out, at + 12, uint16_t(named));
        set16(out, at + 14, uint16_t(numbered));
    };
    auto countNamed = [](const auto& map) {
        return size_t(std::count_if(map.begin(), map.end(), [](const auto& kv) { return kv.first.isName(); }));
    };

    // Directory space is handed out in walk order: the root first, then each type's directory
    // followed by the language directories of its names, before the next type. This matches the
    // total summed into `dirBytes`.
    size_t nextDir = dirSize(types.size());
    size_t nextEntry = entriesAt;
    writeDirHeader(0, countNamed(types), types.size() - countNamed(types));
    size_t typeSlot = 16;
    for (const auto& [type, names] : types) {
        const size_t typeDir = nextDir;
        nextDir += dirSize(names.size());
        set32(out, typeSlot, keyField(type));
        set32(out, typeSlot + 4, kHighBit | uint32_t(typeDir));
        typeSlot += kDirEntrySize;
        writeDirHeader(typeDir, countNamed(names), names.size() - countNamed(names));
        size_t nameSlot = typeDir + 16;
        for (const auto& [name, langs] : names) {
            const size_t langDir = nextDir;
            nextDir += dirSize(langs.size());
            set32(out, nameSlot, keyField(name));
            set32(out, nameSlot + 4, kHighBit | uint32_t(langDir));
            nameSlot += kDirEntrySize;
            // Language directories hold only numbered entries.
            writeDirHeader(langDir, 0, langs.size());
            size_t langSlot = langDir + 16;
            for (const auto& [lang, r] : langs) {
                set32(out, langSlot, lang);
                set32(out, langSlot + 4, uint32_t(nextEntry));
                langSlot += kDirEntrySize;
                // `out.size()` is the data's offset in the tree, and the tree starts at `baseRva`,
                // so the sum is the data's image address. Each block is then padded to 8 bytes.
                set32(out, nextEntry, baseRva + uint32_t(out.size()));
                set32(out, nextEntry + 4, uint32_t(r->data.size()));
                set32(out, nextEntry + 8, r->codePage);
                nextEntry += 16;
                out += r->data;
                out.resize(alignUp(out.size(), 8), '\0');
            }
        }
    }
    return out;
}

// ---- placing the section ------------------------------------------------------

// The section that holds the resources, or null.
const Section* resourceSection(std::string_view image, const PeLayout& pe) {
    if (pe.dirSize(image, kDirResource) != 0)
        if (const Section* s = pe.sectionOf(pe.dirRva(image, kDirResource))) return s;
    for (const Section& s : pe.sections)
        if (s.name == ".rsrc") return &s;
    return nullptr;
}

// True when every section after `rsrc` in the image may move: discardable,
// with its data after the resources' data, and no directory but the base
// relocations pointing into it.
bool followersMovable(std::string_view image, const PeLayout& pe, const Section& rsrc) {
    // `rebuildInPlace` shifts file data only when it starts at or after the old resource data's
    // end, so a follower stored earlier disqualifies the in-place path. Base relocations are
    // skipped because that path moves their directory entry itself.
    for (const Section& s : pe.sections) {
        if (s.va <= rsrc.va) continue;
        if (!(s.characteristics & kScnDiscardable)) return false;
        if (s.rawSize && s.rawPtr < rsrc.rawPtr + rsrc.rawSize) return false;
        for (uint32_t d = 0; d < pe.dirCount; ++d) {
            if (d == kDirResource || d == kDirBaseReloc || d == kDirSecurity || pe.dirSize(image, d) == 0) continue;
            const uint32_t rva = pe.dirRva(image, d);
            if (rva >= s.va && rva < s.virtualEnd()) return false;
        }
    }
    return true;
}

// This is the value for the size of image: the highest section end rounded to the section
// alignment, never less than the headers' size. For example, a last section ending at 0x3400 with
// alignment 0x1000 gives 0x4000.
uint32_t imageEnd(const PeLayout& pe) {
    uint64_t end = pe.headersSize;
    for (const Section& s : pe.sections) end = std::max<uint64_t>(end, alignUp(s.virtualEnd(), pe.sectionAlign));
    return uint32_t(end);
}

// Does nothing when the header has no entry at `index`.
void setDirectory(std::string& image, const PeLayout& pe, uint32_t index, uint32_t rva, uint32_t size) {
    if (index < pe.dirCount) {
        set32(image, pe.dirAt + index * kDirEntrySize, rva);
        set32(image, pe.dirAt + index * kDirEntrySize + 4, size);
    }
}

// Rewrites the resource section where it is; the sections behind it move.
std::string rebuildInPlace(std::string_view image, const PeLayout& pe, const Section& rsrc,
                           const std::vector<const PeResource*>& resources) {
    // `vaDelta` compares the aligned ends before and after. With va 0x4000, an old end of 0x4800
    // and section alignment 0x1000, the end goes from 0x5000 to 0x6000 for a 0x1200-byte tree, so
    // later sections move by 0x1000.
    const std::string tree = buildTree(resources, rsrc.va);
    const uint32_t newRaw = uint32_t(alignUp(tree.size(), pe.fileAlign));
    const int64_t rawDelta = int64_t(newRaw) - int64_t(rsrc.rawSize);
    const int64_t vaDelta =
        int64_t(alignUp(rsrc.va + tree.size(), pe.sectionAlign)) - int64_t(alignUp(rsrc.virtualEnd(), pe.sectionAlign));
    const size_t oldRawEnd = size_t(rsrc.rawPtr) + rsrc.rawSize;

    // The new file is the bytes before the section, the tree padded to file alignment, and then
    // everything after the old section's data unchanged.
    std::string out(image.substr(0, rsrc.rawPtr));
    out += tree;
    out.resize(size_t(rsrc.rawPtr) + newRaw, '\0');
    out += image.substr(oldRawEnd);

    for (const Section& s : pe.sections) {
        if (s.headerAt == rsrc.headerAt) {
            // The virtual size records the exact tree size, while the raw size is the padded one.
            set32(out, s.headerAt + 8, uint32_t(tree.size()));
            set32(out, s.headerAt + 16, newRaw);
            continue;
        }
        // File pointers shift only for data after the old section, and addresses shift only for
        // sections above it in memory.
        if (s.rawSize && s.rawPtr >= oldRawEnd) set32(out, s.headerAt + 20, uint32_t(s.rawPtr + rawDelta));
        if (s.va > rsrc.va) set32(out, s.headerAt + 12, uint32_t(s.va + vaDelta));
    }
    const uint32_t relocRva = pe.dirRva(image, kDirBaseReloc);
    if (pe.dirSize(image, kDirBaseReloc) && relocRva > rsrc.va)
        setDirectory(out, pe, kDirBaseReloc, uint32_t(relocRva + vaDelta), pe.dirSize(image, kDirBaseReloc));
    // The COFF symbol table pointer is a file offset and moves with the data behind the section.
    const uint32_t symbols = get32(image, pe.coffAt + 8);
    if (symbols >= oldRawEnd) set32(out, pe.coffAt + 8, uint32_t(symbols + rawDelta));
    // A shrinking section gives a negative delta, which the 32-bit wrap-around turns into a
    // smaller value.
    set32(out, pe.initDataSizeAt(), uint32_t(get32(image, pe.initDataSizeAt()) + rawDelta));
    setDirectory(out, pe, kDirResource, rsrc.va, uint32_t(tree.size()));
    return out;
}

// Adds a new resource section at the end of the image and of the file; the
// old one, if any, stays unused.
bool appendSection(std::string_view image, const PeLayout& pe, const Section* old,
                   const std::vector<const PeResource*>& resources, std::string& out, std::string& error) {
    // The new header goes right after the last one and must end before the first section's data,
    // and before the headers' end when that comes sooner.
    const size_t headerAt = pe.sectionTableAt + pe.sections.size() * kSectionHeaderSize;
    uint64_t firstData = pe.headersSize;
    for (const Section& s : pe.sections)
        if (s.rawSize) firstData = std::min<uint64_t>(firstData, s.rawPtr);
    if (headerAt + kSectionHeaderSize > firstData) {
        error = "no room in the PE headers for another section";
        return false;
    }
    // The section lands at the end of the image in memory and after the whole file on disk, so any
    // bytes following the last section stay in place ahead of it.
    const uint32_t va = imageEnd(pe);
    const std::string tree = buildTree(resources, va);
    const uint32_t rawPtr = uint32_t(alignUp(image.size(), pe.fileAlign));
    const uint32_t rawSize = uint32_t(alignUp(tree.size(), pe.fileAlign));

    out.assign(image);
    out.resize(rawPtr, '\0');
    out += tree;
    out.resize(size_t(rawPtr) + rawSize, '\0');
    std::string header(kSectionHeaderSize, '\0');
    header.replace(0, 5, ".rsrc");
    set32(header, 8, uint32_t(tree.size()));
    set32(header, 12, va);
    set32(header, 16, rawSize);
    set32(header, 20, rawPtr);
    set32(header, 36, kRsrcCharacteristics);
    out.replace(headerAt, kSectionHeaderSize, header);
    // The old section's data stays in the file; only its name changes, and ".oldrsrc" fills the
    // 8-byte name field exactly.
    if (old) out.replace(old->headerAt, 8, std::string(".oldrsrc", 8));
    // The section count in the COFF header grows by one for the new header.
    set16(out, pe.coffAt + 2, uint16_t(pe.sections.size() + 1));
    set32(out, pe.initDataSizeAt(), get32(image, pe.initDataSizeAt()) + rawSize);
    setDirectory(out, pe, kDirResource, va, uint32_t(tree.size()));
    return true;
}

} // namespace

// Only ASCII letters are upper-cased, so "icon" and "ICON" become the same key while other
// characters are kept.
PeResName PeResName::text(std::u16string_view name) {
    PeResName key;
    key.name.assign(name);
    for (char16_t& c : key.name)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return key;
}

// ELF is recognised by its 4-byte magic. PE needs "MZ", a full 64-byte DOS header, and the offset
// at 0x3C pointing at "PE\0\0" with room for the 20-byte COFF header after it.
ExeKind exeKind(std::string_view image) {
    if (image.size() >= 4 && image.substr(0, 4) == std::string_view("\x7f"
                                                                    "ELF",
                                                                    4))
        return ExeKind::Elf;
    if (image.size() < 0x40 || image.substr(0, 2) != "MZ") return ExeKind::Unknown;
    const uint64_t peAt = get32(image, 0x3C);
    if (peAt + 24 > image.size() || image.substr(size_t(peAt), 4) != std::string_view("PE\0\0", 4))
        return ExeKind::Unknown;
    return ExeKind::Pe;
}

bool readPeResources(std::string_view image, std::vector<PeResource>& out, std::string& error) {
    PeLayout pe;
    return parseLayout(image, pe, error) && readTree(image, pe, out, error);
}

const PeResource* findPeResource(const std::vector<PeResource>& resources, const PeResName& type,
                                 const PeResName& name) {
    // The first match by type and name is returned, whatever its language.
    for (const PeResource& r : resources)
        if (r.type == type && r.name == name) return &r;
    return nullptr;
}

bool updatePeResources(std::string& image, const std::vector<PeResource>& resources, std::string& error) {
    PeLayout pe;
    std::vector<PeResource> existing;
    if (!parseLayout(image, pe, error) || !readTree(image, pe, existing, error)) return false;
    // Slot 2 of the data directory must exist to record where the new tree lies.
    if (pe.dirCount <= kDirResource) {
        error = "the PE header has no resource directory";
        return false;
    }
    std::vector<const PeResource*> all;
    // An existing resource survives only if no new one shares its type and name; a match drops
    // every language of that pair.
    for (const PeResource& r : existing)
        if (!findPeResource(resources, r.type, r.name)) all.push_back(&r);
    for (const PeResource& r : resources) {
        if (r.data.size() > UINT32_MAX / 2) {
            error = "resource too large";
            return false;
        }
        all.push_back(&r);
    }

    std::string out;
    const Section* rsrc = resourceSection(image, pe);
    // With no resource section at all, a new one is appended with nothing to rename.
    if (rsrc && followersMovable(image, pe, *rsrc))
        out = rebuildInPlace(image, pe, *rsrc, all);
    else if (!appendSection(image, pe, rsrc, all, out, error))
        return false;

    PeLayout changed;
    // The result is parsed again because the section headers changed, and the image size is
    // computed from the new layout.
    if (!parseLayout(out, changed, error)) return false;
    set32(out, changed.imageSizeAt(), imageEnd(changed));
    // A signature covers the bytes that just changed.
    setDirectory(out, changed, kDirSecurity, 0, 0);
    // The checksum is written last because it covers every other byte of the file.
    set32(out, changed.checksumAt(), peChecksum(out, changed.checksumAt()));
    image = std::move(out);
    return true;
}

uint32_t peChecksum(std::string_view image, size_t checksumOffset) {
    uint64_t sum = 0;
    // Sums little-endian 16-bit words, skipping the 4 checksum bytes, and folds the carry back in
    // after each word. For example, 0xFFFF plus 0x0002 gives 0x10001, which folds to 0x0002. An
    // odd final byte counts as a low byte, and the file length is added at the end.
    for (size_t i = 0; i < image.size(); i += 2) {
        if (i == checksumOffset || i == checksumOffset + 2) continue;
        uint32_t word = uint8_t(image[i]);
        if (i + 1 < image.size()) word |= uint32_t(uint8_t(image[i + 1])) << 8;
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return uint32_t(sum + image.size());
}

} // namespace patcher
