// The decoding reader chain over an entry.
#include "PkgOperation.h"
#include "kest/pkg/PkgStream.h"

namespace kest {

StreamRef makeDecodingChain(Stream* pkg, const PkgBlockEntry& block) {
    if (block.compressMethod() != 0 || block.encryptMask() != 0) return StreamRef();
    return StreamRef(new PkgReader(pkg, block));
}

WString streamClassName(Stream* stream) {
    if (dynamic_cast<PkgReader*>(stream)) return u"PkgReader";
    return u"Stream";
}

} // namespace kest
