// The reading verbs of mpk: info, list, cat, extract, verify, hash, efsh.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kest/base/Path.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStream.h"
#include "kest/stream/EncodeFileStream.h"
#include "mpk.h"

using namespace kest;

namespace mpk {
namespace {

// Size of the buffer that entry data passes through; decodeEntry and runEfsh hold at most this
// many bytes at once, so a 200000-byte entry goes out as pieces of 65536, 65536, 65536 and 3392.
constexpr uint32_t kPiece = 65536;

// Opens the package named on the command line for reading, so that another
// program may hold it meanwhile; null (reported) on failure.
PkgOperationPtr openPkg(const std::string& path) {
    // A null object from the factory is reported and returned as null, so callers only test the
    // pointer.
    PkgOperationPtr pkg(createPkgOperation());
    if (!pkg) {
        error("out of memory");
        return nullptr;
    }
    // openFailure is consulted only after the package refused to open: an empty reason means the
    // file itself opens, so the message says "not a package"; otherwise it carries the system's
    // reason, such as a missing file.
    if (!pkg->openPackageForReading(absolutePath(path))) {
        const std::string reason = openFailure(path);
        error("cannot open package " + path + ": " + (reason.empty() ? "not a package" : reason));
        printErrorText(*pkg);
        return nullptr;
    }
    return pkg;
}

// Block index of a live entry, or -1 (reported).
int64_t liveBlock(IPkgOperation& pkg, const std::string& name) {
    // findFile gives a hash-table position, not a block index; the block comes from that slot's
    // blkIndex.
    const int32_t i = pkg.findFile(entryName(name));
    IPkgLayout& in = pkg.layout();
    // The tests short-circuit in order: a negative position stops before any indexing, an
    // out-of-range blkIndex stops before the block table is indexed, and a deleted block counts as
    // missing, so only a live entry yields its index.
    if (i < 0 || in.hashTable()[size_t(i)].blkIndex >= in.blockTable().size() ||
        !in.blockTable()[in.hashTable()[size_t(i)].blkIndex].exists()) {
        error("no such entry: " + name);
        return -1;
    }
    // Returned as int64_t so every uint32_t block index stays non-negative and -1 can mean
    // failure.
    return in.hashTable()[size_t(i)].blkIndex;
}

// Reads the whole decoded entry, handing each piece to sink. False when
// decoding fails or gives another size than the block table's.
template <class Sink>
bool decodeEntry(IPkgOperation& pkg, uint32_t block, Sink sink) {
    // fSize in the block table is the decoded size; a reader of another length is refused before
    // any byte reaches the sink, so cat writes nothing for such an entry.
    const uint32_t size = pkg.layout().blockTable()[block].fSize;
    StreamRef r = pkg.layout().getBlockReader(block);
    if (!r || r->getLength() != size) return false;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kPiece]);
    // With size 0 the loop never runs and the call succeeds without calling the sink. A failed
    // read or a sink returning false stops at once; pieces already handed on stay with the sink.
    for (uint32_t done = 0; done < size;) {
        const uint32_t n = std::min(kPiece, size - done);
        if (!r->read(buf.get(), n) || !sink(buf.get(), n)) return false;
        done += n;
    }
    return true;
}

// Prints one "key: value" line per header field, magic and version in hex and the rest in decimal;
// entries counts every block-table slot and live only those whose exists() holds, so 10 slots with
// 3 deleted print entries 10 and live 7.
int runInfo(const Args& a) {
    if (a.positional.size() != 1) return usageError("info", "expected one package");
    auto pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    const PkgHeader& h = pkg->layout().header();
    const auto& blocks = pkg->layout().blockTable();
    const size_t live =
        size_t(std::count_if(blocks.begin(), blocks.end(), [](const PkgBlockEntry& b) { return b.exists(); }));
    std::printf("magic: %s\nversion: %s\narchiveSize: %u\nheaderSize: %u\nhashTableOffset: %u\n"
                "hashTableSize: %u\nblockTableOffset: %u\nblockTableSize: %u\ndataEnd: %u\nreserved: %u\n"
                "entries: %zu\nlive: %zu\nwasteRatio: %.6f\n",
                hex(h.magic).c_str(), hex(h.version).c_str(), h.archiveSize, h.headerSize, h.hashTableOffset,
                h.hashTableSize, h.blockTableOffset, h.blockTableSize, h.dataEnd, h.reserved, blocks.size(), live,
                double(pkg->getWasteRatio()));
    return EXIT_OK;
}

// Names and blocks are paired by index, so the output follows the list file's order, and the loop
// stops at the shorter of the two tables.
int runList(const Args& a) {
    if (a.positional.size() != 1) return usageError("list", "expected one package");
    auto pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    const bool all = a.has("--all"), longForm = a.has("--long");
    const auto& names = pkg->getFileList();
    const auto& blocks = pkg->layout().blockTable();
    if (longForm) {
        // Tab-separated header matching the columns built below, written only in long form.
        const std::string header = "index\tflags\toffset\tsize\tpacked\tkey\tcodec\tcipher\tname\n";
        if (!writeOut(header.data(), header.size())) return EXIT_FAILED;
    }
    for (size_t i = 0; i < blocks.size() && i < names.size(); ++i) {
        const PkgBlockEntry& b = blocks[i];
        // Without --all, slot 0 is skipped together with deleted slots; verify treats block 0 as
        // the list file.
        if (!all && (i == 0 || !b.exists())) continue;
        std::string line;
        if (longForm) {
            line = std::to_string(i) + "\t" + hex(b.flags) + "\t" + std::to_string(b.fOffset) + "\t" +
                   std::to_string(b.fSize) + "\t" + std::to_string(b.cSize) + "\t" + hex(b.key) + "\t" +
                   codecName(b.compressMethod()) + "\t" + cipherName(b.encryptMask()) + "\t";
        }
        // Names are held as wide strings and printed as UTF-8, one per line; the short form is the
        // name alone.
        line += toUtf8(names[i]) + "\n";
        if (!writeOut(line.data(), line.size())) return EXIT_FAILED;
    }
    return EXIT_OK;
}

// Exits 1 when the entry is missing or fails to decode; bytes already written before a failure
// stay on standard output.
int runCat(const Args& a) {
    if (a.positional.size() != 2) return usageError("cat", "expected a package and an entry name");
    auto pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    const int64_t block = liveBlock(*pkg, a.positional[1]);
    if (block < 0) return EXIT_FAILED;
    if (!decodeEntry(*pkg, uint32_t(block), [](const uint8_t* p, uint32_t n) { return writeOut(p, n); })) {
        error("cannot read entry " + a.positional[1]);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// The option values are checked before the package is opened, so a usage error never touches it;
// "0x10" parses to 16 and is refused.
int runExtract(const Args& a) {
    const std::string* dir = a.value("-C");
    if (a.positional.empty()) return usageError("extract", "expected a package");
    if (!dir) return usageError("extract", "expected -C DIR");
    uint32_t encrypt = 0, compress = 0;
    if (const std::string* v = a.value("--encrypt"); v && (!parseNumber(*v, encrypt) || encrypt > 0xF))
        return usageError("extract", "--encrypt takes a mask from 0 to 15");
    if (const std::string* v = a.value("--compress"); v && (!parseNumber(*v, compress) || compress > 0xF))
        return usageError("extract", "--compress takes a method from 0 to 15");
    auto pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    const WString target = absolutePath(*dir);

    std::vector<WString> names;
    // Names given on the command line pass through entryName; without any, every live entry from
    // slot 1 on is taken, so slot 0 is never extracted by default.
    if (a.positional.size() > 1) {
        for (size_t i = 1; i < a.positional.size(); ++i) names.push_back(entryName(a.positional[i]));
    } else {
        // The executables list is the package's own record, not a file of it.
        const auto& list = pkg->getFileList();
        const auto& blocks = pkg->layout().blockTable();
        for (size_t i = 1; i < blocks.size() && i < list.size(); ++i)
            if (blocks[i].exists() && list[i] != kExecutablesEntry) names.push_back(list[i]);
    }
    std::set<WString> executables;
    // The list is read only when its entry is live, and its names are upper-cased so the later
    // lookup ignores ASCII case; the decode result is not checked, so a failed read only gives
    // fewer names permission.
    if (const PkgBlockEntry* e = pkg->getBlockEntry(kExecutablesEntry); e && e->exists()) {
        const uint32_t block = pkg->layout().hashTable()[size_t(pkg->findFile(kExecutablesEntry))].blkIndex;
        std::string text;
        decodeEntry(*pkg, block, [&text](const uint8_t* p, uint32_t n) {
            text.append(reinterpret_cast<const char*>(p), n);
            return true;
        });
        for (const WString& n : parseNameLines(text)) executables.insert(asciiUpper(n));
    }
    // Failures are counted instead of stopping the run, so one bad name does not keep the others
    // from being extracted; the package's error text is printed once at the end.
    int failures = 0;
    WString madeFolder;
    for (const WString& name : names) {
        const std::string shown = toUtf8(name);
        // The name is checked before any path is built from it, so a refused name creates no
        // directory.
        if (!isSafeEntryName(name)) {
            error("extract: refused, the name leaves the directory: " + shown);
            ++failures;
            continue;
        }
        // Large entries are streamed into the file: its directory must exist
        // (made once for a run of entries in the same folder).
        PathString file(joinEntryPath(target, name), true);
        // madeFolder holds the last parent created; consecutive entries in one folder create it
        // once, and a return to an earlier folder just repeats the call.
        if (WString parent = file.parentDir(); parent != madeFolder) {
            createDirectoryRecursive(parent);
            madeFolder = std::move(parent);
        }
        // The tests stop at the first that fails, each counting one failure: missing entry,
        // existing file without --overwrite, failed extraction, then permission.
        if (pkg->findFile(name) < 0) {
            error("extract: no such entry: " + shown);
            ++failures;
        } else if (!a.has("--overwrite") && isFile(file.str())) {
            error("extract: the file exists (--overwrite replaces it): " + toUtf8(file.str()));
            ++failures;
        } else if (!pkg->extractFileTo(name, target.c_str(), encrypt, compress)) {
            error("extract: failed: " + shown);
            ++failures;
        } else if (executables.count(asciiUpper(name)) && !makeExecutable(file.str())) {
            error("extract: cannot give execute permission to " + toUtf8(file.str()));
            ++failures;
        }
    }
    if (failures) {
        printErrorText(*pkg);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// Whether every chunk of the live block, read by `raw` (its raw reader,
// chain already followed), lies inside the region the format gives it (the
// data area; the list file between dataEnd and the tables). False also for
// a damaged chain.
bool chunksInPlace(const PkgHeader& h, uint32_t block, Stream& raw) {
    // Block 0 must lie between dataEnd and blockTableOffset, any other block between
    // PKG_HEADER_SIZE and dataEnd; each payload must also leave room for its chunk header before
    // it, so a payload starting at low + PKG_CHUNK_HEADER_SIZE - 1 fails.
    const uint64_t low = block == 0 ? h.dataEnd : PKG_HEADER_SIZE;
    const uint64_t high = block == 0 ? h.blockTableOffset : h.dataEnd;
    // A raw reader that is not a PkgReader fails the check in the same way as a damaged chain.
    auto* chain = dynamic_cast<PkgReader*>(&raw);
    // The end of a payload is summed in 64 bits so an offset near the 32-bit limit cannot wrap
    // below high.
    return chain && chain->forEachPayload([&](uint32_t payload, uint32_t size) {
        return payload >= low + PKG_CHUNK_HEADER_SIZE && uint64_t(payload) + size <= high;
    });
}

// Problems are collected instead of stopping, so one run reports all of them: each on standard
// output, the count on standard error.
int runVerify(const Args& a) {
    if (a.positional.size() != 1) return usageError("verify", "expected one package");
    auto pkg = openPkg(a.positional[0]);
    if (!pkg) return EXIT_FAILED;
    IPkgLayout& in = pkg->layout();
    // The state checked is the one opening gives: after an interrupted
    // update, the one the backup holds, whose list file was read from there.
    const bool restored = in.openedFromBackup();
    // In this case block 0 is skipped below, since its list file was read from the backup.
    if (restored)
        std::printf("interrupted update: opened from the backup; run the operation again, or `mpk restore`\n");
    std::vector<std::string> problems;
    const auto& hashes = in.hashTable();
    const auto& blocks = in.blockTable();
    const auto& names = pkg->getFileList();
    // Adjacent keys are compared on name0, then name1, then name2; the test is strict, so two
    // equal keys are reported as well, and keys (1,5,0) followed by (1,4,9) fail on name1.
    for (size_t i = 1; i < hashes.size(); ++i) {
        const tagPkgHashKey &x = hashes[i - 1].key, &y = hashes[i].key;
        const bool ordered = x.name0 != y.name0   ? x.name0 < y.name0
                             : x.name1 != y.name1 ? x.name1 < y.name1
                                                  : x.name2 < y.name2;
        if (!ordered) problems.push_back("hash table out of order at position " + std::to_string(i));
    }
    // One hash slot is expected per block.
    if (hashes.size() != blocks.size())
        problems.push_back("hash table has " + std::to_string(hashes.size()) + " entries for " +
                           std::to_string(blocks.size()) + " blocks");
    for (size_t i = 0; i < blocks.size() && i < names.size(); ++i) {
        const PkgBlockEntry& b = blocks[i];
        const std::string name = toUtf8(names[i]);
        // Every name, deleted or not, must look up back to its own block; this runs before the
        // exists() test.
        const int32_t h = pkg->findFile(names[i]);
        if (h < 0 || hashes[size_t(h)].blkIndex != i)
            problems.push_back(name + ": not found by its name (block " + std::to_string(i) + ")");
        if (!b.exists() || (i == 0 && restored)) continue;
        // seekToEnd walks the whole chunk chain; only a chain that passes is checked for its area,
        // and only then fully decoded into a sink that discards the bytes.
        StreamRef raw = in.getBlockRawReader(uint32_t(i));
        if (!raw || !raw->seekToEnd()) {
            problems.push_back(name + ": damaged chunk chain at offset " + std::to_string(b.fOffset));
            continue;
        }
        if (!chunksInPlace(in.header(), uint32_t(i), *raw)) {
            problems.push_back(name + ": chunk outside its area at offset " + std::to_string(b.fOffset));
            continue;
        }
        if (!decodeEntry(*pkg, uint32_t(i), [](const uint8_t*, uint32_t) { return true; }))
            problems.push_back(name + ": does not decode to its " + std::to_string(b.fSize) + " bytes");
    }
    for (const std::string& p : problems) std::printf("%s\n", p.c_str());
    if (!problems.empty()) {
        error("verify: " + std::to_string(problems.size()) + " problem(s) in " + a.positional[0]);
        return EXIT_FAILED;
    }
    // The count covers every slot, live or not.
    std::printf("ok: %zu entries\n", blocks.size());
    return EXIT_OK;
}

int runHash(const Args& a) {
    if (a.positional.size() != 1) return usageError("hash", "expected one name");
    // fromUtf8 is used, not entryName, so a '/' is hashed as it stands and not turned into '\'.
    const WString name = fromUtf8(a.positional[0]);
    std::printf("%s %s %s %s\n", hex(hashName(name, 0)).c_str(), hex(hashName(name, 1)).c_str(),
                hex(hashName(name, 2)).c_str(), hex(hashName(name, 3)).c_str());
    return EXIT_OK;
}

// The file is read from start to end in kPiece steps and copied to standard output; an output
// failure exits 1 without a message.
int runEfsh(const Args& a) {
    if (a.positional.size() != 1) return usageError("efsh", "expected one file");
    EncodeFileStream s(absolutePath(a.positional[0]));
    if (!s.open(OpenRead | ShareRead | OpenExisting)) {
        error("efsh: cannot read " + a.positional[0]);
        return EXIT_FAILED;
    }
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kPiece]);
    while (s.getPosition() < s.getLength()) {
        const uint32_t n = std::min(kPiece, s.getLength() - s.getPosition());
        if (!s.read(buf.get(), n) || !writeOut(buf.get(), n)) return EXIT_FAILED;
    }
    return EXIT_OK;
}

// Each registrar runs at static initialisation and adds its verb to the table.
VerbRegistrar regInfo({"info", "info PKG", "header fields, entry counts and waste ratio", {}, {}, &runInfo});
VerbRegistrar
    regList({"list", "list PKG [--all] [--long]", "entry names in list-file order", {"--all", "--long"}, {}, &runList});
VerbRegistrar regCat({"cat", "cat PKG NAME", "the unpacked bytes of an entry on stdout", {}, {}, &runCat});
// -C, --encrypt and --compress are listed as valued, so the parser takes the next argument as
// their value.
VerbRegistrar regExtract({"extract",
                          "extract PKG -C DIR [NAME...] [--overwrite] [--encrypt MASK] [--compress METHOD]",
                          "entries below DIR (EFSH files when packed anew)",
                          {"--overwrite"},
                          {"-C", "--encrypt", "--compress"},
                          &runExtract});
VerbRegistrar regVerify({"verify",
                         "verify PKG",
                         "decode every live entry of the state opening gives; check chains and tables",
                         {},
                         {},
                         &runVerify});
VerbRegistrar regHash({"hash", "hash NAME", "name hashes of types 0 to 3", {}, {}, &runHash});
VerbRegistrar regEfsh({"efsh", "efsh FILE", "a plain or EFSH file unpacked on stdout", {}, {}, &runEfsh});

} // namespace
} // namespace mpk
