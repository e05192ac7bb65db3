#pragma once
// A small package writer for tests, written from the file layout alone and
// independent of the package object: it lets the tests read packages that
// none of the library's writing code produced, with chunk chains of any
// shape, chunks placed out of order, any codec and cipher, and damage.
//
// Only the name hash, the ciphers and the codecs are shared with the library.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/PkgStruct.h"

namespace fixture {

using Bytes = std::vector<uint8_t>;

inline uint32_t dataKey() {
    return kest::hashName(u"WORK_SPACING", 3);
}

struct Entry {
    Entry() = default;
    Entry(std::u16string n, std::string d, uint32_t m = 0, uint32_t c = 0)
        : name(std::move(n)), data(std::move(d)), method(m), mask(c) {}

    std::u16string name;      // ASCII only (it is written to the list file as is)
    std::string data;         // unpacked bytes
    uint32_t method = 0;      // 0 stored, 1 LZMA, 2 bzip2
    uint32_t mask = 0;        // cipher mask
    uint32_t key = dataKey(); // keystream key
    // Payload sizes of the leading chunks; the last chunk takes the rest.
    std::vector<uint32_t> chunks;
    bool removed = false; // BLOCK_EXISTS clear (the data stays)
    uint32_t otherFlags = 0x01000010;
};

struct Options {
    uint32_t listMethod = 0;
    uint32_t listMask = 0x2;
    uint32_t reserved = 0;
    uint32_t dropListLines = 0; // list file lines left out at the end
    bool reverseChunks = false; // place the data chunks in reverse order
};

struct Built {
    Bytes bytes;
    kest::PkgHeader header{};
    std::vector<kest::PkgBlockEntry> blocks; // block 0 is the list file
    std::vector<kest::PkgHashEntry> hashes;  // sorted
};

inline std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(char(c));
    return out;
}

inline Bytes pack(const std::string& data, uint32_t method, uint32_t mask, uint32_t key) {
    Bytes out(data.begin(), data.end());
    if (!data.empty() && method != 0) {
        Bytes c(size_t(kest::compressCapacity(uint32_t(data.size()))));
        uint32_t n = uint32_t(c.size());
        if (!kest::compressBuffer(c.data(), &n, data.data(), uint32_t(data.size()), method))
            throw std::runtime_error("fixture: compression failed");
        c.resize(n);
        out = std::move(c);
    }
    if (!out.empty() && mask != 0 && !kest::encryptBuffer(out.data(), uint32_t(out.size()), key, mask))
        throw std::runtime_error("fixture: encryption failed");
    return out;
}

template <class T>
inline void put(Bytes& b, size_t at, const T& v) {
    if (b.size() < at + sizeof(T)) b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &v, sizeof(T));
}

// Enciphers the tables of `built` and writes them and the header into the bytes.
inline void writeTables(Built& built) {
    auto& h = built.header;
    Bytes bt(built.blocks.size() * sizeof(kest::PkgBlockEntry));
    std::memcpy(bt.data(), built.blocks.data(), bt.size());
    kest::encryptBuffer(bt.data(), uint32_t(bt.size()), kest::hashName(kest::PKG_BLOCK_TABLE_KEY_NAME, 3),
                        kest::PKG_TABLE_CIPHER_MASK);
    Bytes ht(built.hashes.size() * sizeof(kest::PkgHashEntry));
    std::memcpy(ht.data(), built.hashes.data(), ht.size());
    kest::encryptBuffer(ht.data(), uint32_t(ht.size()), kest::hashName(kest::PKG_HASH_TABLE_KEY_NAME, 3),
                        kest::PKG_TABLE_CIPHER_MASK);
    if (built.bytes.size() < h.blockTableOffset + bt.size()) built.bytes.resize(h.blockTableOffset + bt.size());
    std::memcpy(built.bytes.data() + h.blockTableOffset, bt.data(), bt.size());
    if (built.bytes.size() < h.hashTableOffset + ht.size()) built.bytes.resize(h.hashTableOffset + ht.size());
    std::memcpy(built.bytes.data() + h.hashTableOffset, ht.data(), ht.size());
    put(built.bytes, 0, h);
}

inline Built build(const std::vector<Entry>& entries, const Options& opt = {}) {
    using namespace kest;
    Built out;
    Bytes& b = out.bytes;
    b.resize(PKG_HEADER_SIZE);

    struct Piece {
        size_t entry;
        size_t chunk;
        uint32_t from, len;
        uint32_t offset = 0;
    };
    std::vector<Bytes> packed;
    std::vector<std::vector<Piece>> pieces(entries.size());
    std::vector<Piece*> order;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        packed.push_back(pack(e.data, e.method, e.mask, e.key));
        uint32_t at = 0, total = uint32_t(packed.back().size());
        for (uint32_t c : e.chunks) {
            pieces[i].push_back({i, pieces[i].size(), at, c});
            at += c;
        }
        pieces[i].push_back({i, pieces[i].size(), at, total - at});
    }
    for (auto& v : pieces)
        for (auto& p : v) order.push_back(&p);
    if (opt.reverseChunks) std::reverse(order.begin(), order.end());
    uint32_t pos = PKG_HEADER_SIZE;
    for (Piece* p : order) {
        p->offset = pos;
        pos += PKG_CHUNK_HEADER_SIZE + p->len;
    }
    for (Piece* p : order) {
        auto& v = pieces[p->entry];
        BlockInfo bi{PKG_CHUNK_HEADER_SIZE + p->len, p->chunk ? v[p->chunk - 1].offset : 0,
                     p->chunk + 1 < v.size() ? v[p->chunk + 1].offset : 0};
        put(b, p->offset, bi);
        b.resize(p->offset + PKG_CHUNK_HEADER_SIZE + p->len);
        if (p->len)
            std::memcpy(b.data() + p->offset + PKG_CHUNK_HEADER_SIZE, packed[p->entry].data() + p->from, p->len);
    }
    b.resize(pos);
    const uint32_t dataEnd = pos;

    // List file: block 0, then the entries in order.
    std::string list = "(listfile)\r\n";
    for (size_t i = 0; i < entries.size(); ++i)
        if (i + opt.dropListLines < entries.size()) list += narrow(entries[i].name) + "\r\n";
    if (opt.dropListLines > entries.size()) list.clear();
    Bytes lp = pack(list, opt.listMethod, opt.listMask, dataKey());
    put(b, dataEnd, BlockInfo{uint32_t(PKG_CHUNK_HEADER_SIZE + lp.size()), 0, 0});
    b.insert(b.end(), lp.begin(), lp.end());

    auto methodUsed = [](const std::string& d, uint32_t m) { return d.empty() ? 0u : m; };
    auto maskUsed = [](const Bytes& p, uint32_t m) { return p.empty() ? 0u : m; };
    out.blocks.push_back({0x01000011 | blockCodecFlags(methodUsed(list, opt.listMethod), maskUsed(lp, opt.listMask)),
                          dataEnd, uint32_t(list.size()), uint32_t(lp.size()), dataKey()});
    out.hashes.push_back({makePkgHashKey(PKG_LISTFILE_NAME), 0});
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        uint32_t flags = e.otherFlags | (e.removed ? 0 : BLOCK_EXISTS) |
                         blockCodecFlags(methodUsed(e.data, e.method), maskUsed(packed[i], e.mask));
        out.blocks.push_back({flags, pieces[i][0].offset, uint32_t(e.data.size()), uint32_t(packed[i].size()), e.key});
        out.hashes.push_back({makePkgHashKey(e.name.c_str()), uint32_t(i + 1)});
    }
    std::sort(out.hashes.begin(), out.hashes.end(), [](const PkgHashEntry& x, const PkgHashEntry& y) {
        if (x.key.name0 != y.key.name0) return x.key.name0 < y.key.name0;
        if (x.key.name1 != y.key.name1) return x.key.name1 < y.key.name1;
        return x.key.name2 < y.key.name2;
    });

    auto& h = out.header;
    h.magic = PKG_MAGIC;
    h.version = PKG_VERSION;
    h.headerSize = PKG_HEADER_SIZE;
    h.dataEnd = dataEnd;
    h.blockTableOffset = uint32_t(b.size());
    h.blockTableSize = uint32_t(out.blocks.size() * PKG_BLOCK_ENTRY_SIZE);
    h.hashTableOffset = h.blockTableOffset + h.blockTableSize;
    h.hashTableSize = uint32_t(out.hashes.size() * PKG_HASH_ENTRY_SIZE);
    h.archiveSize = h.hashTableOffset + h.hashTableSize;
    h.reserved = opt.reserved;
    writeTables(out);
    return out;
}

// Offset of the first chunk of the entry named `name` (block index i + 1 of entries).
inline uint32_t firstChunk(const Built& built, size_t blockIndex) {
    return built.blocks[blockIndex].fOffset;
}

inline void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    writeFile(path, Bytes(bytes.begin(), bytes.end()));
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::string();
    f.seekg(0, std::ios::end);
    std::string s(size_t(f.tellg()), '\0');
    f.seekg(0);
    f.read(s.data(), std::streamsize(s.size()));
    return s;
}

// The backup file of a package as written before an update: the header
// followed by the package's bytes from dataEnd to archiveSize.
inline Bytes backupOf(const Built& built) {
    Bytes out(built.bytes.begin(), built.bytes.begin() + kest::PKG_HEADER_SIZE);
    out.insert(out.end(), built.bytes.begin() + built.header.dataEnd, built.bytes.begin() + built.header.archiveSize);
    return out;
}

// Deterministic filler bytes.
inline std::string pattern(size_t n, uint32_t seed = 1) {
    // 4 KiB of noise, then copies of it, each with its own first bytes.
    std::string block(std::min<size_t>(n, 4096), '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : block) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    std::string s;
    s.reserve(n);
    for (uint32_t k = 0; s.size() < n; ++k) {
        const size_t at = s.size();
        s.append(block, 0, std::min(block.size(), n - at));
        for (size_t j = 0; j < 4 && at + j < n; ++j) s[at + j] = char(k >> (8 * j));
        if (k == 0) s.replace(0, std::min<size_t>(4, n), block, 0, std::min<size_t>(4, n));
    }
    return s;
}

// Compressible text of n bytes.
inline std::string text(size_t n) {
    static const char words[] = "the quick brown fox jumps over the lazy dog\r\n";
    std::string s;
    s.reserve(n);
    while (s.size() < n) s += words;
    s.resize(n);
    return s;
}

// Compressible text with some variety (codecs work faster on it than on
// strictly periodic text).
inline std::string variedText(size_t n, uint32_t seed = 1) {
    std::string s = text(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; i += 37) {
        x = x * 1103515245u + 12345u;
        s[i] = char('a' + (x >> 16) % 26);
    }
    return s;
}

// One entry of every kind: plain, LZMA enciphered, bzip2, with its own
// keystream key, spread over chunks, removed, and empty. The sizes choose how
// much each of the coded entries holds.
struct MixSizes {
    size_t lzma, bzip2, keyed, chained;
    std::vector<uint32_t> chunks; // leading chunk sizes of the chained entry
};

inline std::vector<Entry> mixedEntries(const MixSizes& sizes) {
    std::vector<Entry> e;
    e.push_back({u"readme.txt", "read me\r\n"});
    e.push_back({u"data\\lzma.bin", text(sizes.lzma), 1, 2});
    e.push_back({u"data\\bz.txt", text(sizes.bzip2), 2, 0});
    Entry keyed{u"data\\keyed.bin", pattern(sizes.keyed, 3)};
    keyed.mask = 4;
    keyed.key = 0xCAFEBABE;
    e.push_back(keyed);
    Entry chained{u"sub\\chained.bin", pattern(sizes.chained, 5)};
    chained.chunks = sizes.chunks;
    e.push_back(chained);
    Entry gone{u"gone.txt", "gone"};
    gone.removed = true;
    e.push_back(gone);
    e.push_back({u"empty.txt", ""});
    return e;
}

} // namespace fixture
