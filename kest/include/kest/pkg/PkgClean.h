#pragma once
// Compacting a package: its live entries are copied, in stored form, into a
// new package file beside it ("<title>.seg.mpk"), which then takes the
// package's place (the old file passes through "<title>.old.mpk").
#include <cstdint>

#include "kest/base/String.h"
#include "kest/pkg/IPkgOperation.h"

namespace kest {

// Result codes of cleanPackage.
enum CleanResult : int {
    CLEAN_OK = 1,
    CLEAN_BAD_PATH = -1,      // empty path
    CLEAN_OPEN_FAILED = -3,   // the package cannot be opened
    CLEAN_CREATE_FAILED = -4, // the segment file cannot be created
    CLEAN_READ_FAILED = -5,   // an entry cannot be opened or read
    CLEAN_ADD_FAILED = -7,    // an entry cannot be added to the segment file
    CLEAN_DELETE_FAILED = -8, // swapped, but the old file cannot be deleted
    CLEAN_MOVE_FAILED = -9,   // a move of the swap failed
};

// Compacts the package at path. progress (may be empty) is called once per
// copied entry with the new package's block entry. Returns a CleanResult.
int cleanPackage(const WString& path, const PkgProgress& progress);

// The two files beside a package that cleaning uses.
WString cleanSegmentPath(const WString& path);
WString cleanOldPath(const WString& path);

} // namespace kest
