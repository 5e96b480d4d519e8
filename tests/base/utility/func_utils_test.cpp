/*
 * Tests func_utils helpers: local-time text parsing and formatting under fixed POSIX TZ rules,
 * zero-padded decimal and hex text, interface type names, byte swapping and big-endian reads, IPv4
 * parsing, validation and printing, a lower-bound search over event timestamps, and the USB
 * restart call's log line. The LocalTime fixture saves TZ in SetUp and restores it in TearDown.
 * Each time test picks its zone through zone(), which calls tzset so that the C library rereads TZ
 * before the conversions run.
 */
#include <quorvix/base/utility/func_utils.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvix {
namespace {

using Nanos = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Builds a system-clock time point from a nanosecond count, which may be negative.
Nanos at(long long ns) { return Nanos(std::chrono::nanoseconds(ns)); }

// Central European rules without depending on the zone database.
const char* const kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// A fixed offset of five and a half hours ahead of UTC with no daylight saving.
const char* const kKolkata = "IST-5:30";

constexpr long long kSecond = 1000000000LL;
constexpr long long kMarch1Noon = 1709294400LL;  // 2024-03-01 12:00:00 UTC
constexpr long long kJuly1Noon = 1719835200LL;   // 2024-07-01 12:00:00 UTC

// Runs each test in a known time zone and puts the previous one back.
class LocalTime : public ::testing::Test {
protected:
    // Records whether TZ existed at all, so TearDown can unset it rather than leave it set to an
    // empty value.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) saved_tz_ = tz;
    }
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // tzset makes the restored value take effect for later local-time conversions.
        tzset();
    }
    // Changes the zone for the rest of the test; TearDown undoes it.
    static void zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

TEST_F(LocalTime, ParseReadsLocalTimeInAndOutOfDaylightSaving) {
    struct Case {
        const char* tz;
        const char* text;
        long long utc_seconds;
    };
    // The expected UTC is local time minus the zone's offset: 3600 s in kBerlin's winter, 7200 s
    // in its summer, 19800 s in kKolkata. Leading blanks and trailing text after the seconds are
    // accepted.
    const std::vector<Case> cases = {
        {"UTC0", "2024-03-01 12:00:00", kMarch1Noon},
        {kBerlin, "2024-03-01 12:00:00", kMarch1Noon - 3600},
        {kBerlin, "2024-07-01 12:00:00", kJuly1Noon - 7200},
        {kKolkata, "2024-03-01 12:00:00", kMarch1Noon - 19800},
        {"UTC0", "  \t2024-03-01 12:00:00", kMarch1Noon},
        {"UTC0", "2024-03-01 12:00:00Z and more", kMarch1Noon},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.text);
        zone(c.tz);
        // The result is nanoseconds since the epoch.
        EXPECT_EQ(parseLocalTimeString(c.text), static_cast<uint64_t>(c.utc_seconds * kSecond));
    }
}

TEST_F(LocalTime, ParseTakesTheLeadingDigitsOfTheFraction) {
    zone("UTC0");
    struct Case {
        const char* fraction;
        long long micros;
    };
    const std::vector<Case> cases = {
        {".5", 500000},       {".1234567", 123456}, {".", 0},           {".000042", 42},
        {".12 UTC", 120000},  {".5Z", 500000},      {".5\r", 500000},   {".5\nnext line", 500000},
        {".999999", 999999},  {".\n", 0},
    };
    // Only the first six fraction digits count, as microseconds: ".5" gives 500000, ".1234567"
    // gives 123456, and a bare "." gives 0. Any non-digit, such as a blank, 'Z' or a line end,
    // stops the fraction.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fraction);
        std::string text = std::string("2024-03-01 12:00:00") + c.fraction;
        EXPECT_EQ(parseLocalTimeString(text), static_cast<uint64_t>(kMarch1Noon * kSecond + c.micros * 1000));
    }
}

TEST_F(LocalTime, ParseRejectsBadTexts) {
    zone("UTC0");
    // The empty text must throw invalid_argument with this exact message; the rethrow lets
    // EXPECT_THROW see the type.
    EXPECT_THROW(
        {
            try {
                parseLocalTimeString("");
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Time string is empty");
                throw;
            }
        },
        std::invalid_argument);
    struct Case {
        const char* text;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"2024/03/01 12:00:00", "Failed to parse time string: invalid format"},
        {"12:00:00", "Failed to parse time string: invalid format"},
        {"2024-13-01 12:00:00", "Failed to parse time string: invalid format"},
        {"2024-03-01 12:00:00.abc", "Invalid microsecond part"},
        {"2024-03-01 12:00:00.-5", "Invalid microsecond part"},
        {"2024-03-01 12:00:00. 5", "Invalid microsecond part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            parseLocalTimeString(c.text);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(LocalTime, TimePointTextIsLocalWithMicroseconds) {
    struct Case {
        const char* tz;
        long long ns;
        const char* text;
    };
    // Output keeps microseconds and drops the rest: 42999 ns past the second still prints .000042,
    // and -1 ns falls back to the previous second's .999999.
    const std::vector<Case> cases = {
        {"UTC0", 1738310709000042000LL, "2025-01-31 08:05:09.000042"},
        {kBerlin, 1738310709000042999LL, "2025-01-31 09:05:09.000042"},
        {kBerlin, kJuly1Noon * kSecond + 500000000LL, "2024-07-01 14:00:00.500000"},
        {kKolkata, kMarch1Noon * kSecond, "2024-03-01 17:30:00.000000"},
        {"UTC0", 0, "1970-01-01 00:00:00.000000"},
        {"UTC0", -1, "1969-12-31 23:59:59.999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        zone(c.tz);
        EXPECT_EQ(timePointToString(at(c.ns)), c.text);
    }
}

TEST_F(LocalTime, TextsReadBackToTheSameInstantInBothSeasons) {
    zone(kBerlin);
    // Winter, summer, and just after the repeated hour of the switch back to
    // winter time (within that hour a local text names two instants).
    for (long long ns : {kMarch1Noon * kSecond + 123456000LL, kJuly1Noon * kSecond + 654321000LL,
                         (1729990800LL + 3600) * kSecond + 1000LL}) {
        std::string text = timePointToString(at(ns));
        SCOPED_TRACE(text);
        // Each instant is a whole number of microseconds, which the text keeps, so the round trip
        // must be exact.
        EXPECT_EQ(parseLocalTimeString(text), static_cast<uint64_t>(ns));
    }
    auto before = std::chrono::system_clock::now();
    std::string now = getSysTime();
    auto after = std::chrono::system_clock::now();
    // getSysTime uses the same 26-character layout with six fractional digits.
    ASSERT_EQ(now.size(), 26u);
    auto us = [](std::chrono::system_clock::time_point t) {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
    };
    // Compared in microseconds because the text holds no finer digits.
    uint64_t read = parseLocalTimeString(now) / 1000;
    EXPECT_GE(read, us(before));
    EXPECT_LE(read, us(after));
}

TEST(FuncUtils, NumberTextsArePaddedWithZeros) {
    struct Case {
        std::string (*function)(int, int);
        int value, width;
        const char* text;
    };
    // intToString pads to the width and counts the sign as a character, so -5 at width 4 gives
    // "00-5"; a zero or negative width adds nothing. hexToString writes upper case, and -1 gives
    // its 32-bit pattern.
    const std::vector<Case> cases = {
        {intToString, 7, 2, "07"},      {intToString, 123, 2, "123"},       {intToString, 0, 3, "000"},
        {intToString, -5, 4, "00-5"},   {intToString, 42, 0, "42"},          {intToString, 5, -3, "5"},
        {hexToString, 0x6800, 4, "6800"}, {hexToString, 10, 2, "0A"},        {hexToString, 255, 4, "00FF"},
        {hexToString, -1, 2, "FFFFFFFF"}, {hexToString, 0xABCDE, 2, "ABCDE"}, {hexToString, 0, 1, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.function(c.value, c.width), c.text);
    }
}

TEST(FuncUtils, InterfaceTypeNames) {
    EXPECT_EQ(interfaceTypetoString(InterfaceType::USB), "USB");
    // Only USB has a name here; MIPI and an out-of-range value both give UNDEFINED.
    EXPECT_EQ(interfaceTypetoString(InterfaceType::MIPI), "UNDEFINED");
    EXPECT_EQ(interfaceTypetoString(static_cast<InterfaceType>(7)), "UNDEFINED");
}

TEST(FuncUtils, ByteOrder) {
    struct Case {
        std::vector<uint8_t> in, out;
    };
    const std::vector<Case> cases = {
        {{}, {}}, {{1}, {1}}, {{1, 2, 3}, {2, 1, 3}}, {{1, 2, 3, 4}, {2, 1, 4, 3}},
    };
    // The case is copied, so each conversion works on its own vector. Pairs of bytes are swapped
    // and an odd last byte stays put, as in {1,2,3} to {2,1,3}.
    for (auto c : cases) {
        convertEndian(c.in);
        EXPECT_EQ(c.in, c.out);
    }
    const uint8_t bytes[4] = {0x12, 0x34, 0xAB, 0xCD};
    // Big-endian: the first byte is the most significant.
    EXPECT_EQ(bufToU32BE(bytes), 0x1234ABCDu);
}

TEST(FuncUtils, StringToIPKeepsTheLowByteOfEachPart) {
    struct Case {
        const char* text;
        uint32_t address;
    };
    const std::vector<Case> cases = {
        {"192.168.1.10", 0xC0A8010Au}, {"1.2.3", 0x01020300u},  {"300.1.1.1", 0x2C010101u},
        {"1.2.3.4.5", 0x01020304u},    {"1.2.3.4.x", 0x01020304u}, {"1.2.3.", 0x01020300u},
        {"", 0u},                      {" 7.8.9.10", 0x0708090Au}, {"1x.2.3.4", 0x01020304u},
    };
    // Each dot-separated part keeps only its low byte, so 300 gives 0x2C (44). Missing parts are
    // 0, parts past the fourth are ignored, and a part is read from its leading digits, as "1x"
    // gives 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stringToIP(c.text), c.address);
    }
    // A part with no digits throws invalid_argument, and a part too large to convert throws
    // out_of_range.
    EXPECT_THROW(stringToIP("1..2.3"), std::invalid_argument);
    EXPECT_THROW(stringToIP("a.b.c.d"), std::invalid_argument);
    EXPECT_THROW(stringToIP("99999999999.1.1.1"), std::out_of_range);
}

TEST(FuncUtils, IsValidIPAcceptsOnlyTheStrictForm) {
    struct Case {
        const char* text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"192.168.1.10", true}, {"0.0.0.0", true},     {"255.255.255.255", true}, {"1.2.3.4.", true},
        {"192.168.01.10", false}, {"1.2.3", false},    {"1.2.3.4.5", false},      {"1.2.3.256", false},
        {"1..2.3", false},      {"", false},           {"1.2.3.+4", false},       {" 1.2.3.4", false},
        {"1.2.3.4a", false},    {"1.2.3.99999999999", false}, {"1.2.3.0004", false}, {".1.2.3.4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Strict form: four parts of digits only, each 0 to 255 and without leading zeros, sign or
        // blanks; a single trailing dot is still accepted.
        EXPECT_EQ(isValidIP(c.text), c.valid);
    }
}

TEST(FuncUtils, IPTexts) {
    const uint8_t bytes[4] = {10, 0, 255, 7};
    EXPECT_EQ(ipToString(bytes), "10.0.255.7");
    EXPECT_EQ(ipToString(0xC0A8010Au), "192.168.1.10");
    EXPECT_EQ(ipToString(0u), "0.0.0.0");
    // For a text in the strict form, stringToIP followed by ipToString gives back the same text.
    EXPECT_EQ(ipToString(stringToIP("172.16.254.1")), "172.16.254.1");
}

TEST(FuncUtils, BinarySearchTimestampFindsTheLowerBound) {
    std::vector<Event2D> events;
    // Timestamps in ascending order with a run of three equal ones.
    for (uint64_t t : {10, 20, 20, 20, 30, 40}) events.emplace_back(0, 0, 0, t);
    Event2D* first = events.data();
    Event2D* last = first + events.size();
    struct Case {
        uint64_t target;
        long index;
    };
    // Lower bound: the first event whose timestamp is not below the target; 20 finds index 1, the
    // first of the three 20s, 21 finds 4, and 41 gives last.
    for (Case c : {Case{0, 0}, Case{10, 0}, Case{11, 1}, Case{20, 1}, Case{21, 4}, Case{40, 5}, Case{41, 6}}) {
        EXPECT_EQ(binarySearchTimestamp(c.target, first, last) - first, c.index) << c.target;
    }
    // An empty range returns its start.
    EXPECT_EQ(binarySearchTimestamp(5, first, first), first);
    EXPECT_EQ(binarySearchTimestamp(UINT64_MAX, first, last), last);
}

TEST(FuncUtils, RestartUSBDeviceOnlyLogs) {
    ::testing::internal::CaptureStderr();
    bool result = restartUSBDevice(0x04b4, 0x00f4);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(result);
    // The call reports failure and writes one info line with both ids as four lowercase hex
    // digits.
    EXPECT_NE(err.find("INFO| Restart USB device: 04b4:00f4\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace quorvix
