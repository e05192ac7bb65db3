#pragma once
// SHA-1 over data handed in pieces, from the platform's own implementation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kest {

class Sha1 {
public:
    using Digest = std::array<uint8_t, 20>;

    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;

    // False when the platform's digest is unavailable or failed; every later
    // call then fails too.
    bool update(const void* data, size_t size);
    // Ends the digest; the object is spent afterwards.
    bool finish(Digest& digest);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace kest
