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

struct Step {
    const char* what;
    int tag;
    Records delivered;
    std::size_t reported;
};

TEST(ChangeFilter, ReportsChangesAndSkipsRepeatedCurrentState) {
    const ExternTagData initial = rec(0, 0x40, 1000);
    const ExternTagData good = rec(0, 0, 1100);
    const ExternTagData changed = rec(1, 0, 1200);
    const Step steps[] = {
        {"first answer for a tag", 0, {initial}, 1},
        {"same state again: no news", 0, {initial}, 0},
        {"another tag's first answer", 1, {initial}, 1},
        {"quality turned good", 0, {good}, 1},
        {"two queued changes, the first equal to the last seen", 0, {good, changed}, 2},
        {"current state after the queue was drained", 0, {changed}, 0},
        {"the other tag is unaffected", 1, {initial}, 0},
        {"nothing delivered", 0, {}, 0},
        {"a NaN output value repeated", 2, {rec(NAN, 0x40, 900)}, 1},
        {"  ... is still the same state", 2, {rec(NAN, 0x40, 900)}, 0},
        {"same value, new timestamp", 0, {rec(1, 0, 1300)}, 1},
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
