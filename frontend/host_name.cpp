// frontend/host_name.cpp
// Host paths as names of the file layer: descriptors under /proc/self/fd,
// and a link of our own for a new entry the layer's binding would not reach
// as written.

#include "frontend/host_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

namespace qzf {

namespace {

// Names that reach nothing: below a folder that is missing (no descriptor
// has a negative number), and below a file that is no folder.
const char* const MISSING = "/proc/self/fd/-1/missing";
const char* const NOT_CREATED = "/proc/self/exe/not-created";

std::string descriptorPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalIgnoringCase(const char* a, const std::string& b)
{
    std::size_t i = 0;
    for (; a[i] != '\0' && i < b.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return a[i] == '\0' && i == b.size();
}

// Whether the folder holds an entry other than entry equal to it ignoring
// ASCII case: the one the binding would take for a missing entry. A folder
// that cannot be listed has none the binding could find either.
bool hasCaseTwin(int folderFd, const std::string& entry)
{
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool found = false;
    while (const dirent* e = ::readdir(dir)) {
        if (equalIgnoringCase(e->d_name, entry) && entry != e->d_name) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

HostName::~HostName()
{
    const int saved = errno;
    if (!link_.empty())
        ::unlinkat(folderFd_, link_.c_str(), 0);
    if (fileFd_ >= 0)
        ::close(fileFd_);
    if (folderFd_ >= 0)
        ::close(folderFd_);
    errno = saved;
}

bool HostName::forReading(const char* path)
{
    fileFd_ = ::open(path, O_PATH | O_CLOEXEC);
    if (fileFd_ < 0)
        return false;
    name_ = descriptorPath(fileFd_);
    return true;
}

void HostName::forWriting(const char* path)
{
    const std::string whole = path;
    const std::size_t slash = whole.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : whole.substr(0, slash);
    const std::string entry = slash == std::string::npos ? whole : whole.substr(slash + 1);
    folderFd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folderFd_ < 0) {
        // Creating the file fails, when the pass comes to it, as creating
        // it under its own path fails: missing (3), or another failure (255).
        name_ = errno == ENOENT ? MISSING : NOT_CREATED;
        return;
    }
    const std::string folderName = descriptorPath(folderFd_);
    if (entry.empty()) {  // "dir/": the folder itself, which no write accepts
        name_ = folderName;
        return;
    }
    struct stat st {};
    const bool exists = ::fstatat(folderFd_, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool plain = entry.find('\\') == std::string::npos;
    if (plain && (exists || !hasCaseTwin(folderFd_, entry))) {
        name_ = folderName;
        name_ += '/';
        name_ += entry;
        return;
    }
    if (exists) {
        fileFd_ = ::openat(folderFd_, entry.c_str(), O_PATH | O_CLOEXEC);
        if (fileFd_ >= 0) {
            name_ = descriptorPath(fileFd_);
            return;
        }
        if (errno != ENOENT) {
            name_ = NOT_CREATED;
            return;
        }
        // A dangling link: the new file goes where it leads, through ours.
    }
    // Six letters or digits, from the time and the process; a name taken is
    // tried again with others.
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                 (static_cast<uint64_t>(::getpid()) << 40) ^ reinterpret_cast<uintptr_t>(this);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string link = ".qzf-link-";
        for (int i = 0; i < 6; ++i) {
            x = x * 6364136223846793005u + 1442695040888963407u;
            link += LETTERS[(x >> 33) % (sizeof LETTERS - 1)];
        }
        // The link's text is the entry itself, read relative to the folder.
        if (::symlinkat(entry.c_str(), folderFd_, link.c_str()) == 0) {
            name_ = folderName;
            name_ += '/';
            name_ += link;
            link_ = std::move(link);
            return;
        }
        if (errno != EEXIST)
            break;
    }
    // The folder takes no new entry: neither would it take the new file.
    name_ = NOT_CREATED;
}

}  // namespace qzf
