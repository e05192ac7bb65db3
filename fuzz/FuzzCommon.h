#pragma once
// Helpers shared by the fuzz targets: a scratch directory of this process
// and the read-everything walks over streams and packages.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kest/base/String.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStream.h"
#include "kest/stream/Stream.h"

namespace fuzz {

// A directory of this process below the temporary directory, made once and
// removed at exit.
inline const std::filesystem::path& scratchDir() {
    struct Dir {
        std::filesystem::path path;
        Dir() {
            path = std::filesystem::temp_directory_path() / ("kest_fuzz_" + std::to_string(::getpid()));
            std::filesystem::create_directories(path);
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Dir dir;
    return dir.path;
}

inline bool writeFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (size) out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    return bool(out);
}

inline uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Reads a stream to its end in pieces of varying size, going back now and
// then, and reads its lines; everything read is touched so that the
// sanitizers see uninitialised or out-of-range bytes.
inline void drainStream(kest::Stream& s, uint32_t cap = 1u << 22) {
    static uint8_t buffer[70000];
    static const uint32_t pieces[] = {1, 7, 4096, 3, 65537, 512, 16384, 2};
    volatile uint8_t sink = 0;
    const uint32_t length = s.getLength();
    uint32_t total = 0;
    for (size_t i = 0; total < cap && i < 4096; ++i) {
        const uint32_t before = s.getPosition();
        if (before >= length) break;
        const uint32_t n = std::min<uint32_t>(pieces[i % 8], length - before);
        if (!s.read(buffer, n)) break;
        for (uint32_t k = 0; k < n; k += 97) sink = sink + buffer[k];
        sink = sink + buffer[n - 1];
        total += n;
        if (s.getPosition() <= before) break;
        if (i == 3) { // once back to the start and forward again
            if (!s.seekToBegin()) break;
        }
    }
    // Seeks to both ends and around the middle.
    if (s.seek(int32_t(length / 2), kest::SeekBegin)) s.read(buffer, std::min<uint32_t>(100, length - length / 2));
    s.seek(-3, kest::SeekEnd);
    s.seek(-1, kest::SeekCurrent);
    s.read(buffer, 4);
    s.seekToEnd();
    s.isEof();
    s.read(buffer, 1);
    if (s.seek(1, kest::SeekBegin)) s.read(buffer, 16);
    // Lines from the start.
    if (s.seekToBegin()) {
        kest::WChar line[300];
        for (int i = 0; i < 2000; ++i) {
            uint32_t count = (i % 3 == 0) ? 2 : 300;
            if (!s.readLine(line, count)) break;
            if (count) sink = sink + uint8_t(line[count - 1]);
        }
    }
    (void)sink;
}

// Reads every entry of an open package whole (PkgStream), through the
// seekable decoded reader, through the decoding chain and raw.
inline void readEveryEntry(kest::IPkgOperation& pkg) {
    const std::vector<kest::WString> names = pkg.getFileList();
    size_t done = 0;
    for (const kest::WString& name : names) {
        if (++done > 64) break;
        pkg.findFile(name);
        pkg.getBlockEntry(name);
        if (kest::PkgStream* s = pkg.openFile(name)) {
            if (s->open(kest::OpenRead | kest::ShareRead | kest::OpenExisting)) {
                drainStream(*s);
                if (kest::StreamRef chain = s->getReader()) {
                    if (chain->open(kest::OpenRead)) drainStream(*chain);
                }
            }
            s->close();
            delete s;
        }
        if (kest::StreamRef r = pkg.getReader(name, nullptr)) drainStream(*r);
        if (kest::StreamRef raw = pkg.getRawReader(name)) drainStream(*raw);
    }
    pkg.getWasteRatio();
}

} // namespace fuzz
