// Construction, settings, opening (file, memory, stream), restoring from a
// backup, closing, and loading the tables and the list file.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "PkgOperation.h"
#include "kest/base/Api.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/PkgStream.h"
#include "kest/stream/FileStream.h"
#include "kest/stream/MemStream.h"
#include "kest/stream/StreamHelper.h"

namespace kest {

IPkgOperation* createPkgOperation() {
    return new (std::nothrow) PkgOperation();
}

PkgOperation::PkgOperation() : m_workPath(getWorkDir()) {}

PkgOperation::~PkgOperation() {
    reset();
}

void PkgOperation::release() {
    reset();
    delete this;
}

bool PkgOperation::closePackage() {
    reset();
    return true;
}

bool PkgOperation::isPackageOpen() const {
    return m_fsPkg && m_fsPkg->isOpen();
}

WString PkgOperation::packagePath() const {
    return m_fsPkg ? m_fsPkg->getPath() : WString();
}

void PkgOperation::reset() {
    if (m_fsPkg && m_ownStream) {
        m_fsPkg->close();
        m_fsPkg->release();
    }
    m_fsPkg = nullptr;
    m_ownStream = false;
    m_aHash.clear();
    m_aBlock.clear();
    m_aFileList.clear();
    m_filePos = 0;
    m_workPath.clear();
    m_isMemory = false;
    m_header = PkgHeader{};
    m_scratch.reset();
    m_scratchSize = 0;
    m_dirty = false;
    m_write = WriteState{};
    m_readOnly = false;
    // The restore belongs to the package that was open.
    m_restored = false;
}

// ---- settings ---------------------------------------------------------------

uint32_t PkgOperation::addEncryptFlags(uint32_t bits) {
    return m_encryptFlags |= bits;
}
uint32_t PkgOperation::removeEncryptFlags(uint32_t bits) {
    return m_encryptFlags &= ~bits;
}
uint32_t PkgOperation::getEncryptFlags() {
    return m_encryptFlags;
}
uint32_t PkgOperation::setEncryptFlags(uint32_t value) {
    return std::exchange(m_encryptFlags, value);
}
uint32_t PkgOperation::addCompressFlags(uint32_t bits) {
    return m_compressFlags |= bits;
}
uint32_t PkgOperation::removeCompressFlags(uint32_t bits) {
    return m_compressFlags &= ~bits;
}
uint32_t PkgOperation::getCompressFlags() {
    return m_compressFlags;
}
uint32_t PkgOperation::setCompressFlags(uint32_t value) {
    return std::exchange(m_compressFlags, value);
}
void PkgOperation::setCheckRatio(bool check) {
    m_checkRatio = check;
}
bool PkgOperation::getCheckRatio() {
    return m_checkRatio;
}
void PkgOperation::setRatio(float value) {
    // NaN is taken as 0.
    m_ratio = value >= 1.0f ? 1.0f : (value > 0.0f ? value : 0.0f);
}
float PkgOperation::getRatio() {
    return m_ratio;
}

void PkgOperation::appendError(const WString& text) {
    m_errorText += text;
    m_errorText += u"\r\n";
}

const WString& PkgOperation::getErrorText() {
    return m_errorText;
}

const std::vector<WString>& PkgOperation::getFileList() {
    return m_aFileList;
}

float PkgOperation::getWasteRatio() {
    uint32_t sum = 0;
    for (const PkgBlockEntry& b : m_aBlock) sum += b.cSize;
    if (m_header.archiveSize == 0) return 0.0f;
    return float(double(uint32_t(m_header.archiveSize - sum)) / double(m_header.archiveSize));
}

// ---- tables -----------------------------------------------------------------

namespace {

// Reads `count` records of T at `offset` of `stream` and deciphers them.
// The bytes must lie inside the stream: nothing is allocated that the
// stream cannot back.
template <class T>
bool readTable(Stream* stream, uint32_t offset, uint32_t bytes, const char16_t* keyName, std::vector<T>& out) {
    out.clear();
    if (!stream || !stream->isOpen() || bytes == 0 || bytes % sizeof(T) != 0) return false;
    if (uint64_t(offset) + bytes > stream->getLength()) return false;
    if (!seekAbsolute(*stream, offset)) return false;
    try {
        out.resize(bytes / sizeof(T));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!stream->read(out.data(), bytes) || stream->getPosition() != offset + bytes) {
        out.clear();
        return false;
    }
    if (!decryptBuffer(out.data(), bytes, hashName(keyName, 3), PKG_TABLE_CIPHER_MASK)) {
        out.clear();
        return false;
    }
    return true;
}

// Every hash entry must name an existing block entry.
bool hashIndexesValid(const std::vector<PkgHashEntry>& hashes, size_t blocks) {
    return std::all_of(hashes.begin(), hashes.end(), [blocks](const PkgHashEntry& h) { return h.blkIndex < blocks; });
}

// Reads exactly 40 header bytes at the stream's position.
bool readHeader(Stream* stream, PkgHeader& header) {
    header = PkgHeader{};
    if (!stream || !stream->isOpen()) return false;
    const uint32_t pos = stream->getPosition();
    if (stream->getLength() < pos || stream->getLength() - pos < PKG_HEADER_SIZE) return false;
    return stream->read(&header, PKG_HEADER_SIZE) && stream->getPosition() == pos + PKG_HEADER_SIZE;
}

bool isLineEnd(WChar c) {
    return c == u'\r' || c == u'\n';
}

// Whether the n bytes at p are all below 0x80, eight at a time.
bool isAscii(const uint8_t* p, size_t n) {
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        any |= w;
    }
    for (; i < n; ++i) any |= p[i];
    return (any & 0x8080808080808080ull) == 0;
}

// Splits the unpacked list file into `count` names (GBK text, lines ended
// by CR LF or a lone CR; an LF alone belongs to the line). Fails when there
// are fewer lines; later lines are ignored. A package of 100,000 entries
// has as many names, so each is made with one allocation of its own size.
bool parseFileList(const uint8_t* data, uint32_t size, uint32_t count, std::vector<WString>& out) {
    uint32_t pos = 0;
    out.reserve(out.size() + count);
    for (uint32_t i = 0; i < count; ++i) {
        if (pos >= size) return false;
        const uint32_t start = pos;
        const void* cr = std::memchr(data + pos, '\r', size - pos);
        const uint32_t end = cr ? uint32_t(static_cast<const uint8_t*>(cr) - data) : size;
        pos = end;
        if (pos < size) { // at a CR
            ++pos;
            if (pos < size && data[pos] == '\n') ++pos;
        }
        if (isAscii(data + start, end - start)) {
            out.emplace_back(data + start, data + end);
        } else {
            out.push_back(codePageToWString(std::string_view(reinterpret_cast<const char*>(data + start), end - start),
                                            CODE_PAGE_GBK));
        }
        // A trailing LF (an LF CR pair, or an LF at the end of the text)
        // is not part of the name.
        WString& name = out.back();
        for (int k = 0; k < 2 && !name.empty() && isLineEnd(name.back()); ++k) name.pop_back();
    }
    return true;
}

// Loads a list file of `count` lines for block entry `block` of `stream`.
bool loadFileList(Stream* stream, const PkgBlockEntry& block, uint32_t count, std::vector<WString>& out) {
    PkgStream list;
    list.setStreamInfo(stream, block);
    if (!list.open(OpenRead | ShareRead | OpenExisting)) return false;
    return parseFileList(list.unpackedData(), list.getLength(), count, out);
}

// Steps shared by the memory and stream opens once m_fsPkg is set: header,
// tables, names. Returns the failure text, or null.
const char16_t* loadUnrestorable(PkgOperation& op) {
    if (!readHeader(op.m_fsPkg, op.m_header) || !checkPkgHeader(op.m_header)) return u"memory package, header error";
    op.m_filePos = PKG_HEADER_SIZE;
    if (op.m_header.isUpdating()) return u"memory package, 'reserved' field error";
    if (op.m_header.archiveSize > op.m_fsPkg->getLength() || !op.readBlockTable() || !op.readHashTable())
        return u"memory package, block or hash table error";
    if (!op.readFileList()) return u"memory package, read file list error";
    return nullptr;
}

} // namespace

bool PkgOperation::readBlockTable() {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!readTable(m_fsPkg, m_header.blockTableOffset, m_header.blockTableSize, PKG_BLOCK_TABLE_KEY_NAME, m_aBlock))
        return false;
    return true;
}

bool PkgOperation::readHashTable() {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    if (!readTable(m_fsPkg, m_header.hashTableOffset, m_header.hashTableSize, PKG_HASH_TABLE_KEY_NAME, m_aHash))
        return false;
    if (!hashIndexesValid(m_aHash, m_aBlock.size())) {
        KEST_TRACE(TRACE_WARNING, u"readHashTable, block index out of range:" + packagePath());
        m_aHash.clear();
        return false;
    }
    return true;
}

bool PkgOperation::readFileList() {
    KEST_ASSERT(m_fsPkg && m_fsPkg->isOpen());
    KEST_ASSERT(m_aHash.size() > 0);
    KEST_ASSERT(m_aBlock.size() > 0);
    const int32_t pos = findFile(PKG_LISTFILE_NAME);
    KEST_ASSERT(pos >= 0 && (uint32_t)pos < m_aHash.size());
    if (pos < 0) return false;
    const uint32_t b = m_aHash[pos].blkIndex;
    KEST_ASSERT(m_aHash[pos].blkIndex < m_aBlock.size());
    if (b >= m_aBlock.size()) return false;
    return loadFileList(m_fsPkg, m_aBlock[b], uint32_t(m_aBlock.size()), m_aFileList);
}

bool PkgOperation::onRestore() {
    const WString backupPath = packagePath() + PKG_BACKUP_SUFFIX;
    FileStream backup(backupPath);
    if (!backup.open(OpenRead | ShareRead | OpenExisting)) {
        KEST_TRACE(TRACE_WARNING, u"onRestore, open failed:" + backupPath);
        return false;
    }
    PkgHeader work{};
    // The backup must be exactly the header and the package's tail from
    // dataEnd to archiveSize; anything else is a damaged or partial backup.
    if (!readHeader(&backup, m_header) || !checkPkgHeader(m_header) ||
        backup.getLength() != pkgBackupLength(m_header) || !pkgBackupLayout(m_header, backup.getLength(), work)) {
        KEST_TRACE(TRACE_WARNING, u"onRestore, header error:" + backupPath);
        backup.close();
        return false;
    }
    if (!readTable(&backup, work.blockTableOffset, work.blockTableSize, PKG_BLOCK_TABLE_KEY_NAME, m_aBlock) ||
        !readTable(&backup, work.hashTableOffset, work.hashTableSize, PKG_HASH_TABLE_KEY_NAME, m_aHash) ||
        !hashIndexesValid(m_aHash, m_aBlock.size())) {
        KEST_TRACE(TRACE_WARNING, u"onRestore, read block or hash table error:" + backupPath);
        backup.close();
        return false;
    }
    PkgBlockEntry list = m_aBlock[0];
    list.fOffset = PKG_HEADER_SIZE;
    PkgStream listStream;
    listStream.setStreamInfo(&backup, list);
    if (!listStream.open(OpenRead | ShareRead | OpenExisting)) {
        KEST_TRACE(TRACE_WARNING, u"onRestore, setStreamInfo or open error:" + backupPath);
        backup.close();
        return false;
    }
    const bool ok =
        parseFileList(listStream.unpackedData(), listStream.getLength(), uint32_t(m_aBlock.size()), m_aFileList);
    listStream.close();
    backup.close();
    return ok;
}

// ---- opening ----------------------------------------------------------------

bool PkgOperation::openPackage(const WString& filename) {
    return openPackageFile(filename, OpenRead | OpenWrite | OpenExisting, u"openPackage");
}

bool PkgOperation::openPackageForReading(const WString& filename) {
    // Set before the restore: a package interrupted in an update must open
    // from its backup without anything being written back.
    if (!openPackageFile(filename, OpenRead | ShareRead | ShareWrite | OpenExisting, u"openPackageForReading"))
        return false;
    m_readOnly = true;
    return true;
}

bool PkgOperation::openPackageForCopying(const WString& filename) {
    // Read only, but no writer may open the package meanwhile: the copy
    // replaces it, and a change made during the copy would be lost.
    if (!openPackageFile(filename, OpenRead | ShareRead | OpenExisting, u"openPackageForCopying")) return false;
    m_readOnly = true;
    return true;
}

bool PkgOperation::refuseWriting(const char16_t* operation) {
    if (!m_readOnly) return false;
    const WString text = WString(operation) + u", package opened for reading:" + packagePath();
    KEST_TRACE(TRACE_WARNING, text);
    appendError(text);
    return true;
}

bool PkgOperation::openPackageFile(const WString& filename, uint32_t mode, const char16_t* operation) {
    KEST_ASSERT(stringIsValid(filename));
    KEST_ASSERT(isAbsolutePath(filename));
    KEST_ASSERT(isFile(filename));
    reset();
    m_isMemory = false;

    const char16_t* failure = nullptr;
    auto* fs = new (std::nothrow) FileStream(filename);
    m_fsPkg = fs;
    m_ownStream = fs != nullptr;
    if (!fs || !fs->open(mode)) {
        failure = u", open failed:";
    } else {
        m_workPath = addSlash(getWorkDir()) + PathString(filename, true).fileTitle();
        if (!readHeader(m_fsPkg, m_header) || !checkPkgHeader(m_header)) {
            // A header torn by an interrupted write: the backup beside the
            // package holds the state it last committed.
            if (env()->exists(filename + PKG_BACKUP_SUFFIX) && onRestore()) {
                KEST_TRACE(TRACE_WARNING,
                           WString(operation) + u", header damaged, restored from the backup:" + filename);
                m_restored = true;
                m_write.committedEnd = m_header.dataEnd;
                return true;
            }
            failure = u", header error:";
        } else {
            m_filePos = PKG_HEADER_SIZE;
            if (m_header.isUpdating()) {
                if (onRestore()) {
                    m_restored = true;
                    m_write.committedEnd = m_header.dataEnd;
                    return true;
                }
                failure = u", try to restore package failed:";
            } else if (m_header.archiveSize > m_fsPkg->getLength() || !readBlockTable() || !readHashTable()) {
                failure = u", read block or hash table error:";
            } else if (!readFileList()) {
                failure = u", read file list error:";
            }
        }
    }
    if (!failure) {
        m_write.committedEnd = m_header.dataEnd;
        return true;
    }
    KEST_TRACE(TRACE_WARNING, WString(operation) + failure + filename);
    appendError(WString(operation) + failure);
    reset();
    return false;
}

bool PkgOperation::openPackage(const uint8_t* data, uint32_t size) {
    KEST_ASSERT(data != 0 && size > 0);
    reset();
    m_isMemory = true;
    const char16_t* failure = nullptr;
    MemoryStream* ms = nullptr;
    if (data && size) ms = new (std::nothrow) MemoryStream(const_cast<uint8_t*>(data), size, 0);
    m_fsPkg = ms;
    m_ownStream = ms != nullptr;
    if (!ms || !ms->open(OpenRead | ShareRead | OpenExisting)) {
        failure = u"memory package, open failed";
    } else {
        m_workPath = getWorkDir();
        failure = loadUnrestorable(*this);
    }
    if (!failure) return true;
    KEST_TRACE(TRACE_WARNING, WString(failure));
    appendError(failure);
    reset();
    return false;
}

bool PkgOperation::openPackage(StreamRef stream) {
    KEST_ASSERT(stream.get() != 0 && stream->getLength() > 0);
    reset();
    const char16_t* failure = nullptr;
    m_fsPkg = stream.get();
    m_ownStream = false;
    m_workPath = getWorkDir();
    failure = loadUnrestorable(*this);
    if (!failure) {
        m_write.committedEnd = m_header.dataEnd;
        return true;
    }
    KEST_TRACE(TRACE_WARNING, WString(failure));
    appendError(failure);
    reset();
    return false;
}

} // namespace kest
