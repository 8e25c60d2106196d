// platform/system.h
// DOS names on the host (drive C: is the host root), the command line and
// the environment.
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

// The host path a name binds to, as assignFile uses it; empty when the name
// lies on a drive other than C:.
std::string hostPathFor(std::string_view name);

// Forgets the names expandPath remembered. For tests.
void forgetExpandedNames();

// The words of the command line after the program name.
std::vector<std::string> commandWords(int argc, char** argv);

// The host's path of the running executable; empty if the host gives none.
std::string programPath();

// The value of an environment variable; empty when it is not set.
std::string environmentValue(const char* name);

}  // namespace qzf::platform
