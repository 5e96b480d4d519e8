#include <quorvix/hal/tools/event_trail_filter/imx636_event_trail_filter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

namespace quorvix {
namespace {

// The rows are not typed again here: each obeys the relation below, which a
// wrong digit breaks. Read 2^presc / mult as a tick in microseconds, a fraction
// in lowest terms (mult odd): the tick grows with the threshold, the threshold
// spans fewer than 13.5 ticks, and dt_fifo_timeout follows the whole ticks k
// from there up to 13.5, as k ticks / 28.8 us - 4.6 to within 0.6.
TEST(StcThresholdTable, EveryRowFollowsTheFilterTiming) {
    ASSERT_EQ(stc_threshold_params.size(), 100u);
    int expected_threshold = 1;
    int64_t last_tick_num = 0;  // the previous tick as a fraction
    int64_t last_tick_den = 1;
    for (const auto& [threshold, values] : stc_threshold_params) {
        SCOPED_TRACE("threshold " + std::to_string(threshold));
        EXPECT_EQ(threshold, expected_threshold++);
        ASSERT_EQ(values.size(), 3u);
        const int presc = values.at("presc");
        const int mult = values.at("mult");
        const int timeout = values.at("dt_fifo_timeout");
        EXPECT_GE(presc, 9);
        EXPECT_LE(presc, 16);
        EXPECT_GE(mult, 1);
        EXPECT_LE(mult, 15);
        EXPECT_GE(timeout, 90);
        EXPECT_LE(timeout, 564);
        EXPECT_EQ(mult % 2, 1) << "mult " << mult;
        if (mult < 1 || presc < 0 || presc > 30) continue;

        const int64_t tick_num = int64_t{1} << presc;
        EXPECT_GE(tick_num * last_tick_den, last_tick_num * mult) << "the tick shrinks";
        last_tick_num = tick_num;
        last_tick_den = mult;

        // In half ticks: 13.5 ticks less the threshold, 1000 * threshold * mult / 2^presc ticks.
        const int64_t room = 27 * tick_num - 2000 * int64_t{threshold} * mult;
        EXPECT_GT(room, 0) << "the threshold spans 13.5 ticks or more";
        const int64_t k = (room + 2 * tick_num - 1) / (2 * tick_num);
        const double expected_timeout = static_cast<double>(k * tick_num) / mult / 28.8 - 4.6;
        EXPECT_LT(std::abs(timeout - expected_timeout), 0.6) << k << " ticks, about " << expected_timeout;
    }
}

// A few rows fixed outright: the timing above bounds every row but pins none.
TEST(StcThresholdTable, GivenRows) {
    struct Row {
        int threshold_ms, presc, mult, dt_fifo_timeout;
    };
    const Row rows[] = {{1, 12, 15, 90}, {10, 13, 9, 90}, {15, 12, 3, 138}, {16, 12, 3, 90}, {17, 12, 3, 90},
                        {100, 13, 1, 564}};
    for (const Row& row : rows) {
        const auto entry = stc_threshold_params.find(row.threshold_ms);
        ASSERT_NE(entry, stc_threshold_params.end()) << row.threshold_ms;
        const std::map<std::string, int> expected = {
            {"presc", row.presc}, {"mult", row.mult}, {"dt_fifo_timeout", row.dt_fifo_timeout}};
        EXPECT_EQ(entry->second, expected) << "threshold " << row.threshold_ms;
    }
}

TEST(StcThresholdTable, ValuesFitTheirFields) {
    for (const auto& [threshold, values] : stc_threshold_params) {
        EXPECT_LT(values.at("presc"), 1 << 5) << threshold;
        EXPECT_LT(values.at("mult"), 1 << 4) << threshold;
        EXPECT_LT(values.at("dt_fifo_timeout"), 1 << 12) << threshold;
    }
}

TEST(StcThresholdTable, LookupsNeverAddRows) {
    for (int threshold : {0, -1, 101, 1000}) {
        EXPECT_EQ(stc_threshold_params.find(threshold), stc_threshold_params.end()) << threshold;
        EXPECT_EQ(stc_threshold_params.count(threshold), 0u);
        EXPECT_THROW(stc_threshold_params.at(threshold), std::out_of_range);
    }
    const auto& row = stc_threshold_params.at(10);
    EXPECT_EQ(row.count("threshold"), 0u);
    EXPECT_THROW(row.at("Presc"), std::out_of_range);
    EXPECT_EQ(row.size(), 3u);
    EXPECT_EQ(stc_threshold_params.size(), 100u);
    EXPECT_EQ(stc_threshold_params.begin()->first, 1);
    EXPECT_EQ(stc_threshold_params.rbegin()->first, 100);
}

}  // namespace
}  // namespace quorvix
