/*
 * Tells a served interrupt that carried a redirection from the other outcomes.
 */
#include "io/run/control_report.hpp"

namespace tavrin_core::io::run {

bool ControlEvent::redirected() const
{
    const auto* served = std::get_if<ControlServed>(&outcome);
    return served != nullptr && served->redirected;
}

}  // namespace tavrin_core::io::run
