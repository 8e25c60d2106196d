// platform/scratch.cpp
// The program's scratch files (unique names, made exclusively and owner-only,
// held open by descriptor) and the registry of files that must vanish when
// the program ends or is killed, walked by the signal handlers. Threads
// change the registry under one lock; the handlers take no lock and read
// only what each entry's atomic kind has published.

#include "platform/scratch.h"

#include "platform/files_internal.h"
#include "platform/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

namespace qzf::platform {

using internal::absolutePath;
using internal::makeReservedScratch;
using internal::releaseScratchSlot;
using internal::setStatus;
using internal::SignalBlock;

namespace {

constexpr std::size_t SCRATCH_UNIQUE_LENGTH = 8;

// Files that must vanish when the program ends or is killed: writers'
// temporary files and scratch files, a few for every run in progress. Fixed
// slots, so that a signal handler may walk them. A thread changes them only
// under registryLock with its signals blocked; an entry's fields are
// written while its kind is ENTRY_FREE or ENTRY_CLAIMED (which the handlers
// pass over) and published by the store of its kind.
constexpr int REGISTRY_SIZE = 64;
enum : int {
    ENTRY_FREE = 0,
    ENTRY_TEMP = 1,
    ENTRY_SCRATCH = 2,
    ENTRY_RESERVED = 3,
    ENTRY_CLAIMED = 4,  // being filled in
};

struct CleanupEntry {
    std::atomic<int> kind;  // one of the ENTRY_ values
    int fd;                 // scratch: the descriptor held open, else -1
    dev_t dev;              // scratch: device and inode of the file made
    ino_t ino;
    char path[PATH_MAX];  // absolute host path
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers read kinds");

CleanupEntry registry[REGISTRY_SIZE];
std::string scratchNames[REGISTRY_SIZE];  // the program's name of each scratch slot
std::mutex registryLock;                  // guards both arrays but for the handlers' reads

int kindOf(int slot)
{
    return registry[slot].kind.load(std::memory_order_acquire);
}

// Takes a free registry slot for path; -1 when the path is too long or the
// registry is full. Call under registryLock with signals blocked.
int registerPath(const std::string& path, int kind)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < REGISTRY_SIZE; ++i) {
        CleanupEntry& e = registry[i];
        int expected = ENTRY_FREE;
        if (!e.kind.compare_exchange_strong(expected, ENTRY_CLAIMED, std::memory_order_acquire))
            continue;
        std::memcpy(e.path, path.c_str(), path.size() + 1);
        e.fd = -1;
        e.dev = 0;
        e.ino = 0;
        e.kind.store(kind, std::memory_order_release);
        return i;
    }
    return -1;
}

// Async-signal-safe: unlink and close only (lstat to spare an entry that
// somebody put in a scratch file's place), no lock.
void removeRegistered()
{
    for (CleanupEntry& e : registry) {
        const int kind = e.kind.exchange(ENTRY_CLAIMED, std::memory_order_acq_rel);
        if (kind == ENTRY_TEMP) {
            ::unlink(e.path);
        } else if (kind == ENTRY_SCRATCH) {
            struct stat st;
            if (::lstat(e.path, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino)
                ::unlink(e.path);
            ::close(e.fd);
        }
        e.kind.store(ENTRY_FREE, std::memory_order_release);
    }
}

// Frees a scratch slot, removing its file if it is still the one made.
// Call under registryLock with signals blocked. False when the unlink failed.
bool releaseLocked(int slot)
{
    CleanupEntry& e = registry[slot];
    bool ok = true;
    if (kindOf(slot) == ENTRY_SCRATCH) {
        e.kind.store(ENTRY_CLAIMED, std::memory_order_release);
        struct stat st;
        // Somebody else's file in the scratch file's place stays.
        if (::lstat(e.path, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino &&
            ::unlink(e.path) != 0)
            ok = false;
        ::close(e.fd);
    }
    scratchNames[slot].clear();
    e.kind.store(ENTRY_FREE, std::memory_order_release);
    return ok;
}

// The slot of the scratch file (made or only reserved) of that name, or -1.
// Call under registryLock.
int slotOfLocked(std::string_view name)
{
    for (int i = 0; i < REGISTRY_SIZE; ++i) {
        const int kind = kindOf(i);
        if ((kind == ENTRY_SCRATCH || kind == ENTRY_RESERVED) && scratchNames[i] == name)
            return i;
    }
    return -1;
}

extern "C" void cleanupOnSignal(int sig)
{
    removeRegistered();
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t mine;
    sigemptyset(&mine);
    sigaddset(&mine, sig);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &mine, nullptr);
    _exit(128 + sig);
}

}  // namespace

namespace internal {

// Call with signals blocked.
void unregisterTemp(const std::string& path)
{
    const std::lock_guard<std::mutex> hold(registryLock);
    for (CleanupEntry& e : registry) {
        if (e.kind.load(std::memory_order_acquire) == ENTRY_TEMP && path == e.path) {
            e.kind.store(ENTRY_FREE, std::memory_order_release);
            return;
        }
    }
}

// The scratch slot bound to f, if it still holds the file f was bound to.
int liveScratchSlot(const File& f)
{
    const int slot = f.scratchSlot;
    if (slot < 0 || slot >= REGISTRY_SIZE)
        return -1;
    const std::lock_guard<std::mutex> hold(registryLock);
    return kindOf(slot) == ENTRY_SCRATCH && scratchNames[slot] == f.name ? slot : -1;
}

// The reserved scratch slot bound to f: a name whose file is not made yet.
int reservedScratchSlot(const File& f)
{
    const int slot = f.scratchSlot;
    if (slot < 0 || slot >= REGISTRY_SIZE)
        return -1;
    const std::lock_guard<std::mutex> hold(registryLock);
    return kindOf(slot) == ENTRY_RESERVED && scratchNames[slot] == f.name ? slot : -1;
}

// Makes the file of a reserved scratch slot: exclusively, owner-only, never
// through a link. False (status pending) when something stands there.
bool makeReservedScratch(int slot, IoStatus& io)
{
    SignalBlock block;
    const std::lock_guard<std::mutex> hold(registryLock);
    CleanupEntry& e = registry[slot];
    const int fd = ::open(e.path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        failWithErrno(io);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        failWithErrno(io);
        ::unlink(e.path);
        ::close(fd);
        return false;
    }
    e.fd = fd;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.kind.store(ENTRY_SCRATCH, std::memory_order_release);
    return true;
}

// Frees a scratch slot, removing its file if it is still the one made.
// Call with signals blocked. False when the unlink failed.
bool releaseScratchSlot(int slot)
{
    const std::lock_guard<std::mutex> hold(registryLock);
    return releaseLocked(slot);
}

// Opens a new descriptor on a scratch slot's file (the slot is the
// caller's: its descriptor stays while the caller holds it).
int dupScratch(int slot)
{
    int fd = -1;
    {
        const std::lock_guard<std::mutex> hold(registryLock);
        fd = registry[slot].fd;
    }
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

bool registerTemp(const std::string& path)
{
    const std::lock_guard<std::mutex> hold(registryLock);
    return registerPath(path, ENTRY_TEMP) >= 0;
}

int scratchSlotOf(const std::string& name)
{
    const std::lock_guard<std::mutex> hold(registryLock);
    return slotOfLocked(name);
}

std::string scratchHostPath(int slot)
{
    const std::lock_guard<std::mutex> hold(registryLock);
    return registry[slot].path;
}

}  // namespace internal

namespace {

// The host folder of scratch files for a directory text. Dos: the text bound
// as a name. Host: the text is the one the pass made of TEMP or TMP for the
// program; the folder is found here, from TEMP, else TMP, else the current
// one, their values taken as host paths.
std::string scratchFolder(std::string_view dirText, NameBinding binding)
{
    if (binding == NameBinding::Host) {
        std::string dir = environmentValue("TEMP");
        if (dir.empty())
            dir = environmentValue("TMP");
        return dir.empty() ? std::string(".") : dir;
    }
    return dirText.empty() ? std::string(".") : hostPathFor(dirText);
}

// reserveScratchName with the binding given; the slot reserved, or -1
// (the name then binds as an ordinary one).
int reserveSlot(std::string_view dirText, std::string_view prefix, std::string_view suffix,
                NameBinding binding, std::string& name)
{
    const std::string dir = scratchFolder(dirText, binding);
    if (dir.empty()) {
        name = std::string(dirText) + std::string(prefix) + std::string(suffix);  // opens as 2
        return -1;
    }
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char noise[SCRATCH_UNIQUE_LENGTH];
    if (::getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
        uint64_t x = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                     static_cast<uint64_t>(std::time(nullptr));
        for (unsigned char& b : noise) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            b = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string unique;
    for (const unsigned char b : noise)
        unique += LETTERS[b % (sizeof LETTERS - 1)];

    std::string path = absolutePath(dir);
    if (path.back() != '/')
        path += '/';
    path += prefix;
    path += unique;
    path += suffix;
    name = std::string(dirText);
    name += prefix;
    name += unique;
    name += suffix;

    SignalBlock block;
    const std::lock_guard<std::mutex> hold(registryLock);
    const int slot = registerPath(path, ENTRY_CLAIMED);
    if (slot < 0)
        return -1;  // binds as an ordinary name; creating it will fail or be exclusive
    scratchNames[slot] = name;
    registry[slot].kind.store(ENTRY_RESERVED, std::memory_order_release);
    return slot;
}

}  // namespace

std::string reserveScratchName(std::string_view dirText, std::string_view prefix,
                               std::string_view suffix)
{
    std::string name;
    reserveSlot(dirText, prefix, suffix, threadNameBinding(), name);
    return name;
}

std::string createScratchFile(std::string_view dirText, std::string_view prefix,
                              std::string_view suffix, IoStatus& io)
{
    std::string name;
    const int slot = reserveSlot(dirText, prefix, suffix, io.binding(), name);
    if (slot < 0) {
        setStatus(io, STATUS_FILE_NOT_FOUND);
        return {};
    }
    if (makeReservedScratch(slot, io))
        return name;
    SignalBlock block;
    releaseScratchSlot(slot);
    return {};
}

void removeScratchFile(std::string_view name)
{
    SignalBlock block;
    const std::lock_guard<std::mutex> hold(registryLock);
    if (const int slot = slotOfLocked(name); slot >= 0)
        releaseLocked(slot);
}

void removeUnfinishedFiles()
{
    SignalBlock block;
    const std::lock_guard<std::mutex> hold(registryLock);
    removeRegistered();
    for (std::string& name : scratchNames)
        name.clear();
}

void installSignalCleanup()
{
    // Signals whose default action does not end the process, and the two
    // that cannot be caught.
    static constexpr int KEPT[] = {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGTSTP,
                                   SIGTTIN, SIGTTOU, SIGURG,  SIGWINCH};
    for (int sig = 1; sig < NSIG; ++sig) {
        if (std::find(std::begin(KEPT), std::end(KEPT), sig) != std::end(KEPT))
            continue;
        if (sig > SIGSYS && sig < SIGRTMIN)
            continue;  // reserved by the C library
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0)
            continue;
        if (sig == SIGPIPE || sig == SIGXFSZ) {
            // A write to a closed pipe or past a size limit fails as a call.
            signal(sig, SIG_IGN);
            continue;
        }
        if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL)
            continue;  // a signal the caller chose to handle or ignore keeps that
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = cleanupOnSignal;
        sigfillset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

}  // namespace qzf::platform
