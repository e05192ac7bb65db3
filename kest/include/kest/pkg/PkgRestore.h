#pragma once
// Going back from an interrupted update: the state the backup beside a
// package holds (its header, list file and tables from before the update)
// is written back into the package, which then opens without the backup
// and reads the entries it had before.
#include "kest/base/String.h"

namespace kest {

// Result codes of restorePackage.
enum RestoreResult : int {
    RESTORE_OK = 1,             // written back, the backup removed
    RESTORE_NOT_NEEDED = 0,     // no interrupted update: nothing was changed
    RESTORE_BAD_PATH = -1,      // empty path
    RESTORE_OPEN_FAILED = -3,   // the package cannot be opened (or restored)
    RESTORE_WRITE_FAILED = -7,  // writing back failed: the package still opens from its backup
    RESTORE_DELETE_FAILED = -8, // written back, but the backup cannot be deleted
};

// Writes the state of an interrupted update's backup back into the package
// at path. Every step is safe to interrupt: until the header without the
// update bit is down the package opens from its backup, and afterwards it
// opens as itself. Returns a RestoreResult.
int restorePackage(const WString& path);

} // namespace kest
