// platform/scratch.h
// The program's scratch files: unique names, files made exclusively and
// owner-only, reachable by their names whatever happens to their entries;
// and the clean-up that removes them, and writers' unfinished temporary
// files, at the end of the program or on a signal. The registry behind them
// is process-wide, so that a signal handler can walk it, and its calls are
// safe in concurrent threads; it grows with the files in use at once, with
// no bound but memory.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/system.h"

namespace qzf::platform {

// ---- Where scratch files go ------------------------------------------------
// One rule for every scratch file: the folder TEMP names, else the one TMP
// names (a variable set to the empty text counts as unset). Where neither
// names one, a named scratch file goes to the current folder; an unnamed one
// (which nobody ever opens by name) tries /tmp first.

// The directory text of named scratch files, for reserveScratchName and
// createScratchFile: TEMP's value, else TMP's, ending in a backslash (one is
// added when it has none); empty, the current folder, when neither is set.
// It is a name like any the user types: a DOS path such as C:\TMP binds
// as the program binds names.
std::string scratchDirectoryText();

// The folder a named scratch file goes in under host binding: TEMP's value,
// else TMP's, used as a host path as it is; "." when neither is set.
std::string hostScratchFolder();

// The host folders to try, in order, for an unnamed scratch file: TEMP's
// value, then TMP's, each bound under binding and left out when set to
// nothing or bound to nothing (a DOS path on a drive other than C:); then
// /tmp; then the current folder ".".
struct ScratchFolders {
    std::string folders[4];
    int count = 0;
};
ScratchFolders unnamedScratchFolders(NameBinding binding);

// Reserves a unique scratch name: dirText + prefix + 8 random letters and
// digits + suffix, where dirText is a directory text ending in a separator,
// or empty for the current directory; the file goes in the folder it names
// under the program's binding. Under host binding (io's, see
// IoStatus::binding) dirText is taken to be scratchDirectoryText(), and the
// folder is hostScratchFolder(). Nothing is created yet: createFile on that exact name
// later makes the file exclusively, owner-only and never through a link
// (failing if anything stands there), and every later bind of the name
// reaches that very file, even when somebody renames or replaces the entry.
// Binding the name before it is made opens as status 2. A folder that binds to nothing gives a name that binds to nothing (it opens
// as status 2, and no file can be made under it). An empty result means the
// name could not be kept track of (memory ran out, or the path is too long);
// its status is pending in io.
std::string reserveScratchName(std::string_view dirText, std::string_view prefix,
                               std::string_view suffix, IoStatus& io);

// reserveScratchName, then makes the file at once. An empty result means the
// name could not be reserved or the create failed; its status is pending in
// io (2 for a folder that binds to nothing).
std::string createScratchFile(std::string_view dirText, std::string_view prefix,
                              std::string_view suffix, IoStatus& io);

// Removes a scratch file by its name (only if its entry is still the file
// made) and forgets the name. Harmless for a name never reserved.
void removeScratchFile(std::string_view name);

// Removes every unfinished temporary file and every scratch file. Called at
// the end of the program and from the signal handlers.
void removeUnfinishedFiles();

// Installs handlers for every catchable signal whose default action ends the
// process (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, ... and the
// real-time signals) that remove unfinished and scratch files with
// async-signal-safe calls and then end the program by that same signal. A
// signal whose handling the caller already changed keeps it. SIGPIPE and
// SIGXFSZ are ignored, so that a write to a closed pipe or past a file-size
// limit fails as a call instead of ending the program.
void installSignalCleanup();

}  // namespace qzf::platform
