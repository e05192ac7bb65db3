/*
 * Tests the producer_consumer_queue and the CriticalSection lock by what they do. For the queue
 * they check first-in-first-out order, that a pop on an empty queue leaves its output alone, that
 * destroying the queue frees the elements still waiting, and the rate-limited backlog trace, which
 * TraceCapture collects. For the lock they check recursive locking, the holder's file and line,
 * and mutual exclusion between threads. The backlog warning state belongs to the element type and
 * outlives any one queue, so the test that checks it resets that state first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BaseTestUtil.h"
#include "kest/base/Lock.h"
#include "kest/net/producer_consumer_queue.h"

using namespace kest;
using kest::test::TraceCapture;

namespace {

// Element types of their own: the warning interval is per element type.
template <int N>
struct Tag {
    // Each N is a separate type, so producer_consumer_queue<Tag<1>> and
    // producer_consumer_queue<Tag<2>> keep separate warning intervals; the single uint32_t makes
    // each element four bytes.
    uint32_t v = 0;
};

struct Counted {
    // One counter shared by every Counted, raised by both constructors and lowered by the
    // destructor; copy assignment creates nothing and leaves it alone.
    static inline std::atomic<int> alive{0};
    Counted() { ++alive; }
    Counted(const Counted&) { ++alive; }
    Counted& operator=(const Counted&) = default;
    ~Counted() { --alive; }
};

} // namespace

TEST(Queue, OrderAndEmpty) {
    producer_consumer_queue<WString> q;
    WString out = u"untouched";
    // The sentinel value proves that a failed try_pop writes nothing into out.
    EXPECT_FALSE(q.try_pop(out));
    EXPECT_EQ(out, u"untouched");
    for (const char16_t* s : {u"a", u"b", u"c"}) q.push(s);
    EXPECT_EQ(q.size(), 3u);
    for (const char16_t* s : {u"a", u"b", u"c"}) {
        ASSERT_TRUE(q.try_pop(out));
        EXPECT_EQ(out, s);
    }
    EXPECT_FALSE(q.try_pop(out));
    // These are running totals, not the current length: after three pushes and three pops both
    // read 3 while size() would read 0.
    EXPECT_EQ(q.pushCount(), 3u);
    EXPECT_EQ(q.popCount(), 3u);
}

TEST(Queue, DestroyFreesWaitingValues) {
    {
        producer_consumer_queue<Counted> q;
        for (int i = 0; i < 5; ++i) q.push(Counted());
        Counted out;
        EXPECT_TRUE(q.try_pop(out));
        EXPECT_EQ(Counted::alive.load(), 1 + 1 + 4); // out, dummy, four waiting
    }
    // Once both out and the queue are gone, the dummy and the four copies still waiting must have
    // been destroyed, so the count drops from 6 to 0.
    EXPECT_EQ(Counted::alive.load(), 0);
}

TEST(Queue, BacklogWarningOncePerTenSecondsPerType) {
    producer_consumer_queue<Tag<1>>::resetBacklogWarning(); // repeatable within one process
    producer_consumer_queue<Tag<2>>::resetBacklogWarning();
    TraceCapture cap;
    producer_consumer_queue<Tag<1>> q;
    q.setName(u"status");
    // 1024 waiting elements stay silent; the next push crosses the threshold.
    for (int i = 0; i < 1024; ++i) q.push({});
    EXPECT_TRUE(cap.lines().empty());
    q.push({}); // 1025 waiting
    q.push({}); // 1026: not again within 10 s
    // A second queue of the same element type shares the interval, so even 1100 waiting elements
    // add no line.
    producer_consumer_queue<Tag<1>> sameType;
    for (int i = 0; i < 1100; ++i) sameType.push({});
    EXPECT_EQ(cap.lines(), std::vector<WString>{
                               u"[common]WARNING: [status]队列忙, 压栈1025次, 出栈0次, 栈长度1025, 数据长度4字节\n"});
    EXPECT_EQ(cap.levels(), std::vector<uint32_t>{TRACE_WARNING});

    // Another element type warns on its own; above 10,000 waiting it is an error.
    cap.clear();
    producer_consumer_queue<Tag<2>> big;
    for (int i = 0; i < 10000; ++i) big.push({});
    // count matches a substring: exactly one warning came from big, at its 1025th push, unaffected
    // by the Tag<1> warning; the empty brackets show that no name was set.
    EXPECT_EQ(cap.count(u"]WARNING: []队列忙, 压栈1025次"), 1u);
    producer_consumer_queue<Tag<2>>::resetBacklogWarning(); // as if 10 s had passed
    big.push({});
    // With the interval reset, the 10001st push is above the error threshold, so the line goes out
    // at error level instead of warning.
    EXPECT_EQ(cap.lines().back(), u"[common]ERROR: []队列忙, 压栈10001次, 出栈0次, 栈长度10001, 数据长度4字节\n");
    EXPECT_EQ(cap.levels().back(), TRACE_ERROR);
}

TEST(Lock, RecursiveAndRecordsHolder) {
    CriticalSection cs;
    EXPECT_EQ(cs.holderFile(), nullptr);
    EXPECT_EQ(cs.holderLine(), 0);
    {
        AutoLock outer(cs, "outer.cpp", 10);
        EXPECT_STREQ(cs.holderFile(), "outer.cpp");
        EXPECT_EQ(cs.holderLine(), 10);
        // The macro records this file and its own line over outer's record; the next check
        // compares with the line just above it.
        KEST_AUTOLOCK(cs); // the same thread again
        EXPECT_EQ(cs.holderLine(), __LINE__ - 1);
        // The other thread must be refused while this thread holds the lock twice; it is joined
        // inside the scope so the check happens while the lock is held.
        std::thread other([&] { EXPECT_FALSE(cs.tryLock()); });
        other.join();
    }
    EXPECT_EQ(cs.holderFile(), nullptr);
    // After the last release the file is null again and the line reads RELEASED_LINE, not the 0 of
    // a section that was never locked.
    EXPECT_EQ(cs.holderLine(), CriticalSection::RELEASED_LINE);
    std::thread other([&] {
        // The release of both levels lets another thread take the lock; it unlocks so that cs is
        // free when it is destroyed.
        EXPECT_TRUE(cs.tryLock("t", 1));
        cs.unlock();
    });
    other.join();
}

TEST(Lock, MutualExclusion) {
    CriticalSection cs;
    int64_t counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            AutoLock g(cs);
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // Every increment happens under the lock, so none of the 2 × 20000 can be lost between the two
    // threads.
    EXPECT_EQ(counter, 40000);
}

TEST(Queue, OneProducerOneConsumer) {
    producer_consumer_queue<uint32_t> q;
    constexpr uint32_t n = 200000;
    std::thread producer([&] {
        for (uint32_t i = 0; i < n; ++i) q.push(i);
    });
    uint32_t expected = 0, v = 0;
    // try_pop never waits, so the consumer yields and polls; each value must arrive in the order
    // it was pushed.
    while (expected < n) {
        if (q.try_pop(v)) {
            ASSERT_EQ(v, expected);
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    // All n values were popped and the producer has finished, so nothing can remain.
    EXPECT_FALSE(q.try_pop(v));
}
