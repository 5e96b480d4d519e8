#include <quorvix/hal/tools/event_trail_filter/imx636_event_trail_filter.h>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace quorvix {
namespace {

TEST(StcThresholdTable, HoldsEveryRow) {
    struct Row {
        int threshold_ms, presc, mult, dt_fifo_timeout;
    };
    const Row rows[] = {
        {1, 12, 15, 90},
        {2, 10, 3, 90},
        {3, 11, 5, 95},
        {4, 9, 1, 102},
        {5, 13, 15, 90},
        {6, 11, 3, 114},
        {7, 11, 3, 90},
        {8, 12, 5, 109},
        {9, 13, 9, 122},
        {10, 13, 9, 90},
        {11, 10, 1, 102},
        {12, 14, 15, 109},
        {13, 13, 7, 117},
        {14, 14, 13, 127},
        {15, 12, 3, 138},
        {16, 12, 3, 90},
        {17, 12, 3, 90},
        {18, 14, 11, 99},
        {19, 13, 5, 109},
        {20, 13, 5, 109},
        {21, 14, 9, 122},
        {22, 14, 9, 122},
        {23, 11, 1, 209},
        {24, 11, 1, 138},
        {25, 11, 1, 138},
        {26, 15, 15, 147},
        {27, 15, 15, 147},
        {28, 14, 7, 158},
        {29, 14, 7, 158},
        {30, 15, 13, 170},
        {31, 15, 13, 170},
        {32, 13, 3, 185},
        {33, 13, 3, 185},
        {34, 13, 3, 185},
        {35, 13, 3, 90},
        {36, 13, 3, 90},
        {37, 15, 11, 202},
        {38, 15, 11, 99},
        {39, 15, 11, 99},
        {40, 15, 11, 99},
        {41, 14, 5, 109},
        {42, 14, 5, 109},
        {43, 14, 5, 109},
        {44, 14, 5, 109},
        {45, 15, 9, 248},
        {46, 15, 9, 122},
        {47, 15, 9, 122},
        {48, 15, 9, 122},
        {49, 15, 9, 122},
        {50, 12, 1, 280},
        {51, 12, 1, 280},
        {52, 12, 1, 138},
        {53, 12, 1, 138},
        {54, 12, 1, 138},
        {55, 12, 1, 138},
        {56, 16, 15, 147},
        {57, 16, 15, 147},
        {58, 16, 15, 147},
        {59, 15, 7, 158},
        {60, 15, 7, 158},
        {61, 15, 7, 158},
        {62, 15, 7, 158},
        {63, 15, 7, 158},
        {64, 16, 13, 171},
        {65, 16, 13, 171},
        {66, 16, 13, 171},
        {67, 16, 13, 171},
        {68, 16, 13, 171},
        {69, 14, 3, 185},
        {70, 14, 3, 185},
        {71, 14, 3, 185},
        {72, 14, 3, 185},
        {73, 14, 3, 185},
        {74, 16, 11, 409},
        {75, 16, 11, 202},
        {76, 16, 11, 202},
        {77, 16, 11, 202},
        {78, 16, 11, 202},
        {79, 16, 11, 202},
        {80, 16, 11, 202},
        {81, 15, 5, 451},
        {82, 15, 5, 223},
        {83, 15, 5, 223},
        {84, 15, 5, 223},
        {85, 15, 5, 223},
        {86, 15, 5, 223},
        {87, 15, 5, 223},
        {88, 15, 5, 223},
        {89, 16, 9, 501},
        {90, 16, 9, 501},
        {91, 16, 9, 501},
        {92, 16, 9, 248},
        {93, 16, 9, 248},
        {94, 16, 9, 248},
        {95, 16, 9, 248},
        {96, 16, 9, 248},
        {97, 16, 9, 248},
        {98, 16, 9, 248},
        {99, 13, 1, 564},
        {100, 13, 1, 564},
    };
    ASSERT_EQ(stc_threshold_params.size(), 100u);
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
