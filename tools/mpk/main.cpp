// mpk: the verb dispatcher and the shared helpers.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "kest/base/Api.h"
#include "kest/base/Env.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/IPkgOperation.h"
#include "mpk.h"

#ifndef KEST_VERSION
// Used when the build defines no version, in which case mpk --version prints "mpk unknown".
#define KEST_VERSION "unknown"
#endif

namespace mpk {

namespace {

// The table is a function-local static built on first use, so registerVerb works even when it is
// called from static initializers in other files.
std::vector<Verb>& table() {
    static std::vector<Verb> t;
    return t;
}

// Returns the first verb registered under name, or null if there is none.
const Verb* findVerb(const std::string& name) {
    for (const Verb& v : table())
        if (v.name == name) return &v;
    return nullptr;
}

// What the settings of the writing verbs mean, for their --help.
const char kSettingsHelp[] = "  --encrypt MASK     ciphers of the entries written: the sum of 2 (byte substitution)\n"
                             "                     and 4 (keystream cipher): 0 none, 2, 4, or 6 both; default 0\n"
                             "  --compress METHOD  codec of the entries written: 0 stored, 1 LZMA, 2 bzip2; default 0\n"
                             "  --ratio R          from 0 to 1: an entry is stored uncompressed unless compression\n"
                             "                     makes it smaller than R times its size; default 1 (any gain)\n";

// Extra --help text for each verb. Other verbs get an empty string, so their help shows only usage
// and summary.
const char* verbDetails(const std::string& verb) {
    if (verb == "create" || verb == "add" || verb == "add-dir") return kSettingsHelp;
    if (verb == "extract")
        return "  -C DIR             the folder to extract into\n"
               "  --overwrite        replace files that exist (without it they are left and reported)\n"
               "  --encrypt MASK     write EFSH files enciphered with MASK (2, 4 or 6)\n"
               "  --compress METHOD  write EFSH files packed with METHOD (1 LZMA, 2 bzip2)\n";
    if (verb == "list")
        return "  --all              also the list file and removed entries\n"
               "  --long             a header, then index, flags, offset, size, packed size, key,\n"
               "                     codec and cipher in words, and the name\n";
    if (verb == "verify")
        return "  Checks the state the package opens in: after an interrupted update the one its\n"
               "  backup holds (said first). Every live entry is decoded whole: its chunks must lie\n"
               "  in the data area and its codec must give exactly its size (compressed entries are\n"
               "  also checked by their codec; stored ones only by their size). Exit status 1 names\n"
               "  every damaged entry.\n";
    if (verb == "restore")
        return "  For a package whose update was interrupted (it opens from PKG.bak): writes the\n"
               "  state from before the update back into PKG and removes the backup. Safe to\n"
               "  interrupt and run again. A package without an interrupted update is left as it is.\n";
    return "";
}

// Prints one line per registered verb in registration order, with the usage padded to 44 columns.
void printUsage(std::FILE* out) {
    std::fprintf(out, "usage: mpk VERB [ARGS...]   (mpk VERB --help for details)\n\nverbs:\n");
    for (const Verb& v : table()) std::fprintf(out, "  %-44s %s\n", v.usage.c_str(), v.summary.c_str());
}

} // namespace

// Keeps the last match, so a repeated option such as --dir a --dir b yields b. Returns null when
// the option is absent.
const std::string* Args::value(const std::string& opt) const {
    const std::string* found = nullptr;
    for (const auto& [k, v] : values)
        if (k == opt) found = &v;
    return found;
}

void registerVerb(const Verb& verb) {
    table().push_back(verb);
}
const std::vector<Verb>& verbs() {
    return table();
}

void error(const std::string& message) {
    std::fprintf(stderr, "mpk: %s\n", message.c_str());
}

// Prefixes the message with the verb and adds its usage line when the verb is known. It returns
// EXIT_USAGE so the caller can return it directly.
int usageError(const std::string& verb, const std::string& message) {
    error(verb + ": " + message);
    if (const Verb* v = findVerb(verb)) std::fprintf(stderr, "usage: mpk %s\n", v->usage.c_str());
    return EXIT_USAGE;
}

// Prints the library's error text one CRLF-separated line at a time and skips empty lines. After
// the last piece, start moves past the end and the loop stops.
void printErrorText(kest::IPkgOperation& pkg) {
    std::string text = kest::toUtf8(pkg.getErrorText());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) std::fprintf(stderr, "mpk:   %s\n", text.substr(start, end - start).c_str());
        start = end + 2;
    }
}

// Makes the path absolute and removes . and .. lexically, without touching the disk. If absolute
// fails, the path is kept as given. The bytes pass through u8string, so UTF-8 names are not
// reinterpreted by the locale.
kest::WString absolutePath(const std::string& utf8) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p(std::u8string(utf8.begin(), utf8.end()));
    fs::path a = fs::absolute(p, ec);
    if (ec) a = p;
    const std::u8string u = a.lexically_normal().u8string();
    return kest::fromUtf8(std::string(u.begin(), u.end()));
}

// Entry names use backslashes, so a/b.txt becomes a\b.txt.
kest::WString entryName(const std::string& utf8) {
    kest::WString name = kest::fromUtf8(utf8);
    for (kest::WChar& c : name)
        if (c == u'/') c = u'\\';
    return name;
}

// An empty result means the file opened for reading and writing. Otherwise the result is the
// host's error text, or a fixed phrase when that text is empty.
std::string openFailure(const std::string& path) {
    kest::Env* env = kest::Env::Default();
    if (env->openFile(absolutePath(path), kest::ENV_READ | kest::ENV_WRITE | kest::ENV_OPEN_EXISTING)) return "";
    const std::string reason = kest::toUtf8(env->errorText(env->lastError()));
    return reason.empty() ? "cannot be opened" : reason;
}

namespace {
std::filesystem::path hostPath(const kest::WString& path) {
    const std::string u = kest::toUtf8(path);
    return std::filesystem::path(std::u8string(u.begin(), u.end()));
}
} // namespace

// Tests only the owner's execute bit.
bool isExecutableFile(const kest::WString& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    return (fs::status(hostPath(path), ec).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Adds execute permission for owner, group and others and leaves the other bits as they were.
// Returns false if the change failed.
bool makeExecutable(const kest::WString& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(hostPath(path), fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    return !ec;
}

// Splits on LF, drops a trailing CR so CRLF text works, and skips blank lines, so "a\r\n\r\nb"
// gives a and b.
std::vector<kest::WString> parseNameLines(const std::string& text) {
    std::vector<kest::WString> names;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names.push_back(kest::fromUtf8(line));
        start = end + 1;
    }
    return names;
}

// Unknown methods are named by number, such as "method 7".
std::string codecName(uint32_t method) {
    switch (method) {
    case 0:
        return "stored";
    case 1:
        return "LZMA";
    case 2:
        return "bzip2";
    default:
        return "method " + std::to_string(method);
    }
}

// Known bits are joined with +, but any bit outside the two known ones replaces the whole name
// with the number, so an unknown bit is never hidden.
std::string cipherName(uint32_t mask) {
    if (mask == 0) return "none";
    std::string words;
    if (mask & kest::CIPHER_SUBSTITUTE) words = "substitution";
    if (mask & kest::CIPHER_KEYSTREAM) words += words.empty() ? "keystream" : "+keystream";
    if (mask & ~(kest::CIPHER_SUBSTITUTE | kest::CIPHER_KEYSTREAM)) words = "mask " + std::to_string(mask);
    return words;
}

// Accepts decimal or 0x-prefixed hex up to 0xFFFFFFFF, so "0x1F" gives 31. "0x" alone is read as
// decimal and fails on the x. A leading minus is rejected because strtoull would accept it and
// wrap. Overflow and trailing text also fail.
bool parseNumber(const std::string& text, uint32_t& out) {
    if (text.empty()) return false;
    const bool isHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (isHex ? 2 : 0);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(digits, &end, isHex ? 16 : 10);
    if (*digits == '\0' || *digits == '-' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull) return false;
    out = uint32_t(v);
    return true;
}

// Gives 0x followed by eight uppercase hex digits, so 255 gives 0x000000FF.
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// Zero bytes count as written without calling fwrite.
bool writeOut(const void* data, size_t size) {
    return size == 0 || std::fwrite(data, 1, size, stdout) == size;
}

} // namespace mpk

int main(int argc, char** argv) {
    using namespace mpk;
    // Entry bytes written by cat must arrive unchanged, and names come in
    // as UTF-8 on every platform.
    kest::setBinaryStandardStreams();
    // Element 0 is read as the verb, so the list holds the arguments after the program name, as
    // UTF-8.
    const std::vector<std::string> argl = kest::programArguments(argc, argv);
    if (argl.empty()) {
        printUsage(stderr);
        return EXIT_USAGE;
    }
    const std::string name = argl[0];
    if (name == "--help" || name == "-h" || name == "help") {
        printUsage(stdout);
        return EXIT_OK;
    }
    if (name == "--version") {
        std::printf("mpk %s\n", KEST_VERSION);
        return EXIT_OK;
    }
    const Verb* verb = nullptr;
    // Unlike findVerb, this loop lets the last verb registered with the name win.
    for (const Verb& v : verbs())
        if (v.name == name) verb = &v;
    if (!verb) {
        error("unknown verb: " + name);
        printUsage(stderr);
        return EXIT_USAGE;
    }
    Args args;
    bool optionsEnded = false;
    // "--" ends the options, so later words, even --help, are positional, and a lone "-" is also
    // positional. A valued option takes the next argument verbatim even when it starts with a
    // dash. An option the verb does not know fails with EXIT_USAGE.
    for (size_t i = 1; i < argl.size(); ++i) {
        const std::string& a = argl[i];
        if (!optionsEnded && a == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (a == "--help" || a == "-h")) {
            // --help before "--" prints the usage, summary and details, then exits without running
            // the verb.
            std::printf("usage: mpk %s\n%s\n%s", verb->usage.c_str(), verb->summary.c_str(), verbDetails(name));
            return EXIT_OK;
        } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
            if (verb->switches.count(a)) {
                args.switches.insert(a);
            } else if (verb->valued.count(a)) {
                if (i + 1 >= argl.size()) return usageError(name, "option " + a + " needs a value");
                args.values.emplace_back(a, argl[++i]);
            } else {
                return usageError(name, "unknown option: " + a);
            }
        } else {
            args.positional.push_back(a);
        }
    }
    const int rc = verb->run(args);
    // A failed flush of stdout, such as a full disk or a closed pipe, turns a success into
    // EXIT_FAILED so that lost output is not reported as success.
    if (std::fflush(stdout) != 0 && rc == EXIT_OK) return EXIT_FAILED;
    return rc;
}
