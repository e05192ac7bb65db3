// Packages up to the format's limit: offsets and sizes are unsigned 32-bit
// all the way down, so entries and tables past 2 GiB are written and read.
// The packages are sparse files: only the bytes written take disk space.
// Disk files too large for memory are added in pieces.
#include "test_pkg_write_util.h"

using namespace pkgw;

namespace {

constexpr uint32_t GiB = 1u << 30;

// Makes `end`, inside the (sparse) file, the place of the next entry: the
// bytes before it stay a hole.
void skipTo(PkgOperation& op, uint32_t end) {
    ASSERT_TRUE(op.beginUpdate());
    ASSERT_LE(end, op.m_fsPkg->getLength());
    op.m_header.dataEnd = end;
    op.m_filePos = end;
}

PkgHeader headerAt(const fs::path& p) {
    PkgHeader h{};
    std::ifstream(p, std::ios::binary).read(reinterpret_cast<char*>(&h), sizeof h);
    return h;
}

void makeSparseFile(const fs::path& p, uint64_t size) {
    { std::ofstream(p, std::ios::binary); }
    fs::resize_file(p, size);
}

} // namespace

TEST(PkgLarge, EntriesAndTablesPastTwoGiB) {
    TempDir dir;
    const fs::path path = dir / "big.mpk";
    const std::string cross = pattern(5000, 21), far = pattern(70000, 22), small = text(300);
    {
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->createPackage(W(path)));
        ASSERT_TRUE(pkg->addBuffer(u"small", bytes(small), uint32_t(small.size()), false, true));
    }
    fs::resize_file(path, uint64_t(3) * GiB + 200000);
    {
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(path)));
        pkg->setEncryptFlags(0x6);
        skipTo(*impl(pkg), 2 * GiB - 2000); // this one spans the 2 GiB mark
        ASSERT_TRUE(pkg->addBuffer(u"cross", bytes(cross), uint32_t(cross.size()), false, false));
        skipTo(*impl(pkg), 3 * GiB);
        ASSERT_TRUE(pkg->addBuffer(u"far", bytes(far), uint32_t(far.size()), false, false));
        ASSERT_TRUE(pkg->flushPackage());
    }
    const PkgHeader h = headerAt(path);
    EXPECT_GT(h.blockTableOffset, 3 * GiB);
    auto check = [&](const fs::path& p, const std::map<WString, std::string>& want) {
        const auto s = snapshot(p);
        ASSERT_TRUE(s) << "opens and every entry decodes";
        EXPECT_TRUE(s->live == want);
    };
    std::map<WString, std::string> want = {{u"small", small}, {u"cross", cross}, {u"far", far}};
    check(path, want);

    // Changes go on past the mark: a replacement, a merge, a rename.
    const fs::path source = dir / "source.mpk";
    {
        auto s = newPkg();
        ASSERT_TRUE(s->createPackage(W(source)));
        ASSERT_TRUE(s->addBuffer(u"merged", bytes(text(9000)), 9000, false, true));
    }
    {
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->openPackage(W(path)));
        const std::string again = pattern(4000, 23);
        ASSERT_TRUE(pkg->addBuffer(u"cross", bytes(again), uint32_t(again.size()), true, true));
        want[u"cross"] = again;
        ASSERT_TRUE(pkg->mergePackage(W(source), 1, nullptr));
        want[u"merged"] = text(9000);
        ASSERT_TRUE(pkg->renameFile(u"far", u"moved\\far"));
        want[u"moved\\far"] = far;
        want.erase(u"far");
        EXPECT_GT(pkg->getBlockEntry(u"cross")->fOffset, 3 * GiB);
    }
    check(path, want);

    // A change that would pass 4 GiB is refused before anything is written.
    const fs::path huge = dir / "huge.bin";
    makeSparseFile(huge, uint64_t(GiB) + GiB / 4);
    const uintmax_t length = fs::file_size(path);
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(path)));
    EXPECT_FALSE(pkg->addFile(u"huge", W(huge), false, true));
    EXPECT_NE(toUtf8(pkg->getErrorText()).find("4 GiB"), std::string::npos) << toUtf8(pkg->getErrorText());
    pkg->closePackage();
    EXPECT_EQ(fs::file_size(path), length);
    EXPECT_FALSE(fs::exists(path.string() + ".bak"));
    check(path, want);
}

TEST(PkgLarge, LargeFilesAreAddedInPieces) {
    // Above the piece threshold a file is stored and enciphered piece by
    // piece; the entry must decode as if it had been packed whole, for each
    // cipher and with a length that is not a multiple of the cipher's word.
    TempDir dir;
    const std::string data = pattern(PkgOperation::STREAM_COMPRESSED_ADD_SIZE + 2 * PkgOperation::PIECE_SIZE + 5, 31);
    writeFile(dir / "big.bin", data);
    for (uint32_t mask : {0x0u, 0x2u, 0x4u, 0x6u}) {
        for (uint32_t compress : {0u, 1u}) {
            const fs::path path = dir / ("p" + std::to_string(mask) + std::to_string(compress) + ".mpk");
            auto pkg = newPkg();
            ASSERT_TRUE(pkg->createPackage(nullptr, W(path), mask, compress));
            ASSERT_TRUE(pkg->addFile(u"big", W(dir / "big.bin"), false, true));
            const PkgBlockEntry b = *pkg->getBlockEntry(u"big");
            EXPECT_EQ(b.cSize, data.size());
            EXPECT_EQ(b.encryptMask(), mask);
            EXPECT_EQ(b.compressMethod(), 0u) << "too large to compress in memory";
            EXPECT_LE(impl(pkg)->m_scratchSize, PkgOperation::STREAM_COMPRESSED_ADD_SIZE * 3 / 2);
            pkg->closePackage();
            const auto s = snapshot(path);
            ASSERT_TRUE(s);
            EXPECT_TRUE(s->live.at(u"big") == data) << "mask " << mask;
        }
    }
}
