// Adding a directory tree or a list of disk files: the walk, which holds each
// directory open and names its files relative to it, the opening of the
// files below their directory, and the batch that gathers the small chunks
// of the new entries into large writes.
#include <algorithm>

#include "PkgOperation.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/base/Trace.h"
#include "kest/stream/StreamHelper.h"
#include "kest/pkg/PkgTree.h"

namespace kest {

// ---- the files of a tree --------------------------------------------------------------

WString PkgTreeFiles::pathOf(size_t i) const {
    // Files added from a list have no directory (dir -1), so their leaf already holds the whole
    // disk path; tree files join their directory's host path with the leaf.
    const File& f = files[i];
    if (f.dir < 0) return f.leaf;
    return addSlash(dirs[size_t(f.dir)].first) + f.leaf;
}

// Keeps the handle of the last directory opened, so consecutive files of one directory open it
// only once. A change of directory index reopens it, so a directory whose files are split by a
// subdirectory's files is opened again.
std::unique_ptr<EnvFile> PkgTreeOpener::open(size_t i) {
    constexpr uint32_t flags = ENV_READ | ENV_SHARE_READ | ENV_OPEN_EXISTING | ENV_SHARE_ANY;
    const PkgTreeFiles::File& f = m_tree.files[i];
    // List files, and any file when the tree has no root, are opened by the path kept in the leaf.
    if (f.dir < 0 || !m_tree.root) return env()->openFile(f.leaf, flags);
    if (f.dir != m_dir) {
        m_dir = f.dir;
        const WString& below = m_tree.dirs[size_t(f.dir)].second;
        // An empty path below the root means the root itself: no handle is kept and the root is
        // used.
        m_handle = below.empty() ? nullptr : m_tree.root->openDirectory(below);
        // A subdirectory that cannot be opened sends this file through its full path; the next
        // file of that directory tries to open it again, because -1 never equals its index.
        if (!below.empty() && !m_handle) m_dir = -1;
    }
    if (m_dir < 0) return env()->openFile(m_tree.pathOf(i), flags);
    EnvDirectory& dir = m_handle ? *m_handle : *m_tree.root;
    return dir.openFile(f.leaf, flags);
}

namespace {

// Fills out.dirs and out.files for one addTree call; the options are only read.
struct Walk {
    PkgTreeFiles& out;
    const PkgTreeOptions& options;

    // Lists one directory (in name order, like walkDirectory) and descends
    // into its subdirectories; links to directories are not entered, and a
    // directory that cannot be listed is passed over.
    void visit(EnvDirectory& dir, const WString& hostPath, const WString& below, const WString& entryPrefix) {
        std::vector<EnvDirEntry> entries;
        if (!dir.list(entries)) return;
        std::sort(entries.begin(), entries.end(),
                  [](const EnvDirEntry& a, const EnvDirEntry& b) { return a.name < b.name; });
        // This directory's index in out.dirs, created on its first kept file, so a directory that
        // keeps no file adds no entry.
        int32_t index = -1;
        for (const EnvDirEntry& en : entries) {
            if (en.hidden && !options.includeHidden) continue;
            // The name inside the package: the prefix ends in a backslash, e.g. "a\\b\\" plus
            // "x.txt".
            WString name = entryPrefix + en.name;
            if (en.isDir) {
                if (en.isLink) continue;
                // Two paths are kept: "sub", below the root and joined with kPathSeparator for
                // openDirectory, and the host path, joined with addSlash for whole-path opens.
                const WString sub = below.empty() ? en.name : below + kPathSeparator + en.name;
                std::unique_ptr<EnvDirectory> handle = dir.openDirectory(en.name);
                if (handle) visit(*handle, addSlash(hostPath) + en.name, sub, name + u'\\');
                continue;
            }
            // The filter sees the package name, prefix included, not the disk path.
            if (options.filter && !options.filter(name)) continue;
            if (index < 0) {
                index = int32_t(out.dirs.size());
                out.dirs.emplace_back(hostPath, below);
            }
            out.files.push_back(PkgTreeFiles::File{std::move(name), en.name, index});
        }
    }
};

} // namespace

// A prefix "a/b/" becomes "a\\b", and entries are then named "a\\b\\...". A root that cannot be
// opened leaves the tree empty, and addFiles still runs with it.
bool PkgOperation::addTree(const WString& dir, const WString& prefix, const PkgTreeOptions& options) {
    WString relative = prefix;
    std::replace(relative.begin(), relative.end(), u'/', u'\\');
    while (!relative.empty() && relative.back() == u'\\') relative.pop_back();
    PkgTreeFiles tree;
    tree.root = env()->openDirectory(dir);
    if (tree.root) {
        Walk walk{tree, options};
        walk.visit(*tree.root, dir, WString(), relative.empty() ? WString() : relative + u'\\');
    }
    // New chunks are appended at the end of the data area.
    m_filePos = m_header.dataEnd;
    return addFiles(tree, options.progress);
}

bool PkgOperation::addFiles(const PkgTreeFiles& tree, const PkgAddProgress& progress) {
    // One reserve for all the new keys, so the pending table grows only once.
    m_write.pendingHash.reserve(m_write.pendingHash.size() + tree.files.size());
    beginBatch();
    const bool added = packFilesAhead(tree, progress);
    // endBatch runs even after a failed pack, so the chunks already gathered are written or rolled
    // back; either failure makes the result false.
    return endBatch() && added;
}

// With data the bytes are already in hand. Otherwise a file of 1 byte up to the add limit is read
// whole into the scratch buffer and added from memory. executable is set on every path that
// reaches the add.
bool PkgOperation::addTreeFile(PkgTreeOpener& opener, size_t i, const uint8_t* data, uint32_t size, bool& executable) {
    const WString& name = opener.tree().files[i].name;
    if (data) return innerAddStream(name, data, size, true, false);
    std::unique_ptr<EnvFile> file = opener.open(i);
    const int64_t n = file ? file->size() : -1;
    // n is -1 when the file did not open; the limit is lower when compression is on.
    if (n <= 0 || n > (m_compressFlags ? STREAM_COMPRESSED_ADD_SIZE : STREAM_ADD_SIZE)) {
        // Empty, large and unopened files take the writer's own path, with
        // its messages.
        file.reset();
        const WString path = opener.tree().pathOf(i);
        executable = env()->isExecutable(path);
        return innerAddStream(name, path, true, false);
    }
    executable = file->executable();
    uint8_t* buffer = getScratchBuffer(uint32_t(n));
    if (!buffer || file->read(buffer, size_t(n)) != n) {
        appendError(u"innerAddStream, read failed:" + opener.tree().pathOf(i));
        return false;
    }
    // The file is closed before the chunk is written.
    file.reset();
    return innerAddStream(name, buffer, uint32_t(n), true, false);
}

bool addDirectoryTree(IPkgOperation& pkg, const WString& dir, const WString& prefix, const PkgTreeOptions& options) {
    // Only a PkgOperation can take a tree; any other implementation gives false.
    auto* op = dynamic_cast<PkgOperation*>(&pkg);
    if (!op || dir.empty() || !op->isPackageOpen() || op->refuseWriting(u"addDirectoryTree")) return false;
    if (!isDirectory(dir)) {
        KEST_TRACE(TRACE_WARNING, u"addDirectoryTree, not a directory:" + dir);
        op->appendError(u"addDirectoryTree, not a directory:" + dir);
        return false;
    }
    return op->addTree(dir, prefix, options);
}

bool addFileList(IPkgOperation& pkg, const std::vector<PkgFileToAdd>& files, const PkgAddProgress& progress) {
    auto* op = dynamic_cast<PkgOperation*>(&pkg);
    if (!op || !op->isPackageOpen() || op->refuseWriting(u"addFileList")) return false;
    PkgTreeFiles tree;
    tree.files.reserve(files.size());
    // The disk path goes into the leaf with directory -1, which makes the opener and pathOf use it
    // as it stands.
    for (const PkgFileToAdd& f : files) tree.files.push_back(PkgTreeFiles::File{f.name, f.path, -1});
    op->m_filePos = op->m_header.dataEnd;
    return op->addFiles(tree, progress);
}

// ---- gathering small chunks -------------------------------------------------------

void PkgOperation::beginBatch() {
    // While this is on, placeChunk gathers small chunks of new names instead of writing each one.
    m_write.batch.on = true;
}

bool PkgOperation::endBatch() {
    // The gathered bytes are written before gathering stops, so nothing is left in memory.
    const bool ok = drainBatch();
    m_write.batch.on = false;
    return ok;
}

// The first chunk of a batch records the file position and the table sizes that dropBatch rolls
// back to. The reserve holds one small chunk beyond BATCH_SIZE, because the batch is drained only
// once it reaches that size.
bool PkgOperation::gatherChunk(const WString& name, const BlockInfo& info, const uint8_t* packed, uint32_t length) {
    auto& b = m_write.batch;
    if (b.bytes.empty()) {
        b.start = m_filePos;
        b.blocks = m_aBlock.size();
        b.names = m_aFileList.size();
        b.keys.clear();
        b.firstName = name;
        b.bytes.reserve(BATCH_SIZE + PKG_CHUNK_HEADER_SIZE + SMALL_CHUNK_SIZE);
    }
    const auto* header = reinterpret_cast<const uint8_t*>(&info);
    b.bytes.insert(b.bytes.end(), header, header + sizeof info);
    if (length) b.bytes.insert(b.bytes.end(), packed, packed + length);
    // Below BATCH_SIZE the chunk only waits in memory, and the call returns true.
    return b.bytes.size() < BATCH_SIZE || drainBatch();
}

bool PkgOperation::drainBatch() {
    auto& b = m_write.batch;
    if (b.bytes.empty()) return true;
    // All gathered chunks go down in one write at the position of the first.
    if (m_fsPkg && seekAbsolute(*m_fsPkg, b.start) && m_fsPkg->write(b.bytes.data(), uint32_t(b.bytes.size()))) {
        b.bytes.clear();
        return true;
    }
    // The error number is saved before tracing and rollback and put back at the end, so the caller
    // sees the error of the failed write.
    const uint32_t code = env()->lastError();
    KEST_TRACE(TRACE_WARNING, u"addBuffer2, write data failed, stream:" + b.firstName + u", size:" +
                                  toWString(b.bytes.size()) + u", error number:" + toWString(code));
    appendError(u"addBuffer2, write data failed, stream:");
    dropBatch();
    env()->setLastError(code);
    return false;
}

void PkgOperation::dropBatch() {
    // The gathered entries are all new names: they were appended to the
    // block table and the list, and their keys queued.
    auto& b = m_write.batch;
    // The batch holds only new names, so cutting the tables back to their sizes at its start
    // removes exactly those entries.
    m_aBlock.resize(b.blocks);
    m_aFileList.resize(b.names);
    std::vector<tagPkgHashKey> keys = b.keys;
    std::sort(keys.begin(), keys.end());
    // A key may have gone straight into m_aHash through queueHashKey, so it is removed from both
    // tables; the sorted copy allows binary_search.
    m_write.pendingHash.removeIf(
        [&](const tagPkgHashKey& k) { return std::binary_search(keys.begin(), keys.end(), k); });
    std::erase_if(m_aHash, [&](const PkgHashEntry& e) { return std::binary_search(keys.begin(), keys.end(), e.key); });
    // The data end goes back to the batch's start, and the next chunk overwrites the space that
    // was not written.
    m_header.dataEnd = b.start;
    m_filePos = b.start;
    b.bytes.clear();
    b.keys.clear();
}

} // namespace kest
