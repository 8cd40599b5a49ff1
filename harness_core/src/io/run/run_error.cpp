#include "io/run/run_error.hpp"

namespace tavrin_core::io::run {

namespace {

struct Message {
    std::string operator()(const HistoryAccess& e) const
    {
        return "could not access history under `" + e.path + "`: " + e.error;
    }
    std::string operator()(const ConfigRead& e) const
    {
        return "could not read config file `" + e.path + "`: " + e.error;
    }
    std::string operator()(const ConfigInvalid& e) const
    {
        return "invalid config file `" + e.path + "`: " + e.message;
    }
    std::string operator()(const ConfigEnvOverride& e) const
    {
        return "invalid environment-variable config override: " + e.message;
    }
};

}  // namespace

std::string RunError::message() const
{
    return std::visit(Message{}, kind);
}

}  // namespace tavrin_core::io::run
