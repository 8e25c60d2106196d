// codec/parallel_pack_test.cpp
// Tests that packing on several threads writes the bytes one thread writes:
// the batch run-length step against one encoder over the whole stream (runs
// across every cut and every batch end, the escape's forms), whole or in
// steps that keep a batch's pieces while the next is encoded, the batch
// encoding step against one bit writer from every bit offset, whole or in
// steps, and whole buffers, one member or several, for 1, 2, 3 and 8
// threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/codec_test_support.h"
#include "codec/parallel_pack.h"
#include "codec/run_length.h"

namespace qzf::codec {
namespace {

using qzf::testing::operator+;  // NOLINT(misc-unused-using-decls): used as a + b
using qzf::testing::randomBytes;
using qzf::testing::repeat;
using testing::Bytes;

const int THREAD_COUNTS[] = {1, 2, 3, 8};

// Runs placed so that every multiple of `piece` falls on a run's first
// byte, its last byte or its inside, with runs longer than 256 and runs of
// the escape byte among them.
Bytes runsAcrossCuts(std::size_t piece, std::size_t pieces)
{
    Bytes out;
    const uint8_t values[] = {0x1B, 0x41, 0x1B, 0x00, 0xFF, 0x1B};
    for (std::size_t k = 1; k <= pieces; ++k) {
        const std::size_t cut = k * piece;
        const uint8_t v = values[k % 6];
        const auto other = static_cast<uint8_t>(v + 1);
        const auto other2 = static_cast<uint8_t>(v + 2);
        // Filler of changing bytes up to shortly before the cut, then a run
        // that the cut meets as the table says.
        std::size_t runLength = 0;
        std::size_t before = 0;  // run bytes before the cut
        switch (k % 4) {
        case 0:  // the cut is the run's first byte
            runLength = 300;
            before = 0;
            break;
        case 1:  // the cut is just past the run's last byte
            runLength = 3;
            before = 3;
            break;
        case 2:  // inside, beyond 256 copies on both sides
            runLength = 700;
            before = 350;
            break;
        default:  // the cut is the run's last byte
            runLength = 257;
            before = 256;
            break;
        }
        const std::size_t start = cut - before;
        while (out.size() < start)
            out.push_back(out.size() % 2 == 0 ? other : other2);
        out.resize(start);
        out.insert(out.end(), runLength, v);
    }
    return out;
}

Bytes sequentialRunLength(const Bytes& in, uint64_t counts[256])
{
    RunLengthEncoder e;
    Bytes out(runLengthBound(in.size()) + RUN_LENGTH_FINISH_BOUND);
    std::size_t n = e.encode(in.data(), in.size(), out.data());
    n += e.finish(out.data() + n);
    out.resize(n);
    e.counts(counts);
    return out;
}

struct Corpus {
    std::string name;
    Bytes bytes;
};

std::vector<Corpus> corpora()
{
    return {
        {"text", testing::textCorpus(200000, 11)},
        {"binary", testing::skewedCorpus(150000, 12, true)},
        {"random", randomBytes(120000, 13)},
        {"one byte value", repeat(0x41, 100000)},
        {"all escapes", repeat(0x1B, 100000)},
        {"runs", testing::runsCorpus(150000, 14)},
        {"runs across cuts", runsAcrossCuts(1000, 40)},
        {"one byte", repeat(0x1B, 1)},
        {"two bytes", Bytes{0x00, 0x1B}},
    };
}

TEST(ParallelPack, RunLengthBatchesGiveTheWholeStream)
{
    TaskPool three(3);
    for (const Corpus& c : corpora()) {
        SCOPED_TRACE(c.name);
        uint64_t expectedCounts[256];
        const Bytes expected = sequentialRunLength(c.bytes, expectedCounts);
        // Batches of these sizes in turn (0: an empty batch), pieces of
        // these sizes.
        const std::vector<std::vector<std::size_t>> batchPlans = {
            {c.bytes.size()}, {1000, 0, 999, 1001}, {7, 256, 257, 4096}, {50000}};
        for (const std::size_t piece : {std::size_t{100}, std::size_t{1000}, std::size_t{0}}) {
            for (const auto& plan : batchPlans) {
                // In steps, the pieces are encoded last first on this thread,
                // and each batch's pieces are taken only once the next batch
                // is encoded: two slots keep them.
                for (const bool steps : {false, true}) {
                    SCOPED_TRACE("piece " + std::to_string(piece) + ", first batch " +
                                 std::to_string(plan[0]) + (steps ? ", in steps" : ""));
                    RunLengthBatch batch(piece, steps ? 2 : 1);
                    Bytes got;
                    uint64_t pieceSums[256] = {};
                    std::vector<ByteSpan> before;  // the batch before's pieces
                    std::vector<Bytes> beforeBytes;
                    const auto take = [&](const std::vector<ByteSpan>& spans,
                                          const std::vector<Bytes>& bytes) {
                        for (std::size_t i = 0; i < spans.size(); ++i) {
                            ASSERT_TRUE(Bytes(spans[i].data, spans[i].data + spans[i].size) ==
                                        bytes[i])
                                << "a piece changed while the next batch was encoded";
                            got.insert(got.end(), bytes[i].begin(), bytes[i].end());
                        }
                    };
                    std::size_t at = 0;
                    for (std::size_t b = 0; at < c.bytes.size() || b == 0; ++b) {
                        const std::size_t k = std::min(plan[b % plan.size()], c.bytes.size() - at);
                        const bool last = at + k == c.bytes.size();
                        if (steps) {
                            ASSERT_TRUE(batch.prepare(c.bytes.data() + at, k, last, 3));
                            for (std::size_t i = batch.preparedPieces(); i-- > 0;)
                                batch.encodePiece(i);
                            batch.complete();
                        } else {
                            ASSERT_TRUE(batch.encode(three, c.bytes.data() + at, k, last));
                        }
                        take(before, beforeBytes);
                        before.clear();
                        beforeBytes.clear();
                        for (std::size_t i = 0; i < batch.pieceCount(); ++i) {
                            const ByteSpan s = batch.piece(i);
                            before.push_back(s);
                            beforeBytes.emplace_back(s.data, s.data + s.size);
                            uint64_t tally[256];
                            batch.pieceCounts(i, tally);
                            for (int v = 0; v < 256; ++v)
                                pieceSums[v] += tally[v];
                        }
                        if (!steps) {
                            take(before, beforeBytes);
                            before.clear();
                            beforeBytes.clear();
                        }
                        at += k;
                    }
                    take(before, beforeBytes);
                    uint64_t counts[256];
                    batch.counts(counts);
                    EXPECT_TRUE(std::equal(counts, counts + 256, expectedCounts));
                    EXPECT_TRUE(std::equal(pieceSums, pieceSums + 256, expectedCounts));
                    EXPECT_EQ(batch.written(), expected.size());
                }
            }
        }
    }
}

// The held-back run: a batch that ends inside a run writes nothing of the
// run's last copies until a later batch ends it, and reset forgets it.
TEST(ParallelPack, RunLengthBatchHoldsTheLastRunBack)
{
    TaskPool pool(2);
    RunLengthBatch batch(100);
    const Bytes run = repeat(0x1B, 300);
    ASSERT_TRUE(batch.encode(pool, run.data(), run.size(), false));
    Bytes got;
    for (std::size_t i = 0; i < batch.pieceCount(); ++i)
        got.insert(got.end(), batch.piece(i).data, batch.piece(i).data + batch.piece(i).size);
    EXPECT_EQ(qzf::testing::toHex(got), "1B FF 1B");  // 256 copies; 44 held back
    EXPECT_EQ(batch.written(), 3u);
    const Bytes end = {0x1B, 0x42};
    ASSERT_TRUE(batch.encode(pool, end.data(), end.size(), true));
    got.clear();
    for (std::size_t i = 0; i < batch.pieceCount(); ++i)
        got.insert(got.end(), batch.piece(i).data, batch.piece(i).data + batch.piece(i).size);
    EXPECT_EQ(qzf::testing::toHex(got), "1B 2C 1B 42");
    batch.reset();
    EXPECT_EQ(batch.written(), 0u);
    ASSERT_TRUE(batch.encode(pool, end.data(), 1, true));
    ASSERT_EQ(batch.pieceCount(), 1u);
    EXPECT_EQ(
        qzf::testing::toHex(Bytes(batch.piece(0).data, batch.piece(0).data + batch.piece(0).size)),
        "1B 00");
}

// The codes of a run-length stream written by one bit writer after `lead`
// bits of 1s, against the same stream in batches of chunks.
TEST(ParallelPack, EncodeBatchesMatchOneBitWriterFromEveryOffset)
{
    const std::vector<Bytes> streams = {
        testing::textCorpus(300000, 21),
        testing::skewedCorpus(200000, 22, true),  // codes longer than 12 bits
        randomBytes(100000, 23),
        repeat(0x41, 5000) + Bytes{0x42},  // a 1-bit code for nearly every byte
    };
    for (const Bytes& stream : streams) {
        uint64_t counts[256] = {};
        for (const uint8_t b : stream)
            ++counts[b];
        HuffmanCode code;
        ASSERT_TRUE(buildCode(counts, code));
        for (unsigned lead = 0; lead < 8; ++lead) {
            SCOPED_TRACE("lead " + std::to_string(lead) + ", longest code " +
                         std::to_string(code.maxLength));
            Bytes expected(encodeBound(stream.size(), code.maxLength) + 16);
            BitWriter one;
            std::size_t n = one.put((1u << lead) - 1, lead, expected.data());
            n += one.encode(code, stream.data(), stream.size(), expected.data() + n);
            n += one.flush(expected.data() + n);
            expected.resize(n);

            // Chunks of sizes from 1 byte to beyond a piece, in batches of
            // one to five chunks.
            const std::size_t sizes[] = {1, 3, 200, 1, 70000, 17, 130000, 2, 5000};
            for (const int threads : {1, 3, 8}) {
                TaskPool pool(threads);
                MallocBuffer out;
                BitPosition position{lead, static_cast<uint8_t>(((1u << lead) - 1) << (8 - lead))};
                std::size_t at = 0;
                for (std::size_t b = 0; at < stream.size(); ++b) {
                    ByteSpan chunks[5];
                    const std::size_t count = 1 + b % 5;
                    std::size_t c = 0;
                    for (; c < count && at < stream.size(); ++c) {
                        const std::size_t k = std::min(sizes[(b + c) % 9], stream.size() - at);
                        chunks[c] = {stream.data() + at, k};
                        at += k;
                    }
                    if (threads == 1 && b % 2 == 1) {
                        // In steps, the chunks encoded last first.
                        BatchCoder coder;
                        int64_t bits[5];
                        for (std::size_t i = 0; i < c; ++i)
                            bits[i] = codedBits(code, chunks[i].data, chunks[i].size);
                        ASSERT_TRUE(coder.prepare(code, chunks, bits, c, position, out));
                        for (std::size_t i = coder.chunks(); i-- > 0;)
                            coder.encodeChunk(i);
                        coder.complete(position, out);
                    } else {
                        ASSERT_TRUE(encodeBatch(pool, code, chunks, c, position, out));
                    }
                }
                Bytes got(out.data(), out.data() + out.size());
                if ((position.bits & 7) != 0)
                    got.push_back(position.partial);
                EXPECT_EQ(position.bits, one.bits());
                ASSERT_EQ(got, expected) << threads << " threads";
            }
        }
    }
}

TEST(ParallelPack, WholeBuffersForEveryThreadCount)
{
    std::vector<Corpus> cases = corpora();
    cases.push_back({"runs across 4 KiB cuts", runsAcrossCuts(4096, 30)});
    for (const Corpus& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = testing::packBytes(c.bytes);
        ASSERT_FALSE(expected.empty());
        for (const int threads : THREAD_COUNTS) {
            TaskPool pool(threads);
            for (const std::size_t piece : {std::size_t{1000}, std::size_t{4096}, std::size_t{0}}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, piece " + std::to_string(piece));
                MallocBuffer out;
                Failure failure = Failure::EmptySource;
                ASSERT_TRUE(packParallel(pool, c.bytes.data(), c.bytes.size(), out, failure,
                                         MemberLimits{}, piece));
                EXPECT_EQ(failure, Failure::None);
                ASSERT_EQ(Bytes(out.data(), out.data() + out.size()), expected);
            }
            MallocBuffer out;
            Failure failure = Failure::EmptySource;
            ASSERT_TRUE(pack(c.bytes.data(), c.bytes.size(), out, failure, threads));
            ASSERT_EQ(Bytes(out.data(), out.data() + out.size()), expected);
        }
    }
}

// Small limits cut the source into members, also inside runs and where a
// stretch's bit count must be halved; and the refusals are the same.
TEST(ParallelPack, SeveralMembersAndRefusals)
{
    const Bytes text = testing::textCorpus(60000, 31);
    const Bytes runs = testing::runsCorpus(60000, 32);
    struct Case {
        const char* name;
        const Bytes* src;
        MemberLimits limits;
    };
    const Case cases[] = {
        {"text, stretches of 7000", &text, {7000, MAX_TOTAL_BITS}},
        {"text, bits halved", &text, {MAX_SOURCE_SIZE, 60000}},
        {"runs, stretches of 999", &runs, {999, MAX_TOTAL_BITS}},
        {"runs, both", &runs, {5000, 9000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MallocBuffer one;
        Failure failure = Failure::None;
        ASSERT_TRUE(pack(c.src->data(), c.src->size(), one, failure, c.limits));
        ASSERT_EQ(failure, Failure::None);
        const Bytes expected(one.data(), one.data() + one.size());
        for (const int threads : THREAD_COUNTS) {
            TaskPool pool(threads);
            MallocBuffer out;
            ASSERT_TRUE(
                packParallel(pool, c.src->data(), c.src->size(), out, failure, c.limits, 500));
            EXPECT_EQ(failure, Failure::None);
            ASSERT_EQ(Bytes(out.data(), out.data() + out.size()), expected) << threads;
        }
    }

    const Bytes packed = testing::packBytes(text);
    for (const int threads : THREAD_COUNTS) {
        MallocBuffer out;
        Failure failure = Failure::None;
        ASSERT_TRUE(pack(packed.data(), packed.size(), out, failure, threads));
        EXPECT_EQ(failure, Failure::AlreadyPacked);
        EXPECT_EQ(out.size(), 0u);
        ASSERT_TRUE(pack(text.data(), 0, out, failure, threads));
        EXPECT_EQ(failure, Failure::EmptySource);
    }
}

}  // namespace
}  // namespace qzf::codec
