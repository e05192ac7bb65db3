/*
 * Reads or writes a whole file through kest::env() in one call. Each call loops, because a single
 * read or write may move fewer bytes than asked.
 */
#include "core/WholeFile.h"

#include "kest/base/Env.h"

namespace patcher {

bool readWholeFile(const kest::WString& path, std::string& out, uint64_t maxSize) {
    auto file = kest::env()->openFile(path, kest::ENV_READ | kest::ENV_SHARE_READ | kest::ENV_OPEN_EXISTING);
    if (!file) return false;
    const int64_t size = file->size();
    // A negative size means the size is unknown; a size over the limit is refused before any
    // allocation.
    if (size < 0 || uint64_t(size) > maxSize) return false;
    out.resize(size_t(size));
    size_t done = 0;
    while (done < out.size()) {
        const int64_t n = file->read(out.data() + done, out.size() - done);
        // Zero bytes before the end means the file shrank or the read failed, and both give false.
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool writeWholeFile(const kest::WString& path, const std::string& data) {
    auto file = kest::env()->openFile(path, kest::ENV_WRITE | kest::ENV_CREATE_ALWAYS);
    if (!file) return false;
    size_t done = 0;
    while (done < data.size()) {
        const int64_t n = file->write(data.data() + done, data.size() - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    // A failure reported at close also fails the write.
    return file->close();
}

} // namespace patcher
