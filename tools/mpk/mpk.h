#pragma once
// The verb table of the mpk tool and the helpers its verbs share.
//
// A verb source registers its verbs with a static registrar:
//
//     static mpk::VerbRegistrar reg({"list", "list PKG [--all] [--long]",
//                                    "names of the entries", {"--all", "--long"}, {}, &runList});
//
// Exit status: 0 success, 1 the operation failed (reason on stderr),
// 2 usage error. "--help" on any verb prints its usage and exits 0.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kest/base/String.h"

namespace kest {
class IPkgOperation;
}

namespace mpk {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Command-line arguments of one verb after option parsing.
struct Args {
    std::vector<std::string> positional;
    std::set<std::string> switches;                          // given switches, e.g. "--all"
    std::vector<std::pair<std::string, std::string>> values; // options with a value, in order

    bool has(const std::string& sw) const { return switches.count(sw) != 0; }
    // The last value given for an option, or null.
    const std::string* value(const std::string& opt) const;
};

struct Verb {
    std::string name;
    std::string usage;              // e.g. "list PKG [--all] [--long]"
    std::string summary;            // one line
    std::set<std::string> switches; // options without a value
    std::set<std::string> valued;   // options taking the next argument
    int (*run)(const Args& args);
};

void registerVerb(const Verb& verb);
const std::vector<Verb>& verbs();

struct VerbRegistrar {
    explicit VerbRegistrar(const Verb& verb) { registerVerb(verb); }
};

// ---- helpers for verbs --------------------------------------------------------

// Prints "mpk: " + message + "\n" on stderr.
void error(const std::string& message);
// error() and the verb's usage; returns EXIT_USAGE.
int usageError(const std::string& verb, const std::string& message);
// Prints the package's error text on stderr, one line per text.
void printErrorText(kest::IPkgOperation& pkg);
// A command-line path (UTF-8), made absolute against the current directory.
kest::WString absolutePath(const std::string& utf8);
// An entry name given on the command line: '/' between folders becomes '\',
// the separator the package stores (and Windows readers look up).
kest::WString entryName(const std::string& utf8);
// Why the file at path cannot be opened for reading and writing, in the
// system's words ("No such file or directory"); empty when it can.
std::string openFailure(const std::string& path);
// The entry that lists the files packed with execute permission, one name
// per line (UTF-8, CR LF): the package format has no place for permissions.
// The patcher reads the same entry of a patch package.
inline constexpr char16_t kExecutablesEntry[] = u"(executables)";
// Whether the file has execute permission (never on systems without it).
bool isExecutableFile(const kest::WString& path);
// Adds execute permission to the file; false when it cannot.
bool makeExecutable(const kest::WString& path);
// The names of the executables list of the text of that entry.
std::vector<kest::WString> parseNameLines(const std::string& text);

// The codec of a method and the ciphers of a mask, in words.
std::string codecName(uint32_t method);
std::string cipherName(uint32_t mask);
// Parses a number: decimal, or hexadecimal after "0x". False when invalid.
bool parseNumber(const std::string& text, uint32_t& out);
// "0x%08X"
std::string hex(uint32_t v);
// Writes bytes to standard output; false on failure.
bool writeOut(const void* data, size_t size);

} // namespace mpk
