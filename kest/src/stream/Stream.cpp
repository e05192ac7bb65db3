#include "kest/stream/Stream.h"

#include "kest/base/Api.h"
#include "kest/base/Trace.h"

namespace kest {

namespace {

bool stringIsValid(const WChar* s) {
    return s && *s;
}

// A two-byte GBK character: lead 0x81..0xFE, trail 0x40..0x7E or 0x80..0xFE.
bool isGbkPair(uint8_t lead, uint8_t trail) {
    return lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail <= 0xFE && trail != 0x7F;
}

constexpr WChar kReplacement = 0xFFFD;

} // namespace

Stream::~Stream() = default;

bool Stream::open(uint32_t) {
    return false;
}
bool Stream::close() {
    return false;
}
bool Stream::read(void*, uint32_t) {
    return false;
}
bool Stream::readLine(WChar*, uint32_t&) {
    return false;
}
bool Stream::write(const void*, uint32_t) {
    return false;
}
bool Stream::seek(int32_t, int) {
    return false;
}
bool Stream::seekToBegin() {
    return false;
}
bool Stream::seekToEnd() {
    return false;
}
uint32_t Stream::getPosition() {
    return 0;
}
bool Stream::flush() {
    return false;
}
uint32_t Stream::getLength() {
    return 0;
}
bool Stream::setLength(uint32_t) {
    return false;
}

bool Stream::setPath(const WChar* path) {
    KEST_ASSERT(stringIsValid(path));
    if (isOpen()) close();
    if (!path) return true;
    m_path = path;
    return true;
}

bool Stream::isExist() {
    return false;
}
bool Stream::isOpen() {
    return false;
}
bool Stream::remove() {
    return false;
}
bool Stream::rename(const WChar*) {
    return false;
}
bool Stream::save(const WChar*) {
    return false;
}

void Stream::release() {
    close();
    delete this;
}

void Stream::createLock() {
    if (!m_lock) m_lock = std::make_unique<std::recursive_mutex>();
}

void Stream::lock() {
    if (m_lock) m_lock->lock();
}

void Stream::unlock() {
    if (m_lock) m_lock->unlock();
}

uint8_t* Stream::getData() {
    return nullptr;
}

uint32_t Stream::readChar(WChar& ch) {
    uint8_t bytes[2];
    if (!read(bytes, 1)) return 0;
    if (bytes[0] < 0x80) {
        ch = bytes[0];
        return 1;
    }
    if (!read(bytes + 1, 1)) {
        seek(-1, SeekCurrent);
        return 0;
    }
    WChar out[2];
    int32_t produced = 2;
    if (!isGbkPair(bytes[0], bytes[1]) ||
        !multiByteToWideBuffer(reinterpret_cast<const char*>(bytes), 2, CODE_PAGE_GBK, out, &produced) ||
        produced != 1) {
        seek(-2, SeekCurrent);
        return 0;
    }
    ch = out[0];
    return 2;
}

bool Stream::readTextLine(WChar* buffer, uint32_t& count, bool stopAtEof) {
    if (!buffer || count == 0) return true;
    if (getPosition() >= getLength()) return false;

    const bool room = count > 1; // space for at least one character
    uint32_t stored = 0;
    bool consumed = false;
    while (stored + 1 < count) {
        WChar ch = 0;
        uint32_t n = readChar(ch);
        if (n == 0) {
            // Not a character, but bytes are left: take one byte as the
            // replacement character rather than stopping at the same place
            // on every call.
            uint8_t byte;
            if (getPosition() >= getLength() || !read(&byte, 1)) break;
            ch = kReplacement;
        }
        consumed = true;
        if (ch == u'\r') {
            if (getPosition() < getLength()) {
                WChar next = 0;
                uint32_t m = readChar(next);
                if (m != 0 && next != u'\n') seek(-int32_t(m), SeekCurrent);
            }
            break;
        }
        buffer[stored++] = ch;
        if (stopAtEof && isEof()) break;
    }
    buffer[stored] = 0;
    count = stored;
    // Nothing could be read at all (a failing or closed stream): report it,
    // so that a caller reading until false does not loop for ever.
    return consumed || !room;
}

} // namespace kest
