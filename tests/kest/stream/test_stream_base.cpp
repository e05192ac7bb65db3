// The base behaviour of Stream, the StreamRef handle and the StreamLock guard.
#include <gtest/gtest.h>

#include <thread>

#include "kest/stream/FileStream.h"
#include "kest/stream/Stream.h"
#include "stream_test_util.h"

namespace kest {
namespace {

using test::ScratchDir;
using test::TraceCapture;

// Implements only what every concrete class must; everything else is the
// base behaviour. Records its close and destruction.
class BareStream : public Stream {
public:
    // Either counter may be null, in which case that event goes unrecorded.
    explicit BareStream(int* destroyed = nullptr, int* closed = nullptr) : m_destroyed(destroyed), m_closed(closed) {}
    ~BareStream() override {
        if (m_destroyed) ++*m_destroyed;
    }
    bool isEof() override { return true; }
    bool close() override {
        if (m_closed) ++*m_closed;
        return Stream::close();
    }

private:
    int* m_destroyed;
    int* m_closed;
};

TEST(StreamBase, UnoverriddenOperationsReportFailureOrNothing) {
    BareStream s;
    uint8_t buf[4] = {};
    WChar line[4] = {};
    uint32_t count = 4;
    EXPECT_FALSE(s.open(OpenRead | OpenExisting));
    // The base close reports failure, so close on BareStream fails too.
    EXPECT_FALSE(s.close());
    EXPECT_FALSE(s.read(buf, 4));
    EXPECT_FALSE(s.readLine(line, count));
    EXPECT_FALSE(s.write(buf, 4));
    EXPECT_FALSE(s.seek(0, SeekBegin));
    EXPECT_FALSE(s.seekToBegin());
    EXPECT_FALSE(s.seekToEnd());
    EXPECT_EQ(s.getPosition(), 0u);
    EXPECT_FALSE(s.flush());
    EXPECT_EQ(s.getLength(), 0u);
    EXPECT_FALSE(s.setLength(1));
    EXPECT_FALSE(s.isExist());
    EXPECT_FALSE(s.isOpen());
    EXPECT_FALSE(s.remove());
    EXPECT_FALSE(s.rename(u"x"));
    EXPECT_FALSE(s.save(u"x"));
    EXPECT_EQ(s.getData(), nullptr);
    // Without a lock, lock and unlock do nothing (also when unbalanced).
    s.unlock();
    s.lock();
    EXPECT_TRUE(s.getPath().empty());
}

TEST(StreamBase, SetPathStoresClosesAndAssertsOnNull) {
    ScratchDir dir;
    test::writeBytes(dir.path("a"), "abc");
    FileStream f(dir.wpath("a"));
    ASSERT_TRUE(f.open(OpenRead | ShareRead | OpenExisting));

    const WString other = dir.wpath("b");
    EXPECT_TRUE(f.setPath(other.c_str()));
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.getPath(), other);

    TraceCapture trace;
    ASSERT_TRUE(f.open(OpenRead | OpenWrite | OpenAlways));
    // A null path still closes the stream and returns true, keeps the earlier path, and traces an
    // assertion.
    EXPECT_TRUE(f.setPath(nullptr));
    EXPECT_FALSE(f.isOpen()) << "a null path still closes";
    EXPECT_EQ(f.getPath(), other);
    EXPECT_TRUE(trace.has(u"ASSERT: stringIsValid(path)"));
}

TEST(StreamBase, ReleaseClosesThenDestroys) {
    int destroyed = 0, closed = 0;
    Stream* s = new BareStream(&destroyed, &closed);
    // release calls close before destroying the object, so each counter ends at 1.
    s->release();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(destroyed, 1);
}

TEST(StreamRef, CountsSharesAndDestroysOnLastDrop) {
    EXPECT_FALSE(StreamRef(nullptr));
    EXPECT_EQ(StreamRef(static_cast<Stream*>(nullptr)).get(), nullptr);

    int destroyed = 0;
    auto* raw = new BareStream(&destroyed);
    {
        StreamRef a(raw);
        EXPECT_EQ(a.get(), raw);
        EXPECT_EQ(a.useCount(), 1);
        {
            StreamRef b = a;
            StreamRef c;
            // A copy-construct and a copy-assign each add one reference, giving 3. Leaving the
            // block brings the count back to 1.
            c = b;
            EXPECT_EQ(a.useCount(), 3);
            EXPECT_TRUE(b == a);
            EXPECT_EQ(c.get(), raw);
        }
        EXPECT_EQ(a.useCount(), 1);
        EXPECT_EQ(destroyed, 0);

        // The move hands the reference over without changing the count and leaves a empty.
        StreamRef moved = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(destroyed, 0);
        moved.reset();
        EXPECT_EQ(destroyed, 1) << "the last handle destroys through the virtual destructor";
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(StreamRef, CopiesDroppedOnManyThreadsDestroyOnce) {
    int destroyed = 0;
    StreamRef ref(new BareStream(&destroyed));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([copy = ref]() mutable {
            for (int i = 0; i < 10000; ++i) {
                StreamRef again = copy;
                again.reset();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ref.useCount(), 1);
    ref.reset();
    EXPECT_EQ(destroyed, 1);
}

// Counts the calls the guard makes.
class CountingLockStream : public BareStream {
public:
    void lock() override { ++locks; }
    void unlock() override { ++unlocks; }
    int locks = 0;
    int unlocks = 0;
};

TEST(StreamLock, PairsLockAndUnlockAndAcceptsNull) {
    CountingLockStream s;
    {
        // The guard locks once on construction and unlocks once on destruction.
        StreamLock guard(&s);
        EXPECT_EQ(s.locks, 1);
        EXPECT_EQ(s.unlocks, 0);
    }
    EXPECT_EQ(s.unlocks, 1);
    StreamLock none(static_cast<Stream*>(nullptr));
    // A null pointer and an empty StreamRef are both accepted.
    StreamLock empty{StreamRef()};
}

TEST(StreamLock, CreatedLockExcludesOtherThreadsAndIsRecursive) {
    BareStream s;
    s.createLock();
    // The first createLock makes lock and unlock real.
    s.createLock(); // a second call keeps the first lock
    int shared = 0;
    std::thread other;
    {
        StreamLock outer(&s);
        StreamLock inner(&s); // the same thread may enter again
        other = std::thread([&] {
            StreamLock g(&s);
            shared += 1;
        });
        // The other thread cannot enter while we hold the lock.
        for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        EXPECT_EQ(shared, 0);
        shared = 10;
    }
    other.join();
    // 11 shows that the other thread added its 1 only after this thread set 10 and released both
    // guards.
    EXPECT_EQ(shared, 11);
}

} // namespace
} // namespace kest
