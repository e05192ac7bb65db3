// SHA-1 from OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "kest/base/Digest.h"

namespace kest {

// Owns the libcrypto context; a null ctx means setup failed or finish already ran, and update and
// finish then return false.
struct Sha1::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha1::Sha1() : m_state(std::make_unique<State>()) {
    m_state->ctx = EVP_MD_CTX_new();
    // A failed init leaves ctx null rather than half set up.
    if (m_state->ctx && EVP_DigestInit_ex(m_state->ctx, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(m_state->ctx);
        m_state->ctx = nullptr;
    }
}

Sha1::~Sha1() = default;

bool Sha1::update(const void* data, size_t size) {
    return m_state->ctx && EVP_DigestUpdate(m_state->ctx, data, size) == 1;
}

bool Sha1::finish(Digest& digest) {
    unsigned int size = 0;
    const bool ok =
        m_state->ctx && EVP_DigestFinal_ex(m_state->ctx, digest.data(), &size) == 1 && size == digest.size();
    // Freed whatever the outcome, so a Sha1 hashes once: later calls return false.
    EVP_MD_CTX_free(m_state->ctx);
    m_state->ctx = nullptr;
    return ok;
}

} // namespace kest
