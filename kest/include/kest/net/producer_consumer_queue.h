#pragma once
// A lock-free queue passing values from exactly one producer thread to
// exactly one consumer thread. The head (a dummy node) and the pop count
// belong to the consumer, the tail and the push count to the producer; the
// only shared word is the link of the last node.
//
// The queue has no limit. When more than 1024 values wait, push traces a
// warning (an error above 10,000), at most once per 10 s per element type.
#include <atomic>
#include <cstdint>
#include <utility>

#include "kest/base/Api.h"
#include "kest/base/String.h"
#include "kest/base/Trace.h"

namespace kest {

template <class T>
class producer_consumer_queue {
public:
    static constexpr uint32_t WARN_BACKLOG = 1024;
    static constexpr uint32_t ERROR_BACKLOG = 10000;
    static constexpr uint32_t WARN_INTERVAL_MS = 10000;

    producer_consumer_queue() : m_head(new Node()), m_tail(m_head) {}
    producer_consumer_queue(const producer_consumer_queue&) = delete;
    producer_consumer_queue& operator=(const producer_consumer_queue&) = delete;

    virtual ~producer_consumer_queue() {
        while (m_head) {
            Node* next = m_head->next.load(std::memory_order_acquire);
            delete m_head;
            m_head = next;
        }
    }

    // Forgets the last backlog warning of this element type (tests).
    static void resetBacklogWarning() { s_warnTick.store(0); }

    void setName(WStringView name) { m_name = WString(name); }
    const WString& name() const { return m_name; }

    // Producer thread only.
    void push(const T& value) {
        Node* node = new Node(value);
        m_tail->next.store(node, std::memory_order_release);
        m_tail = node;
        const uint32_t pushed = m_pushCount.fetch_add(1, std::memory_order_relaxed) + 1;
        const uint32_t popped = m_popCount.load(std::memory_order_relaxed);
        const uint32_t waiting = pushed - popped;
        if (waiting > WARN_BACKLOG) warnBacklog(pushed, popped, waiting);
    }

    // Consumer thread only; never waits.
    bool try_pop(T& out) {
        Node* next = m_head->next.load(std::memory_order_acquire);
        if (!next) return false;
        m_popCount.fetch_add(1, std::memory_order_relaxed);
        Node* old = m_head;
        m_head = next;
        out = std::move(next->value);
        delete old;
        return true;
    }

    // Values waiting (an estimate when read from a third thread).
    uint32_t size() const {
        return m_pushCount.load(std::memory_order_relaxed) - m_popCount.load(std::memory_order_relaxed);
    }
    uint32_t pushCount() const { return m_pushCount.load(std::memory_order_relaxed); }
    uint32_t popCount() const { return m_popCount.load(std::memory_order_relaxed); }

private:
    struct Node {
        Node() = default;
        explicit Node(const T& v) : value(v) {}
        T value{};
        std::atomic<Node*> next{nullptr};
    };

    void warnBacklog(uint32_t pushed, uint32_t popped, uint32_t waiting) {
        const uint32_t now = millisecondCounter();
        uint32_t last = s_warnTick.load(std::memory_order_relaxed);
        if (last != 0 && now - last <= WARN_INTERVAL_MS) return;
        // 0 means "never warned".
        if (!s_warnTick.compare_exchange_strong(last, now ? now : 1u)) return;
        const uint32_t level = waiting > ERROR_BACKLOG ? TRACE_ERROR : TRACE_WARNING;
        if (!detail::traceEnabled(level)) return;
        WString line = u"[" + moduleTraceName(0) + (level == TRACE_ERROR ? u"]ERROR: " : u"]WARNING: ") + u"[" +
                       m_name + u"]队列忙, 压栈" + toWString(pushed) + u"次, 出栈" + toWString(popped) + u"次, 栈长度" +
                       toWString(waiting) + u", 数据长度" + toWString(sizeof(T)) + u"字节\n";
        traceOutput(0, line, level, __FILE__, __LINE__);
    }

    Node* m_head; // consumer
    Node* m_tail; // producer
    std::atomic<uint32_t> m_pushCount{0};
    std::atomic<uint32_t> m_popCount{0};
    WString m_name;
    static inline std::atomic<uint32_t> s_warnTick{0};
};

} // namespace kest
