// platform/scratch.cpp
// The program's scratch files (unique names, made exclusively and owner-only,
// held open by descriptor) and the registry of files that must vanish when
// the program ends or is killed, walked by the signal handlers. The registry
// grows with the files in use at once; threads change it under one lock, the
// handlers take no lock and read only what atomic stores have published.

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
#include <new>

namespace qzf::platform {

using internal::absolutePath;
using internal::makeReservedScratch;
using internal::releaseScratchSlot;
using internal::setStatus;
using internal::SignalBlock;
using internal::STATUS_ERRNO_BASE;

namespace {

constexpr std::size_t SCRATCH_UNIQUE_LENGTH = 8;

// Files that must vanish when the program ends or is killed: writers'
// temporary files and scratch files, a few for every run in progress, in as
// many runs as there are at once. They sit in fixed slots, so that a signal
// handler may walk them without a lock or an allocation, in a chain of
// blocks: the first one static, each later one allocated when every slot
// before it is taken, published by the store of the pointer to it and never
// freed. A thread changes the registry only under registryLock with its
// signals blocked; an entry's fields are written while its kind is
// ENTRY_FREE or ENTRY_CLAIMED (which the handlers pass over) and published
// by the store of its kind. A handler claims an entry it cleans up by
// exchanging its kind, and a thread takes a published entry back the same
// way, so that no entry is cleaned up twice or filled while it is read.
constexpr int BLOCK_SLOTS = 64;
enum : int {
    ENTRY_FREE = 0,
    ENTRY_TEMP = 1,
    ENTRY_SCRATCH = 2,
    ENTRY_RESERVED = 3,
    ENTRY_CLAIMED = 4,  // being filled in or cleaned up
};

struct CleanupEntry {
    std::atomic<int> kind{ENTRY_FREE};  // one of the ENTRY_ values
    int fd = -1;                        // scratch: the descriptor held open, else -1
    dev_t dev = 0;                      // scratch: device and inode of the file made
    ino_t ino = 0;
    char path[PATH_MAX] = {};  // absolute host path
};

struct CleanupBlock {
    CleanupEntry entries[BLOCK_SLOTS];
    std::string names[BLOCK_SLOTS];  // the program's name of each scratch slot (lock only)
    std::atomic<CleanupBlock*> next{nullptr};  // the block after this one, or null
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers read kinds");
static_assert(std::atomic<CleanupBlock*>::is_always_lock_free, "the signal handlers walk blocks");

CleanupBlock firstBlock;
std::mutex registryLock;  // guards the blocks but for the handlers' reads

// The block that holds slot, or null when no block does (yet). A slot's
// number counts the slots of the blocks before its own.
CleanupBlock* blockOf(int slot)
{
    if (slot < 0)
        return nullptr;
    CleanupBlock* b = &firstBlock;
    for (int skip = slot / BLOCK_SLOTS; b != nullptr && skip > 0; --skip)
        b = b->next.load(std::memory_order_acquire);
    return b;
}

CleanupEntry& entryOf(int slot)
{
    return blockOf(slot)->entries[slot % BLOCK_SLOTS];
}

std::string& nameOf(int slot)
{
    return blockOf(slot)->names[slot % BLOCK_SLOTS];
}

// The kind of a slot; ENTRY_FREE for a slot no block holds.
int kindOf(int slot)
{
    CleanupBlock* b = blockOf(slot);
    return b == nullptr ? ENTRY_FREE
                        : b->entries[slot % BLOCK_SLOTS].kind.load(std::memory_order_acquire);
}

// Calls visit(slot, block, index) for every slot of every block.
template <typename Visit> void forEachSlot(Visit visit)
{
    int slot = 0;
    for (CleanupBlock* b = &firstBlock; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
        for (int i = 0; i < BLOCK_SLOTS; ++i, ++slot)
            visit(slot, *b, i);
    }
}

// Takes a free registry slot for path, adding a block when every slot is
// taken. The slot, or -1 with err set: ENAMETOOLONG for a path too long to
// keep, ENOMEM when no block could be allocated. Call under registryLock
// with signals blocked.
int registerPath(const std::string& path, int kind, int& err)
{
    if (path.size() >= PATH_MAX) {
        err = ENAMETOOLONG;
        return -1;
    }
    const auto fill = [&](CleanupEntry& e) {
        std::memcpy(e.path, path.c_str(), path.size() + 1);
        e.fd = -1;
        e.dev = 0;
        e.ino = 0;
        e.kind.store(kind, std::memory_order_release);
    };
    int slot = 0;
    CleanupBlock* last = &firstBlock;
    for (CleanupBlock* b = &firstBlock; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
        last = b;
        for (CleanupEntry& e : b->entries) {
            int expected = ENTRY_FREE;
            if (e.kind.compare_exchange_strong(expected, ENTRY_CLAIMED,
                                               std::memory_order_acquire)) {
                fill(e);
                return slot;
            }
            ++slot;
        }
    }
    auto* const added = new (std::nothrow) CleanupBlock;
    if (added == nullptr) {
        err = ENOMEM;
        return -1;
    }
    added->entries[0].kind.store(ENTRY_CLAIMED, std::memory_order_relaxed);
    fill(added->entries[0]);
    last->next.store(added, std::memory_order_release);  // the handlers see it whole
    return slot;
}

// Async-signal-safe: unlink and close only (lstat to spare an entry that
// somebody put in a scratch file's place), no lock, no allocation. Every
// temporary and scratch entry ends up ENTRY_FREE, unless a thread took it
// back first.
void removeRegistered()
{
    for (CleanupBlock* b = &firstBlock; b != nullptr; b = b->next.load(std::memory_order_acquire)) {
        for (CleanupEntry& e : b->entries) {
            int kind = e.kind.load(std::memory_order_acquire);
            if ((kind != ENTRY_TEMP && kind != ENTRY_SCRATCH) ||
                !e.kind.compare_exchange_strong(kind, ENTRY_CLAIMED, std::memory_order_acq_rel))
                continue;
            if (kind == ENTRY_TEMP) {
                ::unlink(e.path);
            } else {
                struct stat st;
                if (::lstat(e.path, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino)
                    ::unlink(e.path);
                ::close(e.fd);
            }
            e.kind.store(ENTRY_FREE, std::memory_order_release);
        }
    }
}

// Frees a scratch slot (made or only reserved), removing its file if it is
// still the one made; one a signal handler is cleaning up is left to it.
// Call under registryLock with signals blocked. False when the unlink failed.
bool releaseLocked(int slot)
{
    CleanupEntry& e = entryOf(slot);
    int kind = e.kind.load(std::memory_order_acquire);
    if ((kind != ENTRY_SCRATCH && kind != ENTRY_RESERVED) ||
        !e.kind.compare_exchange_strong(kind, ENTRY_CLAIMED, std::memory_order_acq_rel))
        return true;
    bool ok = true;
    if (kind == ENTRY_SCRATCH) {
        struct stat st;
        // Somebody else's file in the scratch file's place stays.
        if (::lstat(e.path, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino &&
            ::unlink(e.path) != 0)
            ok = false;
        ::close(e.fd);
    }
    nameOf(slot).clear();
    e.kind.store(ENTRY_FREE, std::memory_order_release);
    return ok;
}

// The slot of the scratch file (made or only reserved) of that name, or -1.
// Call under registryLock.
int slotOfLocked(std::string_view name)
{
    int found = -1;
    forEachSlot([&](int slot, CleanupBlock& b, int i) {
        const int kind = b.entries[i].kind.load(std::memory_order_acquire);
        if (found < 0 && (kind == ENTRY_SCRATCH || kind == ENTRY_RESERVED) && b.names[i] == name)
            found = slot;
    });
    return found;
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
    bool done = false;
    forEachSlot([&](int, CleanupBlock& b, int i) {
        CleanupEntry& e = b.entries[i];
        int kind = ENTRY_TEMP;
        if (!done && e.kind.load(std::memory_order_acquire) == ENTRY_TEMP && path == e.path)
            done = e.kind.compare_exchange_strong(kind, ENTRY_FREE, std::memory_order_acq_rel);
    });
}

// The scratch slot bound to f, if it still holds the file f was bound to.
int liveScratchSlot(const File& f)
{
    const int slot = f.scratchSlot;
    if (slot < 0)
        return -1;
    const std::lock_guard<std::mutex> hold(registryLock);
    return kindOf(slot) == ENTRY_SCRATCH && nameOf(slot) == f.name ? slot : -1;
}

// The reserved scratch slot bound to f: a name whose file is not made yet.
int reservedScratchSlot(const File& f)
{
    const int slot = f.scratchSlot;
    if (slot < 0)
        return -1;
    const std::lock_guard<std::mutex> hold(registryLock);
    return kindOf(slot) == ENTRY_RESERVED && nameOf(slot) == f.name ? slot : -1;
}

// Makes the file of a reserved scratch slot: exclusively, owner-only, never
// through a link. False (status pending) when something stands there.
bool makeReservedScratch(int slot, IoStatus& io)
{
    SignalBlock block;
    const std::lock_guard<std::mutex> hold(registryLock);
    CleanupEntry& e = entryOf(slot);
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
        fd = entryOf(slot).fd;
    }
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int registerTemp(const std::string& path)
{
    const std::lock_guard<std::mutex> hold(registryLock);
    int err = 0;
    return registerPath(path, ENTRY_TEMP, err) >= 0 ? 0 : err;
}

int scratchSlotOf(const std::string& name)
{
    const std::lock_guard<std::mutex> hold(registryLock);
    return slotOfLocked(name);
}

std::string scratchHostPath(int slot)
{
    const std::lock_guard<std::mutex> hold(registryLock);
    return entryOf(slot).path;
}

}  // namespace internal

// ---- Where scratch files go ----------------------------------------------------

namespace {

// The variables that name the scratch folder, the first one set winning.
constexpr const char* SCRATCH_VARIABLES[] = {"TEMP", "TMP"};

// The value of the first of SCRATCH_VARIABLES that is set; empty if none is.
std::string scratchVariable()
{
    for (const char* variable : SCRATCH_VARIABLES) {
        if (std::string value = environmentValue(variable); !value.empty())
            return value;
    }
    return {};
}

}  // namespace

std::string scratchDirectoryText()
{
    std::string dir = scratchVariable();
    if (!dir.empty() && dir.back() != '\\')
        dir += '\\';
    return dir;
}

std::string hostScratchFolder()
{
    const std::string dir = scratchVariable();
    return dir.empty() ? std::string(".") : dir;
}

ScratchFolders unnamedScratchFolders(NameBinding binding)
{
    ScratchFolders places;
    for (const char* variable : SCRATCH_VARIABLES) {
        const std::string value = environmentValue(variable);
        if (value.empty())
            continue;
        if (std::string host = hostPathFor(value, binding); !host.empty())
            places.folders[places.count++] = std::move(host);
    }
    places.folders[places.count++] = "/tmp";
    places.folders[places.count++] = ".";
    return places;
}

namespace {

// The host folder of scratch files for a directory text: under host
// binding hostScratchFolder(), else the text bound as a name.
std::string scratchFolder(std::string_view dirText, NameBinding binding)
{
    if (binding == NameBinding::Host)
        return hostScratchFolder();
    return dirText.empty() ? std::string(".") : hostPathFor(dirText);
}

// reserveScratchName with the binding given. The slot reserved; or -1 with
// an empty name and the status pending in io when the name cannot be kept
// track of; or -1 with a name that binds to nothing (it opens as status 2)
// when the folder binds to nothing.
int reserveSlot(std::string_view dirText, std::string_view prefix, std::string_view suffix,
                IoStatus& io, std::string& name)
{
    const std::string dir = scratchFolder(dirText, io.binding());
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

    SignalBlock block;
    const std::lock_guard<std::mutex> hold(registryLock);
    int err = 0;
    const int slot = registerPath(path, ENTRY_CLAIMED, err);
    if (slot < 0) {
        // No name that binds as an ordinary one: its file would be made
        // the way other files are, and nothing would remove it.
        name.clear();
        setStatus(io, STATUS_ERRNO_BASE + err);
        return -1;
    }
    name = std::string(dirText);
    name += prefix;
    name += unique;
    name += suffix;
    nameOf(slot) = name;
    entryOf(slot).kind.store(ENTRY_RESERVED, std::memory_order_release);
    return slot;
}

}  // namespace

std::string reserveScratchName(std::string_view dirText, std::string_view prefix,
                               std::string_view suffix, IoStatus& io)
{
    std::string name;
    reserveSlot(dirText, prefix, suffix, io, name);
    return name;
}

std::string createScratchFile(std::string_view dirText, std::string_view prefix,
                              std::string_view suffix, IoStatus& io)
{
    std::string name;
    const int slot = reserveSlot(dirText, prefix, suffix, io, name);
    if (slot < 0) {
        if (!name.empty())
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
    forEachSlot([](int, CleanupBlock& b, int i) {
        int reserved = ENTRY_RESERVED;
        b.entries[i].kind.compare_exchange_strong(reserved, ENTRY_FREE, std::memory_order_acq_rel);
        b.names[i].clear();
    });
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
