// The names of the patcher's temporary files, which carry their owner's
// process id: only a name the patcher makes yields an owner.
#include <gtest/gtest.h>

#include "FakePlatform.h"
#include "core/TempFiles.h"

namespace patcher::testing {
namespace {

TEST(TempFileNames, OwnerOnlyFromThePatchersOwnNames) {
    EXPECT_EQ(tempFilePrefix(u"patch", 123), u"pat~mvn123~");
    EXPECT_EQ(tempFilePrefix(u"mp", 7), u"mp~mvn7~");
    const struct {
        const char16_t* name;
        int64_t owner;
    } cases[] = {
        {u"pat~mvn123~AbCdEf", 123},
        {u"mpk~mvn4294967295~AbCdEf", 4294967295},
        {u"pat~mvn4294967296~AbCdEf", -1}, // beyond any process id
        {u"pat~mvn12345678901~AbCdEf", -1},
        {u"pat~mvn~AbCdEf", -1},
        {u"pat~mvn12x~AbCdEf", -1},
        {u"pat~mvn123", -1}, // no end of the id
        {u"pat~mvx123~AbCdEf", -1},
        {u"patch-notes.txt", -1},
        {u"pa", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(tempFileOwner(c.name), c.owner) << u8(c.name);
}

} // namespace
} // namespace patcher::testing
