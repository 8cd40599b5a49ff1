// A resumed session's running totals turned into the turn's own usage.
#include <gtest/gtest.h>

#include <vector>

#include "domain/usage/running_totals.hpp"

namespace {

using tavrin_core::domain::usage::RunningTotals;
using tavrin_core::domain::usage::turn_usage;
using tavrin_core::domain::usage::Usage;

// A figure marked as a running total is reduced by the previous report. If one of them has shrunk,
// nothing is subtracted at all: in the shrunk cost case 0.5 is below 1.0, so the input stays 9000
// and does not become 9000 - 4068 = 4932.
TEST(RunningTotals, TheTurnsOwnUsageIsTheGrowthSinceThePreviousReport)
{
    // The flag left out keeps its default, which the cases expect to be off.
    const RunningTotals tokens{.tokens = true};
    const RunningTotals cost{.cost = true};
    const RunningTotals both{.tokens = true, .cost = true};
    struct Case {
        const char* name;
        Usage reported;
        Usage previous;
        RunningTotals totals;
        Usage expected;
    };
    // Usage is filled by position: input, output, cache read and cache write tokens, then the
    // cost. An absent figure differs from 0, so a row that expects `std::nullopt` fails on 0.
    const std::vector<Case> cases = {
        {"token totals less the previous ones", {6102, 168, 2400, 0, std::nullopt}, {4068, 112, 1600, 0, std::nullopt},
         tokens, {2034, 56, 800, 0, std::nullopt}},
        {"a session's cost less the previous one; the turn's own tokens stay", {1234, 56, 800, 120, 0.75},
         {2468, 112, 1600, 240, 0.5}, cost, {1234, 56, 800, 120, 0.25}},
        {"both", {10, 5, std::nullopt, std::nullopt, 3.0}, {4, 1, std::nullopt, std::nullopt, 1.0}, both,
         {6, 4, std::nullopt, std::nullopt, 2.0}},
        {"a figure the previous report lacked counts whole", {10, 5, 7, std::nullopt, std::nullopt},
         {4, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, tokens, {6, 5, 7, std::nullopt, std::nullopt}},
        {"a figure this report lacks stays absent", {10, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         {4, 1, 1, 1, 1.0}, both, {6, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
        {"no change is a turn of nothing", {10, 5, 0, 0, 1.5}, {10, 5, 0, 0, 1.5}, both, {0, 0, 0, 0, 0.0}},
        {"a shrunk token total counts the whole report", {3000, 400, 100, 0, 9.0}, {4068, 112, 1600, 0, 1.0}, both,
         {3000, 400, 100, 0, 9.0}},
        {"a shrunk cost counts the whole report", {9000, 400, 100, 0, 0.5}, {4068, 112, 1600, 0, 1.0}, both,
         {9000, 400, 100, 0, 0.5}},
        {"a figure that is the turn's own may go down", {100, 5, 0, 0, 2.0}, {4068, 112, 1600, 0, 1.0}, cost,
         {100, 5, 0, 0, 1.0}},
        {"per-turn figures are left alone", {100, 5, 0, 0, 2.0}, {50, 1, 0, 0, 1.0}, RunningTotals{},
         {100, 5, 0, 0, 2.0}},
    };
    // Costs are compared exactly, which works because values such as 0.75 - 0.5 = 0.25 have exact
    // binary forms. A new row needs such values too.
    for (const auto& c : cases) {
        EXPECT_EQ(turn_usage(c.reported, c.previous, c.totals), c.expected) << c.name;
    }
}

}  // namespace
