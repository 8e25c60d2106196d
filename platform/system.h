// platform/system.h
// DOS names on the host (drive C: is the host root), or host paths used as
// they are; the command line and the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qzf::platform {

// Expands a name to its full DOS path: "C:" + the absolute path with . and ..
// resolved (never above the root), \ as separator, a to z upper-cased. Both /
// and \ separate components; a drive letter is kept (upper-cased). Nothing is
// opened. The expanded text is remembered, so that binding it later reaches
// the host path the user typed (see assignFile).
std::string expandPath(std::string_view name);

// How names bind to host paths.
enum class NameBinding : uint8_t {
    // The program's: / and \ separate, a drive letter is a DOS drive (C: the
    // host root), a missing entry is matched to one that differs only in
    // case, and a name expandPath made reaches the host path it came from.
    Dos,
    // Host paths used verbatim (relative ones against the current
    // directory): nothing expanded, matched or remembered.
    Host,
};

// The binding the calling thread's new file runs take (see IoStatus): Dos,
// but Host while a HostNameScope of this thread lives.
NameBinding threadNameBinding();

// Makes the calling thread's new runs bind host paths for its lifetime
// (scopes nest; the previous binding comes back at the end). It reaches
// only this thread.
class HostNameScope {
  public:
    HostNameScope();
    ~HostNameScope();
    HostNameScope(const HostNameScope&) = delete;
    HostNameScope& operator=(const HostNameScope&) = delete;

  private:
    NameBinding saved_;
};

// The host path a name binds to, as assignFile uses it: under Dos empty
// when the name lies on a drive other than C:; under Host the name itself.
std::string hostPathFor(std::string_view name, NameBinding binding = NameBinding::Dos);

// Forgets the names expandPath remembered. For tests. (The memo is guarded:
// expanding and binding may run in several threads.)
void forgetExpandedNames();

// The words of the command line after the program name.
std::vector<std::string> commandWords(int argc, char** argv);

// The host's path of the running executable; empty if the host gives none.
std::string programPath();

// The value of an environment variable; empty when it is not set.
std::string environmentValue(const char* name);

}  // namespace qzf::platform
