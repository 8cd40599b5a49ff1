/*
 * Turns session-wide running totals back into one turn's own figures by subtracting the previous
 * report. The marked figures are first checked for a drop, which decides for the whole report;
 * only when none shrank are they reduced in a copy.
 */
#include "domain/usage/running_totals.hpp"

#include <optional>

namespace tavrin_core::domain::usage {

namespace {

template <class T>
bool went_down(const std::optional<T>& reported, const std::optional<T>& previous)
{
    // A figure absent on either side is no sign of a drop.
    return reported && previous && *reported < *previous;
}

template <class T>
void less_previous(std::optional<T>& reported, const std::optional<T>& previous)
{
    // Without a previous figure the reported one stands. The unsigned counts cannot wrap, because
    // `turn_usage` returns early on a drop: 150 after 100 gives 50, while 30 after 100 never gets
    // here.
    if (reported && previous) {
        *reported -= *previous;
    }
}

}  // namespace

Usage turn_usage(const Usage& reported, const Usage& previous, RunningTotals totals)
{
    // A total that shrank no longer counts from the previous report, so
    // nothing of the report can be taken as growth since then.
    const bool restarted =
        (totals.tokens && (went_down(reported.input_tokens, previous.input_tokens) ||
                           went_down(reported.output_tokens, previous.output_tokens) ||
                           went_down(reported.cache_read_tokens, previous.cache_read_tokens) ||
                           went_down(reported.cache_write_tokens, previous.cache_write_tokens))) ||
        (totals.cost && went_down(reported.cost_usd, previous.cost_usd));
    Usage own = reported;
    if (restarted) {
        return own;
    }
    if (totals.tokens) {
        less_previous(own.input_tokens, previous.input_tokens);
        less_previous(own.output_tokens, previous.output_tokens);
        less_previous(own.cache_read_tokens, previous.cache_read_tokens);
        less_previous(own.cache_write_tokens, previous.cache_write_tokens);
    }
    if (totals.cost) {
        less_previous(own.cost_usd, previous.cost_usd);
    }
    return own;
}

}  // namespace tavrin_core::domain::usage
