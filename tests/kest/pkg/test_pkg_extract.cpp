// Extraction to files, EFSH files and the encoded file stream, and decoded
// readers over entries.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "../../../kest/src/pkg/PkgOperation.h"
#include "fixture_writer.h"
#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStream.h"
#include "kest/stream/EncodeFileStream.h"
#include "test_util.h"

using namespace kest;
using pkgtest::TempDir;
using pkgtest::W;
namespace fs = std::filesystem;

namespace {

// 10485760 is 10 * 1024 * 1024, the 10 MiB limit between loading an entry whole and streaming it.
constexpr uint32_t kLimit = 10485760;

// Members are destroyed in reverse order of declaration, so pkg closes the package before dir
// removes the temporary directory. The constructor body can use dir and path because both are
// built before it runs.
struct Package {
    explicit Package(const std::vector<fixture::Entry>& entries, const std::string& file = "p.mpk") {
        built = fixture::build(entries);
        path = dir / file;
        fixture::writeFile(path, built.bytes);
        EXPECT_TRUE(pkg->openPackage(W(path))) << toUtf8(pkg->getErrorText());
    }
    TempDir dir;
    fixture::Built built;
    fs::path path;
    PkgOperationPtr pkg{createPkgOperation()};
};

// Reads from the current position to the end, so calling it after a seek returns only the tail. An
// empty remainder skips read, and a failed read returns a marker string that will not equal any
// expected content.
std::string readAll(Stream& s) {
    std::string out(s.getLength() - s.getPosition(), '\0');
    if (!out.empty() && !s.read(out.data(), uint32_t(out.size()))) return "<read failed>";
    return out;
}

// A file shorter than the header gives an all-zero header, so the magic check in the caller fails.
EfshHeader efshHeaderOf(const fs::path& p) {
    EfshHeader h{};
    const std::string bytes = fixture::readFile(p);
    if (bytes.size() >= sizeof h) std::memcpy(&h, bytes.data(), sizeof h);
    return h;
}

} // namespace

TEST(PkgExtract, FileToDirectoryReplacesAndCreatesDirectories) {
    // The trailing numbers are the fixture entry's method and mask fields. empty.bin checks that
    // an entry with no data still produces a file.
    Package p({{u"data\\a.txt", "new content"}, {u"empty.bin", ""}, {u"bz\\b.txt", fixture::text(4000), 2, 2}});
    const fs::path out = p.dir / "game";
    // The existing file is longer than the new content, so an exact match shows that extraction
    // truncates it rather than writing over its start.
    fixture::writeFile(out / "data" / "a.txt", std::string("old and longer content"));
    ASSERT_TRUE(p.pkg->extractFileTo(u"data\\a.txt", W(out).c_str(), 0, 0));
    EXPECT_EQ(fixture::readFile(out / "data" / "a.txt"), "new content");
    // The lookup ignores case, and the file is created under the spelling passed in, BZ/B.TXT.
    ASSERT_TRUE(p.pkg->extractFileTo(u"BZ\\B.TXT", W(out).c_str(), 0, 0));
    EXPECT_EQ(fixture::readFile(out / "BZ" / "B.TXT"), fixture::text(4000));
    ASSERT_TRUE(p.pkg->extractFileTo(u"empty.bin", W(out).c_str(), 0, 0));
    ASSERT_TRUE(fs::exists(out / "empty.bin"));
    EXPECT_EQ(fs::file_size(out / "empty.bin"), 0u);
    EXPECT_FALSE(p.pkg->extractFileTo(u"missing", W(out).c_str(), 0, 0));
    // extractFile takes the whole target path and creates the missing x directory.
    ASSERT_TRUE(p.pkg->extractFile(u"data\\a.txt", W(p.dir / "x" / "copy.txt").c_str(), 0, 0));
    EXPECT_EQ(fixture::readFile(p.dir / "x" / "copy.txt"), "new content");
}

TEST(PkgExtract, DefaultAndRelativeTargetsLieBelowTheExecutableDirectory) {
    // The package's title names the default directory; keep it unique.
    TempDir unique;
    const std::string title = unique.path().filename().string();
    Package p({{u"sub\\a.txt", "abc"}}, title + ".mpk");
    const fs::path work = fs::path(toUtf8(getWorkDir()));
    // A null target puts the file under the work directory, in a folder named after the package's
    // title.
    ASSERT_TRUE(p.pkg->extractFile(u"sub\\a.txt", nullptr, 0, 0));
    EXPECT_EQ(fixture::readFile(work / title / "sub" / "a.txt"), "abc");
    const std::string rel = title + "_rel/a.bin";
    ASSERT_TRUE(p.pkg->extractFile(u"sub\\a.txt", W(fs::path(rel)).c_str(), 0, 0)); // host separator
    EXPECT_EQ(fixture::readFile(work / rel), "abc");
    // Both output trees lie outside the temporary directory, so they are removed by hand; the
    // error code keeps a failed removal from throwing.
    std::error_code ec;
    fs::remove_all(work / title, ec);
    fs::remove_all(work / (title + "_rel"), ec);
}

// Stored entries, plain or under the substitution, are copied chunk by
// chunk from the package file: chunks placed in any order give the entry's bytes, through single
// extraction and through extractAll; a damaged chain fails and leaves the
// target alone.
TEST(PkgExtract, StoredEntriesCopiedChunkByChunk) {
    fixture::Entry chunked{u"d\\chunked.bin", fixture::pattern(200000, 3)};
    chunked.chunks = {1000, 3, 70000};
    // 3u << 20 is 3 MiB, so the enciphered entry spans several pieces.
    fixture::Entry ciphered{u"d\\ciphered.bin", fixture::pattern(3u << 20, 4), 0, CIPHER_SUBSTITUTE};
    ciphered.chunks = {5, 1u << 20};
    fixture::Entry looped{u"looped.bin", fixture::pattern(5000, 8)};
    looped.chunks = {100};
    TempDir dir;
    for (bool reverse : {false, true}) {
        fixture::Options opt;
        opt.reverseChunks = reverse;
        fixture::Built built = fixture::build({chunked, {u"one.bin", "x"}, looped, ciphered}, opt);
        // The first chunk of looped.bin names itself as its successor.
        BlockInfo info{};
        // Index 3 is looped.bin, because index 0 is the list file and chunked.bin and one.bin come
        // before it.
        const uint32_t at = built.blocks[3].fOffset;
        std::memcpy(&info, built.bytes.data() + at, sizeof info);
        info.nextPos = at;
        std::memcpy(built.bytes.data() + at, &info, sizeof info);
        const fs::path path = dir.path() / (reverse ? "r.mpk" : "p.mpk");
        fixture::writeFile(path, built.bytes);
        PkgOperationPtr pkg(createPkgOperation());
        ASSERT_TRUE(pkg->openPackage(W(path))) << toUtf8(pkg->getErrorText());
        const fs::path out = dir.path() / (reverse ? "out_r" : "out_p");
        ASSERT_TRUE(pkg->extractFileTo(u"d\\chunked.bin", W(out).c_str(), 0, 0));
        EXPECT_TRUE(fixture::readFile(out / "d" / "chunked.bin") == chunked.data) << reverse;
        ASSERT_TRUE(pkg->extractFileTo(u"d\\ciphered.bin", W(out).c_str(), 0, 0));
        EXPECT_TRUE(fixture::readFile(out / "d" / "ciphered.bin") == ciphered.data) << reverse;
        fixture::writeFile(out / "looped.bin", std::string("installed"));
        // The self-referencing chain must be detected; an unbounded walk of it would never end.
        EXPECT_FALSE(pkg->extractFileTo(u"looped.bin", W(out).c_str(), 0, 0)) << reverse;
        EXPECT_EQ(fixture::readFile(out / "looped.bin"), "installed") << "the target is not touched";
        ASSERT_TRUE(pkg->extractAll(W(out / "all").c_str()));
        // extractAll writes below a folder named after the package's stem, here p or r.
        const fs::path all = out / "all" / path.stem();
        EXPECT_TRUE(fixture::readFile(all / "d" / "chunked.bin") == chunked.data) << reverse;
        EXPECT_EQ(fixture::readFile(all / "one.bin"), "x");
        EXPECT_TRUE(fixture::readFile(all / "d" / "ciphered.bin") == ciphered.data) << reverse;
    }
}

// An enciphered stored entry of many pieces is written piece by piece: a
// write that fails at any piece makes the extraction fail (never hang,
// never report success), and the next extraction writes the whole entry.
TEST(PkgExtract, FailedWriteOfADecipheredPieceFailsTheExtraction) {
    // Lets the first n writes through, on files opened with ENV_CREATE_ALWAYS only, then fails
    // every later write with -1. It installs itself as the default env for its lifetime and
    // restores the previous one when destroyed.
    struct FailingWrites : EnvWrapper {
        explicit FailingWrites(long n) : EnvWrapper(Env::Platform()), left(n) { old = Env::setDefault(this); }
        ~FailingWrites() override { Env::setDefault(old); }
        std::unique_ptr<EnvFile> openFile(WStringView p, uint32_t f) override {
            auto inner = EnvWrapper::openFile(p, f);
            if (!inner || !(f & ENV_CREATE_ALWAYS)) return inner;
            return std::make_unique<File>(std::move(inner), *this);
        }
        struct File : EnvFileWrapper {
            File(std::unique_ptr<EnvFile> f, FailingWrites& e) : EnvFileWrapper(std::move(f)), env(e) {}
            int64_t write(const void* d, size_t n) override {
                if (env.left-- <= 0) return -1;
                return EnvFileWrapper::write(d, n);
            }
            FailingWrites& env;
        };
        long left;
        Env* old;
    };
    // 3 MiB plus 7 bytes makes the last piece a short one.
    fixture::Entry ciphered{u"c.bin", fixture::pattern((3u << 20) + 7, 5), 0, CIPHER_SUBSTITUTE};
    TempDir dir;
    fixture::writeFile(dir.path() / "p.mpk", fixture::build({ciphered}).bytes);
    PkgOperationPtr pkg(createPkgOperation());
    ASSERT_TRUE(pkg->openPackage(W(dir.path() / "p.mpk")));
    // Each count lets a different number of writes succeed before the failure, and every one must
    // still report failure.
    for (long okWrites : {0L, 1L, 2L, 7L, 12L}) {
        FailingWrites failing(okWrites);
        EXPECT_FALSE(pkg->extractFileTo(u"c.bin", W(dir.path() / "out").c_str(), 0, 0)) << okWrites;
    }
    // With the failing env gone, a new extraction replaces whatever partial file the failed
    // attempts left.
    ASSERT_TRUE(pkg->extractFileTo(u"c.bin", W(dir.path() / "out").c_str(), 0, 0));
    EXPECT_TRUE(fixture::readFile(dir.path() / "out" / "c.bin") == ciphered.data);
}

// Enciphered stored entries are deciphered from views of the package where
// the system gives them and read otherwise: each side of the size from
// which views are taken, pieces that straddle chunks of both kinds, an
// entry longer than one view. Files whose views are refused (the fallback)
// give the same bytes, single and through extractAll.
TEST(PkgExtract, EncipheredStoredEntriesThroughViewsAndReads) {
    // Counts every view requested through files of the default env. With refuse set, every view
    // comes back null, which forces the read fallback.
    struct CountingViews : EnvWrapper {
        explicit CountingViews(bool refuse) : EnvWrapper(Env::Platform()), refuse(refuse) {
            old = Env::setDefault(this);
        }
        ~CountingViews() override { Env::setDefault(old); }
        std::unique_ptr<EnvFile> openFile(WStringView p, uint32_t f) override {
            auto inner = EnvWrapper::openFile(p, f);
            if (!inner) return inner;
            return std::make_unique<File>(std::move(inner), *this);
        }
        struct File : EnvFileWrapper {
            File(std::unique_ptr<EnvFile> f, CountingViews& e) : EnvFileWrapper(std::move(f)), env(e) {}
            std::unique_ptr<EnvFileView> mapView(uint64_t o, size_t n) override {
                ++env.asked;
                return env.refuse ? nullptr : EnvFileWrapper::mapView(o, n);
            }
            CountingViews& env;
        };
        bool refuse;
        int asked = 0;
        Env* old;
    };
    auto entry = [](const char16_t* name, uint32_t size, std::vector<uint32_t> chunks, uint32_t seed) {
        fixture::Entry e{name, fixture::pattern(size, seed), 0, CIPHER_SUBSTITUTE};
        e.chunks = std::move(chunks);
        return e;
    };
    // below, at and above sit each side of 65536 bytes. mixed.bin's chunk sizes make pieces cross
    // chunk boundaries. long.bin, 9 MiB plus 3, is longer than one view.
    const std::vector<fixture::Entry> entries = {
        entry(u"below.bin", 65535, {}, 1),         entry(u"at.bin", 65536, {}, 2),
        entry(u"above.bin", 65537, {}, 3),         entry(u"mixed.bin", 900001, {70000, 3, 65535, 300000}, 4),
        entry(u"long.bin", (9u << 20) + 3, {}, 5),
    };
    TempDir dir;
    fixture::writeFile(dir.path() / "p.mpk", fixture::build(entries).bytes);
    for (bool refuse : {false, true}) {
        CountingViews views(refuse);
        PkgOperationPtr pkg(createPkgOperation());
        ASSERT_TRUE(pkg->openPackage(W(dir.path() / "p.mpk")));
        const fs::path out = dir.path() / (refuse ? "read" : "viewed");
        for (const fixture::Entry& e : entries) {
            ASSERT_TRUE(pkg->extractFileTo(e.name, W(out).c_str(), 0, 0)) << refuse;
            EXPECT_TRUE(fixture::readFile(out / toUtf8(e.name)) == e.data) << toUtf8(e.name) << " " << refuse;
        }
        ASSERT_TRUE(pkg->extractAll(W(out / "all").c_str()));
        for (const fixture::Entry& e : entries)
            EXPECT_TRUE(fixture::readFile(out / "all" / "p" / toUtf8(e.name)) == e.data) << toUtf8(e.name);
        // Views are asked for in both modes; when they are refused, the bytes still have to match.
        EXPECT_GT(views.asked, 0) << "the large payloads are asked for views";
    }
}

// Up to 10 MiB an entry is loaded whole (the target's directory is made);
// above it is streamed (the target's directory must exist).
TEST(PkgExtract, MemoryLimitBoundary) {
    const std::string big = fixture::pattern(kLimit + 1, 9);
    // The data set here is replaced on the next line, so keyed.bin holds a pattern of its own, 13
    // bytes over the limit.
    fixture::Entry keyed{u"keyed.bin", big.substr(0, kLimit + 13)};
    keyed.data = fixture::pattern(kLimit + 13, 4);
    keyed.mask = 0x6; // keystream and substitution, streamed
    Package p({{u"at.bin", big.substr(0, kLimit)}, {u"over.bin", big}, keyed});
    // Exactly kLimit bytes is still loaded whole, so the missing m1 directory is created.
    ASSERT_TRUE(p.pkg->extractFileTo(u"at.bin", W(p.dir / "m1").c_str(), 0, 0));
    EXPECT_TRUE(fixture::readFile(p.dir / "m1" / "at.bin") == big.substr(0, kLimit));
    // One byte over the limit streams the entry, and streaming needs the target directory to exist
    // already.
    EXPECT_FALSE(p.pkg->extractFileTo(u"over.bin", W(p.dir / "m2").c_str(), 0, 0));
    fs::create_directories(p.dir / "out");
    ASSERT_TRUE(p.pkg->extractFileTo(u"over.bin", W(p.dir / "out").c_str(), 0, 0));
    EXPECT_TRUE(fixture::readFile(p.dir / "out" / "over.bin") == big);
    ASSERT_TRUE(p.pkg->extractFileTo(u"keyed.bin", W(p.dir / "out").c_str(), 0, 0));
    EXPECT_TRUE(fixture::readFile(p.dir / "out" / "keyed.bin") == keyed.data);
}

// The streaming chain deciphers every mask the whole-entry load deciphers,
// bits of no known cipher included; an entry each side of the limit.
TEST(PkgExtract, EveryMaskStreamsAsItLoads) {
    const std::string big = fixture::pattern(kLimit + 21, 11);
    std::vector<fixture::Entry> entries;
    // Eleven masks times two sizes make 22 entries, named like at2 and over2. The at entries are
    // 4099 bytes, below the limit; the over entries are kLimit + 21.
    const uint32_t masks[] = {0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0xA, 0xC, 0xD, 0xE, 0xF};
    for (uint32_t m : masks) {
        for (bool over : {false, true}) {
            fixture::Entry e{W((over ? "over" : "at") + std::to_string(m)), over ? big : big.substr(0, 4099)};
            e.mask = m;
            entries.push_back(e);
        }
    }
    Package p(entries);
    fs::create_directories(p.dir / "out");
    for (const fixture::Entry& e : entries) {
        ASSERT_TRUE(p.pkg->extractFileTo(e.name, W(p.dir / "out").c_str(), 0, 0)) << toUtf8(e.name);
        EXPECT_TRUE(fixture::readFile(p.dir / "out" / toUtf8(e.name)) == e.data) << toUtf8(e.name);
        // The reader must decode each mask the same way extraction does.
        StreamRef r = p.pkg->getReader(e.name, nullptr);
        ASSERT_TRUE(r) << toUtf8(e.name);
        EXPECT_TRUE(readAll(*r) == e.data) << toUtf8(e.name);
    }
}

TEST(PkgExtract, StreamedCompressedEntryAndSeekableReaderWithProgress) {
    const std::string text = fixture::text(kLimit + 100000);
    // big.txt is over the limit and carries method 1 and mask 4, so extraction goes through the
    // streaming chain.
    Package p({{u"big.txt", text, 1, 4}, {u"small.txt", fixture::text(5000), 2, 2}, {u"plain.bin", "xyz"}});
    fs::create_directories(p.dir / "out");
    ASSERT_TRUE(p.pkg->extractFileTo(u"big.txt", W(p.dir / "out").c_str(), 0, 0));
    EXPECT_TRUE(fixture::readFile(p.dir / "out" / "big.txt") == text);

    std::vector<std::pair<uint32_t, uint32_t>> calls;
    auto progress = [&](const WChar* name, uint32_t done, uint32_t total, int32_t zero) {
        EXPECT_EQ(WString(name), u"big.txt");
        EXPECT_EQ(zero, 0);
        calls.emplace_back(done, total);
    };
    // For a large entry, getReader decodes everything at once and reports progress as it does so.
    StreamRef r = p.pkg->getReader(u"big.txt", progress);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getPosition(), 0u);
    EXPECT_EQ(r->getLength(), uint32_t(text.size()));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), std::make_pair(65536u, uint32_t(text.size())));
    EXPECT_EQ(calls[1].first, 131072u);
    EXPECT_EQ(calls.back(), std::make_pair(uint32_t(text.size()), uint32_t(text.size())));
    // One call per 65536 bytes plus a final one. For 10585760 bytes that is 161 full steps
    // (10551296 bytes) and a last call at 10585760, 162 calls in all.
    EXPECT_EQ(calls.size(), text.size() / 65536 + 1);
    // The reader can seek, both from the end and back to the start.
    ASSERT_TRUE(r->seek(-100, SeekEnd));
    EXPECT_EQ(readAll(*r), text.substr(text.size() - 100));
    ASSERT_TRUE(r->seekToBegin());
    EXPECT_TRUE(readAll(*r) == text);

    calls.clear();
    StreamRef s = p.pkg->getReader(u"small.txt", progress);
    ASSERT_TRUE(s);
    // small.txt is decoded without any progress call.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(readAll(*s), fixture::text(5000));
    ASSERT_TRUE(s->seek(10, SeekBegin));
    EXPECT_EQ(readAll(*s), fixture::text(5000).substr(10));
    StreamRef plain = p.pkg->getReader(u"plain.bin", nullptr);
    ASSERT_TRUE(plain);
    EXPECT_EQ(readAll(*plain), "xyz");
    // A missing name gives a null reader.
    EXPECT_FALSE(p.pkg->getReader(u"missing", nullptr));
}

// The keystream state is carried across reads of any size.
TEST(PkgExtract, KeystreamReaderMatchesTheWholeBufferCipher) {
    // Sizes around 8 bytes and one just past 65536 test reads that end mid-block.
    for (size_t n : {1u, 7u, 8u, 9u, 1000u, 65543u}) {
        SCOPED_TRACE(n);
        fixture::Entry e{u"k", fixture::pattern(n, uint32_t(n))};
        e.mask = 4;
        e.key = uint32_t(n) * 77;
        Package p({e});
        StreamRef r = p.pkg->getReader(u"k", nullptr);
        ASSERT_TRUE(r);
        std::string got;
        // Reads grow as 1, 4, 13, 40 and so on, each cut to what remains; for n = 9 they are 1, 4
        // and 4.
        for (size_t step = 1; got.size() < n; step = step * 3 + 1) {
            std::string piece(std::min(step, n - got.size()), '\0');
            ASSERT_TRUE(r->read(piece.data(), uint32_t(piece.size())));
            got += piece;
        }
        EXPECT_TRUE(got == e.data);
        // Seeks back up to 11 bytes from the end, so for n = 1 it seeks to 0 and the keystream
        // must be re-positioned.
        ASSERT_TRUE(r->seek(-int32_t(std::min<size_t>(n, 11)), SeekEnd));
        EXPECT_EQ(readAll(*r), e.data.substr(n - std::min<size_t>(n, 11)));
    }
}

TEST(PkgExtract, EfshFilesCarryTheCodecActuallyApplied) {
    const std::string text = fixture::text(1000);
    const std::string noise = fixture::pattern(1000, 3);
    Package p({{u"t.txt", text}, {u"n.bin", noise}, {u"e.bin", ""}});
    struct Case {
        const char16_t* name;
        uint32_t encrypt, compress;
        uint32_t flags;
        const std::string* content;
    };
    const std::string empty;
    // In the expected flags, the cipher sits in bits 12 to 15 and the compression method in bits 8
    // to 11; encrypt 4 with compress 2 gives 0x4200. For noise and for the empty entry, the
    // requested compression is not recorded, so the flags hold only the codec actually applied.
    const Case cases[] = {
        {u"t.txt", 0, 2, 0x0200, &text},  {u"t.txt", 4, 2, 0x4200, &text},  {u"t.txt", 2, 1, 0x2100, &text},
        {u"n.bin", 0, 2, 0x0000, &noise}, {u"n.bin", 2, 2, 0x2000, &noise}, {u"e.bin", 4, 2, 0x0000, &empty},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(k);
        const fs::path target = p.dir / "efsh" / ("f" + std::to_string(k++));
        ASSERT_TRUE(p.pkg->extractFile(c.name, W(target).c_str(), c.encrypt, c.compress));
        const EfshHeader h = efshHeaderOf(target);
        EXPECT_EQ(h.magic, EFSH_MAGIC);
        EXPECT_EQ(h.version, 1u);
        EXPECT_EQ(h.flags, c.flags);
        EXPECT_EQ(h.size, c.content->size());
        const std::string file = fixture::readFile(target);
        // With no codec, the bytes after the 16-byte header are the content itself.
        if (c.flags == 0) {
            EXPECT_EQ(file.substr(16), *c.content);
        }
        // Any cipher bit must change the first stored bytes.
        if (c.flags & 0xF000) {
            EXPECT_NE(file.substr(16, 50), c.content->substr(0, 50));
        }
        EncodeFileStream s(W(target));
        ASSERT_TRUE(s.open(OpenRead | ShareRead | OpenExisting));
        EXPECT_EQ(s.encodingFlags(), c.flags);
        EXPECT_EQ(s.getLength(), c.content->size());
        // A stream over an empty entry reports itself not open, although open succeeded.
        EXPECT_EQ(s.isOpen(), !c.content->empty());
        if (!c.content->empty()) {
            EXPECT_EQ(readAll(s), *c.content);
        }
    }
}

TEST(EncodeFileStream, PlainAndMalformedFiles) {
    TempDir dir;
    // Builds a 16-byte header of magic, version, flags and size, then appends the payload.
    auto efsh = [](uint32_t version, uint32_t flags, uint32_t size, const std::string& data) {
        std::string s(16, '\0');
        const uint32_t f[4] = {EFSH_MAGIC, version, flags, size};
        std::memcpy(s.data(), f, 16);
        return s + data;
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool opens;
        std::string content;
    };
    // Version 2 and headers cut short are read as plain files, header bytes included. A size that
    // does not match the stored data, damaged compressed data, an unknown method or an unknown
    // cipher all fail to open.
    const Case cases[] = {
        {"plain text", "0123456789", true, "0123456789"},
        {"version 2 is plain", efsh(2, 0, 3, "abc"), true, efsh(2, 0, 3, "abc")},
        {"shorter than a header", std::string("EFSH") + std::string(8, 'x'), true,
         std::string("EFSH") + std::string(8, 'x')},
        {"empty file", "", true, ""},
        {"stored data longer than its size", efsh(1, 0, 3, "abcd"), false, ""},
        {"stored data shorter than its size", efsh(1, 0, 5, "abcd"), false, ""},
        {"damaged compressed data", efsh(1, 0x0200, 100, "BZh91AY&SYgarbage"), false, ""},
        {"unknown method", efsh(1, 0x0500, 4, "abcd"), false, ""},
        {"unknown cipher", efsh(1, 0x8000, 4, "abcd"), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path f = dir / "f.bin";
        fixture::writeFile(f, c.bytes);
        EncodeFileStream s(W(f));
        EXPECT_EQ(s.open(OpenRead | ShareRead | OpenExisting), c.opens);
        EXPECT_EQ(s.getLength(), c.content.size());
        EXPECT_EQ(s.isOpen(), !c.content.empty());
        if (!c.content.empty()) {
            EXPECT_EQ(readAll(s), c.content);
        }
        // The stream is read-only: write and save fail in every case.
        EXPECT_FALSE(s.write("x", 1));
        EXPECT_FALSE(s.save(W(dir / "copy").c_str()));
        s.close();
        // close resets the length to 0.
        EXPECT_EQ(s.getLength(), 0u);
        EXPECT_FALSE(s.isOpen());
    }
    EncodeFileStream missing(W(dir / "missing"));
    EXPECT_FALSE(missing.open(OpenRead | ShareRead | OpenExisting));
    EXPECT_FALSE(missing.isExist());
}

TEST(PkgExtract, DirectoryPrefixMatchesWholeComponents) {
    Package p({{u"data\\a.txt", "a"}, {u"Data\\Sub\\b.txt", "b"}, {u"database.txt", "c"}, {u"data", "d"}});
    const fs::path out = p.dir / "out";
    ASSERT_TRUE(p.pkg->extractDirectory(u"DATA", W(out).c_str(), 0, 0));
    EXPECT_EQ(fixture::readFile(out / "data" / "a.txt"), "a");
    EXPECT_EQ(fixture::readFile(out / "Data" / "Sub" / "b.txt"), "b");
    EXPECT_FALSE(fs::exists(out / "database.txt"));
    EXPECT_FALSE(fs::exists(out / "data" / "data"));
    size_t files = 0;
    for (auto& e : fs::recursive_directory_iterator(out)) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);

    // A null prefix extracts everything below a folder named after the package's stem.
    ASSERT_TRUE(p.pkg->extractDirectory(nullptr, W(p.dir / "all").c_str(), 0, 0));
    EXPECT_EQ(fixture::readFile(p.dir / "all" / "p" / "database.txt"), "c");
}

TEST(PkgExtract, RemovedEntryBelowTheDirectoryStopsIt) {
    fixture::Entry gone{u"data\\gone.txt", "g"};
    gone.removed = true;
    Package p({gone, {u"data\\z.txt", "z"}});
    // A removed entry under the prefix makes the whole directory extraction fail.
    EXPECT_FALSE(p.pkg->extractDirectory(u"data", W(p.dir / "out").c_str(), 0, 0));
}

// Every live entry but the list file; unsafe names are skipped and reported,
// and nothing is written outside the target directory.
TEST(PkgExtract, AllSkipsListFileRemovedAndUnsafeEntries) {
    fixture::Entry gone{u"gone.txt", "g"};
    gone.removed = true;
    Package p({{u"a.txt", "a"},
               {u"dir\\b.txt", "b"},
               gone,
               {u"..\\escape.txt", "x"},
               {u"dir\\..\\..\\escape2.txt", "x"},
               {u"\\rooted.txt", "x"},
               {u"C:\\drive.txt", "x"},
               {u"/abs.txt", "x"}});
    const fs::path base = p.dir / "x" / "y";
    pkgtest::TraceCapture trace;
    ASSERT_TRUE(p.pkg->extractAll(W(base).c_str()));
    std::set<std::string> found;
    for (auto& e : fs::recursive_directory_iterator(p.dir.path()))
        if (e.is_regular_file()) found.insert(fs::relative(e.path(), p.dir.path()).generic_string());
    // Only the package itself and the two safe entries exist anywhere in the directory.
    EXPECT_EQ(found, (std::set<std::string>{"p.mpk", "x/y/p/a.txt", "x/y/p/dir/b.txt"}));
    EXPECT_TRUE(trace.contains("unsafe entry name refused:..\\escape.txt"));
    EXPECT_EQ(p.pkg->getFileList().size(), 9u); // the list is not appended to
    // Single-file extraction refuses the unsafe name as well, with an explicit target and with the
    // default one.
    EXPECT_FALSE(p.pkg->extractFileTo(u"..\\escape.txt", W(base).c_str(), 0, 0));
    EXPECT_FALSE(p.pkg->extractFile(u"..\\escape.txt", nullptr, 0, 0));
}

TEST(PkgExtract, MemoryPackageExtractsAllDirectlyBelowTheDirectory) {
    auto built = fixture::build({{u"a.txt", "a"}});
    TempDir dir;
    PkgOperationPtr pkg(createPkgOperation());
    // A package opened from memory has no file name, so extractAll writes directly into the target
    // instead of a folder named after a stem.
    ASSERT_TRUE(pkg->openPackage(built.bytes.data(), uint32_t(built.bytes.size())));
    ASSERT_TRUE(pkg->extractAll(W(dir.path()).c_str()));
    EXPECT_EQ(fixture::readFile(dir / "a.txt"), "a");
}
