// SHA-1 from the system's cryptography (CNG).
#include <windows.h>
#include <bcrypt.h>

#include "kest/base/Digest.h"

namespace kest {

// release destroys the hash before its provider and nulls both, so calling it again does nothing.
struct Sha1::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() { release(); }
    void release() {
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
        hash = nullptr;
        alg = nullptr;
    }
};

Sha1::Sha1() : m_state(std::make_unique<State>()) {
    // A negative NTSTATUS means failure; release then leaves hash null, so update and finish
    // return false.
    if (BCryptOpenAlgorithmProvider(&m_state->alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0) < 0 ||
        BCryptCreateHash(m_state->alg, &m_state->hash, nullptr, 0, nullptr, 0, 0) < 0)
        m_state->release();
}

Sha1::~Sha1() = default;

bool Sha1::update(const void* data, size_t size) {
    auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
    while (m_state->hash && size > 0) {
        // BCryptHashData takes a ULONG length, so input is fed in pieces of at most 2^30 bytes,
        // e.g. 3 GiB in three calls.
        const ULONG chunk = size > (1u << 30) ? (1u << 30) : ULONG(size);
        if (BCryptHashData(m_state->hash, p, chunk, 0) < 0) {
            m_state->release();
            return false;
        }
        p += chunk;
        size -= chunk;
    }
    return m_state->hash != nullptr;
}

bool Sha1::finish(Digest& digest) {
    const bool ok = m_state->hash && BCryptFinishHash(m_state->hash, digest.data(), ULONG(digest.size()), 0) >= 0;
    // Released whether or not finishing worked, so a later update or finish returns false.
    m_state->release();
    return ok;
}

} // namespace kest
