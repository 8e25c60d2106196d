// frontend/host_name.h
// Names for the program's file layer that reach a host path exactly as it is
// written, for the library's C calls. The layer binds a name as the program
// does (both '/' and '\' separate, a leading "X:" is a drive, a missing
// entry is matched to one that differs only in case); the names made here
// go through /proc/self/fd, where none of that can apply: a descriptor of
// the file, or of its folder followed by an entry that exists as written or
// has no entry equal to it but for case.
#pragma once

#include <string>

namespace qzf {

class HostName {
  public:
    HostName() = default;
    ~HostName();  // closes the descriptors and removes a link it made
    HostName(const HostName&) = delete;
    HostName& operator=(const HostName&) = delete;

    // For reading the file at path (links followed, as an open follows
    // them). False, with errno set, when path reaches nothing.
    bool forReading(const char* path);

    // For writing the file at path: an existing file (links followed), or a
    // new entry in path's folder. Where the folder holds an entry that
    // differs from the new one only in case, or the entry's name holds a
    // backslash, the name is that of a symbolic link of this object's own
    // in the folder (".qzf-link-" and six characters), leading to the
    // entry. When the folder cannot be reached, or takes no such link, the
    // name is one that creating fails on as creating the file itself would:
    // as missing (ENOENT) or otherwise, so that the pass fails at the same
    // step, with the same code, as the program does.
    void forWriting(const char* path);

    // The name for the file layer; valid while this object lives.
    const std::string& name() const
    {
        return name_;
    }

  private:
    std::string name_;
    int folderFd_ = -1;  // O_PATH descriptor of the folder, or -1
    int fileFd_ = -1;    // O_PATH descriptor of the file, or -1
    std::string link_;   // the link made in the folder, empty when none
};

}  // namespace qzf
