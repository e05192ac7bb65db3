// Reading entries: the packed-byte reader over chunk chains and the
// whole-entry stream, on sound and on damaged chains.
#include <gtest/gtest.h>

#include <functional>

#include "fixture_writer.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStream.h"
#include "kest/stream/MemStream.h"
#include "test_util.h"

using namespace kest;

namespace {

// built is declared before pkg, so it is destroyed after it; the byte buffer passed to openPackage
// stays alive for the package object's whole lifetime.
struct Opened {
    fixture::Built built;
    PkgOperationPtr pkg{createPkgOperation()};
};

// EXPECT rather than ASSERT because the helper returns a value; a failed open is recorded and the
// half-usable object is still returned.
std::unique_ptr<Opened> openEntries(std::vector<fixture::Entry> entries, const fixture::Options& opt = {}) {
    auto o = std::make_unique<Opened>();
    o->built = fixture::build(entries, opt);
    EXPECT_TRUE(o->pkg->openPackage(o->built.bytes.data(), uint32_t(o->built.bytes.size())));
    return o;
}

// The result always has n bytes: on a short read the delivered prefix is followed by the '\0'
// fill, which is why callers compare only the prefix after a failure.
std::string readN(Stream& s, uint32_t n, bool* ok = nullptr) {
    std::string out(n, '\0');
    const bool r = s.read(out.data(), n);
    if (ok) *ok = r;
    return out;
}

} // namespace

// The entry is one 100-byte chunk; the reads, failed reads and seeks below all run on the same
// reader, so each check depends on where the previous one left the position.
TEST(PkgReader, SingleChunkReadsSeeksAndEnd) {
    pkgtest::TraceCapture trace;
    const std::string data = fixture::pattern(100);
    auto o = openEntries({{u"e", data}});
    StreamRef r = o->pkg->getRawReader(u"e");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getLength(), 100u);
    EXPECT_EQ(readN(*r, 60), data.substr(0, 60));
    EXPECT_EQ(readN(*r, 40), data.substr(60, 40));
    // After 60 + 40 bytes the position is at 100, so one more byte fails, sets end-of-file and
    // emits the end-of-file trace message.
    bool ok = true;
    readN(*r, 1, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(r->isEof());
    EXPECT_TRUE(trace.contains("已经到达文件末尾"));

    ASSERT_TRUE(r->seekToBegin());
    // Asking for 150 of 100 bytes reports failure, yet the first 100 bytes are filled in.
    std::string part = readN(*r, 150, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(part.substr(0, 100), data); // delivered what there was

    ASSERT_TRUE(r->seekToBegin());
    readN(*r, 10);
    // Position 10, back 4, lands at 6, so the next four bytes are data[6..10).
    ASSERT_TRUE(r->seek(-4, SeekCurrent));
    EXPECT_EQ(readN(*r, 4), data.substr(6, 4));
    ASSERT_TRUE(r->seek(30, SeekBegin));
    EXPECT_EQ(readN(*r, 5), data.substr(30, 5));
    ASSERT_TRUE(r->seek(-10, SeekEnd));
    EXPECT_EQ(readN(*r, 10), data.substr(90));
    // Seeks past either end are refused and leave the position alone; it is still 100 from the
    // read of data[90..100) just before.
    EXPECT_FALSE(r->seek(1, SeekEnd));
    EXPECT_FALSE(r->seek(-1, SeekBegin));
    EXPECT_EQ(r->getPosition(), 100u);
    EXPECT_TRUE(r->seekToEnd());
    EXPECT_TRUE(r->isEof());
}

// Payloads 40 and 60, and other chain shapes, placed in file order or reversed.
TEST(PkgReader, ChainsAreFollowedForwardAndBackward) {
    const std::string data = fixture::pattern(100, 5);
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reversed" : "in order");
        fixture::Options opt;
        opt.reverseChunks = reverse;
        fixture::Entry e{u"two", data};
        // chunks lists payload sizes of the leading chunks, with the rest going in a final chunk:
        // 40 then 60 here.
        e.chunks = {40};
        fixture::Entry many{u"many", data};
        // 1 + 0 + 39 puts a chunk boundary at 40 just as in "two", with empty chunks in the chain
        // and 30 bytes left for the last chunk, so the same seeks cross a boundary in both
        // entries.
        many.chunks = {1, 0, 39, 30, 0};
        auto o = openEntries({e, many}, opt);
        for (const char16_t* name : {u"two", u"many"}) {
            StreamRef r = o->pkg->getRawReader(name);
            ASSERT_TRUE(r);
            EXPECT_EQ(readN(*r, 50), data.substr(0, 50));
            // 50 read, back 20, gives position 30, and reading 20 stays inside the first 40-byte
            // payload for "two".
            ASSERT_TRUE(r->seek(-20, SeekCurrent));
            EXPECT_EQ(readN(*r, 20), data.substr(30, 20));
            // Exactly at a chunk boundary, then back into the first chunk.
            ASSERT_TRUE(r->seek(40, SeekBegin));
            // 40 - 10 = 30, so the next 20-byte read spans the boundary from the first chunk into
            // the second.
            ASSERT_TRUE(r->seek(-10, SeekCurrent));
            EXPECT_EQ(readN(*r, 20), data.substr(30, 20));
            ASSERT_TRUE(r->seekToBegin());
            readN(*r, 40);
            // After exactly 40 bytes the reader sits at the boundary; stepping back one byte and
            // reading two covers bytes 39 and 40 across it.
            ASSERT_TRUE(r->seek(-1, SeekCurrent));
            EXPECT_EQ(readN(*r, 2), data.substr(39, 2));
            ASSERT_TRUE(r->seek(-100, SeekEnd));
            EXPECT_EQ(readN(*r, 100), data);

            // The whole-entry stream must follow the same chain, including reversed placement and
            // empty chunks, and yield all 100 bytes.
            std::unique_ptr<PkgStream> s(o->pkg->openFile(name));
            ASSERT_TRUE(s && s->open(OpenRead));
            EXPECT_EQ(readN(*s, 100), data);
        }
    }
}

TEST(PkgReader, ReadLineSplitsAtCrLf) {
    auto o = openEntries({{u"t", "ab\r\nc"}});
    StreamRef r = o->pkg->getRawReader(u"t");
    // n is in/out: the buffer capacity going in and the line length coming out, so it is reset to
    // 512 before each call.
    WChar buf[512];
    uint32_t n = 512;
    ASSERT_TRUE(r->readLine(buf, n));
    EXPECT_EQ(WString(buf, n), u"ab");
    n = 512;
    ASSERT_TRUE(r->readLine(buf, n));
    EXPECT_EQ(WString(buf, n), u"c");
    n = 512;
    // With "ab" and "c" consumed nothing is left, so a third line read fails.
    EXPECT_FALSE(r->readLine(buf, n));
}

TEST(PkgStream, SecondChunkWarnsButLoads) {
    pkgtest::TraceCapture trace;
    fixture::Entry one{u"one", fixture::pattern(70)};
    fixture::Entry two{u"two", fixture::pattern(70)};
    // Only "two" is split, into 30 and 40; "one" stays a single chunk and must load without the
    // trace.
    two.chunks = {30};
    auto o = openEntries({one, two});
    std::unique_ptr<PkgStream> s(o->pkg->openFile(u"one"));
    ASSERT_TRUE(s->open(OpenRead));
    EXPECT_FALSE(trace.contains("Data error"));
    s.reset(o->pkg->openFile(u"two"));
    ASSERT_TRUE(s->open(OpenRead));
    // 42 matches the 30-byte first payload plus a 12-byte header, and 82 matches all 70 bytes plus
    // one header; the message is logged yet the open still succeeds and the data is complete.
    EXPECT_TRUE(trace.contains("Data error, size:42,actual size:82,"));
    EXPECT_EQ(readN(*s, 70), two.data);
    EXPECT_TRUE(s->isEof());
}

// Damaged entries: the whole-entry load and the streamed read both fail,
// without overrunning or looping.
TEST(PkgStream, DamagedEntriesFailToLoad) {
    struct Case {
        const char* what;
        fixture::Entry entry;
        std::function<void(fixture::Built&)> damage;
    };
    // The second and third BlockInfo fields are written as back and next chunk offsets, and the
    // first as the chunk size including its 12-byte header.
    auto chunkAt = [](fixture::Built& b, uint32_t off, BlockInfo bi) { fixture::put(b.bytes, off, bi); };
    auto block = [](std::function<void(PkgBlockEntry&)> fn) {
        return [fn](fixture::Built& b) {
            // Only blocks[1] is altered, the block entry these cases target; writeTables then
            // rewrites the tables so the package opens with the changed entry.
            fn(b.blocks[1]);
            fixture::writeTables(b);
        };
    };
    fixture::Entry chained{u"e", fixture::pattern(100)};
    chained.chunks = {40};
    fixture::Entry lzma{u"e", fixture::text(3000), 1};
    fixture::Entry bz{u"e", fixture::text(3000), 2};
    const Case cases[] = {
        {"second chunk points back to the first", chained,
         [&](fixture::Built& b) {
             const uint32_t first = b.blocks[1].fOffset;
             // The first chunk spans 40 payload + 12 header = 52 bytes, so the second chunk starts
             // at first + 52; its 30 bytes plus header give 42.
             chunkAt(b, first + 52, BlockInfo{42, first, first});
         }},
        {"chunk points to itself with an empty payload",
         {u"e", fixture::pattern(10)},
         [&](fixture::Built& b) {
             const uint32_t first = b.blocks[1].fOffset;
             // A size of 12 is a header with no payload, and next points back at this same chunk,
             // so a reader that does not check would loop forever.
             chunkAt(b, first, BlockInfo{12, 0, first});
         }},
        {"next chunk beyond the file", chained,
         [&](fixture::Built& b) {
             chunkAt(b, b.blocks[1].fOffset, BlockInfo{52, 0, 0x7FFFFFF0});
         }},
        {"chunk longer than the packed size",
         {u"e", fixture::pattern(10)},
         [&](fixture::Built& b) {
             // 40 is larger than the whole entry of 10 bytes plus one 12-byte header.
             chunkAt(b, b.blocks[1].fOffset, BlockInfo{40, 0, 0});
         }},
        {"chain ends before the packed size", chained,
         [&](fixture::Built& b) {
             // The first chunk carries only 40 of the 100 bytes, yet its next offset of 0 ends the
             // chain.
             chunkAt(b, b.blocks[1].fOffset, BlockInfo{52, 0, 0});
         }},
        {"chunk smaller than its header",
         {u"e", fixture::pattern(10)},
         [&](fixture::Built& b) {
             // A size of 4 cannot even hold the 12-byte header.
             chunkAt(b, b.blocks[1].fOffset, BlockInfo{4, 0, 0});
         }},
        {"offset inside the header", {u"e", fixture::pattern(10)}, block([](PkgBlockEntry& e) { e.fOffset = 8; })},
        {"offset beyond the file", {u"e", fixture::pattern(10)}, block([](PkgBlockEntry& e) {
             e.fOffset = 0xFFFFFF00;
         })},
        {"stored entry whose sizes differ", {u"e", fixture::pattern(10)}, block([](PkgBlockEntry& e) {
             e.fSize = 5000000;
         })},
        {"packed size larger than the file", lzma, block([](PkgBlockEntry& e) { e.cSize = 0x7FFFFFFF; })},
        {"LZMA fSize larger than decoded", lzma, block([](PkgBlockEntry& e) { e.fSize += 1; })},
        {"bzip2 fSize larger than decoded", bz, block([](PkgBlockEntry& e) { e.fSize += 100; })},
        {"bzip2 data damaged", bz, [](fixture::Built& b) { b.bytes[b.blocks[1].fOffset + 12 + 20] ^= 0x55; }},
        {"unknown compression method", lzma, block([](PkgBlockEntry& e) { e.flags = (e.flags & ~0xF00u) | 0x300; })},
        {"unknown cipher bit", {u"e", fixture::pattern(10)}, block([](PkgBlockEntry& e) { e.flags |= 0x8000; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto built = fixture::build({c.entry});
        c.damage(built);
        auto pkg = PkgOperationPtr(createPkgOperation());
        ASSERT_TRUE(pkg->openPackage(built.bytes.data(), uint32_t(built.bytes.size())));
        std::unique_ptr<PkgStream> s(pkg->openFile(u"e"));
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->open(OpenRead));
        EXPECT_FALSE(s->isOpen());
        StreamRef r = pkg->getRawReader(u"e");
        ASSERT_TRUE(r);
        // The cap keeps a damaged length such as 0x7FFFFFFF from allocating a huge buffer; the
        // read itself only has to fail or stay in bounds.
        const uint32_t n = std::min<uint32_t>(r->getLength(), 1 << 20);
        std::string buf(n, '\0');
        if (n > 0 && r->read(buf.data(), n)) {
            // The chain itself may be sound (codec damage); then its end is too.
            EXPECT_TRUE(r->seekToEnd());
        }
    }
}

TEST(PkgStream, EmptyEntryOpensAndSavesAnEmptyFile) {
    pkgtest::TempDir dir;
    auto o = openEntries({{u"empty", ""}});
    std::unique_ptr<PkgStream> s(o->pkg->openFile(u"empty"));
    ASSERT_TRUE(s->open(OpenRead));
    // An empty entry still has one chunk, 12 bytes of header with no payload.
    EXPECT_EQ(s->firstChunk().size, 12u);
    EXPECT_EQ(s->getLength(), 0u);
    EXPECT_TRUE(s->isEof());
    auto target = dir / "sub" / "empty.bin";
    // save creates the missing "sub" directory for the target path.
    ASSERT_TRUE(s->save(pkgtest::W(target).c_str()));
    EXPECT_TRUE(std::filesystem::exists(target));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST(PkgReader, SaveNeedsAnExistingDirectoryWhereTheStreamCreatesIt) {
    pkgtest::TempDir dir;
    const std::string data = fixture::pattern(200);
    auto o = openEntries({{u"e", data}});
    const auto target = dir / "missing" / "e.bin";
    StreamRef r = o->pkg->getRawReader(u"e");
    pkgtest::TraceCapture trace;
    // The raw reader does not create "missing", so the save fails and the trace names the full
    // target path.
    EXPECT_FALSE(r->save(pkgtest::W(target).c_str()));
    EXPECT_TRUE(trace.contains("提取文件，打开" + target.string() + "失败"));
    std::unique_ptr<PkgStream> s(o->pkg->openFile(u"e"));
    ASSERT_TRUE(s->open(OpenRead));
    // The stream's save creates "missing", which also makes the directory exist for the raw
    // reader's save further down.
    ASSERT_TRUE(s->save(pkgtest::W(target).c_str()));
    EXPECT_EQ(fixture::readFile(target), data);
    // Half read, then saved: the rest only.
    readN(*r, 50);
    // The raw reader saves from its current position, so after reading 50 bytes only the remaining
    // 150 are written.
    ASSERT_TRUE(r->save(pkgtest::W(dir / "rest.bin").c_str()));
    EXPECT_EQ(fixture::readFile(dir / "rest.bin"), data.substr(50));
}
