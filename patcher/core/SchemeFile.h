#pragma once
// Reading the clients and versions a version scheme file names, for the
// patch builder's checks.
#include <cstdint>
#include <string>
#include <vector>

#include "kest/base/String.h"

namespace patcher {

struct SchemeClient {
    kest::WString name;
    uint32_t version = 0;    // the local_version's ver, as the patcher reads it
    bool hasVersion = false; // false when the client has no local_version
};

// The clients of a scheme file's text, in file order. The text is decoded as
// the patcher decodes it (UTF-8 unless its declaration names another
// encoding). False when the text is not XML with a root element.
bool readSchemeClients(std::string text, std::vector<SchemeClient>& out);

} // namespace patcher
