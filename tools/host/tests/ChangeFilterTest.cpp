// Which delivered records the console reports: readTagBuffer answers a tag
// without news with one record of its current state, which must not be shown
// again and again, while every queued change must be.
#include <gtest/gtest.h>

#include <cmath>

#include "Poller.h"

namespace {

using host::ChangeFilter;
using Records = std::vector<ExternTagData>;

ExternTagData rec(double value, uint8_t quality, int64_t timestamp) { return ExternTagData{value, quality, timestamp}; }

// One delivery to the filter: the tag it is for, the records handed over, and how many of them
// must come back as news.
struct Step {
    const char* what;
    int tag;
    Records delivered;
    std::size_t reported;
};

// The steps build on each other, because one filter remembers what it last saw for each tag. A
// single record is compared with that memory, while a delivery of two counts in full: after good
// was seen, {good, changed} still gives 2. The last record of a delivery becomes the remembered
// one, so changed alone then gives 0.
TEST(ChangeFilter, ReportsChangesAndSkipsRepeatedCurrentState) {
    const ExternTagData initial = rec(0, 0x40, 1000);
    const ExternTagData good = rec(0, 0, 1100);
    const ExternTagData changed = rec(1, 0, 1200);
    // NaN never equals itself under ==, so the repeated NaN step fails if the filter compares
    // values with == alone. The last step differs from changed only in its timestamp, 1300 instead
    // of 1200, and that is enough to be news.
    const Step steps[] = {
        {.what = "first answer for a tag", .tag = 0, .delivered = {initial}, .reported = 1},
        {.what = "same state again: no news", .tag = 0, .delivered = {initial}, .reported = 0},
        {.what = "another tag's first answer", .tag = 1, .delivered = {initial}, .reported = 1},
        {.what = "quality turned good", .tag = 0, .delivered = {good}, .reported = 1},
        {.what = "two queued changes, the first equal to the last seen",
         .tag = 0,
         .delivered = {good, changed},
         .reported = 2},
        {.what = "current state after the queue was drained", .tag = 0, .delivered = {changed}, .reported = 0},
        {.what = "the other tag is unaffected", .tag = 1, .delivered = {initial}, .reported = 0},
        {.what = "nothing delivered", .tag = 0, .delivered = {}, .reported = 0},
        {.what = "a NaN output value repeated", .tag = 2, .delivered = {rec(NAN, 0x40, 900)}, .reported = 1},
        {.what = "  ... is still the same state", .tag = 2, .delivered = {rec(NAN, 0x40, 900)}, .reported = 0},
        {.what = "same value, new timestamp", .tag = 0, .delivered = {rec(1, 0, 1300)}, .reported = 1},
    };
    ChangeFilter filter;
    for (const Step& step : steps) {
        Records news = filter.news(step.tag, step.delivered);
        EXPECT_EQ(news.size(), step.reported) << step.what;
    }
}

TEST(ChangeFilter, ForgetMakesTheNextAnswerNewsAgain) {
    ChangeFilter filter;
    const Records state = {rec(1, 0, 5)};
    filter.news(3, state);
    filter.forget();
    EXPECT_EQ(filter.news(3, state).size(), 1u);
}

}  // namespace
