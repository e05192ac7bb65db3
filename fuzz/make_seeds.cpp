// Writes the seed corpora of the fuzz targets: packages written by the
// library's own writer and by the tests' independent fixture writer, an
// interrupted package with its backup, EFSH files saved from a package,
// coded LZMA and bzip2 data, list files and scheme files.
//
//   make_seeds OUTDIR      writes OUTDIR/<target>/<seed>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStream.h"
#include "kest/pkg/fixture_writer.h"

namespace fs = std::filesystem;
using fixture::Bytes;

namespace {

// The output root, set once by main before any seed is written.
fs::path g_out;

// Creates OUTDIR/target as needed and writes the seed, replacing any file of the same name.
void seed(const char* target, const std::string& name, const void* data, size_t size) {
    const fs::path dir = g_out / target;
    fs::create_directories(dir);
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), std::streamsize(size));
}
void seed(const char* target, const std::string& name, const std::string& bytes) {
    seed(target, name, bytes.data(), bytes.size());
}
void seed(const char* target, const std::string& name, const Bytes& bytes) {
    seed(target, name, bytes.data(), bytes.size());
}

// Host byte order, the order fuzz::le32 reads back with memcpy on the same machine.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}

kest::WString W(const fs::path& p) {
    return kest::WString(p.u16string());
}

// Small entries of every codec and cipher, one split over three chunks.
std::vector<fixture::Entry> entries() {
    return fixture::mixedEntries({1500, 900, 200, 300, {100, 7}});
}

// A package written by the library: plain, LZMA and bzip2 with ciphers.
Bytes libraryPackage(const fs::path& dir, uint32_t encrypt, uint32_t compress) {
    // Removed first so that no package from an earlier call is left at this path, which all four
    // calls share.
    const fs::path path = dir / "lib.mpk";
    fs::remove(path);
    kest::PkgOperationPtr pkg(kest::createPkgOperation());
    if (!pkg->createPackage(W(path))) return {};
    pkg->setEncryptFlags(encrypt);
    pkg->setCompressFlags(compress);
    pkg->setCheckRatio(false);
    const std::string a = "hello package\r\n", b = fixture::text(3000), c = fixture::pattern(400, 9);
    pkg->addBuffer(u"a.txt", reinterpret_cast<const uint8_t*>(a.data()), uint32_t(a.size()), true, false);
    pkg->addBuffer(u"dir\\b.txt", reinterpret_cast<const uint8_t*>(b.data()), uint32_t(b.size()), true, false);
    pkg->addBuffer(u"dir\\c.bin", reinterpret_cast<const uint8_t*>(c.data()), uint32_t(c.size()), true, true);
    // The file is read back only after closePackage has returned.
    pkg->closePackage();
    const std::string bytes = fixture::readFile(path);
    return Bytes(bytes.begin(), bytes.end());
}

void packageSeeds(const fs::path& work) {
    fixture::Options reversed;
    reversed.reverseChunks = true;
    reversed.listMethod = 2;
    // Chunks in reverse order and list method 2; this build is also the source of the EFSH seeds
    // below.
    const fixture::Built built = fixture::build(entries(), reversed);
    seed("fuzz_pkg_open", "fixture", built.bytes);
    seed("fuzz_pkg_open", "fixture_plain_list", fixture::build(entries()).bytes);
    // Pairs of encrypt and compress flags, used both for the library packages and for the EFSH
    // save flags.
    const std::pair<uint32_t, uint32_t> settings[] = {{0, 0}, {2, 1}, {4, 2}, {6, 1}};
    for (const auto& [encrypt, compress] : settings) {
        const Bytes lib = libraryPackage(work, encrypt, compress);
        // An empty result means createPackage failed, and no seed is written then.
        if (!lib.empty())
            seed("fuzz_pkg_open", "library_e" + std::to_string(encrypt) + "_c" + std::to_string(compress), lib);
    }

    // Restore: 4 bytes length of the interrupted package, the package, the backup.
    const fixture::Built old = fixture::build(entries());
    // The interrupted package: the bytes up to dataEnd, then 100 junk bytes, with the original
    // header written back at the start with only its reserved field changed.
    Bytes interrupted(old.bytes.begin(), old.bytes.begin() + old.header.dataEnd);
    const std::string junk = fixture::pattern(100, 3);
    interrupted.insert(interrupted.end(), junk.begin(), junk.end());
    kest::PkgHeader h = old.header;
    h.reserved = 0xABCDEF01;
    fixture::put(interrupted, 0, h);
    const Bytes backup = fixture::backupOf(old);
    // The prefix is the interrupted size, so fuzz_pkg_restore splits exactly here: n ≤ rest, so n
    // % (rest + 1) leaves n unchanged.
    std::string restore = le32(uint32_t(interrupted.size()));
    restore.append(interrupted.begin(), interrupted.end());
    restore.append(backup.begin(), backup.end());
    seed("fuzz_pkg_restore", "interrupted", restore);
    // The prefix is the whole input after it, so the backup file written from the rest is empty.
    std::string sound = le32(uint32_t(old.bytes.size()));
    sound.append(old.bytes.begin(), old.bytes.end());
    seed("fuzz_pkg_restore", "not_interrupted", sound);

    // EFSH files saved from the package's entries, and a plain file.
    const fs::path pkgPath = work / "efsh.mpk";
    fixture::writeFile(pkgPath, built.bytes);
    kest::PkgOperationPtr pkg(kest::createPkgOperation());
    if (pkg->openPackage(W(pkgPath))) {
        int k = 0;
        for (const kest::WString& name : {kest::WString(u"readme.txt"), kest::WString(u"data\\lzma.bin")}) {
            for (const auto& [encrypt, compress] : settings) {
                // Compress sits in bits 8 and up, encrypt in bits 12 and up: {4, 2} gives 0x200 |
                // 0x4000 = 0x4200.
                const uint32_t flags = (compress << 8) | (encrypt << 12);
                // A fresh stream for each save; k numbers the outputs across both names, so at
                // most eight files, efsh0 to efsh7.
                kest::PkgStream* s = pkg->openFile(name);
                if (!s) continue;
                const fs::path out = work / ("efsh" + std::to_string(k++));
                if (s->open(kest::OpenRead | kest::ShareRead | kest::OpenExisting) && s->save(W(out).c_str(), flags))
                    seed("fuzz_efsh", out.filename().string(), fixture::readFile(out));
                s->close();
                delete s;
            }
        }
    }
    pkg->closePackage();
    // The plain case of fuzz_efsh: bytes with no encoding.
    seed("fuzz_efsh", "plain", std::string("just a plain file\r\n"));

    // List files: one byte of block count, then the text.
    seed("fuzz_listfile", "three", std::string(1, char(3)) + "a.txt\r\ndir\\b.txt\r\nc\r\n");
    seed("fuzz_listfile", "lone_cr", std::string(1, char(4)) + "x\ry\n\r\nz");
    seed("fuzz_listfile", "gbk", std::string(1, char(2)) + "\xC4\xDA\xB2\xE2\\a.txt\r\n");
}

void codecSeeds() {
    // Empty, one byte, text and a pattern, each coded by method 1 for the LZMA seeds and by method
    // 2 for the bzip2 seeds.
    const std::string texts[] = {std::string(), "a", fixture::text(5000), fixture::pattern(3000, 7)};
    int k = 0;
    for (const std::string& t : texts) {
        for (uint32_t method : {1u, 2u}) {
            // n goes in as the buffer size and is read back as the coded length on success; the 64
            // bytes are margin above compressCapacity.
            Bytes c(size_t(kest::compressCapacity(uint32_t(t.size()))) + 64);
            uint32_t n = uint32_t(c.size());
            if (!kest::compressBuffer(c.data(), &n, t.data(), uint32_t(t.size()), method)) continue;
            std::string s = le32(uint32_t(t.size()));
            // fuzz_lzma_stream reads its piece-size byte at offset 4, after the size, and bzip2
            // seeds have none; k counts texts, so seed names repeat across the two targets.
            if (method == 1) s.push_back(char(k % 8)); // the input piece size
            s.append(reinterpret_cast<const char*>(c.data()), n);
            seed(method == 1 ? "fuzz_lzma_stream" : "fuzz_bzip_stream", "coded" + std::to_string(k), s);
        }
        ++k;
    }
}

void schemeSeeds() {
    // Two clients in UTF-8, the second named MVN in capitals, with server and local versions.
    seed("fuzz_version_check", "utf8",
         std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update>\n <client name=\"other\">"
                     "<local_version ver=\"1\"/></client>\n <client name=\"MVN\">\n  <server_version ver=\"99\"/>\n"
                     "  <local_version ver=\"150\"/>\n </client>\n</update>\n"));
    // GB2312 text with a non-ASCII client name and a negative local version, placed before the mvn
    // client.
    seed("fuzz_version_check", "gbk",
         std::string("<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<u><c name=\"\xC4\xDA\xB2\xE2\">"
                     "<local_version ver=\"-1\"/></c><c name=\"mvn\"><local_version ver=\"100\"/></c></u>"));
    // XML cut off in the middle of a tag.
    seed("fuzz_version_check", "bad", std::string("<update><client"));
}

} // namespace

int main(int argc, char** argv) {
    // Exactly one argument is expected; otherwise usage is printed and the exit code is 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds OUTDIR\n");
        return 2;
    }
    g_out = argv[1];
    // Scratch space for packages and EFSH files, removed once every seed is written.
    const fs::path work = g_out / ".work";
    fs::create_directories(work);
    packageSeeds(work);
    codecSeeds();
    schemeSeeds();
    fs::remove_all(work);
    return 0;
}
