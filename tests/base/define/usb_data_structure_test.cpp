/*
 * Tests the USB control frame: an 8-byte header of property and size words, then little-endian
 * 32-bit payload words. Reads are bounds-checked. swapReqAndAnswer exchanges the request bytes
 * with an answer and validates it, logging the reason for each rejection. StringsCtrlFrame cases
 * check that NUL-separated strings come back as pushed and that malformed answers give an empty
 * list with a logged reason.
 */
#include <quorvix/base/define/usb_data_structure.h>

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvix {
namespace {

using test::contains;
using test::LogCapture;

// Lays out each word as four little-endian bytes, e.g. 0x1234 becomes 34 12 00 00.
std::vector<uint8_t> bytesOf(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    return bytes;
}

// The header is 8 bytes: the property word first, then a size word that is 0 with no payload.
TEST(CtrlFrameTest, NewFrameIsTheHeaderOnly) {
    CtrlFrame frame(CMD_GET_FIRMWARE_VERSION);
    EXPECT_EQ(frame.frameSize(), 8u);
    EXPECT_EQ(frame.payloadSize(), 0u);
    const uint8_t* bytes = frame.frame();
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{0x79, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(frame.getProperty(), 0x79u);
}

// The size word counts payload bytes only, so three words give 12 in a 20-byte frame. It is filled
// in by frame(), not by pushBack32.
TEST(CtrlFrameTest, SizeWordIsWrittenWhenTheBytesAreTaken) {
    CtrlFrame frame(CMD_READ_REGISTER);
    frame.pushBack32({0, 0x1234, 1});
    EXPECT_EQ(frame.frameSize(), 20u);
    // Before frame() the size word is still 0.
    EXPECT_EQ(frame.payload()[-4], 0);
    const uint8_t* bytes = frame.frame();
    EXPECT_EQ(bytes[4], 12);
    EXPECT_EQ(std::vector<uint8_t>(bytes + 8, bytes + 20), bytesOf({0, 0x1234, 1}));
}

TEST(CtrlFrameTest, PushBack32IsLittleEndian) {
    CtrlFrame frame(1);
    frame.pushBack32(CMD_WRITE_REGISTER);
    const uint8_t* bytes = frame.frame();
    EXPECT_EQ(std::vector<uint8_t>(bytes + 8, bytes + 12), (std::vector<uint8_t>{0x02, 0x01, 0x01, 0x40}));
}

// get32 and get64 index by word; get64(1) joins words 2 and 3 with word 3 low, giving
// 0x0000000400000003. An index of size_t(-1) must not wrap back into range.
TEST(CtrlFrameTest, ReadsPastThePayloadThrow) {
    CtrlFrame empty(1);
    EXPECT_THROW(empty.get32(0), std::range_error);
    CtrlFrame four(1);
    four.pushBack32(7);
    EXPECT_EQ(four.get32(0), 7u);
    EXPECT_THROW(four.get64(0), std::range_error);
    EXPECT_THROW(four.get32(static_cast<std::size_t>(-1)), std::range_error);
    CtrlFrame sixteen(1);
    sixteen.pushBack32({1, 2, 3, 4});
    EXPECT_EQ(sixteen.get64(1), 0x0000000400000003ull);
    EXPECT_THROW(sixteen.get64(2), std::range_error);
    try {
        empty.get32(0);
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "Ctrl frame vect index out of range");
    }
}

struct AnswerCase {
    const char* name;
    uint32_t request;
    std::vector<uint8_t> answer;
    bool ok;
    const char* line;  // expected log text, empty for none
};

class SwapTest : public testing::TestWithParam<AnswerCase> {};

// Each case runs a three-word request against a prepared answer, then compares the log and the
// frame's state.
TEST_P(SwapTest, ChecksTheAnswer) {
    const AnswerCase& c = GetParam();
    CtrlFrame frame(c.request);
    frame.pushBack32({0, 0x10, 1});
    const std::vector<uint8_t> request(frame.frame(), frame.frame() + frame.frameSize());
    std::vector<uint8_t> answer = c.answer;
    LogCapture log;
    EXPECT_EQ(frame.swapReqAndAnswer(answer), c.ok);
    const std::string text = log.stop();
    // An empty expected line means no log output at all.
    if (*c.line) {
        EXPECT_TRUE(contains(text, c.line)) << text;
    } else {
        EXPECT_EQ(text, "");
    }
    // Whatever the checks say, the frame holds the answer and the caller the request.
    EXPECT_EQ(answer, request);
    EXPECT_EQ(frame.frameSize(), c.answer.size());
    uint32_t word0 = 0;
    // Builds the expected property from the first up to four answer bytes, so an empty answer
    // expects 0.
    for (std::size_t i = 0; i < 4 && i < c.answer.size(); ++i) word0 |= uint32_t(c.answer[i]) << (8 * i);
    EXPECT_EQ(frame.getProperty(), word0);
}

// The size check compares the size word with the answer length minus 8: a size word of 8 in 12
// bytes gives got 4, four bytes give -4 and no bytes -8. A property with only the top bit set
// means not implemented for any request, request 0 included. The request with the top bit added
// means failed. Properties print as signed decimals, so 0xC0000000 shows as -1073741824.
INSTANTIATE_TEST_SUITE_P(
    Answers, SwapTest,
    testing::Values(
        AnswerCase{"Good", CMD_READ_REGISTER, bytesOf({CMD_READ_REGISTER, 12, 0, 0x10, 5}), true, ""},
        AnswerCase{"SizeWordTooLarge", CMD_READ_REGISTER, bytesOf({CMD_READ_REGISTER, 8, 0}), false,
                   "size mismatch; expected 8, got 4"},
        AnswerCase{"FourBytes", CMD_READ_REGISTER, bytesOf({CMD_READ_REGISTER}), false,
                   "size mismatch; expected 0, got -4"},
        AnswerCase{"Empty", CMD_READ_REGISTER, {}, false, "size mismatch; expected 0, got -8"},
        AnswerCase{"NotImplemented", CMD_READ_REGISTER, bytesOf({0x80000000, 0}), false, "command not implemented"},
        AnswerCase{"NotImplementedForZero", 0, bytesOf({0x80000000, 0}), false, "command not implemented"},
        AnswerCase{"Failed", CMD_READ_REGISTER, bytesOf({CMD_READ_REGISTER | 0x80000000, 0}), false,
                   "command failed"},
        AnswerCase{"OtherCommand", CMD_READ_REGISTER, bytesOf({CMD_GET_FIRMWARE_VERSION, 4, 0x10203}), false,
                   "property mismatch; expected 65794, got 121"},
        AnswerCase{"SignedNumbers", CMD_WRITE_REGISTER, bytesOf({0xC0000000, 0}), false,
                   "property mismatch; expected 1073807618, got -1073741824"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// A four-byte answer leaves the frame shorter than its header, so every accessor that needs the
// size word throws length_error.
TEST(CtrlFrameTest, ShortAnswerThrowsOnSizeAccess) {
    CtrlFrame frame(CMD_GET_SERIAL);
    std::vector<uint8_t> answer = {0x72, 0, 0, 0};
    LogCapture log;
    EXPECT_FALSE(frame.swapReqAndAnswer(answer));
    log.stop();
    EXPECT_THROW(frame.payloadSize(), std::length_error);
    EXPECT_THROW(frame.updateSize(), std::length_error);
    EXPECT_THROW(frame.frame(), std::length_error);
    EXPECT_THROW(frame.get32(0), std::length_error);
}

// The second constructor argument becomes payload word 0; each pushed string ends at a NUL, so the
// empty string comes back as an empty entry.
TEST(StringsCtrlFrameTest, SplitsAtEveryNul) {
    StringsCtrlFrame frame(1, 5);
    frame.pushBack("ab");
    frame.pushBack("");
    frame.pushBack("c");
    EXPECT_EQ(frame.get32(0), 5u);
    EXPECT_EQ(frame.getStrings(), (std::vector<std::string>{"ab", "", "c"}));
}

struct StringsCase {
    const char* name;
    std::vector<uint8_t> frame;
    std::vector<const char*> lines;
};

class StringsFailureTest : public testing::TestWithParam<StringsCase> {};

// Takes raw bytes into a StringsCtrlFrame through the answer path.
TEST_P(StringsFailureTest, AnswersEmpty) {
    const StringsCase& c = GetParam();
    StringsCtrlFrame frame(1, 5);
    std::vector<uint8_t> answer = c.frame;
    LogCapture log;
    frame.swapReqAndAnswer(answer);
    log.stop();
    // A second capture starts here so that only what getStrings logs is matched against the
    // expected lines.
    LogCapture strings_log;
    EXPECT_TRUE(frame.getStrings().empty());
    const std::string text = strings_log.stop();
    for (const char* line : c.lines) EXPECT_TRUE(contains(text, line)) << text;
}

// ExactlyTwelve has a header and one word with no byte left for a terminator; NotTerminated ends
// in 'a','b' without a NUL; five bytes trigger both messages; an empty answer is too short.
INSTANTIATE_TEST_SUITE_P(
    Frames, StringsFailureTest,
    testing::Values(StringsCase{"ExactlyTwelve", bytesOf({1, 4, 5}), {"TZ_TOO_SHORT, not enough space for NULL terminator"}},
                    StringsCase{"NotTerminated", {1, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 'a', 'b'},
                                {"TZ_INVALID_ANSWER, compatible string shall be NULL-terminated"}},
                    StringsCase{"TooShortAndNotTerminated", {1, 0, 0, 0, 1}, {"TZ_TOO_SHORT", "TZ_INVALID_ANSWER"}},
                    StringsCase{"NoByte", {}, {"TZ_TOO_SHORT"}}),
    [](const testing::TestParamInfo<StringsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvix
