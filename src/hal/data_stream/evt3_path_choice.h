#pragma once

// Which loop of the EVT 3.0 decoder takes a buffer: the vector path of the
// processor's class, or the portable word loop for the buffers on which that
// class measured the portable loop faster. A value: the decoder's source makes
// one per process and every decoder reads it, from any thread. Private to the
// sources.
#include <cstddef>
#include <cstdint>

namespace quorvix {

// Narrowest first, as QUORVIX_DECODER_PATH numbers them.
enum class Evt3Path : uint8_t { kPortable = 0, kAvx2 = 1, kAvx512 = 2, kAvx512Vbmi2 = 3 };

class Evt3PathChoice {
public:
    // The processor's features that the rule reads.
    struct Features {
        bool avx2 = false;
        bool popcnt = false;
        bool avx512f = false;
        bool avx512bw = false;
        bool avx512vbmi2 = false;
        static Features ofThisProcessor();
    };
    // Of the words looked at, how many are single events or vector group words and how many time lows.
    struct Sample {
        size_t sampled = 0;
        size_t events = 0;
        size_t time_lows = 0;
    };
    // Which buffers the portable loop takes instead of the path.
    enum class PortableBuffers : uint8_t {
        kNone,
        kFewEvents,                // less than half of the sampled words are event words
        kFewEventsUnlessTimeLows,  // those of them whose sampled words are less than half time lows
    };

    Evt3PathChoice(Evt3Path path, PortableBuffers portable, const char* why)
        : path_(path), portable_(portable), why_(why) {}

    // The measured rule of the processor's class, on the widest path that both
    // the processor and the build have (the build's widest: kPortable, kAvx2
    // without its AVX-512 paths, else kAvx512Vbmi2).
    static Evt3PathChoice forProcessor(const Features& features, Evt3Path widest_built);
    // The widest path that both have, whatever the class's rule.
    static Evt3Path widestPath(const Features& features, Evt3Path widest_built);

    // Up to 256 words in 8 windows of 32 spread over the buffer (a shorter one
    // whole, 8 words at a time; fewer than 8 are not looked at).
    static Sample sample(const uint8_t* words, size_t count);
    Evt3Path loopFor(const Sample& sample) const;
    // Looks at the words only where the choice can go either way.
    Evt3Path loopFor(const uint8_t* words, size_t count) const {
        return portable_ == PortableBuffers::kNone ? path_ : loopFor(sample(words, count));
    }

    Evt3Path path() const { return path_; }
    const char* why() const { return why_; }

private:
    Evt3Path path_;
    PortableBuffers portable_;
    const char* why_;
};

}  // namespace quorvix
