/*
 * Builds a patcher executable for mkpatch on Windows by copying the stub to the output path and
 * then writing each given resource into the copy through the system's resource update calls. The
 * new resources join those the stub already has. Each is stored under its numeric id and the
 * neutral language, with its type given by name or by number. Any failure fills error and returns
 * false.
 */
#ifdef _WIN32
// The system's resource update, for mkpatch running on Windows.
#include <windows.h>

#include "core/PatcherImage.h"

namespace patcher {
namespace {

std::wstring native(const kest::WString& s) {
    return std::wstring(s.begin(), s.end());
}

std::string systemError(DWORD code) {
    return "error " + std::to_string(code);
}

} // namespace

bool writePatcherWin32(const kest::WString& stub, const kest::WString& out, const std::vector<PeResource>& resources,
                       std::string& error) {
    const std::wstring outPath = native(out);
    // FALSE lets the copy overwrite an output file that already exists.
    if (!CopyFileW(native(stub).c_str(), outPath.c_str(), FALSE)) {
        error = "cannot copy the patcher executable " + kest::toUtf8(stub) + ": " + systemError(GetLastError());
        return false;
    }
    // FALSE keeps the stub's own resources in the copy.
    HANDLE update = BeginUpdateResourceW(outPath.c_str(), FALSE);
    if (!update) {
        error = "BeginUpdateResourceW " + kest::toUtf8(out) + ": " + systemError(GetLastError());
        return false;
    }
    for (const PeResource& r : resources) {
        const std::wstring type = native(r.type.name);
        LPCWSTR typeKey = r.type.isName() ? type.c_str() : MAKEINTRESOURCEW(r.type.id);
        if (!UpdateResourceW(update, typeKey, MAKEINTRESOURCEW(r.name.id), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                             const_cast<char*>(r.data.data()), DWORD(r.data.size()))) {
            error = "UpdateResourceW " + kest::toUtf8(r.type.name) + ": " + systemError(GetLastError());
            // TRUE discards the pending changes, but the copied file stays on disk.
            EndUpdateResourceW(update, TRUE);
            return false;
        }
    }
    if (!EndUpdateResourceW(update, FALSE)) {
        error = "EndUpdateResourceW " + kest::toUtf8(out) + ": " + systemError(GetLastError());
        return false;
    }
    return true;
}

} // namespace patcher
#endif
