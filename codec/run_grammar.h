// codec/run_grammar.h
// Reading the run-length grammar of the decoded stream: a literal is itself;
// an escape and a count of 0 or 1 are one or two escape bytes; an escape, a
// count c from 2 and a value v are c + 1 copies of v. Every decoder follows
// the grammar through RunGrammar, symbol by symbol or a stretch at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/format.h"

namespace qzf::codec {

// Where the grammar stands between symbols.
enum class RunStage : uint8_t {
    Literal = 0,  // between items
    Count = 1,    // after an escape
    Value = 2,    // after an escape and a count of 2 or more
};

struct RunGrammar {
    RunStage stage = RunStage::Literal;
    uint8_t count = 0;  // Value: the count read

    // An escape's count c is followed by a value when it is 2 or more.
    static constexpr bool countTakesValue(uint8_t c)
    {
        return c > 1;
    }
    // The item of an escape, its count c and (when c takes one) its value v:
    // c + 1 copies of the escape or of v.
    static void escapeGroup(uint8_t c, uint8_t v, uint8_t& byte, unsigned& copies)
    {
        byte = countTakesValue(c) ? v : RUN_ESCAPE;
        copies = c + 1u;
    }

    // Takes the next symbol s. True when s ends an item (a literal or a
    // whole escape group): it stands for `copies` copies of `byte`. (The
    // items of escapeGroup, spelled out for each stage: the decoders' hot
    // loops measured faster so.)
    bool take(uint8_t s, uint8_t& byte, unsigned& copies)
    {
        switch (stage) {
        case RunStage::Literal:
            if (s != RUN_ESCAPE) {
                byte = s;
                copies = 1;
                return true;
            }
            stage = RunStage::Count;
            return false;
        case RunStage::Count:
            if (!countTakesValue(s)) {  // one or two escape bytes
                stage = RunStage::Literal;
                byte = RUN_ESCAPE;
                copies = s + 1u;
                return true;
            }
            count = s;
            stage = RunStage::Value;
            return false;
        case RunStage::Value:
            break;
        }
        stage = RunStage::Literal;
        byte = s;
        copies = count + 1u;
        return true;
    }

    // The same state: the same symbols that follow give the same items.
    bool sameAs(const RunGrammar& g) const
    {
        return stage == g.stage && (stage != RunStage::Value || count == g.count);
    }
};

// Follows the grammar over s[0..n) from g, leaving g where it stands after
// them: hands each stretch of literals to sink.literals(p, k) and each item
// of an escape group to sink.run(byte, copies), in order. An escape group
// that s[n - 1] leaves open gives nothing yet.
template <typename Sink>
void followGrammar(const uint8_t* s, std::size_t n, RunGrammar& g, Sink& sink)
{
    // A copy of g that the sink's stores, which may alias anything, do not
    // force back to memory.
    RunGrammar grammar = g;
    std::size_t i = 0;
    uint8_t byte = 0;
    unsigned copies = 0;
    while (i < n) {
        if (grammar.stage == RunStage::Literal) {
            const void* e = std::memchr(s + i, RUN_ESCAPE, n - i);
            const std::size_t end =
                e == nullptr ? n : static_cast<std::size_t>(static_cast<const uint8_t*>(e) - s);
            if (end != i)
                sink.literals(s + i, end - i);
            i = end;
            if (i == n)
                break;
            // An escape group wholly at hand, at once.
            if (i + 1 < n) {
                const uint8_t c = s[i + 1];
                const bool value = RunGrammar::countTakesValue(c);
                if (!value || i + 2 < n) {
                    RunGrammar::escapeGroup(c, value ? s[i + 2] : 0, byte, copies);
                    sink.run(byte, copies);
                    i += value ? 3 : 2;
                    continue;
                }
            }
        }
        if (grammar.take(s[i++], byte, copies))
            sink.run(byte, copies);
    }
    g = grammar;
}

}  // namespace qzf::codec
