/*
 * Parses a scheme file's XML with TinyXML and turns each named child of the root into a
 * SchemeClient. Names are decoded according to the declaration's encoding. A UTF-8 byte order
 * mark, a missing encoding, or "utf-8"/"utf8" means UTF-8; any other encoding goes through
 * kest::ansiToWString.
 */
#include "core/SchemeFile.h"

#include <tinyxml.h>

#include "core/PatchSession.h"
#include "kest/base/Api.h"

namespace patcher {

bool readSchemeClients(std::string text, std::vector<SchemeClient>& out) {
    // NUL padding keeps the parser's steps over UTF-8 sequences inside the text.
    const size_t length = text.size();
    text.append(16, '\0');
    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
    // The padding is removed again so the byte order mark check below sees the text's own length.
    text.resize(length);
    if (doc.Error() || !doc.RootElement()) return false;
    bool utf8 = true;
    if (text.compare(0, 3, "\xEF\xBB\xBF") != 0) {
        // Only nodes before the first element can be the declaration, so the scan stops at the
        // first declaration or element.
        for (const TiXmlNode* n = doc.FirstChild(); n; n = n->NextSibling()) {
            if (const TiXmlDeclaration* decl = n->ToDeclaration()) {
                const std::string enc = decl->Encoding() ? decl->Encoding() : "";
                utf8 = enc.empty() || kest::equalsNoCase(kest::fromUtf8(enc), u"utf-8") ||
                       kest::equalsNoCase(kest::fromUtf8(enc), u"utf8");
                break;
            }
            if (n->ToElement()) break;
        }
    }
    out.clear();
    for (const TiXmlElement* e = doc.RootElement()->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const char* name = e->Attribute("name");
        // A child without a name attribute is skipped, not treated as an error.
        if (!name) continue;
        SchemeClient client;
        client.name = utf8 ? kest::fromUtf8(name) : kest::ansiToWString(name);
        if (const TiXmlElement* local = e->FirstChildElement("local_version")) {
            // hasVersion records that the element exists, not that ver parsed; a missing ver
            // passes null to parseVersionNumber.
            client.version = parseVersionNumber(local->Attribute("ver"));
            client.hasVersion = true;
        }
        out.push_back(client);
    }
    return true;
}

} // namespace patcher
