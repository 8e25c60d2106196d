// bench/micro_bench.cpp
// Micro-benchmarks of the hot loops, each through the public operations only:
// the run-length scan, the byte counts, the bit writer and the decoder, and
// the codec's whole-buffer packing and unpacking on 1 to 8 threads. Inputs
// are generated from a fixed seed and written to files in a fresh directory,
// so a change inside one loop shows in its own figure and nowhere else.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/buffer.h"
#include "codec/decoder.h"
#include "codec/huffman_code.h"
#include "codec/run_length.h"
#include "packedfile/packed_file.h"
#include "passes/passes.h"
#include "tests/support/random.h"

namespace qzf {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::size_t INPUT_SIZE = std::size_t{4} << 20;

// ---- Inputs -------------------------------------------------------------------

enum class Kind { Text, Runs, Random };

using testing::Rng;  // xorshift32: the same bytes on every machine

// Text: words of a small vocabulary drawn with a skewed weight, spaces,
// newlines and indentation, so codes of 3 to 12 bits and few runs.
Bytes makeText(std::size_t n, Rng& rng)
{
    static const char* const WORDS[] = {
        "the",    "of",       "and",    "int",    "const",    "return", "struct", "if",
        "to",     "a",        "static", "void",   "unsigned", "char",   "define", "include",
        "size_t", "uint32_t", "value",  "buffer", "length",   "#",      "{",      "}",
        "(",      ")",        ";",      "*",      "=",        "0",      "extern", "typedef",
        "while",  "else",     "NULL",   "sizeof", "->",       "for",    "long",   "x",
    };
    constexpr uint32_t WORD_COUNT = sizeof WORDS / sizeof WORDS[0];
    Bytes out;
    out.reserve(n + 32);
    while (out.size() < n) {
        // The minimum of two draws favours the first words.
        const uint32_t a = rng.below(WORD_COUNT);
        const uint32_t b = rng.below(WORD_COUNT);
        const char* word = WORDS[a < b ? a : b];
        out.insert(out.end(), word, word + std::strlen(word));
        const uint32_t gap = rng.below(16);
        if (gap == 0) {
            out.push_back('\n');
            out.insert(out.end(), rng.below(3) * 4, ' ');
        } else {
            out.push_back(' ');
        }
    }
    out.resize(n);
    return out;
}

// Runs: runs of 1 to 1024 copies (lengths spread on a log scale), among them
// runs of the escape byte and runs longer than 256.
Bytes makeRuns(std::size_t n, Rng& rng)
{
    Bytes out;
    out.reserve(n + 1024);
    uint8_t previous = 0;
    while (out.size() < n) {
        uint8_t value = static_cast<uint8_t>(rng.below(8) == 0 ? RUN_ESCAPE : rng.below(256));
        if (value == previous)
            value = static_cast<uint8_t>(value + 1);
        const uint32_t length = 1 + rng.below(1u << rng.below(11));
        out.insert(out.end(), length, value);
        previous = value;
    }
    out.resize(n);
    return out;
}

Bytes makeRandom(std::size_t n, Rng& rng)
{
    Bytes out(n);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(rng.next() >> 24);
    return out;
}

Bytes makeInput(Kind kind)
{
    Rng rng{0x9E3779B9u};
    switch (kind) {
    case Kind::Text:
        return makeText(INPUT_SIZE, rng);
    case Kind::Runs:
        return makeRuns(INPUT_SIZE, rng);
    case Kind::Random:
        return makeRandom(INPUT_SIZE, rng);
    }
    return {};
}

const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Text:
        return "text";
    case Kind::Runs:
        return "runs";
    case Kind::Random:
        return "random";
    }
    return "?";
}

// ---- Files --------------------------------------------------------------------

// A directory for the benchmarks' files, made on first use and removed, with
// everything in it, when the program ends.
class BenchDir {
  public:
    static BenchDir& get()
    {
        static BenchDir dir;
        return dir;
    }
    std::string file(const std::string& name) const
    {
        return path_ + "/" + name;
    }
    ~BenchDir()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }

  private:
    BenchDir()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qzf-micro-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        path_ = pattern;
    }
    std::string path_;
};

void writeWhole(const std::string& path, const Bytes& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

// The plain input file of a kind, written once.
const std::string& plainFile(Kind kind)
{
    static std::string names[3];
    std::string& name = names[static_cast<int>(kind)];
    if (name.empty()) {
        name = BenchDir::get().file(std::string(kindName(kind)) + ".plain");
        writeWhole(name, makeInput(kind));
    }
    return name;
}

// The packed form of the plain input of a kind, made once by compressFile.
const std::string& packedFile(Kind kind)
{
    static std::string names[3];
    std::string& name = names[static_cast<int>(kind)];
    if (name.empty()) {
        name = BenchDir::get().file(std::string(kindName(kind)) + ".qzf");
        if (const uint8_t error = compressFile(plainFile(kind), name, false); error != ERR_NONE) {
            std::fprintf(stderr, "compressFile failed: %d\n", error);
            std::exit(1);
        }
    }
    return name;
}

bool failed(benchmark::State& state, const RunContext& run, const char* what)
{
    if (run.error == ERR_NONE)
        return false;
    state.SkipWithError(what);
    return true;
}

// ---- Run-length scan ----------------------------------------------------------------

// The whole pass: reading the source, finding its runs and writing them in
// the escape grammar to a file (and the reopen for the size report).
void BM_RunLengthPass(benchmark::State& state, Kind kind)
{
    const std::string& source = plainFile(kind);
    const std::string destination = BenchDir::get().file("rle.out");
    RunContext run;
    auto input = std::make_unique<PackedFile>(run);
    auto output = std::make_unique<PackedFile>(run);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        run.error = ERR_NONE;
        runLengthPass(source, destination, *input, *output, false);
        if (failed(state, run, "runLengthPass failed"))
            break;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(INPUT_SIZE));
}

// ---- Counting ----------------------------------------------------------------------

// The byte counts of a plain file read through readByte, as the packing pass
// counts its intermediate file.
void BM_Count(benchmark::State& state, Kind kind)
{
    const std::string& source = plainFile(kind);
    RunContext run;
    auto input = std::make_unique<PackedFile>(run);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        run.error = ERR_NONE;
        assignPacked(*input, source);
        openReadPlain(*input);
        int32_t counts[256] = {};
        for (int64_t n = originalSize(*input); n > 0; --n) {
            uint8_t b = 0;
            readByte(*input, b);
            ++counts[b];
        }
        benchmark::DoNotOptimize(counts);
        closePacked(*input);
        if (failed(state, run, "counting failed"))
            break;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(INPUT_SIZE));
}

// ---- Bit writer --------------------------------------------------------------------

// A field for writeBits: value < 2^n, n 1..8.
struct Field {
    uint8_t value;
    uint8_t n;
};

// The Huffman code of an input's byte counts, as the packing pass makes it.
void makeCode(const Bytes& data, codec::HuffmanCode& code)
{
    uint64_t counts[256] = {};
    for (const uint8_t b : data)
        ++counts[b];
    codec::buildCode(counts, code);
}

// The fields that write the code of every input byte: one bit per field, or
// the code cut into fields of up to maxWidth bits, most significant first.
std::vector<Field> codeFields(const Bytes& data, int maxWidth, int64_t& totalBits)
{
    auto code = std::make_unique<codec::HuffmanCode>();
    makeCode(data, *code);
    std::vector<Field> perSymbol[256];
    for (int s = 0; s < 256; ++s) {
        const int length = code->length[s];
        for (int l = 0; l < length;) {
            const int n = length - l < maxWidth ? length - l : maxWidth;
            l += n;
            const auto value =
                static_cast<uint8_t>((code->bits[s] >> (length - l)) & ((1u << n) - 1));
            perSymbol[s].push_back({value, static_cast<uint8_t>(n)});
        }
    }
    std::vector<Field> fields;
    totalBits = 0;
    for (const uint8_t b : data) {
        fields.insert(fields.end(), perSymbol[b].begin(), perSymbol[b].end());
        totalBits += code->length[b];
    }
    return fields;
}

// writeBits over the codes of every byte of an input, into a file; the
// figure is in input bytes encoded.
void BM_WriteBits(benchmark::State& state, Kind kind)
{
    const int maxWidth = static_cast<int>(state.range(0));
    const Bytes data = makeInput(kind);
    int64_t totalBits = 0;
    const std::vector<Field> fields = codeFields(data, maxWidth, totalBits);
    const std::string destination = BenchDir::get().file("bits.out");
    RunContext run;
    auto output = std::make_unique<PackedFile>(run);
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        run.error = ERR_NONE;
        assignPacked(*output, destination);
        openWrite(*output);
        for (const Field& field : fields)
            writeBits(*output, field.value, field.n);
        closePacked(*output);
        if (failed(state, run, "bit writer output failed"))
            break;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
    state.counters["bits_per_byte"] =
        static_cast<double>(totalBits) / static_cast<double>(data.size());
    state.counters["calls_per_byte"] =
        static_cast<double>(fields.size()) / static_cast<double>(data.size());
}

// ---- Decoder -----------------------------------------------------------------------

// Reads a packed file made by compressFile, every member to its end, as the
// unpacking pass reads: byte by byte through readByte (the decoder one byte at a time), or in
// 16 KiB batches through readBytes, stopping where the progress line is due,
// as the pass does. The figure is in original bytes delivered.
void decodeBenchmark(benchmark::State& state, Kind kind, bool batched)
{
    const std::string& source = packedFile(kind);
    RunContext run;
    auto input = std::make_unique<PackedFile>(run);
    std::vector<uint8_t> batch(16 * 1024);
    int64_t delivered = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        run.error = ERR_NONE;
        assignPacked(*input, source);
        openRead(*input);
        uint64_t sum = 0;
        delivered = 0;
        while (!atFileEnd(*input)) {
            while (!atMemberEnd(*input)) {
                std::size_t n = 1;
                if (batched)
                    n = readBytes(*input, batch.data(), batch.size(), true);
                else
                    readByte(*input, batch[0]);
                sum += batch[0];
                delivered += static_cast<int64_t>(n);
            }
            if (!atFileEnd(*input))
                nextMember(*input);
        }
        benchmark::DoNotOptimize(sum);
        closePacked(*input);
        if (failed(state, run, "decoding failed"))
            break;
        if (delivered != static_cast<int64_t>(INPUT_SIZE)) {
            state.SkipWithError("decoded length differs from the original");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * delivered);
}

void BM_Decode(benchmark::State& state, Kind kind)
{
    decodeBenchmark(state, kind, false);
}

void BM_DecodeBatched(benchmark::State& state, Kind kind)
{
    decodeBenchmark(state, kind, true);
}

// The encoder as the packing pass runs it: the codec's bit writer over the
// input in stretches of one block, its whole bytes written through the
// record into a file; the figure is in input bytes encoded.
void BM_WriteCodes(benchmark::State& state, Kind kind)
{
    const Bytes data = makeInput(kind);
    const std::string destination = BenchDir::get().file("codes.out");
    RunContext run;
    auto output = std::make_unique<PackedFile>(run);
    auto code = std::make_unique<codec::HuffmanCode>();
    makeCode(data, *code);
    std::vector<uint8_t> stage(codec::encodeBound(BLOCK_SIZE, code->maxLength));
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        run.error = ERR_NONE;
        assignPacked(*output, destination);
        openWrite(*output);
        codec::BitWriter writer;
        for (std::size_t i = 0; i < data.size(); i += BLOCK_SIZE) {
            const std::size_t k = std::min<std::size_t>(BLOCK_SIZE, data.size() - i);
            writeBytes(*output, stage.data(),
                       writer.encode(*code, data.data() + i, k, stage.data()));
        }
        writeBytes(*output, stage.data(), writer.flush(stage.data()));
        closePacked(*output);
        if (failed(state, run, "encoder output failed"))
            break;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}

// ---- The codec core, on memory ----------------------------------------------------

// The codec's run-length encoder over the input in 64 KiB pieces, with the
// counts, into memory: the loop of the run-length pass without the files.
void BM_CodecRunLength(benchmark::State& state, Kind kind)
{
    const Bytes data = makeInput(kind);
    constexpr std::size_t PIECE = std::size_t{64} << 10;
    std::vector<uint8_t> out(codec::runLengthBound(PIECE) + codec::RUN_LENGTH_FINISH_BOUND);
    auto encoder = std::make_unique<codec::RunLengthEncoder>();
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        *encoder = codec::RunLengthEncoder{};
        for (std::size_t i = 0; i < data.size(); i += PIECE)
            encoder->encode(data.data() + i, std::min(PIECE, data.size() - i), out.data());
        encoder->finish(out.data());
        uint64_t counts[256];
        encoder->counts(counts);
        benchmark::DoNotOptimize(counts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}

// The codec's bit writer over the input's codes, into memory; the figure is
// in input bytes encoded (compare BM_WriteCodes).
void BM_CodecEncode(benchmark::State& state, Kind kind)
{
    const Bytes data = makeInput(kind);
    uint64_t counts[256] = {};
    for (const uint8_t b : data)
        ++counts[b];
    auto code = std::make_unique<codec::HuffmanCode>();
    if (!codec::buildCode(counts, *code)) {
        state.SkipWithError("no code");
        return;
    }
    std::vector<uint8_t> out(codec::encodeBound(data.size(), code->maxLength));
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        codec::BitWriter writer;
        std::size_t n = writer.encode(*code, data.data(), data.size(), out.data());
        n += writer.flush(out.data() + n);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}

// The codec's decoder over the packed file held in memory, into a 16 KiB
// buffer, with the progress stops the program asks for (compare
// BM_DecodeBatched). The figure is in original bytes delivered.
void BM_CodecDecode(benchmark::State& state, Kind kind)
{
    std::FILE* f = std::fopen(packedFile(kind).c_str(), "rb");
    Bytes packed;
    uint8_t chunk[1 << 16];
    for (std::size_t got = 0; f != nullptr && (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        packed.insert(packed.end(), chunk, chunk + got);
    if (f != nullptr)
        std::fclose(f);
    auto decoder = std::make_unique<codec::Decoder>(true);
    std::vector<uint8_t> batch(16 * 1024);
    int64_t delivered = 0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        decoder->reset();
        delivered = 0;
        uint64_t sum = 0;
        std::size_t pos = 0;
        codec::Decoder::Status status = codec::Decoder::Status::More;
        while (status == codec::Decoder::Status::More) {
            std::size_t used = 0;
            std::size_t produced = 0;
            status = decoder->update(packed.data() + pos, packed.size() - pos, used, batch.data(),
                                     batch.size(), produced, true);
            pos += used;
            sum += batch[0];
            delivered += static_cast<int64_t>(produced);
        }
        benchmark::DoNotOptimize(sum);
        if (status != codec::Decoder::Status::Done ||
            delivered != static_cast<int64_t>(INPUT_SIZE)) {
            state.SkipWithError("decoding failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * delivered);
}

// ---- The codec on several threads --------------------------------------------------

constexpr std::size_t LARGE_SIZE = std::size_t{64} << 20;

enum class Large { Text, Binary };

// Binary-like bytes: records of a little-endian counter, a small number, a
// tag from a short list and flag bytes, between stretches of zeros and of
// random bytes.
Bytes makeBinary(std::size_t n, Rng& rng)
{
    static const uint8_t TAGS[] = {0x01, 0x02, 0x10, 0x20, 0x40, 0x7F, 0x80, 0xFF};
    Bytes out;
    out.reserve(n + 64);
    uint32_t counter = 0;
    while (out.size() < n) {
        const uint32_t pick = rng.below(8);
        if (pick == 0) {
            out.insert(out.end(), 4 + rng.below(60), 0);
        } else if (pick == 1) {
            for (int i = 0; i < 16; ++i)
                out.push_back(static_cast<uint8_t>(rng.next() >> 24));
        } else {
            const uint32_t value = rng.below(1000);
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<uint8_t>(counter >> (8 * i)));
            for (int i = 0; i < 4; ++i)
                out.push_back(static_cast<uint8_t>(value >> (8 * i)));
            out.push_back(TAGS[rng.below(8)]);
            out.push_back(static_cast<uint8_t>(rng.below(4)));
            out.push_back(0);
            out.push_back(static_cast<uint8_t>(rng.below(2) * 0x80));
            ++counter;
        }
    }
    out.resize(n);
    return out;
}

// The 64 MiB input of a kind and its packing by one thread, made once.
const Bytes& largeInput(Large kind)
{
    static Bytes inputs[2];
    Bytes& b = inputs[static_cast<int>(kind)];
    if (b.empty()) {
        Rng rng{0x85EBCA6Bu};
        b = kind == Large::Text ? makeText(LARGE_SIZE, rng) : makeBinary(LARGE_SIZE, rng);
    }
    return b;
}

const Bytes& largePacked(Large kind)
{
    static Bytes packed[2];
    Bytes& p = packed[static_cast<int>(kind)];
    if (p.empty()) {
        const Bytes& src = largeInput(kind);
        codec::MallocBuffer out;
        codec::Failure failure = codec::Failure::None;
        if (!codec::pack(src.data(), src.size(), out, failure) || failure != codec::Failure::None) {
            std::fprintf(stderr, "pack failed\n");
            std::exit(1);
        }
        p.assign(out.data(), out.data() + out.size());
    }
    return p;
}

bool same(const codec::MallocBuffer& got, const Bytes& expected)
{
    return got.size() == expected.size() &&
           std::memcmp(got.data(), expected.data(), expected.size()) == 0;
}

// codec::pack of the 64 MiB input on range(0) threads; the figure is in
// source bytes, against the wall clock. The bytes must be one thread's.
void BM_PackThreads(benchmark::State& state, Large kind)
{
    const int threads = static_cast<int>(state.range(0));
    const Bytes& src = largeInput(kind);
    const Bytes& expected = largePacked(kind);
    codec::MallocBuffer out;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        codec::Failure failure = codec::Failure::None;
        if (!codec::pack(src.data(), src.size(), out, failure, threads) ||
            failure != codec::Failure::None) {
            state.SkipWithError("pack failed");
            break;
        }
    }
    if (!same(out, expected))
        state.SkipWithError("the packed bytes differ from one thread's");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(src.size()));
}

// codec::unpack of the packed 64 MiB input on range(0) threads; the figure
// is in original bytes, against the wall clock.
void BM_UnpackThreads(benchmark::State& state, Large kind)
{
    const int threads = static_cast<int>(state.range(0));
    const Bytes& src = largeInput(kind);
    const Bytes& packed = largePacked(kind);
    codec::MallocBuffer out;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the library's idiom
        codec::Failure failure = codec::Failure::None;
        if (!codec::unpack(packed.data(), packed.size(), out, failure, threads) ||
            failure != codec::Failure::None) {
            state.SkipWithError("unpack failed");
            break;
        }
    }
    if (!same(out, src))
        state.SkipWithError("the unpacked bytes differ from the source");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(src.size()));
}

BENCHMARK_CAPTURE(BM_RunLengthPass, text, Kind::Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RunLengthPass, runs, Kind::Runs)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RunLengthPass, random, Kind::Random)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Count, text, Kind::Text)->Unit(benchmark::kMillisecond);

// Argument: the widest field per call; 1 is the bit-by-bit form.
BENCHMARK_CAPTURE(BM_WriteBits, text, Kind::Text)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteBits, random, Kind::Random)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Decode, text, Kind::Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, runs, Kind::Runs)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, random, Kind::Random)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_DecodeBatched, text, Kind::Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeBatched, runs, Kind::Runs)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeBatched, random, Kind::Random)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_WriteCodes, text, Kind::Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteCodes, random, Kind::Random)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_CodecRunLength, text, Kind::Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CodecRunLength, runs, Kind::Runs)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CodecRunLength, random, Kind::Random)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_CodecEncode, text, Kind::Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CodecEncode, random, Kind::Random)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_CodecDecode, text, Kind::Text)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CodecDecode, runs, Kind::Runs)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CodecDecode, random, Kind::Random)->Unit(benchmark::kMillisecond);

// Argument: the thread count.
void threadCounts(benchmark::internal::Benchmark* b)
{
    b->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_PackThreads, text, Large::Text)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_PackThreads, binary, Large::Binary)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_UnpackThreads, text, Large::Text)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_UnpackThreads, binary, Large::Binary)->Apply(threadCounts);

}  // namespace
}  // namespace qzf

BENCHMARK_MAIN();
