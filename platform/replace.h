// platform/replace.h
// Writers' destinations: a file is created for writing as writing into the
// target would open it, and its content put in place of the target only when
// every byte of it was written (closeFile), atomically where a replacement
// can stand.
#pragma once

#include "platform/files.h"

namespace qzf::platform {

// Creates the bound file for block writing, opening the target as writing
// into it would: a symbolic link is followed (it stays a link); a target the
// user may not write, or a directory, is refused with the status of that
// open. Then:
//   - a new file, or a regular one that a replacement can keep (one link,
//     owner and group settable, a writable folder): the content goes to a new,
//     exclusively created, owner-only temporary file beside the target, which
//     closeFile renames over it, giving it the target's mode, owner and group
//     (a new file: 0666 less the umask in force at the create), or what the
//     source carried to it gives (see closeFile);
//   - any other regular file: the content goes to an unnamed scratch file,
//     which closeFile copies into the target itself;
//   - a target that is not a regular file (a device, a FIFO, a pipe) is
//     written directly, in order.
// Until closeFile the target is untouched (but for a direct one). A bound
// scratch file (createScratchFile) is instead truncated and written in place.
// A file that is open is closed first, as closeFile does.
void createFile(File& f);

}  // namespace qzf::platform
