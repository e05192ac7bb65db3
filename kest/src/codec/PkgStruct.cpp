// Ordering and construction of package hash keys.
#include "kest/pkg/PkgStruct.h"

#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"

namespace kest {

bool tagPkgHashKey::operator<(const tagPkgHashKey& o) const {
    if (name0 != o.name0) return name0 < o.name0;
    if (name1 != o.name1) return name1 < o.name1;
    if (name2 != o.name2) return name2 < o.name2;
    // The table never holds two equal keys; ordering them is a caller error.
    KEST_TRACE(TRACE_WARNING, u"tagPkgHashKey::operator < () error, name2==hash.name2");
    static bool ignore = false;
    detail::traceAssert("", __FILE__, __LINE__, ignore);
    return false;
}

tagPkgHashKey makePkgHashKey(const char16_t* name) {
    return {hashName(name, 0), hashName(name, 1), hashName(name, 2)};
}

} // namespace kest
