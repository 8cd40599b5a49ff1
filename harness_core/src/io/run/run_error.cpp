#include "io/run/run_error.hpp"

namespace tavrin_core::io::run {

std::string RunError::message() const
{
    const auto& access = std::get<HistoryAccess>(kind);
    return "could not access history under `" + access.path + "`: " + access.error;
}

}  // namespace tavrin_core::io::run
