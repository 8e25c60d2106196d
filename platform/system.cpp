// platform/system.cpp
// DOS names on the host, host paths, the command line and the environment.
// Drive C: is the host root; every other drive letter names nothing.

#include "platform/system.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace qzf::platform {

namespace {

// Expanded text -> the name as it was typed, for every name expanded so far;
// used under expandedNamesLock.
std::unordered_map<std::string, std::string>& expandedNames()
{
    static std::unordered_map<std::string, std::string> names;
    return names;
}
std::mutex expandedNamesLock;

thread_local NameBinding threadBinding = NameBinding::Dos;

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char upperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool hasDrive(std::string_view name)
{
    return name.size() >= 2 && isAsciiLetter(name[0]) && name[1] == ':';
}

bool equalIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upperAscii(a[i]) != upperAscii(b[i]))
            return false;
    }
    return true;
}

// Splits at / and \, dropping empty components.
std::vector<std::string_view> splitComponents(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && isSeparator(path[i]))
            ++i;
        std::size_t j = i;
        while (j < path.size() && !isSeparator(path[j]))
            ++j;
        if (j > i)
            parts.push_back(path.substr(i, j - i));
        i = j;
    }
    return parts;
}

std::string currentDirectory()
{
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr)
        return "/";  // a vanished directory: the root is the best guess
    return buf;
}

std::string joinHost(const std::string& dir, std::string_view component)
{
    if (dir.empty())
        return std::string(component);
    std::string out = dir;
    if (out.back() != '/')
        out += '/';
    out += component;
    return out;
}

// The entry of dir equal to component ignoring ASCII case, or empty.
std::string findIgnoringCase(const std::string& dir, std::string_view component)
{
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr)
        return {};
    std::string found;
    while (const dirent* e = ::readdir(d)) {
        if (equalIgnoringCase(e->d_name, component)) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// A name without a drive, or on drive C: with the drive stripped, as a host
// path resolved entry by entry: the exact entry if it exists, else the first
// one equal ignoring case, else the component as given.
std::string resolveOnHost(std::string_view path)
{
    const bool absolute = !path.empty() && isSeparator(path[0]);
    std::string out = absolute ? "/" : "";
    bool searching = true;  // out names an existing place we may look into
    for (std::string_view component : splitComponents(path)) {
        std::string candidate = joinHost(out, component);
        if (searching) {
            struct stat st;
            if (::lstat(candidate.c_str(), &st) != 0) {
                std::string match = findIgnoringCase(out, component);
                if (match.empty())
                    searching = false;
                else
                    candidate = joinHost(out, match);
            }
        }
        out = std::move(candidate);
    }
    return out;
}

// The host path of a name as the user typed it: \ becomes /, "C:" goes.
// Empty for a name on another drive.
std::string typedToHost(std::string_view typed)
{
    if (hasDrive(typed)) {
        if (upperAscii(typed[0]) != 'C')
            return {};
        typed.remove_prefix(2);
        if (typed.empty())
            return ".";
    }
    std::string out(typed);
    for (char& c : out) {
        if (c == '\\')
            c = '/';
    }
    return out;
}

}  // namespace

std::string expandPath(std::string_view name)
{
    char drive = 'C';
    std::string_view rest = name;
    if (hasDrive(name)) {
        drive = upperAscii(name[0]);
        rest.remove_prefix(2);
    }

    // The current directory of C: is the host's; that of any other drive is
    // its root.
    std::vector<std::string> chain;
    std::string cwd;
    if ((rest.empty() || !isSeparator(rest[0])) && drive == 'C') {
        cwd = currentDirectory();
        for (std::string_view part : splitComponents(cwd))
            chain.emplace_back(part);
    }
    for (std::string_view part : splitComponents(rest)) {
        if (part == ".")
            continue;
        if (part == "..") {
            if (!chain.empty())
                chain.pop_back();
            continue;
        }
        chain.emplace_back(part);
    }

    std::string out;
    out += drive;
    out += ":\\";
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i > 0)
            out += '\\';
        out += chain[i];
    }
    for (char& c : out)
        c = upperAscii(c);

    if (!name.empty()) {
        const std::lock_guard<std::mutex> hold(expandedNamesLock);
        expandedNames()[out] = std::string(name);
    }
    return out;
}

NameBinding threadNameBinding()
{
    return threadBinding;
}

HostNameScope::HostNameScope() : saved_(threadBinding)
{
    threadBinding = NameBinding::Host;
}

HostNameScope::~HostNameScope()
{
    threadBinding = saved_;
}

std::string hostPathFor(std::string_view name, NameBinding binding)
{
    if (binding == NameBinding::Host)
        return std::string(name);
    {
        const std::lock_guard<std::mutex> hold(expandedNamesLock);
        const auto& names = expandedNames();
        if (auto it = names.find(std::string(name)); it != names.end())
            return typedToHost(it->second);
    }

    if (name.empty())
        return {};
    if (hasDrive(name)) {
        if (upperAscii(name[0]) != 'C')
            return {};
        name.remove_prefix(2);
        if (name.empty())
            return ".";
    }
    return resolveOnHost(name);
}

void forgetExpandedNames()
{
    const std::lock_guard<std::mutex> hold(expandedNamesLock);
    expandedNames().clear();
}

std::vector<std::string> commandWords(int argc, char** argv)
{
    std::vector<std::string> words;
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] != nullptr)
            words.emplace_back(argv[i]);
    }
    return words;
}

std::string programPath()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string environmentValue(const char* name)
{
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace qzf::platform
