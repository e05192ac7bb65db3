// Extraction: entries to files (whole in memory up to 10 MiB, streamed
// above), EFSH files packed anew, and decoded readers over entries.
//
// Extraction never writes outside the directory it was asked for: an entry
// name that is absolute, carries a drive or root, or has a ".." component
// is refused.
#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <vector>

#include "PkgOperation.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/PkgStream.h"
#include "kest/stream/FileStream.h"
#include "kest/stream/MemStream.h"

namespace kest {

namespace {

WString absolute(const WChar* path) {
    WString p = path ? WString(path) : WString();
    makeAbsolutePath(p);
    return p;
}

// The file for entry `name` below `dir`, or empty when the name would
// leave the directory.
WString entryTarget(const WString& dir, const WString& name) {
    if (!isSafeEntryName(name)) {
        KEST_TRACE(TRACE_WARNING, u"extract, unsafe entry name refused:" + name);
        return WString();
    }
    return joinEntryPath(dir, name);
}

// Memory copy of a decoded stream: the rest of r, read in pieces into a
// buffer that doubles as they arrive, so that a length the data does not
// back is never allocated.
StreamRef memoryCopy(Stream* r) {
    auto* m = new (std::nothrow) MemoryStream(1024);
    StreamRef ref(m);
    if (!m) return StreamRef();
    const uint32_t n = r->getLength() - std::min(r->getLength(), r->getPosition());
    uint32_t done = 0, capacity = std::min<uint32_t>(n, 1u << 20);
    while (done < n) {
        if (done == capacity) capacity = uint32_t(std::min<uint64_t>(n, uint64_t(capacity) * 2));
        if (!m->setLength(capacity) || !r->read(m->getBuffer() + done, capacity - done)) return StreamRef();
        done = capacity;
    }
    m->seekToBegin();
    return ref;
}

// Temporary-file copy of a decoded stream, with progress per 64 KiB.
StreamRef tempFileCopy(Stream* r, const ReaderProgress& progress, const WChar* name) {
    auto* t = new (std::nothrow) TempFileStream();
    StreamRef ref(t);
    if (!t || !t->open(OpenRead | OpenWrite | CreateAlways)) return StreamRef();
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[65536]);
    if (!buffer) return StreamRef();
    const uint32_t total = r->getLength();
    uint32_t done = 0;
    for (;;) {
        if (r->isEof()) {
            if (progress) progress(name, total, total, 0);
            t->flushToDisk();
            t->seekToBegin();
            return ref;
        }
        const uint32_t n = std::min<uint32_t>(65536, total - r->getPosition());
        if (n == 0 || !r->read(buffer.get(), n) || !t->write(buffer.get(), n)) return StreamRef();
        done += n;
        if (r->isEof()) continue;
        if (progress) progress(name, done, total, 0);
    }
}

// Pieces of enciphered stored entries on their way to their file.
constexpr uint32_t EXTRACT_PIECE = 0x40000;
// Payloads from this size up are deciphered straight from a read-only view
// of the package: the system maps its cached pages instead of copying them
// into the piece first. Below it the view's own cost (a mapping made and
// undone, a fault per run of pages) outweighs the copy it saves.
constexpr uint32_t VIEW_MIN = 0x10000;
// Longest view made at once: a large entry holds little address space.
constexpr uint32_t VIEW_WINDOW = 0x800000;

// Stored entries whose bytes go to their file unchanged, or changed byte by
// byte (the substitution deciphers any piece on its own; the keystream
// runs over the whole entry), are copied chunk by chunk.
bool copiesChunkByChunk(const PkgBlockEntry& block) {
    const uint32_t mask = block.encryptMask();
    return block.compressMethod() == 0 && (mask == 0 || mask == CIPHER_SUBSTITUTE) && block.cSize == block.fSize;
}

// Moves the reader to the packed position pos in steps a seek can take.
bool seekPacked(PkgReader& chunks, uint32_t pos) {
    while (chunks.getPosition() != pos) {
        const int64_t distance = int64_t(pos) - int64_t(chunks.getPosition());
        const auto step = int32_t(std::clamp<int64_t>(distance, INT32_MIN, INT32_MAX));
        if (!chunks.seek(step, SeekCurrent)) return false;
    }
    return true;
}

// The deciphered bytes of an enciphered stored entry, handed out in order
// piece by piece. Large payloads are deciphered from views of the package;
// small ones, and those the system gives no view of, are read into the
// piece and deciphered there.
class DecipheredPieces {
public:
    DecipheredPieces(FileStream& package, PkgReader& chunks, const PkgBlockEntry& block)
        : m_package(package), m_chunks(chunks), m_key(block.key), m_mask(block.encryptMask()) {}

    // Follows and checks the chain; false when it is damaged.
    bool load() {
        return m_chunks.forEachPayload([&](uint32_t offset, uint32_t size) {
            m_payloads.push_back(Payload{offset, size});
            return true;
        });
    }

    // The next n bytes of the entry into out; false when reading fails or
    // the entry has fewer bytes left.
    bool next(uint8_t* out, uint32_t n) {
        while (n > 0) {
            if (m_index == m_payloads.size()) return false;
            const Payload& p = m_payloads[m_index];
            if (m_done == p.size) {
                startPayload(m_index + 1);
                continue;
            }
            uint32_t k = std::min(n, p.size - m_done);
            if (const uint8_t* from = viewed(p, k)) {
                if (!decryptCopy(out, from, k, m_key, m_mask)) return false;
            } else if (!seekPacked(m_chunks, m_packed) || !m_chunks.read(out, k) ||
                       !decryptBuffer(out, k, m_key, m_mask)) {
                return false;
            }
            out += k;
            n -= k;
            m_done += k;
            m_packed += k;
        }
        return true;
    }

private:
    struct Payload {
        uint32_t offset; // in the package
        uint32_t size;
    };

    void startPayload(size_t index) {
        m_index = index;
        m_done = 0;
        m_view.reset();
        m_noView = false;
    }

    // The payload's bytes from m_done in a view, k cut to the bytes the
    // view holds; null when they are to be read instead.
    const uint8_t* viewed(const Payload& p, uint32_t& k) {
        if (p.size < VIEW_MIN || m_noView) return nullptr;
        if (!m_view || m_done >= m_viewStart + m_view->size()) {
            m_view.reset();
            m_viewStart = m_done;
            m_view = m_package.mapView(p.offset + m_done, std::min(VIEW_WINDOW, p.size - m_done));
            if (!m_view) {
                m_noView = true;
                return nullptr;
            }
        }
        const uint32_t at = m_done - m_viewStart;
        k = std::min<uint32_t>(k, uint32_t(m_view->size()) - at);
        return m_view->data() + at;
    }

    FileStream& m_package;
    PkgReader& m_chunks;
    const uint32_t m_key, m_mask;
    std::vector<Payload> m_payloads;
    size_t m_index = 0;    // payload being handed out
    uint32_t m_done = 0;   // its bytes handed out
    uint32_t m_packed = 0; // the entry's bytes handed out
    std::unique_ptr<EnvFileView> m_view;
    uint32_t m_viewStart = 0; // the payload's byte the view begins with
    bool m_noView = false;    // the system refused a view of this payload
};

// Deciphers and writes an entry piece by piece, through pieces small enough
// to stay in the processor's cache between the deciphering and the write.
// One thread does both: handing each piece to a second thread for the write
// cost more in hand-overs and wake-ups than the overlap saved.
bool decipherInPieces(DecipheredPieces& pieces, FileStream& file, const PkgBlockEntry& block, uint8_t* buffer) {
    for (uint32_t done = 0; done < block.fSize;) {
        const uint32_t n = std::min(EXTRACT_PIECE, block.fSize - done);
        if (!pieces.next(buffer, n) || !file.write(buffer, n)) return false;
        done += n;
    }
    return true;
}

// Copies the chunks of an entry that copiesChunkByChunk to `path`: plain
// ones inside the system (no trip through this process's memory) where the
// platform can, enciphered ones piece by piece, deciphered from a view of
// the package or read and deciphered in place.
// makeFolder: the file's folder is made when missing. buffer (one piece):
// the package object's scratch buffer, reused from entry to entry, so that
// no entry pays for the first touch of fresh memory.
bool copyStoredEntry(FileStream& package, const PkgBlockEntry& block, const WString& path, bool makeFolder,
                     uint8_t* buffer) {
    PkgReader chunks(&package, block);
    DecipheredPieces pieces(package, chunks, block);
    // A damaged chain fails before the target is touched.
    if (!pieces.load()) return false;
    const WString parent = PathString(path, true).parentDir();
    if (makeFolder && !parent.empty() && !isDirectory(parent) && !createDirectoryRecursive(parent)) return false;
    FileStream file(path);
    file.remove();
    if (!file.open(OpenWrite | CreateAlways)) {
        KEST_TRACE_BASE(TRACE_ERROR, u"提取文件，打开" + path + u"失败");
        return false;
    }
    const uint32_t mask = block.encryptMask();
    bool ok;
    if (!mask) {
        ok =
            chunks.forEachPayload([&](uint32_t offset, uint32_t size) { return file.copyFrom(package, offset, size); });
    } else {
        ok = buffer != nullptr || block.fSize == 0;
        if (ok) ok = decipherInPieces(pieces, file, block, buffer);
    }
    if (!ok) KEST_TRACE_BASE(TRACE_ERROR, u"提取文件，写入" + path + u"失败");
    ok = file.close() && ok;
    return ok;
}

} // namespace

// ---- EFSH files -------------------------------------------------------------

bool PkgStream::save(const WChar* path, uint32_t flags) {
    if (flags == 0) return save(path);
    if (!isOpen() || !path || !*path) return false;
    const uint32_t n = m_block.fSize;
    uint32_t method = (flags >> BLOCK_COMPRESS_SHIFT) & 0xF;
    const uint32_t mask = (flags >> BLOCK_ENCRYPT_SHIFT) & 0xF;
    // Work on a copy: the stream keeps its unpacked bytes.
    std::vector<uint8_t> out;
    try {
        if (n > 0 && method != 0) {
            out.resize(size_t(compressCapacity(n)));
            uint32_t len = uint32_t(out.size());
            if (!compressBuffer(out.data(), &len, unpackedData(), n, method)) {
                KEST_TRACE(TRACE_WARNING, u"compress failed, PkgStream:" + m_path + u", size:" + toWString(n));
                method = 0;
            } else if (double(len) >= 0.8 * double(n)) {
                method = 0;
            } else {
                out.resize(len);
            }
        }
        if (method == 0) out.assign(unpackedData(), unpackedData() + n);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (n == 0) method = 0;
    if (n > 0 && mask != 0 && !encryptBuffer(out.data(), uint32_t(out.size()), hashName(PKG_DATA_KEY_NAME, 3), mask)) {
        KEST_TRACE(TRACE_WARNING, u"encrypt failed, stream:" + m_path + u", size:" + toWString(out.size()));
        return false;
    }
    const EfshHeader header{EFSH_MAGIC, EFSH_VERSION, blockCodecFlags(method, n > 0 ? mask : 0), n};
    PathString target(path, true);
    const WString parent = target.parentDir();
    if (!parent.empty()) createDirectoryRecursive(parent);
    FileStream file(path);
    file.remove();
    if (!file.open(OpenWrite | CreateAlways)) return false;
    bool ok = file.write(&header, sizeof(header));
    if (ok && !out.empty()) ok = file.write(out.data(), uint32_t(out.size()));
    return file.close() && ok;
}

// ---- readers ----------------------------------------------------------------

StreamRef PkgStream::getReader() {
    KEST_ASSERT(m_stream != NULL);
    KEST_ASSERT(m_block.flags & BLOCK_EXISTS);
    KEST_ASSERT(m_block.fOffset >= sizeof(PkgHeader));
    if (!m_stream) return StreamRef();
    return makeDecodingChain(m_stream, m_block);
}

StreamRef PkgOperation::innerGetReader(uint32_t blockIndex, const ReaderProgress& progress, const WChar* name,
                                       bool seekable) {
    KEST_ASSERT(blockIndex < m_aBlock.size());
    if (blockIndex >= m_aBlock.size() || !m_aBlock[blockIndex].exists() || !m_fsPkg) return StreamRef();
    const PkgBlockEntry block = m_aBlock[blockIndex];
    StreamRef d = makeDecodingChain(m_fsPkg, block);
    if (!d || block.compressMethod() == 0) return d;
    if (!d->open(OpenRead | ShareRead | OpenExisting)) return StreamRef();
    if (!seekable) return d;
    if (block.fSize < PKG_MEMORY_LIMIT) return memoryCopy(d.get());
    if (StreamRef t = tempFileCopy(d.get(), progress, name)) return t;
    // The failed copy consumed part of the chain: start again from the
    // beginning with a fresh one for the memory copy.
    d = makeDecodingChain(m_fsPkg, block);
    if (!d || !d->open(OpenRead | ShareRead | OpenExisting)) return StreamRef();
    return memoryCopy(d.get());
}

StreamRef PkgOperation::getReader(const WString& name, const ReaderProgress& progress) {
    const int32_t i = findFile(name);
    if (i < 0) return StreamRef();
    return innerGetReader(m_aHash[size_t(i)].blkIndex, progress, name.c_str(), true);
}

// ---- extraction -------------------------------------------------------------

bool PkgOperation::extractStream(uint32_t blockIndex, const WString& path, uint32_t encryptFlags,
                                 uint32_t compressFlags) {
    KEST_ASSERT(m_workPath.size() > 0);
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    KEST_ASSERT(stringIsValid(path));
    KEST_ASSERT(isAbsolutePath(path));
    if (!m_fsPkg || path.empty() || blockIndex >= m_aBlock.size() || !m_aBlock[blockIndex].exists()) return false;
    const PkgBlockEntry& block = m_aBlock[blockIndex];
    const uint32_t flags = blockCodecFlags(compressFlags, encryptFlags);
    if (flags == 0 && copiesChunkByChunk(block)) {
        // As for the other entries, the folder is made for an entry loaded
        // whole (up to the memory limit) and must exist for a streamed one.
        if (auto* file = dynamic_cast<FileStream*>(m_fsPkg))
            return copyStoredEntry(*file, block, path, block.fSize <= PKG_MEMORY_LIMIT,
                                   getScratchBuffer(EXTRACT_PIECE));
    }
    if (flags != 0 || block.fSize <= PKG_MEMORY_LIMIT) {
        PkgStream s;
        s.setPath(m_aFileList.size() > blockIndex ? m_aFileList[blockIndex].c_str() : nullptr);
        s.setStreamInfo(m_fsPkg, block);
        if (!s.open(OpenRead | ShareRead | OpenExisting)) return false;
        return s.save(path.c_str(), flags);
    }
    StreamRef s = innerGetReader(blockIndex, nullptr, nullptr, false);
    if (!s) {
        KEST_TRACE_BASE(TRACE_ERROR,
                        u"PkgOperation::extractStream()内部错误，原因：PkgOperation::innerGetReader()失败");
        return false;
    }
    const bool ok = s->save(path.c_str());
    if (!ok)
        KEST_TRACE_BASE(TRACE_ERROR,
                        u"PkgOperation::extractStream()内部错误，原因: " + streamClassName(s.get()) + u"::save()失败");
    return ok;
}

bool PkgOperation::extractFile(const WString& name, const WChar* path, uint32_t encryptFlags, uint32_t compressFlags) {
    KEST_ASSERT(m_workPath.size() > 0);
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    const int32_t i = findFile(name);
    if (i < 0) return false;
    WString target;
    if (path) {
        target = absolute(path);
    } else {
        target = entryTarget(m_workPath, name);
        if (target.empty()) return false;
    }
    return extractStream(m_aHash[size_t(i)].blkIndex, target, encryptFlags, compressFlags);
}

bool PkgOperation::extractFileTo(const WString& name, const WChar* dir, uint32_t encryptFlags, uint32_t compressFlags) {
    KEST_ASSERT(m_workPath.size() > 0);
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    const int32_t i = findFile(name);
    if (i < 0) return false;
    const WString target = entryTarget(dir ? absolute(dir) : absolute(m_workPath.c_str()), name);
    if (target.empty()) return false;
    return extractStream(m_aHash[size_t(i)].blkIndex, target, encryptFlags, compressFlags);
}

bool PkgOperation::extractAll(const WChar* dir) {
    KEST_ASSERT(m_workPath.size() > 0);
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!m_fsPkg || m_aBlock.empty()) return false;
    // The names in memory already name every block (line i names block i);
    // the list is not appended to again, which would break that order.
    const std::vector<WString> listedNames = m_aFileList;
    WString base;
    if (dir) {
        base = absolute(dir);
        if (!m_isMemory) {
            const WString title = PathString(packagePath(), true).fileTitle();
            if (!title.empty()) base = addSlash(base) + title;
        }
    } else {
        base = m_workPath;
    }
    createDirectoryRecursive(base);
    uint32_t refused = 0;
    for (uint32_t i = 1; i < m_aBlock.size() && i < listedNames.size(); ++i) {
        if (!m_aBlock[i].exists()) continue;
        const WString target = entryTarget(base, listedNames[i]);
        if (target.empty()) {
            ++refused;
            continue;
        }
        const PkgBlockEntry& block = m_aBlock[i];
        auto* file = dynamic_cast<FileStream*>(m_fsPkg);
        if (file && copiesChunkByChunk(block)) {
            copyStoredEntry(*file, block, target, true, getScratchBuffer(EXTRACT_PIECE));
            continue;
        }
        PkgStream s;
        s.setPath(listedNames[i].c_str());
        s.setStreamInfo(m_fsPkg, block);
        if (s.open(OpenRead | ShareRead | OpenExisting)) s.save(target.c_str());
    }
    if (refused) KEST_TRACE(TRACE_WARNING, u"extractAll, entries with unsafe names skipped:" + toWString(refused));
    return true;
}

bool PkgOperation::extractDirectory(const WChar* relativeDir, const WChar* dir, uint32_t encryptFlags,
                                    uint32_t compressFlags) {
    KEST_ASSERT(m_workPath.size() > 0);
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!relativeDir) return extractAll(dir);
    const WStringView prefix(relativeDir);
    // Copy: extraction must not be disturbed by changes of the list.
    const std::vector<WString> names = m_aFileList;
    for (const WString& name : names) {
        if (name.size() > prefix.size() && name[prefix.size()] == u'\\' &&
            equalsNoCase(WStringView(name).substr(0, prefix.size()), prefix)) {
            if (!extractFileTo(name, dir, encryptFlags, compressFlags)) return false;
        }
    }
    return true;
}

} // namespace kest
