#pragma once
// What a package object has loaded, for tools that show or check a package:
// the header and the two tables as opening left them, whether they came
// from the backup of an interrupted update, and readers over entries by
// block index, so that a block no name reaches can be read as well.
// IPkgOperation::layout() hands it out; it lives as long as the object.
#include <cstdint>
#include <vector>

#include "kest/pkg/PkgStruct.h"
#include "kest/stream/Stream.h"

namespace kest {

class IPkgLayout {
public:
    // The header as read; after a restore the one the backup holds, which
    // describes the package as it was before the interrupted update.
    virtual const PkgHeader& header() = 0;
    // The block table; the index is the block index.
    virtual const std::vector<PkgBlockEntry>& blockTable() = 0;
    // The hash table in the order it was loaded (sorted in a sound package).
    virtual const std::vector<PkgHashEntry>& hashTable() = 0;
    // The package was interrupted in an update and opened in the state its
    // backup holds (nothing written back yet).
    virtual bool openedFromBackup() = 0;
    // A reader over the packed bytes of block `index`, or empty when the
    // index is out of range.
    virtual StreamRef getBlockRawReader(uint32_t index) = 0;
    // An open reader over the unpacked bytes of the live block `index`: up
    // to 10 MiB decoded whole when opened (so a damaged entry gives no
    // reader), larger ones decoded piece by piece as they are read (a
    // damaged one fails a read). Empty for a removed block, an index out of
    // range or an unknown codec.
    virtual StreamRef getBlockReader(uint32_t index) = 0;

protected:
    virtual ~IPkgLayout() = default;
};

} // namespace kest
