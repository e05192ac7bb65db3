// The PE resource reader and writer, on executables made by the Windows
// cross toolchain: a probe program that lists its own resources through the
// Windows API, built once with the patcher's resource script (its resource
// section is followed by base relocations and debugging data) and once
// without resources. Where Wine is there, the changed probes are run and
// their view of the resources must equal the reader's.
#if defined(KEST_TEST_PE_PROBE) && !defined(_WIN32)
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include "FakePlatform.h"
#include "core/PeResources.h"

namespace patcher::testing {
namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + size_t(i)]);
    return v;
}

std::string keyText(const PeResName& key) {
    return key.isName() ? u8(key.name) : std::to_string(key.id);
}

// The resources in the probe's format: "TYPE NAME SIZE HASH", sorted.
std::string listing(const std::vector<PeResource>& resources) {
    std::vector<std::string> lines;
    for (const PeResource& r : resources) {
        uint32_t hash = 2166136261u;
        for (char c : r.data) hash = (hash ^ uint8_t(c)) * 16777619u;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", hash);
        lines.push_back(keyText(r.type) + " " + keyText(r.name) + " " + std::to_string(r.data.size()) + " " + hex);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

std::vector<PeResource> readAll(const std::string& image) {
    std::vector<PeResource> out;
    std::string error;
    EXPECT_TRUE(readPeResources(image, out, error)) << error;
    return out;
}

// Runs a Windows program under Wine; its standard output, or nullopt without Wine.
std::optional<std::string> runUnderWine(const fs::path& exe, const std::string& args = "") {
#ifdef KEST_TEST_WINE
    const fs::path prefix = fs::path(KEST_TEST_BINARY_DIR) / "wine-prefix";
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY WINEDEBUG=-all WINEPREFIX='" + prefix.string() +
                                "' " KEST_TEST_WINE " '" + exe.string() + "' " + args + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
#else
    return std::nullopt;
#endif
}

// The probe's lines split into its resource listing (sorted) and the rest.
void splitProbe(const std::string& out, std::string& resources, std::string& rest) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    resources.clear();
    rest.clear();
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("DIALOG", 0) == 0 || line.rfind("STRING", 0) == 0)
            rest += line + "\n";
        else
            lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) resources += l + "\n";
}

// Checks the header fields the loader relies on after a change.
void expectSaneHeaders(const std::string& image) {
    const size_t pe = le32(image, 0x3C);
    const size_t opt = pe + 24;
    const uint16_t sections = uint16_t(uint8_t(image[pe + 6]) | uint8_t(image[pe + 7]) << 8);
    const size_t optSize = uint8_t(image[pe + 20]) | uint8_t(image[pe + 21]) << 8;
    const uint32_t sectionAlign = le32(image, opt + 32);
    const uint32_t fileAlign = le32(image, opt + 36);
    uint64_t end = 0;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (size_t i = 0; i < sections; ++i) {
        const size_t h = opt + optSize + i * 40;
        const uint32_t vsize = le32(image, h + 8), va = le32(image, h + 12);
        const uint32_t rawSize = le32(image, h + 16), rawPtr = le32(image, h + 20);
        EXPECT_EQ(va % sectionAlign, 0u);
        EXPECT_EQ(rawPtr % fileAlign, 0u);
        EXPECT_EQ(rawSize % fileAlign, 0u);
        EXPECT_LE(uint64_t(rawPtr) + rawSize, image.size());
        ranges.emplace_back(va, va + vsize);
        end = std::max<uint64_t>(end, (uint64_t(va) + vsize + sectionAlign - 1) / sectionAlign * sectionAlign);
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].second, ranges[i].first) << "sections overlap";
    EXPECT_EQ(le32(image, opt + 56), end) << "SizeOfImage";
    EXPECT_EQ(le32(image, opt + 64), peChecksum(image, opt + 64));
}

class PeResourcesTest : public ::testing::Test {
protected:
    std::string probe = readFile(KEST_TEST_PE_PROBE);
    std::string bare = readFile(KEST_TEST_PE_BARE);
    TempDir dir;

    static std::vector<PeResource> patchResources(const std::string& package) {
        std::vector<PeResource> r(2);
        r[0].type = PeResName::text(u"MPK");
        r[0].name = PeResName::number(155);
        r[0].data = package;
        r[1].type = PeResName::text(u"PATCH_INFO");
        r[1].name = PeResName::number(157);
        r[1].data = randomBytes(66, 2);
        return r;
    }

    // The updated image keeps every old resource and carries the new ones.
    void expectResources(const std::string& before, const std::string& after, const std::vector<PeResource>& added) {
        std::vector<PeResource> expected = readAll(before);
        std::erase_if(expected, [&](const PeResource& r) { return findPeResource(added, r.type, r.name); });
        expected.insert(expected.end(), added.begin(), added.end());
        EXPECT_EQ(listing(readAll(after)), listing(expected));
    }

    // Under Wine, the loader sees what the reader sees, and the probe still runs.
    void expectWineAgrees(const std::string& image, const std::string& name, bool withDialog) {
        const fs::path exe = dir.path() / name;
        writeFile(exe, image);
        std::optional<std::string> out = runUnderWine(exe);
        if (!out) return;
        std::string resources, rest;
        splitProbe(*out, resources, rest);
        EXPECT_EQ(resources, listing(readAll(image)));
        if (withDialog) {
            EXPECT_EQ(rest, "DIALOG 102 332x135 items 10\nSTRING 101 关于 Patch(&A)...\n");
        }
    }
};

TEST_F(PeResourcesTest, KindsOfExecutables) {
    EXPECT_EQ(exeKind(probe), ExeKind::Pe);
    EXPECT_EQ(exeKind(readFile("/proc/self/exe").substr(0, 64)), ExeKind::Elf);
    EXPECT_EQ(exeKind("#!/bin/sh\n"), ExeKind::Unknown);
    EXPECT_EQ(exeKind(probe.substr(0, 0x40)), ExeKind::Unknown); // "PE" lies beyond
    std::string noSignature = probe;
    noSignature[le32(probe, 0x3C)] = 'X';
    EXPECT_EQ(exeKind(noSignature), ExeKind::Unknown);
}

TEST_F(PeResourcesTest, ReadsWhatTheResourceCompilerWrote) {
    std::vector<PeResource> r = readAll(probe);
    const PeResource* dialog = findPeResource(r, PeResName::number(kRtDialog), PeResName::number(102));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->language, 0x0804);
    EXPECT_EQ(le32(dialog->data, 0), 0xFFFF0001u); // extended template
    EXPECT_TRUE(findPeResource(r, PeResName::number(kRtDialog), PeResName::number(100)));
    EXPECT_TRUE(findPeResource(r, PeResName::number(kRtGroupIcon), PeResName::number(128)));
    EXPECT_TRUE(findPeResource(r, PeResName::number(kRtString), PeResName::number(101 / 16 + 1)));
    EXPECT_TRUE(findPeResource(r, PeResName::number(kRtManifest), PeResName::number(1)));
    EXPECT_TRUE(readAll(bare).empty());
    expectWineAgrees(probe, "probe.exe", true);
}

// The resource section is followed by relocations and debugging data: it is
// rewritten where it is and they move.
TEST_F(PeResourcesTest, RewritesTheSectionInPlaceAndReplaces) {
    std::string image = probe;
    const std::vector<PeResource> first = patchResources(randomBytes(1 << 20, 1));
    std::string error;
    ASSERT_TRUE(updatePeResources(image, first, error)) << error;
    expectResources(probe, image, first);
    expectSaneHeaders(image);
    EXPECT_LT(image.size(), probe.size() + (1 << 20) + 64 * 1024) << "resources appended, not replaced";
    expectWineAgrees(image, "patched.exe", true);

    // A second update replaces the package; nothing of the first stays.
    std::string again = image;
    const std::vector<PeResource> second = patchResources("tiny");
    ASSERT_TRUE(updatePeResources(again, second, error)) << error;
    expectResources(probe, again, second);
    expectSaneHeaders(again);
    EXPECT_LT(again.size(), probe.size() + 64 * 1024);
    expectWineAgrees(again, "repatched.exe", true);
}

// Without a resource section one is added at the end of the image.
TEST_F(PeResourcesTest, AddsASectionToAnExecutableWithoutResources) {
    std::string image = bare;
    const std::vector<PeResource> added = patchResources(randomBytes(100000, 3));
    std::string error;
    ASSERT_TRUE(updatePeResources(image, added, error)) << error;
    expectResources(bare, image, added);
    expectSaneHeaders(image);
    expectWineAgrees(image, "bare.exe", false);
}

TEST_F(PeResourcesTest, RefusesDamagedFilesAndLeavesThemAlone) {
    std::string error;
    std::vector<PeResource> out;
    const std::vector<PeResource> added = patchResources("x");
    std::vector<std::pair<std::string, std::string>> cases;
    cases.emplace_back("truncated", probe.substr(0, 0x200));
    cases.emplace_back("not PE", std::string(4096, 'x'));
    // The root's first entry points at the root itself: a loop.
    {
        std::vector<PeResource> r = readAll(probe);
        std::string loop = probe;
        const size_t pe = le32(probe, 0x3C), opt = pe + 24;
        const uint32_t rsrcRva = le32(probe, opt + 112 + 2 * 8);
        // .rsrc is the tenth section of the probe; map its address to the file.
        const size_t optSize = uint8_t(probe[pe + 20]) | uint8_t(probe[pe + 21]) << 8;
        size_t root = 0;
        for (size_t i = 0; i < 20; ++i) {
            const size_t h = opt + optSize + i * 40;
            if (le32(probe, h + 12) == rsrcRva) {
                root = le32(probe, h + 20);
                break;
            }
        }
        ASSERT_NE(root, 0u);
        // Type entry -> name level -> make the name's entry point back at the root.
        const size_t typeDir = root + (le32(probe, root + 20) & 0x7FFFFFFF);
        loop[typeDir + 20] = loop[typeDir + 21] = loop[typeDir + 22] = 0;
        loop[typeDir + 23] = char(0x80);
        cases.emplace_back("loop", loop);
        std::string outside = probe;
        outside[typeDir + 20] = outside[typeDir + 21] = outside[typeDir + 22] = char(0x7F);
        cases.emplace_back("outside", outside);
    }
    for (auto& [what, image] : cases) {
        EXPECT_FALSE(readPeResources(image, out, error)) << what;
        EXPECT_FALSE(error.empty()) << what;
        const std::string before = image;
        EXPECT_FALSE(updatePeResources(image, added, error)) << what;
        EXPECT_EQ(image, before) << what;
    }
}

} // namespace
} // namespace patcher::testing
#endif
