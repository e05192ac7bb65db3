// FileStream: opening and share modes, clamped seeks, reads and writes at
// the end of the file with their warnings, rename, save, setLength, and the
// temporary-file stream.
#include <gtest/gtest.h>

#include <cstring>

#include "kest/base/Env.h"
#include "kest/base/Path.h"
#include "kest/stream/FileStream.h"
#include "kest/stream/MemStream.h"
#include "stream_test_util.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kest {
namespace {

using test::ScratchDir;
using test::TraceCapture;

// kRead shares reading; kCreate, kUpdate and kReadWriteNew share nothing, which the share-mode
// tests rely on.
constexpr uint32_t kRead = OpenRead | ShareRead | OpenExisting;         // 0x111
constexpr uint32_t kCreate = OpenWrite | CreateAlways;                  // 0x202
constexpr uint32_t kUpdate = OpenRead | OpenWrite | OpenExisting;       // 0x103
constexpr uint32_t kReadWriteNew = OpenRead | OpenWrite | CreateAlways; // 0x203

class FileStreamTest : public ::testing::Test {
protected:
    // A file of the given bytes, opened with flags.
    void openWith(const std::string& bytes, uint32_t flags, const std::string& name = "f.bin") {
        // The bytes are written before opening, so flags without a create bit find an existing
        // file; ASSERT_TRUE in a void helper returns only from the helper, and the caller goes on.
        test::writeBytes(m_dir.path(name), bytes);
        m_file.setPath(m_dir.wpath(name).c_str());
        ASSERT_TRUE(m_file.open(flags));
    }
    std::string onDisk(const std::string& name = "f.bin") { return test::readBytes(m_dir.path(name)); }

    ScratchDir m_dir;
    // Declared after m_dir, so the stream is destroyed before its directory is removed.
    FileStream m_file;
};

TEST_F(FileStreamTest, OpenOnOpenStreamKeepsTheOldMode) {
    openWith("0123456789", kRead);
    // A second open on an open stream returns true but changes nothing: the length stays 10 and
    // writes still fail.
    EXPECT_TRUE(m_file.open(kReadWriteNew));
    EXPECT_EQ(m_file.getLength(), 10u) << "not truncated by the second open";
    EXPECT_FALSE(m_file.write("x", 1)) << "still read-only";
    EXPECT_EQ(onDisk(), "0123456789");
}

TEST_F(FileStreamTest, OpenFailuresLogTheRequestAndTheDispositionRules) {
    TraceCapture trace;
    const WString path = m_dir.wpath("f.bin");
    m_file.setPath(path.c_str());

    // No disposition bit.
    EXPECT_FALSE(m_file.open(OpenRead | ShareRead));
    EXPECT_FALSE(m_file.isOpen());
    // The code is the system's "invalid parameter"; access, share and
    // disposition are given as the Windows file API takes them.
    bool logged = false;
    // rfind(prefix, 0) == 0 is a starts-with test; the prefix and the number triple must appear on
    // the same line.
    for (const WString& line : trace.lines())
        logged |= line.rfind(u"[common]WARNING: 打开文件(" + path + u")失败[", 0) == 0 &&
                  line.find(u"|2147483648|1|0]: ") != WString::npos;
    EXPECT_TRUE(logged);
    EXPECT_FALSE(m_file.isExist()) << "nothing created";

    // Open existing on a missing file; open existing wins over the others.
    EXPECT_FALSE(m_file.open(kRead));
    // With every disposition bit set, open existing decides, so the missing file is still not
    // created.
    EXPECT_FALSE(m_file.open(OpenRead | OpenExisting | CreateAlways | OpenAlways));
    EXPECT_TRUE(trace.has(u"|2147483648|0|3]: "));
    EXPECT_FALSE(m_file.isExist());

    // Open always creates; create always truncates.
    ASSERT_TRUE(m_file.open(OpenRead | OpenWrite | OpenAlways));
    ASSERT_TRUE(m_file.write("abc", 3));
    ASSERT_TRUE(m_file.close());
    // The second open always finds the 3 written bytes, so open always does not truncate.
    ASSERT_TRUE(m_file.open(OpenRead | OpenWrite | OpenAlways));
    EXPECT_EQ(m_file.getLength(), 3u);
    ASSERT_TRUE(m_file.close());
    // Create always with open always truncates: the length drops from 3 to 0.
    ASSERT_TRUE(m_file.open(OpenWrite | CreateAlways | OpenAlways));
    EXPECT_EQ(m_file.getLength(), 0u);

    // An empty path.
    FileStream unnamed;
    // A stream with no path fails the open and traces the assertion text.
    EXPECT_FALSE(unnamed.open(kReadWriteNew));
    EXPECT_TRUE(trace.has(u"ASSERT: !m_path.empty()"));
}

TEST_F(FileStreamTest, ShareModesRefuseConflictingOpens) {
    struct Case {
        uint32_t first, second;
        bool secondOpens;
    };
    const Case cases[] = {
        {kUpdate, kRead, false}, // held read-write without sharing
        {kUpdate, kUpdate, false},
        {kRead, kRead, true},                            // both share reading
        {kRead, kUpdate, false},                         // first denies writing
        {kRead, OpenRead | OpenExisting, false},         // second would deny the reader
        {kRead | ShareWrite, kUpdate | ShareRead, true}, // each allows what the other does
    };
    test::writeBytes(m_dir.path("f.bin"), "data");
    const WString path = m_dir.wpath("f.bin");
    // Both streams are made inside the loop, so their destructors release the file before the next
    // case.
    for (const Case& c : cases) {
        FileStream a(path), b(path);
        ASSERT_TRUE(a.open(c.first));
        EXPECT_EQ(b.open(c.second), c.secondOpens) << std::hex << c.first << " then " << c.second;
    }
    // Once the holder closes, the file opens again.
    FileStream holder(path), next(path);
    // With the holder open read-write and unshared, a plain reader is refused until the holder
    // closes.
    ASSERT_TRUE(holder.open(kUpdate));
    EXPECT_FALSE(next.open(kRead));
    ASSERT_TRUE(holder.close());
    EXPECT_TRUE(next.open(kRead));
}

#if !defined(_WIN32)
TEST_F(FileStreamTest, ShareModesHoldAgainstAnotherProcess) {
    test::writeBytes(m_dir.path("f.bin"), "data");
    const WString path = m_dir.wpath("f.bin");
    FileStream holder(path);
    ASSERT_TRUE(holder.open(kUpdate));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, 0 meaning its open was refused; _exit ends it
    // without running the parent's exit handlers or test teardown.
    if (child == 0) {
        FileStream other(path);
        _exit(other.open(kRead) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process opened a file held without sharing";
}
#endif

TEST_F(FileStreamTest, ReadsDeliverWhatIsLeftAndWarnAtTheEnd) {
    openWith(std::string(26, 'z'), kRead);
    TraceCapture trace;
    char buf[32];
    ASSERT_TRUE(m_file.seek(16, SeekBegin));
    std::memset(buf, '#', sizeof buf);
    // At 16 of 26 a 16-byte read delivers the 10 bytes left and still returns true; buf[10] stays
    // '#', so nothing is written past them.
    EXPECT_TRUE(m_file.read(buf, 16)) << "10 bytes left";
    EXPECT_EQ(std::string(buf, 11), std::string(10, 'z') + "#");
    EXPECT_EQ(m_file.getPosition(), 26u);
    EXPECT_TRUE(m_file.isEof());

    // At the end a read fails, traces that 16 were asked and 0 read, and leaves the position at
    // 26.
    EXPECT_FALSE(m_file.read(buf, 16));
    EXPECT_TRUE(trace.has(u"[common]WARNING: ReadFile failed, toRead 16=>0 for eof, file:" + m_file.getPath()));
    EXPECT_EQ(m_file.getPosition(), 26u);
}

TEST_F(FileStreamTest, NullOrEmptyReadsAndWritesSucceedWithoutEffect) {
    openWith("abc", OpenRead | OpenWrite | OpenExisting);
    char buf[4];
    ASSERT_TRUE(m_file.seek(1, SeekBegin));
    // A null buffer or a zero count returns true without moving the position or touching the file.
    EXPECT_TRUE(m_file.read(nullptr, 5));
    EXPECT_TRUE(m_file.read(buf, 0));
    EXPECT_TRUE(m_file.write(nullptr, 5));
    EXPECT_TRUE(m_file.write(buf, 0));
    EXPECT_EQ(m_file.getPosition(), 1u);
    EXPECT_EQ(m_file.getLength(), 3u);
    ASSERT_TRUE(m_file.close()); // Windows keeps others out of a file held unshared
    EXPECT_EQ(onDisk(), "abc");
}

TEST_F(FileStreamTest, SeeksAreClampedIntoTheFile) {
    const std::string content(20, 'x');
    const int32_t len = 20;
    struct Case {
        uint32_t start;
        int32_t offset;
        int from;
        uint32_t expected;
    };
    // Clamping examples: from 7, -5 from the start ends at 0; from 3, INT32_MAX from the current
    // position ends at 20, not at a wrapped value; origin 7 is unknown, so the position stays 3.
    const Case cases[] = {
        {7, -5, SeekBegin, 0},
        {7, len + 9, SeekBegin, 20},
        {7, 12, SeekBegin, 12},
        {7, 5, SeekEnd, 20},
        {7, -(len + 9), SeekEnd, 0},
        {7, -4, SeekEnd, 16},
        {3, -10, SeekCurrent, 0},
        {3, len, SeekCurrent, 20},
        {3, 4, SeekCurrent, 7},
        {3, INT32_MIN, SeekCurrent, 0},
        {3, INT32_MAX, SeekCurrent, 20},
        {3, INT32_MIN, SeekEnd, 0},
        {3, 0, 7, 3}, // unknown origin: no move
    };
    openWith(content, kRead);
    char c;
    for (const Case& k : cases) {
        ASSERT_TRUE(m_file.seek(int32_t(k.start), SeekBegin));
        EXPECT_TRUE(m_file.seek(k.offset, k.from));
        EXPECT_EQ(m_file.getPosition(), k.expected) << k.offset << " from " << k.from;
        // The OS position follows: a read there delivers the right byte.
        EXPECT_EQ(m_file.read(&c, 1), k.expected < 20u);
    }
    EXPECT_TRUE(m_file.seekToEnd());
    EXPECT_EQ(m_file.getPosition(), 20u);
    EXPECT_TRUE(m_file.seekToBegin());
    EXPECT_EQ(m_file.getPosition(), 0u);
}

TEST_F(FileStreamTest, WritesPastTheEndRaiseTheLength) {
    openWith("0123456789", OpenRead | OpenWrite | OpenExisting);
    ASSERT_TRUE(m_file.seek(2, SeekBegin));
    // Writing inside the file overwrites without changing its length: "ab" at 2 replaces "23", and
    // the position moves to 4.
    ASSERT_TRUE(m_file.write("ab", 2));
    EXPECT_EQ(m_file.getLength(), 10u);
    EXPECT_EQ(m_file.getPosition(), 4u);
    ASSERT_TRUE(m_file.seek(8, SeekBegin));
    // Four bytes at 8 of 10 overwrite 8 and 9 and append two, so the length becomes 12.
    ASSERT_TRUE(m_file.write("WXYZ", 4));
    EXPECT_EQ(m_file.getLength(), 12u);
    EXPECT_EQ(m_file.getPosition(), 12u);
    EXPECT_TRUE(m_file.isEof());
    ASSERT_TRUE(m_file.close());
    EXPECT_EQ(onDisk(), "01ab4567WXYZ");
}

TEST_F(FileStreamTest, ClosedStreamFailsDefinedAndReportsItsSizeOnDisk) {
    test::writeBytes(m_dir.path("f.bin"), "12345");
    FileStream f(m_dir.wpath("f.bin"));
    TraceCapture trace;
    char buf[4];
    EXPECT_FALSE(f.isOpen());
    // Closing a stream that was never opened returns true; the calls after it fail, and each
    // failure is checked through the traced assertion.
    EXPECT_TRUE(f.close()) << "closing a closed stream succeeds";
    EXPECT_FALSE(f.read(buf, 4));
    EXPECT_FALSE(f.write("x", 1));
    EXPECT_FALSE(f.seek(1, SeekBegin));
    EXPECT_FALSE(f.setLength(1));
    EXPECT_FALSE(f.flushToDisk());
    WChar line[8];
    uint32_t count = 8;
    EXPECT_FALSE(f.readLine(line, count)) << "a closed file has no lines, though it has bytes on disk";
    EXPECT_EQ(f.getPosition(), 0u);
    EXPECT_TRUE(trace.has(u"ASSERT: m_stream != INVALID_HANDLE_VALUE"));
    // getLength and isExist look at the file on disk, so they answer 5 and true though the stream
    // is closed.
    EXPECT_EQ(f.getLength(), 5u);
    EXPECT_TRUE(f.isExist());
    EXPECT_EQ(test::readBytes(m_dir.path("f.bin")), "12345");

    FileStream unnamed;
    // With no path, or a path that does not exist, the length is 0 and the file does not exist.
    EXPECT_EQ(unnamed.getLength(), 0u);
    EXPECT_FALSE(unnamed.isExist());
    EXPECT_FALSE(unnamed.remove());
    FileStream missing(m_dir.wpath("missing"));
    EXPECT_EQ(missing.getLength(), 0u);
    EXPECT_FALSE(missing.isExist());
}

TEST_F(FileStreamTest, FlushDoesNothingFlushToDiskSyncs) {
    openWith("abc", OpenRead | OpenWrite | OpenExisting);
    // flush returns false even on an open stream; only flushToDisk reports success.
    EXPECT_FALSE(m_file.flush());
    EXPECT_TRUE(m_file.flushToDisk());
}

TEST_F(FileStreamTest, SetLengthOnlyShortens) {
    // Shared reading lets the test look at the file while it is open.
    openWith("0123456789", OpenRead | OpenWrite | ShareRead | OpenExisting);
    // A length past the end returns true but leaves the file at 10 bytes.
    EXPECT_TRUE(m_file.setLength(50));
    EXPECT_EQ(m_file.getLength(), 10u);
    EXPECT_EQ(onDisk(), "0123456789");
    EXPECT_TRUE(m_file.setLength(4));
    EXPECT_EQ(m_file.getLength(), 4u);
    // Shortening also moves the position to the new end, so the next write lands at 4.
    EXPECT_EQ(m_file.getPosition(), 4u);
    EXPECT_EQ(onDisk(), "0123");
    ASSERT_TRUE(m_file.write("Z", 1));
    ASSERT_TRUE(m_file.close());
    EXPECT_EQ(onDisk(), "0123Z");
}

TEST_F(FileStreamTest, RenameOfOpenWritableStreamReopensReadOnlyAtSamePosition) {
    openWith("", kReadWriteNew, "old.bin");
    ASSERT_TRUE(m_file.write("hello world", 11));
    ASSERT_TRUE(m_file.seek(6, SeekBegin));
    const WString to = m_dir.wpath("new.bin");
    // Renaming an open writable stream moves the file, reopens it read-only under the new path and
    // keeps the position at 6.
    ASSERT_TRUE(m_file.rename(to.c_str()));
    EXPECT_TRUE(m_file.isOpen());
    EXPECT_EQ(m_file.getPath(), to);
    EXPECT_EQ(m_file.getPosition(), 6u);
    EXPECT_FALSE(m_file.write("X", 1)) << "read-only after rename";
    char buf[5];
    ASSERT_TRUE(m_file.read(buf, 5));
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_FALSE(std::filesystem::exists(m_dir.path("old.bin")));

    // Shared for reading: another reader may open it, a writer may not.
    FileStream reader(to), writer(to);
    // The reopened stream shares reading only, so a second reader opens and a writer is refused.
    EXPECT_TRUE(reader.open(kRead));
    EXPECT_FALSE(writer.open(kUpdate));
}

TEST_F(FileStreamTest, RenameNeverReplacesAndKeepsAClosedStreamClosed) {
    test::writeBytes(m_dir.path("taken.bin"), "keep");
    openWith("mine", kUpdate);
    const WString taken = m_dir.wpath("taken.bin");
    // A rename onto an existing file fails, closes the stream, keeps the old path and leaves the
    // other file's bytes alone.
    EXPECT_FALSE(m_file.rename(taken.c_str()));
    EXPECT_FALSE(m_file.isOpen()) << "a failed move leaves the stream closed";
    EXPECT_EQ(m_file.getPath(), m_dir.wpath("f.bin"));
    EXPECT_EQ(test::readBytes(m_dir.path("taken.bin")), "keep");
    EXPECT_FALSE(m_file.rename(nullptr));

    const WString moved = m_dir.wpath("moved.bin");
    // Renaming a closed stream moves the file and leaves the stream closed.
    ASSERT_TRUE(m_file.rename(moved.c_str()));
    EXPECT_FALSE(m_file.isOpen());
    EXPECT_EQ(onDisk("moved.bin"), "mine");
}

TEST_F(FileStreamTest, SaveCopiesTheWholeFileAndRestoresTheState) {
    // 3 MiB plus 17 bytes make the copy take several pieces plus a short remainder; i >> 11 shifts
    // the pattern every 2048 bytes, so it does not simply repeat every 256.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + (i >> 11));
    openWith(content, kUpdate);
    ASSERT_TRUE(m_file.seek(100, SeekBegin));

    const WString copy = m_dir.wpath("copy.bin");
    // The target is 5 MiB, longer than the content, so equality afterwards shows the target was
    // truncated, not written over in place.
    test::writeBytes(m_dir.path("copy.bin"), std::string(5 * 1024 * 1024, 'o')); // replaced, not merged
    ASSERT_TRUE(m_file.save(copy.c_str()));
    EXPECT_TRUE(m_file.isOpen());
    EXPECT_EQ(m_file.getPosition(), 100u);
    EXPECT_TRUE(onDisk("copy.bin") == content);

    // A closed stream is opened for the copy and closed again.
    ASSERT_TRUE(m_file.close());
    const WString copy2 = m_dir.wpath("copy2.bin");
    ASSERT_TRUE(m_file.save(copy2.c_str()));
    EXPECT_FALSE(m_file.isOpen());
    EXPECT_TRUE(onDisk("copy2.bin") == content);
}

TEST_F(FileStreamTest, SaveEdgeCases) {
    // An empty file gives an empty target.
    openWith("", kUpdate, "empty.bin");
    const WString target = m_dir.wpath("target.bin");
    ASSERT_TRUE(m_file.save(target.c_str()));
    EXPECT_TRUE(std::filesystem::exists(m_dir.path("target.bin")));
    EXPECT_EQ(onDisk("target.bin"), "");

    // A null path flushes: true when open, false when closed.
    EXPECT_TRUE(m_file.save(nullptr));
    ASSERT_TRUE(m_file.close());
    EXPECT_FALSE(m_file.save(nullptr));

    // Saving onto itself keeps the content.
    openWith("precious", kUpdate, "self.bin");
    const WString self = m_dir.wpath("self.bin");
    EXPECT_TRUE(m_file.save(self.c_str()));
    ASSERT_TRUE(m_file.close());
    EXPECT_TRUE(m_file.save(self.c_str()));
    EXPECT_EQ(onDisk("self.bin"), "precious");

    // Another spelling of the same file is the same file.
    const WString dotted = m_dir.wpath(".") + WString(1, kest::kPathSeparator) + u"self.bin";
    ASSERT_TRUE(m_file.open(kUpdate));
    EXPECT_TRUE(m_file.save(dotted.c_str()));
    ASSERT_TRUE(m_file.close());
    EXPECT_TRUE(m_file.save(dotted.c_str()));
    EXPECT_EQ(onDisk("self.bin"), "precious");
#ifndef _WIN32
    // A symlink to the source is also treated as the same file.
    std::filesystem::create_symlink(m_dir.path("self.bin"), m_dir.path("link.bin"));
    EXPECT_TRUE(m_file.save(m_dir.wpath("link.bin").c_str()));
    EXPECT_EQ(onDisk("self.bin"), "precious");
#endif

    // A target that cannot be created fails; a closed source stays closed.
    const WString bad = m_dir.wpath("no/such/dir/x.bin");
    // The missing directories make target creation fail; the stream, closed before, stays closed.
    EXPECT_FALSE(m_file.save(bad.c_str()));
    EXPECT_FALSE(m_file.isOpen());

    // A missing source fails after creating the target.
    FileStream missing(m_dir.wpath("missing.bin"));
    const WString t2 = m_dir.wpath("t2.bin");
    // A source that does not exist fails the save and stays closed.
    EXPECT_FALSE(missing.save(t2.c_str()));
    EXPECT_FALSE(missing.isOpen());
}

TEST_F(FileStreamTest, RemoveClosesAndDeletes) {
    openWith("abc", kUpdate);
    // remove closes the stream and deletes the file; a second remove fails because the file is
    // gone.
    EXPECT_TRUE(m_file.remove());
    EXPECT_FALSE(m_file.isOpen());
    EXPECT_FALSE(std::filesystem::exists(m_dir.path("f.bin")));
    EXPECT_FALSE(m_file.remove());
}

// Files whose writes fail once a budget of bytes is used up (after writing
// the part that fits), and whose size can be made unreadable.
class FaultyEnv : public EnvWrapper {
public:
    // Error code set when the budget runs out; the tests compare lastError and the trace text with
    // it.
    static constexpr uint32_t kFullCode = 28;

    FaultyEnv() : EnvWrapper(Env::Platform()) {}
    std::unique_ptr<EnvFile> openFile(WStringView path, uint32_t flags) override {
        auto file = EnvWrapper::openFile(path, flags);
        if (!file) return file;
        return std::make_unique<File>(std::move(file), *this);
    }
    // One budget shared by every file this environment opens, not one per file.
    int64_t room = INT64_MAX;
    bool badSize = false;

private:
    class File : public EnvFileWrapper {
    public:
        File(std::unique_ptr<EnvFile> target, FaultyEnv& owner) : EnvFileWrapper(std::move(target)), m_owner(owner) {}
        int64_t write(const void* data, size_t size) override {
            // A write that fits is subtracted from room; one that does not writes the first room
            // bytes, sets room to 0 and returns -1. Example: room 3 and a 6-byte write put 3 bytes
            // in the file and fail.
            if (int64_t(size) <= m_owner.room) {
                m_owner.room -= int64_t(size);
                return m_target->write(data, size);
            }
            if (m_owner.room > 0) m_target->write(data, size_t(m_owner.room));
            m_owner.room = 0;
            m_owner.setLastError(kFullCode);
            return -1;
        }
        int64_t size() override {
            // While badSize is set, each size query fails with code 5.
            if (m_owner.badSize) {
                m_owner.setLastError(5);
                return -1;
            }
            return m_target->size();
        }

    private:
        FaultyEnv& m_owner;
    };
};

class FaultyFileStreamTest : public FileStreamTest {
protected:
    // Installs m_env as the default for the test and keeps the previous default to restore.
    FaultyFileStreamTest() { m_previous = Env::setDefault(&m_env); }
    ~FaultyFileStreamTest() override {
        // m_file's file was opened through m_env, and m_env is destroyed before the base fixture's
        // m_file, so the stream must be closed here first; a previous default that was the
        // platform environment is restored by passing nullptr.
        m_file.close();
        Env::setDefault(m_previous == Env::Platform() ? nullptr : m_previous);
    }
    FaultyEnv m_env;
    Env* m_previous = nullptr;
};

TEST_F(FaultyFileStreamTest, FailedWriteKeepsPositionInStepWithTheFile) {
    openWith("", kReadWriteNew);
    TraceCapture trace;
    ASSERT_TRUE(m_file.write("0123", 4));
    // From 4 bytes written, room 3 lets "abc" of "abcdef" reach the file, so position and length
    // become 4 + 3 = 7.
    m_env.room = 3; // the disk fills up in the middle of the next write
    EXPECT_FALSE(m_file.write("abcdef", 6));
    EXPECT_EQ(env()->lastError(), FaultyEnv::kFullCode) << "the reason survives the trace";
    EXPECT_TRUE(trace.has(u"[common]WARNING: WriteFile failed, code:28, file:" + m_file.getPath()));
    EXPECT_EQ(m_file.getPosition(), 7u) << "the part that reached the file counts";
    EXPECT_EQ(m_file.getLength(), 7u);

    m_env.room = INT64_MAX;
    ASSERT_TRUE(m_file.write("XY", 2));
    ASSERT_TRUE(m_file.close());
    // The next write continues at 7: "0123" + "abc" + "XY".
    EXPECT_EQ(onDisk(), "0123abcXY") << "no gap and no overwrite after the failed write";
}

TEST_F(FaultyFileStreamTest, OpenFailsWhenTheSizeCannotBeRead) {
    test::writeBytes(m_dir.path("f.bin"), "abc");
    m_file.setPath(m_dir.wpath("f.bin").c_str());
    m_env.badSize = true;
    // The file exists but its size cannot be read, so the open fails and the stream stays closed.
    EXPECT_FALSE(m_file.open(kUpdate));
    EXPECT_FALSE(m_file.isOpen());
    m_env.badSize = false;
    FileStream other(m_dir.wpath("f.bin"));
    // The second stream opens read-write unshared, which succeeds only if the failed open released
    // the file.
    EXPECT_TRUE(other.open(kUpdate)) << "the failed open gave the file up";
}

TEST_F(FaultyFileStreamTest, SaveThatFailsPartWayKeepsWhatItWroteAndReportsFalse) {
    // 3 MiB of content, so the file stream copies it in several pieces.
    std::string content(3u << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 23);
    test::writeBytes(m_dir.path("src.bin"), content);
    MemoryStream memory(1024);
    ASSERT_TRUE(memory.write(content.data(), uint32_t(content.size())));

    const struct {
        const char* what;
        int64_t room;
    } cases[] = {{"nothing fits", 0}, {"inside the first piece", 1000}, {"in a later piece", (2 << 20) + 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileStream source(m_dir.wpath("src.bin"));
        m_env.room = c.room;
        EXPECT_FALSE(source.save(m_dir.wpath("copy1.bin").c_str()));
        // The budget is shared, so it is set again before the memory stream's save.
        m_env.room = c.room;
        EXPECT_FALSE(memory.save(m_dir.wpath("copy2.bin").c_str()));
        m_env.room = INT64_MAX;
        for (const char* copy : {"copy1.bin", "copy2.bin"})
            EXPECT_EQ(onDisk(copy), content.substr(0, size_t(c.room))) << copy << ": what was written stays";
    }
}

// copyFrom puts the source's bytes at the target's position without moving
// the source; a range beyond the source's end is refused; a disk that fills
// up part-way leaves the target's position in step with what was written.
TEST_F(FaultyFileStreamTest, CopyFromWritesTheRangeAndKeepsBothPositionsInStep) {
    std::string content(2u << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 13 + (i >> 9));
    test::writeBytes(m_dir.path("src.bin"), content);
    FileStream source(m_dir.wpath("src.bin"));
    ASSERT_TRUE(source.open(kRead));
    ASSERT_TRUE(source.seek(40, SeekBegin));
    openWith("", kReadWriteNew);
    ASSERT_TRUE(m_file.write("ab", 2));

    // 70000 bytes from source offset 1000 land after "ab", moving the target to 70002 while the
    // source stays at 40.
    ASSERT_TRUE(m_file.copyFrom(source, 1000, 70000));
    EXPECT_EQ(m_file.getPosition(), 70002u);
    EXPECT_EQ(source.getPosition(), 40u);
    char c = 0;
    ASSERT_TRUE(source.read(&c, 1));
    EXPECT_EQ(c, content[40]) << "the source reads on where it was";
    // content.size() - 5 plus 6 runs one byte past the end, so the copy is refused and the target
    // does not move.
    EXPECT_FALSE(m_file.copyFrom(source, uint32_t(content.size()) - 5, 6)) << "past the source's end";
    EXPECT_EQ(m_file.getPosition(), 70002u);

    m_env.room = 100; // the disk fills up during the next copy
    // With room 100, 100 bytes land before the failure, so the position becomes 70002 + 100 =
    // 70102.
    EXPECT_FALSE(m_file.copyFrom(source, 0, 5000));
    EXPECT_EQ(m_file.getPosition(), 70102u);
    m_env.room = INT64_MAX;
    ASSERT_TRUE(m_file.write("Z", 1));
    ASSERT_TRUE(m_file.close());
    // No gap and no overwrite: the 100 bytes that landed sit right before the "Z" written after
    // the failure.
    EXPECT_TRUE(onDisk() == "ab" + content.substr(1000, 70000) + content.substr(0, 100) + "Z");
}

TEST(TempFileStream, MakesAUniqueFileBelowDownloadAndDeletesIt) {
    const WString folder = addSlash(getWorkDir()) + u"download";
    TraceCapture trace;
    WString neverPath, usedPath;
    {
        TempFileStream never; // never opened: its empty file still goes
        TempFileStream used;
        neverPath = never.getPath();
        usedPath = used.getPath();
        ASSERT_FALSE(neverPath.empty());
        // Windows keeps the first three letters of the prefix.
        EXPECT_EQ(neverPath.rfind(addSlash(folder) + u"mvn", 0), 0u);
        // Each TempFileStream creates its own empty file at construction, so both paths exist and
        // differ before either opens.
        EXPECT_NE(usedPath, neverPath);
        EXPECT_TRUE(env()->exists(neverPath));
        EXPECT_FALSE(never.isOpen());

        ASSERT_TRUE(used.open(OpenRead | OpenWrite | CreateAlways));
        ASSERT_TRUE(used.write("temp", 4));
        ASSERT_TRUE(used.seekToBegin());
        char buf[4];
        ASSERT_TRUE(used.read(buf, 4));
        EXPECT_EQ(std::string(buf, 4), "temp");
    }
    EXPECT_FALSE(env()->exists(neverPath));
    EXPECT_FALSE(env()->exists(usedPath));
    // Each destructor deletes its file and traces one line naming that path, whether the stream
    // was opened or not.
    EXPECT_TRUE(trace.has(u"[Base]EMPHASIS: kest::TempFileStream::~TempFileStream 删除文件 :" + neverPath));
    EXPECT_TRUE(trace.has(u"[Base]EMPHASIS: kest::TempFileStream::~TempFileStream 删除文件 :" + usedPath));
}

TEST(TempFileStream, AlreadyDeletedFileIsNotReported) {
    TraceCapture trace;
    WString path;
    {
        TempFileStream t;
        path = t.getPath();
        // The file is already removed before the destructor runs, so no deletion line for that
        // path appears.
        ASSERT_TRUE(t.remove());
    }
    EXPECT_FALSE(trace.has(u"删除文件 :" + path));
}

} // namespace
} // namespace kest
