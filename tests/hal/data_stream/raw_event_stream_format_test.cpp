// Parsing of raw stream format texts and the decoder the factory makes from them.
#include <quorvix/hal/data_stream/decoder_factory.h>
#include <quorvix/hal/data_stream/evt3_decoder.h>
#include <quorvix/hal/data_stream/raw_event_stream_encoding_type.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <typeinfo>

#include "support/evt3_stream_builder.h"

namespace quorvix::test {
namespace {

// Parses format texts of the form name;key=value;... and checks the results. The name is
// everything before the first ';', kept as written, and only an exact "EVT3" gives the EVT3 type.
// Keys and values keep their spaces, a key repeated later wins, an empty segment gives an empty
// key, and asking for a missing key throws out_of_range with the text "option not found". The
// factory builds an EVT3 decoder from the height and width options, returns null for other names,
// and passes parse errors through unchanged.
TEST(RawEventStreamFormatTest, ParsesNameAndOptions) {
    struct Case {
        const char* text;
        const char* name;
        EncodingType type;
        std::vector<std::pair<std::string, std::string>> options;  // each must be present with its value
        std::vector<std::string> absent;
    };
    // A name with case changed or with a trailing space, like "evt3" or "EVT3 ", parses as UNKNOWN
    // but keeps its options. In "mode=a=b" the split is at the first '=', and in "note=one\ntwo"
    // the value stops at the newline, giving "one".
    const std::vector<Case> cases = {
        {"EVT3;height=720;width=1280", "EVT3", EncodingType::EVT3, {{"height", "720"}, {"width", "1280"}}, {""}},
        {"evt3;height=720;width=1280", "evt3", EncodingType::UNKNOWN, {{"height", "720"}}, {}},
        {"EVT3", "EVT3", EncodingType::EVT3, {}, {"height", ""}},
        {"EVT3; height=720", "EVT3", EncodingType::EVT3, {{" height", "720"}}, {"height"}},
        {"EVT3;height=720;width=1280;", "EVT3", EncodingType::EVT3, {{"", ""}, {"width", "1280"}}, {}},
        {"EVT3;;a=1", "EVT3", EncodingType::EVT3, {{"", ""}, {"a", "1"}}, {}},
        {"EVT3;width=640;width=1280", "EVT3", EncodingType::EVT3, {{"width", "1280"}}, {}},
        {"EVT3;mode=a=b;flag", "EVT3", EncodingType::EVT3, {{"mode", "a=b"}, {"flag", ""}}, {}},
        {"EVT3;note=one\ntwo;x=1", "EVT3", EncodingType::EVT3, {{"note", "one"}, {"x", "1"}}, {}},
        {"", "", EncodingType::UNKNOWN, {}, {""}},
        {"EVT3 ;height=1", "EVT3 ", EncodingType::UNKNOWN, {{"height", "1"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const RawEventStreamFormat format(c.text);
        EXPECT_EQ(format.getEncodingTypeStr(), c.name);
        EXPECT_EQ(format.getEncodingType(), c.type);
        for (const auto& [key, value] : c.options) {
            EXPECT_TRUE(format.contains(key)) << "key '" << key << "'";
            EXPECT_EQ(format[key], value);
        }
        // Each absent key is checked both ways: contains() must report false, and operator[] must
        // throw.
        for (const std::string& key : c.absent) {
            EXPECT_FALSE(format.contains(key));
            try {
                (void)format[key];
                ADD_FAILURE() << "no exception for '" << key << "'";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "option not found");
            }
        }
    }
}

TEST(RawEventStreamFormatTest, ParseEncodingTypeSetsTheType) {
    RawEventStreamFormat format("other;a=1");
    // parseEncodingType also stores the type it returns, so getEncodingType follows it. Only an
    // exact match counts, so "EVT3.0" is UNKNOWN.
    EXPECT_EQ(format.parseEncodingType("EVT3"), EncodingType::EVT3);
    EXPECT_EQ(format.getEncodingType(), EncodingType::EVT3);
    EXPECT_EQ(format.parseEncodingType("EVT3.0"), EncodingType::UNKNOWN);
}

// kNone means the factory returns null without throwing.
enum class Outcome { kDecoder, kNone, kOutOfRange, kInvalidArgument };

TEST(DecoderFactoryTest, MakesTheDecoderOrRaisesTheExactError) {
    struct Case {
        const char* text;
        Outcome outcome;
        uint16_t width;  // of the decoder made
        uint16_t height;
        const char* what;  // of the exception raised
    };
    // The numbers are read with stoi, height before width: "720px" reads as 720, " 1280" skips its
    // space, and "99999999999" fails with out_of_range before the bad width is reached. The
    // results are cut to 16 bits, so -1 becomes 65535 and 70000 becomes 70000 - 65536 = 4464.
    const std::vector<Case> cases = {
        {"EVT3;height=720;width=1280", Outcome::kDecoder, 1280, 720, nullptr},
        {"evt3;height=720;width=1280", Outcome::kNone, 0, 0, nullptr},
        {"EVT2;garbage", Outcome::kNone, 0, 0, nullptr},
        {"EVT3", Outcome::kOutOfRange, 0, 0, "option not found"},
        {"EVT3;width=1280", Outcome::kOutOfRange, 0, 0, "option not found"},
        {"EVT3;height=720", Outcome::kOutOfRange, 0, 0, "option not found"},
        {"EVT3; height=720;width=1280", Outcome::kOutOfRange, 0, 0, "option not found"},
        {"EVT3;height=abc;width=1280", Outcome::kInvalidArgument, 0, 0, "stoi"},
        {"EVT3;height=abc;width=xyz", Outcome::kInvalidArgument, 0, 0, "stoi"},
        {"EVT3;height=99999999999;width=x", Outcome::kOutOfRange, 0, 0, "stoi"},
        {"EVT3;height=720;width=", Outcome::kInvalidArgument, 0, 0, "stoi"},
        {"EVT3;height=720px;width= 1280", Outcome::kDecoder, 1280, 720, nullptr},
        {"EVT3;height=-1;width=+64", Outcome::kDecoder, 64, 65535, nullptr},
        {"EVT3;height=70000;width=1280", Outcome::kDecoder, 1280, 4464, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const RawEventStreamFormat format(c.text);
        try {
            std::unique_ptr<Decoder> decoder = DecoderFactory::createUniqueDecoder(format);
            if (c.outcome == Outcome::kNone) {
                EXPECT_EQ(decoder, nullptr);
                continue;
            }
            // Reaching this point in a case that expected an exception means nothing was thrown.
            ASSERT_EQ(c.outcome, Outcome::kDecoder) << "no exception";
            auto* evt3 = dynamic_cast<EVT3Decoder*>(decoder.get());
            ASSERT_NE(evt3, nullptr);
            // The size shows in what the decoder lets through: the last row and column, nothing past them.
            if (c.height > 4096 || c.width > 2048) continue;  // beyond what the words can address
            std::vector<Event2D> got;
            evt3->event_callback_ = [&](Event2D* f, Event2D* l) { got.insert(got.end(), f, l); };
            // For height 720 and width 1280, the first two words address row 719 and column 1279
            // and give one event. Column 1280, then row 720 with column 0, are each one past the
            // edge and must be dropped.
            std::vector<uint8_t> bytes = evt3Bytes({evt3Word(0x0, c.height - 1u), evt3Word(0x2, c.width - 1u),
                                                    evt3Word(0x2, c.width), evt3Word(0x0, c.height),
                                                    evt3Word(0x2, 0)});
            evt3->decode(bytes);
            // Exactly one event shows that both the last row and the last column are kept and that
            // nothing past them gets through.
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].x, c.width - 1);
            EXPECT_EQ(got[0].y, c.height - 1);
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(c.outcome, Outcome::kInvalidArgument);
            EXPECT_STREQ(e.what(), c.what);
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(c.outcome, Outcome::kOutOfRange);
            EXPECT_STREQ(e.what(), c.what);
        }
    }
}

}  // namespace
}  // namespace quorvix::test
