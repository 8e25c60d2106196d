// lib/qzf_api_threads_test.cpp
// Tests that eight threads making the C interface's calls at once, each on
// buffers, a decoder and files of its own, get what one thread gets alone:
// the buffer and decoder calls, and the file and reader calls with their
// intermediate files, temporary files and failures; and that 256 threads
// packing and unpacking at once all succeed and leave no file behind; and
// that the buffer calls give the same on every thread count. Also built
// under ThreadSanitizer (the tsan preset).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec_test_support.h"
#include "qzf/qzf.h"
#include "tests/support/test_support.h"

namespace {

using qzf::testing::Bytes;
using qzf::testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b

Bytes source(int i)
{
    namespace corpus = qzf::codec::testing;
    const auto seed = static_cast<uint32_t>(i + 1);
    switch (i % 4) {
    case 0:
        return corpus::textCorpus(120000 + 1000 * static_cast<std::size_t>(i), seed);
    case 1:
        return corpus::runsCorpus(150000, seed);
    case 2:
        return corpus::skewedCorpus(90000, seed, true);
    default:
        return qzf::testing::randomBytes(60000, seed);
    }
}

// A buffer call's bytes; status in *status.
Bytes call(int (*f)(const void*, size_t, void**, size_t*), const Bytes& in, int* status)
{
    void* out = nullptr;
    std::size_t size = 0;
    *status = f(in.data(), in.size(), &out, &size);
    Bytes bytes(static_cast<const uint8_t*>(out), static_cast<const uint8_t*>(out) + size);
    qzf_free(out);
    return bytes;
}

// The decoder's output for in, cut in pieces that follow from seed; -1 for
// a failed call.
Bytes decodeInPieces(const Bytes& in, uint32_t seed, int* status)
{
    qzf::codec::testing::Rng rng{seed | 1u};
    qzf_decoder* d = qzf_decoder_create();
    Bytes out;
    uint8_t room[5000];
    std::size_t pos = 0;
    bool last = false;  // the end was said: from then on, all the rest is given
    *status = d == nullptr ? -1 : 0;
    while (*status == 0) {
        const std::size_t give =
            last ? in.size() - pos : std::min<std::size_t>(in.size() - pos, 1 + rng.below(3000));
        last = pos + give == in.size();
        std::size_t used = 0;
        std::size_t produced = 0;
        *status = qzf_decoder_update(d, in.data() + pos, give, &used, room, 1 + rng.below(5000),
                                     &produced, last ? 1 : 0);
        pos += used;
        out.insert(out.end(), room, room + produced);
        if (last && produced == 0)
            break;
    }
    qzf_decoder_free(d);
    return out;
}

TEST(Threads, EightThreadsMakeBufferAndDecoderCallsAtOnce)
{
    constexpr int THREADS = 8;
    std::vector<Bytes> sources;
    std::vector<Bytes> packed;
    for (int i = 0; i < THREADS; ++i) {
        sources.push_back(source(i));
        int status = -1;
        packed.push_back(call(qzf_pack_buffer, sources.back(), &status));
        ASSERT_EQ(status, QZF_OK);
    }
    std::atomic<int> failures{0};
    qzf::testing::runTogether(THREADS, [&](int i) {
        const auto idx = static_cast<std::size_t>(i);
        for (uint32_t round = 0; round < 3; ++round) {
            int status = -1;
            if (call(qzf_pack_buffer, sources[idx], &status) != packed[idx] || status != 0)
                ++failures;
            if (call(qzf_unpack_buffer, packed[idx], &status) != sources[idx] || status != 0)
                ++failures;
            const uint32_t seed = 100 * round + static_cast<uint32_t>(i);
            if (decodeInPieces(packed[idx], seed, &status) != sources[idx] || status != 0)
                ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 0);
}

// The buffer calls under QZF_THREADS, from buffers below the size that
// starts threads to several MiB: the bytes and codes one thread gives, a
// damaged member included.
TEST(Threads, BufferCallsGiveOneThreadsBytesOnEveryThreadCount)
{
    namespace corpus = qzf::codec::testing;
    const std::vector<Bytes> sources = {
        corpus::textCorpus((std::size_t{1} << 20) - 1, 3),
        corpus::textCorpus(std::size_t{1} << 20, 4),
        corpus::textCorpus(std::size_t{5} << 20, 5),
        corpus::runsCorpus(std::size_t{3} << 20, 6),
        qzf::testing::randomBytes(std::size_t{2} << 20, 7),
    };
    const qzf::testing::SavedVariable saved("QZF_THREADS");
    ::setenv("QZF_THREADS", "1", 1);
    std::vector<Bytes> packed;
    std::vector<Bytes> damaged;
    for (const Bytes& s : sources) {
        int status = -1;
        packed.push_back(call(qzf_pack_buffer, s, &status));
        ASSERT_EQ(status, QZF_OK);
        damaged.push_back(packed.back());
        damaged.back().resize(damaged.back().size() - 100);  // a member cut short
        ASSERT_EQ(call(qzf_unpack_buffer, damaged.back(), &status), Bytes());
        ASSERT_EQ(status, QZF_DAMAGED);
    }
    for (const char* threads : {"2", "3", "8"}) {
        ::setenv("QZF_THREADS", threads, 1);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            SCOPED_TRACE(testing::Message() << threads << " threads, source " << i);
            int status = -1;
            EXPECT_EQ(call(qzf_pack_buffer, sources[i], &status), packed[i]);
            EXPECT_EQ(status, QZF_OK);
            EXPECT_EQ(call(qzf_unpack_buffer, packed[i], &status), sources[i]);
            EXPECT_EQ(status, QZF_OK);
            EXPECT_EQ(call(qzf_unpack_buffer, damaged[i], &status), Bytes());
            EXPECT_EQ(status, QZF_DAMAGED);
        }
    }
}

// The whole of a file read through a reader, member after member; the
// members' count and the close status in *members and *status.
Bytes readThrough(const std::string& path, int* members, int* status)
{
    Bytes out;
    *members = 0;
    qzf_reader* reader = nullptr;
    *status = qzf_reader_open(path.c_str(), &reader);
    if (*status != QZF_OK)
        return out;
    qzf_member member{};
    uint8_t room[3000];
    while (qzf_reader_next_member(reader, &member) != 0) {
        ++*members;
        while (const std::size_t n = qzf_reader_read(reader, room, sizeof room))
            out.insert(out.end(), room, room + n);
    }
    *status = qzf_reader_close(reader);
    return out;
}

TEST(Threads, EightThreadsPackUnpackAndReadFilesOfTheirOwnAtOnce)
{
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 3;
    qzf::testing::ScratchDir temp;  // the intermediate files of every thread
    std::optional<std::string> oldTemp;
    if (const char* old = std::getenv("TEMP"))
        oldTemp = old;
    ::setenv("TEMP", temp.path().c_str(), 1);

    // Each thread's folder: its source under a name with a backslash or a
    // colon (a host path's own characters), its packed file, a file of two
    // packed members and plain data, and a damaged packed file beside an
    // existing destination that must stay as it is.
    struct Work {
        qzf::testing::ScratchDir dir;
        Bytes source;
        Bytes packed;
        Bytes tail;
        int damagedCode = -1;  // what one call alone gives for the damaged file
        std::string path(const char* name) const
        {
            return dir.file(name);
        }
    };
    const Bytes keep = {'k', 'e', 'e', 'p'};
    std::vector<std::unique_ptr<Work>> work;
    for (int i = 0; i < THREADS; ++i) {
        auto w = std::make_unique<Work>();
        w->source = source(i);
        int status = -1;
        w->packed = call(qzf_pack_buffer, w->source, &status);
        ASSERT_EQ(status, QZF_OK);
        w->tail = qzf::testing::randomBytes(777, static_cast<uint32_t>(50 + i));
        qzf::testing::writeFile(w->path(i % 2 == 0 ? "in\\put" : "C:in"), w->source);
        qzf::testing::writeFile(w->path("members"), w->packed + w->packed + w->tail);
        const Bytes cut(w->packed.begin(), w->packed.end() - 40);
        qzf::testing::writeFile(w->path("damaged"), cut);
        qzf::testing::writeFile(w->path("kept"), keep);
        w->damagedCode = qzf_unpack_file(w->path("damaged").c_str(), w->path("kept").c_str());
        ASSERT_NE(w->damagedCode, QZF_OK);
        work.push_back(std::move(w));
    }

    std::atomic<int> failures{0};
    qzf::testing::runTogether(THREADS, [&](int i) {
        const Work& w = *work[static_cast<std::size_t>(i)];
        const auto check = [&](bool ok) {
            if (!ok)
                ++failures;
        };
        const std::string in = w.path(i % 2 == 0 ? "in\\put" : "C:in");
        const std::string packed = w.path("Packed");
        const std::string back = w.path("back\\");
        for (int round = 0; round < ROUNDS; ++round) {
            check(qzf_pack_file(in.c_str(), packed.c_str()) == QZF_OK);
            check(qzf::testing::readFile(packed) == w.packed);
            check(qzf_unpack_file(packed.c_str(), back.c_str()) == QZF_OK);
            check(qzf::testing::readFile(back) == w.source);
            int members = 0;
            int status = -1;
            check(readThrough(packed, &members, &status) == w.source);
            check(members == 1 && status == QZF_OK);
            check(readThrough(w.path("members"), &members, &status) ==
                  w.source + w.source + w.tail);
            check(members == 3 && status == QZF_OK);
            check(qzf_unpack_file(w.path("damaged").c_str(), w.path("kept").c_str()) ==
                  w.damagedCode);
            check(qzf::testing::readFile(w.path("kept")) == keep);
        }
    });
    if (oldTemp)
        ::setenv("TEMP", oldTemp->c_str(), 1);
    else
        ::unsetenv("TEMP");

    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(qzf::testing::listDir(temp.path()).empty()) << "intermediate file left";
    const std::vector<std::string> names = {"C:in",    "Packed", "back\\",
                                            "damaged", "kept",   "members"};
    const std::vector<std::string> evenNames = {"Packed",  "back\\", "damaged",
                                                "in\\put", "kept",   "members"};
    for (int i = 0; i < THREADS; ++i) {
        EXPECT_EQ(qzf::testing::listDir(work[static_cast<std::size_t>(i)]->dir.path()),
                  i % 2 == 0 ? evenNames : names)
            << "thread " << i << ": a stray file, or one missing";
    }
}

TEST(Threads, ManyThreadsPackAndUnpackFilesOfTheirOwnAtOnceAndLeaveNothing)
{
    // Hundreds of calls at once, each on small files of its own: their
    // number is the point.
    constexpr int THREADS = 256;
    qzf::testing::ScratchDir files;    // every thread's own files
    qzf::testing::ScratchDir scratch;  // the intermediate files: TEMP, then the current folder
    const qzf::testing::SavedVariable savedTemp("TEMP");
    const qzf::testing::SavedVariable savedTmp("TMP");
    const qzf::testing::SavedVariable savedThreads("QZF_THREADS");
    ::setenv("QZF_THREADS", "1", 1);  // threads of each call's own would add only time

    std::vector<Bytes> sources;
    std::vector<Bytes> packed;
    for (int i = 0; i < THREADS; ++i) {
        namespace corpus = qzf::codec::testing;
        const std::size_t n = 2000 + 13 * static_cast<std::size_t>(i);
        const auto seed = static_cast<uint32_t>(i + 1);
        sources.push_back(i % 3 == 0   ? corpus::runsCorpus(n, seed)
                          : i % 3 == 1 ? corpus::textCorpus(n, seed)
                                       : qzf::testing::randomBytes(n, seed));
        int status = -1;
        packed.push_back(call(qzf_pack_buffer, sources.back(), &status));
        ASSERT_EQ(status, QZF_OK);
        qzf::testing::writeFile(files.file("in" + std::to_string(i)), sources.back());
    }

    // Twice in each of two places for the intermediate files: the first
    // round makes the destinations, the second replaces them. Every fourth
    // thread packs from a pipe, which packing copies into a scratch file.
    char home[PATH_MAX];
    ASSERT_NE(::getcwd(home, sizeof home), nullptr);
    std::vector<std::string> failures;
    for (const bool inTemp : {true, false}) {
        if (inTemp) {
            ::setenv("TEMP", scratch.path().c_str(), 1);
        } else {
            ::unsetenv("TEMP");
            ::unsetenv("TMP");
            ASSERT_EQ(::chdir(scratch.path().c_str()), 0);
        }
        std::vector<std::string> failed(THREADS);  // each thread's first failure
        qzf::testing::runTogether(THREADS, [&](int i) {
            const auto idx = static_cast<std::size_t>(i);
            const std::string in = files.file("in" + std::to_string(i));
            const std::string out = files.file("packed" + std::to_string(i));
            const std::string back = files.file("back" + std::to_string(i));
            const auto check = [&](const char* step, int code, bool same) {
                if ((code != QZF_OK || !same) && failed[idx].empty())
                    failed[idx] = "thread " + std::to_string(i) + ", " + step + ": " +
                                  std::to_string(code) + " (" + qzf_error_string(code) + ")" +
                                  (same ? "" : ", wrong bytes");
            };
            for (int round = 0; round < 2; ++round) {
                int code = -1;
                if (i % 4 == 3) {
                    const qzf::testing::PipeSource pipe(sources[idx]);
                    code = qzf_pack_file(pipe.name().c_str(), out.c_str());
                } else {
                    code = qzf_pack_file(in.c_str(), out.c_str());
                }
                check("pack", code, code != QZF_OK || qzf::testing::readFile(out) == packed[idx]);
                code = qzf_unpack_file(out.c_str(), back.c_str());
                check("unpack", code,
                      code != QZF_OK || qzf::testing::readFile(back) == sources[idx]);
            }
        });
        if (!inTemp) {
            ASSERT_EQ(::chdir(home), 0);
        }
        for (const std::string& f : failed) {
            if (!f.empty())
                failures.push_back((inTemp ? "TEMP: " : "current folder: ") + f);
        }
        EXPECT_EQ(qzf::testing::listDir(scratch.path()), std::vector<std::string>{})
            << (inTemp ? "in TEMP" : "in the current folder") << ": a scratch file left";
    }

    EXPECT_EQ(failures.size(), 0u)
        << failures.size() << " threads failed (counted once per place), the first: "
        << (failures.empty() ? "" : failures.front());
    std::vector<std::string> expected;
    for (int i = 0; i < THREADS; ++i) {
        for (const char* name : {"back", "in", "packed"})
            expected.push_back(name + std::to_string(i));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(qzf::testing::listDir(files.path()), expected) << "a stray file, or one missing";
    // Nor beside the folder, under a name made of its path and a backslash.
    const std::size_t cut = scratch.path().rfind('/');
    const std::string folder = scratch.path().substr(cut + 1);
    const std::string parent = scratch.path().substr(0, cut);
    for (const std::string& name : qzf::testing::listDir(parent)) {
        if (name.size() > folder.size() && name.rfind(folder, 0) == 0) {
            ADD_FAILURE() << name << " left beside the scratch folder";
            const std::string stray = parent + '/';
            ::unlink((stray + name).c_str());
        }
    }
}

}  // namespace
