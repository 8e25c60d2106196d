// tests/support/test_support.cpp
// Scratch directories, file helpers and fixture builders for the tests.

#include "tests/support/test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qzf::testing {

ScratchDir::ScratchDir()
{
    // An empty TMPDIR counts as unset; otherwise the directory would be created directly under the
    // root.
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qzf-test-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable string, and path_ can be set
    // only afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the program.
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> listDir(const std::string& path)
{
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    // A directory that cannot be opened gives the same empty list as an empty one.
    if (dir == nullptr)
        return names;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    // readdir promises no order, so sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

Bytes hexBytes(std::string_view hex)
{
    Bytes out;
    int nibbles = 0;
    unsigned value = 0;
    for (const char c : hex) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            continue;
        // For "51" value goes from 5 to 5 * 16 + 1 = 0x51. Any other character is skipped, even
        // between two digits, and an unpaired last digit is dropped.
        value = value * 16 + digit;
        if (++nibbles == 2) {
            out.push_back(static_cast<uint8_t>(value));
            nibbles = 0;
            value = 0;
        }
    }
    return out;
}

std::string toHex(const Bytes& bytes)
{
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i != 0)
            out += ' ';
        out += buf;
    }
    return out;
}

Bytes packBits(std::string_view bits)
{
    Bytes out;
    int used = 0;
    for (const char c : bits) {
        if (c != '0' && c != '1')
            continue;
        if (used == 0)
            out.push_back(0);
        // used is the position from the left, so the third bit of a byte sets 0x80 >> 2 = 0x20. A
        // byte is added only when a bit needs it, so eight bits give exactly one.
        if (c == '1')
            out.back() = static_cast<uint8_t>(out.back() | (0x80u >> used));
        used = (used + 1) % 8;
    }
    return out;
}

Bytes randomBytes(std::size_t n, uint32_t seed)
{
    Bytes out(n);
    // Adding 1 keeps seed 0 from giving x = 0, a state the shifts and xors below could never
    // leave.
    uint32_t x = seed * 2654435761u + 1u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

Bytes repeat(uint8_t value, std::size_t n)
{
    return Bytes(n, value);
}

Bytes noRuns(std::size_t n)
{
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>('a' + i % 8);
    return out;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    // a is a copy of its own, so x + x works too: insert must not read from the vector it is
    // growing.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Only the pointer to the name is kept, so it must outlive the object, as a string literal does.
// The value is copied, since a later setenv may invalidate what getenv returned.
SavedVariable::SavedVariable(const char* name) : name_(name)
{
    if (const char* v = std::getenv(name)) {
        wasSet_ = true;
        value_ = v;
    }
}

SavedVariable::~SavedVariable()
{
    if (wasSet_)
        setenv(name_, value_.c_str(), 1);
    else
        unsetenv(name_);
}

}  // namespace qzf::testing
