#pragma once
// The patch session: the installation directory, the patch description and
// whether the worker was started; loading the description, the version check
// and the file digest.
#include <cstdint>

#include "core/PatchInfo.h"
#include "core/Platform.h"

namespace patcher {

// Name of the version scheme file in the installation directory.
inline constexpr WStringView kSchemeFile = u"UPDATESCHEME.XML";

// What the last version check decided.
enum class VersionVerdict {
    None,       // no check ran yet, or the directory was empty
    Accepted,   // the installation may receive the patch
    Unreadable, // no usable version file: not an installation of the game
    TooOld,     // installed version below the lowest one the patch accepts
    TooNew      // installed version above the one the patch brings: nothing to do
};

struct PatchSession {
    WString installDir;         // ends in the host separator after a version check
    PatchInfo info;             // all zero until loaded
    bool workerStarted = false; // a worker runs (cleared when a failed run ends)
    VersionVerdict verdict = VersionVerdict::None;

    // Copies the PATCH_INFO resource into `info`. When it is missing, not 66
    // bytes or its data cannot be had, shows message 13, 4 or 31 (owner: the
    // window) and ends the process with exit code 0; returns false then.
    bool loadPatchInfo(IPlatform& platform, IPatchView* owner);

    // Decides whether the installation directory may receive the patch, by
    // its "UPDATESCHEME.XML" (found whatever the case of its name); shows a
    // message and returns false when not, and leaves the reason in verdict.
    // Appends the separator to installDir when missing.
    bool checkVersion(IPlatform& platform, IPatchView* owner);
};

// SHA-1 of a file as 40 upper-case hexadecimal digits. The file is read in
// pieces (memory stays bounded). False, with `out` unchanged, when the file
// cannot be opened or read.
bool computeFileDigest(WStringView path, WString& out);

// Reads a version number as TinyXML's integer query would, with defined
// results: optional blanks, an optional sign and decimal digits, taken
// modulo 2^32 ("-1" gives 0xFFFFFFFF); 0 when there is no number.
uint32_t parseVersionNumber(const char* text);

} // namespace patcher
