// platform/test_dir.h
// Test helpers: a fresh directory under the build tree, a scoped change of
// the current directory, host file access that bypasses the layer, and a
// forked child whose words come back through a pipe.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qzf::platform::testing {

// A new empty directory, removed with its content at the end of the scope.
class TempDir {
  public:
    TempDir()
    {
        std::string pattern = std::string(QZF_TEST_SCRATCH_ROOT) + "/qzftest.XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            char real[PATH_MAX];
            path_ = ::realpath(pattern.c_str(), real) != nullptr ? real : pattern;
        }
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const
    {
        return path_;
    }
    std::string operator/(const std::string& name) const
    {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

// Makes dir the current directory for the scope.
class CurrentDir {
  public:
    explicit CurrentDir(const std::string& dir)
    {
        char buf[PATH_MAX];
        if (::getcwd(buf, sizeof buf) != nullptr)
            saved_ = buf;
        ok_ = ::chdir(dir.c_str()) == 0;
    }
    ~CurrentDir()
    {
        if (!saved_.empty() && ::chdir(saved_.c_str()) != 0)
            std::abort();
    }
    CurrentDir(const CurrentDir&) = delete;
    CurrentDir& operator=(const CurrentDir&) = delete;
    bool ok() const
    {
        return ok_;
    }

  private:
    std::string saved_;
    bool ok_ = false;
};

inline void putHostFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string hostFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::set<std::string> entriesOf(const std::string& dir)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.insert(e.path().filename().string());
    return names;
}

inline mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs body in a forked child; the numbers it appends come back to the
// parent. The child's exit status is in *status when given.
inline std::vector<int64_t> runInChild(const std::function<void(std::vector<int64_t>&)>& body,
                                       int* status = nullptr)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::vector<int64_t> out;
        body(out);
        std::ostringstream text;
        for (int64_t v : out)
            text << v << ' ';
        const std::string s = text.str();
        if (::write(fds[1], s.data(), s.size()) < 0)
            ::_exit(3);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (status != nullptr)
        *status = st;
    std::vector<int64_t> values;
    std::istringstream in(text);
    for (int64_t v; in >> v;)
        values.push_back(v);
    return values;
}

}  // namespace qzf::platform::testing
