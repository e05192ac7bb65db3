/*
 * Finds what differs between an old and a new build tree, down to single entries inside package
 * files both builds contain. listTree maps each regular file under a root to a TreeFile, keyed by
 * its case-folded name with '\\' separators. diffBuilds walks the new tree against the old one and
 * sorts every file into added or changed files, unchanged files, removed names, or a PackageDelta
 * of changed and removed entries. writeDeltaPackage then copies one delta's changed entries into a
 * new package. BuildDiff and PackageDelta point at TreeFile objects of the new tree, so that Tree
 * must outlive them.
 */
#include "BuildDiff.h"

#include <cstring>
#include <fstream>
#include <memory>

#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStruct.h"

namespace mkpatch {
namespace {

// Chunk size sameBytes reads from each file at a time, 1 MiB.
constexpr size_t kPiece = 1 << 20;
// The package's own name list, skipped on both sides since it is not build content.
constexpr kest::WStringView kListFile = u"(listfile)";

// Goes through UTF-8 so non-ASCII file names reach the package library intact.
WString wideOf(const fs::path& p) {
    const std::u8string u = p.u8string();
    return kest::fromUtf8(std::string(u.begin(), u.end()));
}

std::string shown(const fs::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

bool isExecutable(const fs::file_status& st) {
    return (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Whether two files of the same size hold the same bytes.
bool sameBytes(const fs::path& a, const fs::path& b, bool& same, std::string& error) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) {
        // Names whichever file failed to open, a first when both failed.
        error = "cannot read " + shown(fa ? b : a);
        return false;
    }
    std::vector<char> ba(kPiece), bb(kPiece);
    for (;;) {
        fa.read(ba.data(), std::streamsize(kPiece));
        fb.read(bb.data(), std::streamsize(kPiece));
        const std::streamsize na = fa.gcount(), nb = fb.gcount();
        if (na != nb || std::memcmp(ba.data(), bb.data(), size_t(na)) != 0) {
            same = false;
            return true;
        }
        if (na < std::streamsize(kPiece)) {
            // A short read at end of file sets eof and fail but not bad, so only bad marks a real
            // read error.
            if (fa.bad() || fb.bad()) {
                error = "cannot read " + shown(fa.bad() ? a : b);
                return false;
            }
            same = true;
            return true;
        }
    }
}

// Reads a stream whole; opens it first when its maker left it closed.
bool readStream(kest::StreamRef s, std::vector<uint8_t>& out) {
    if (!s) return false;
    if (!s->isOpen() && !s->open(kest::OpenRead | kest::ShareRead | kest::OpenExisting)) return false;
    // The whole length is read in one call; an empty stream counts as read without calling read.
    out.resize(s->getLength());
    return out.empty() || s->read(out.data(), uint32_t(out.size()));
}

bool decodedEntry(kest::IPkgOperation& pkg, const WString& name, std::vector<uint8_t>& out) {
    // getReader yields the decoded content, unlike getRawReader below, which yields packed bytes.
    return readStream(pkg.getReader(name, nullptr), out);
}

// Whether an entry of both packages decodes to the same bytes. Entries
// packed alike with equal packed bytes need no decoding.
bool sameEntry(kest::IPkgOperation& oldPkg, const kest::PkgBlockEntry& o, kest::IPkgOperation& newPkg,
               const kest::PkgBlockEntry& n, const WString& name, bool& same) {
    // Different decoded sizes settle it without reading anything.
    if (o.fSize != n.fSize) {
        same = false;
        return true;
    }
    std::vector<uint8_t> a, b;
    // Equal packed bytes under the same key, codec and encryption decode to equal content. When
    // they differ, both are still decoded, since different packing can hold the same data.
    if (o.cSize == n.cSize && o.key == n.key && o.compressMethod() == n.compressMethod() &&
        o.encryptMask() == n.encryptMask()) {
        if (!readStream(oldPkg.getRawReader(name), a) || !readStream(newPkg.getRawReader(name), b)) return false;
        if (a == b) {
            same = true;
            return true;
        }
    }
    if (!decodedEntry(oldPkg, name, a) || !decodedEntry(newPkg, name, b)) return false;
    same = a == b;
    return true;
}

// A package opened for reading its entries, or null when the file is none.
kest::PkgOperationPtr openPackage(const fs::path& path) {
    kest::PkgOperationPtr pkg(kest::createPkgOperation());
    // A file the library cannot open as a package comes back as null, which diffBuilds treats as a
    // plain file.
    if (pkg && !pkg->openPackage(wideOf(path))) pkg.reset();
    return pkg;
}

// Compares the entries of one package of both builds. False when an entry
// cannot be read.
bool diffPackages(kest::IPkgOperation& oldPkg, kest::IPkgOperation& newPkg, PackageDelta& delta, size_t& sameEntries,
                  std::string& error) {
    // An entry missing from the old package leaves same false and counts as changed; changedBytes
    // adds the new entry's decoded size.
    const std::vector<WString> newNames = newPkg.getFileList();
    for (const WString& name : newNames) {
        const kest::PkgBlockEntry* n = newPkg.getBlockEntry(name);
        if (name == kListFile || !n || !n->exists()) continue;
        const kest::PkgBlockEntry* o = oldPkg.getBlockEntry(name);
        bool same = false;
        if (o && o->exists() && !sameEntry(oldPkg, *o, newPkg, *n, name, same)) {
            error = "cannot read the entry " + kest::toUtf8(name) + " of " + shown(delta.package->path);
            return false;
        }
        if (same) {
            ++sameEntries;
        } else {
            delta.changed.push_back(name);
            delta.changedBytes += n->fSize;
        }
    }
    const std::vector<WString> oldNames = oldPkg.getFileList();
    // Second pass: old entries with no live entry of the same name in the new package are removed.
    for (const WString& name : oldNames) {
        const kest::PkgBlockEntry* o = oldPkg.getBlockEntry(name);
        if (name == kListFile || !o || !o->exists()) continue;
        const kest::PkgBlockEntry* n = newPkg.getBlockEntry(name);
        if (!n || !n->exists()) delta.removed.push_back(name);
    }
    return true;
}

} // namespace

// Example: "Data/a.txt" and "DATA\\A.TXT" both give the key "DATA\\A.TXT", so the trees match
// names as the package does.
WString windowsKey(kest::WStringView name) {
    WString key = kest::asciiUpper(name);
    for (char16_t& c : key)
        if (c == u'/') c = u'\\';
    return key;
}

// Example: "data\\x.mpk" and "a.mpk.bak" count, "download\\x.mpk" does not.
bool isInnerPackageName(kest::WStringView name) {
    const WString upper = kest::asciiUpper(name);
    return upper.find(u".MPK") != WString::npos && upper.find(u"DOWNLOAD") == WString::npos;
}

// Only paths whose status names a regular file are kept, and paths whose status fails are skipped.
// A failure of the walk itself stops it and returns false. Two files whose keys collide also end
// the listing with an error, since one key could not hold both.
bool listTree(const fs::path& root, Tree& out, std::string& error) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& e = *it;
        std::error_code statError;
        const fs::file_status st = e.status(statError);
        if (statError || !fs::is_regular_file(st)) continue;
        TreeFile file;
        const std::u8string rel = e.path().lexically_relative(root).u8string();
        file.name = kest::fromUtf8(std::string(rel.begin(), rel.end()));
        for (char16_t& c : file.name)
            if (c == u'/') c = u'\\';
        file.path = e.path();
        file.size = e.file_size(statError);
        file.executable = isExecutable(st);
        const WString key = windowsKey(file.name);
        if (out.count(key)) {
            error = "two files whose names differ only in case: " + kest::toUtf8(out[key].name) + " and " +
                    kest::toUtf8(file.name);
            return false;
        }
        out.emplace(key, std::move(file));
    }
    if (ec) {
        error = "cannot list " + shown(root) + ": " + ec.message();
        return false;
    }
    return true;
}

// Files whose key is absent from the old tree are added as they are. Packages that open on both
// sides are compared entry by entry; otherwise a file counts as changed when size, execute bit or
// bytes differ.
bool diffBuilds(const Tree& oldTree, const Tree& newTree, BuildDiff& out, std::string& error) {
    for (const auto& [key, file] : newTree) {
        auto old = oldTree.find(key);
        if (old == oldTree.end()) {
            out.files.push_back(&file);
            continue;
        }
        if (isInnerPackageName(file.name)) {
            kest::PkgOperationPtr oldPkg = openPackage(old->second.path);
            // The new file is opened only after the old one opened; if either fails, the
            // plain-file comparison below runs instead.
            kest::PkgOperationPtr newPkg = oldPkg ? openPackage(file.path) : nullptr;
            if (oldPkg && newPkg) {
                PackageDelta delta;
                delta.package = &file;
                if (!diffPackages(*oldPkg, *newPkg, delta, out.sameEntries, error)) return false;
                if (delta.changed.empty() && delta.removed.empty())
                    ++out.sameFiles;
                else
                    out.packages.push_back(std::move(delta));
                continue;
            }
        }
        // A change of the execute bit alone marks the file changed without reading its bytes.
        bool same = file.size == old->second.size && file.executable == old->second.executable;
        if (same && !sameBytes(old->second.path, file.path, same, error)) return false;
        if (same)
            ++out.sameFiles;
        else
            out.files.push_back(&file);
    }
    for (const auto& [key, file] : oldTree)
        if (!newTree.count(key)) out.removedFiles.push_back(file.name);
    return true;
}

// Each changed entry is decoded from the new package and added again under its own encryption mask
// and compression method.
bool writeDeltaPackage(const PackageDelta& delta, const fs::path& out, std::string& error) {
    kest::PkgOperationPtr source = openPackage(delta.package->path);
    kest::PkgOperationPtr target(kest::createPkgOperation());
    if (!source || !target || !target->createPackage(wideOf(out))) {
        error = "cannot create the delta package " + shown(out);
        return false;
    }
    // The entry keeps the codec it has in the new build, also where another
    // codec would pack it smaller.
    target->setCheckRatio(false);
    std::vector<uint8_t> data;
    for (const WString& name : delta.changed) {
        const kest::PkgBlockEntry* b = source->getBlockEntry(name);
        if (!b || !decodedEntry(*source, name, data)) {
            error = "cannot read the entry " + kest::toUtf8(name) + " of " + shown(delta.package->path);
            return false;
        }
        target->setEncryptFlags(b->encryptMask());
        target->setCompressFlags(b->compressMethod());
        if (!target->addBuffer(name, data.data(), uint32_t(data.size()), true, false)) {
            error = "cannot write the entry " + kest::toUtf8(name) + " to " + shown(out) + ": " +
                    kest::toUtf8(target->getErrorText());
            return false;
        }
    }
    // Both flush and close must succeed before the delta package counts as written.
    if (!target->flushPackage() || !target->closePackage()) {
        error = "cannot write " + shown(out) + ": " + kest::toUtf8(target->getErrorText());
        return false;
    }
    return true;
}

} // namespace mkpatch
