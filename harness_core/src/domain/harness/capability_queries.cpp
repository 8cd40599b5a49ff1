/*
 * Answers capability questions by filtering the harness registry with one predicate per query, so
 * a harness's descriptor alone decides where it appears.
 */
#include "domain/harness/capability_queries.hpp"

#include <fmt/format.h>

#include "domain/harness/harness_descriptor.hpp"

namespace tavrin_core::domain::harness {

namespace {

// The views point at the registry's static text, so they stay valid after the vector is gone.
template <class Test>
std::vector<std::string_view> ids_where(Test test)
{
    std::vector<std::string_view> ids;
    for (const HarnessDescriptor& descriptor : registry()) {
        if (test(descriptor)) {
            ids.push_back(descriptor.id);
        }
    }
    return ids;
}

}  // namespace

std::vector<std::string_view> session_capable_ids()
{
    return ids_where([](const HarnessDescriptor& d) { return !d.session_formats.empty(); });
}

std::vector<std::string_view> fork_capable_ids()
{
    return ids_where([](const HarnessDescriptor& d) { return d.supports_fork; });
}

std::vector<std::string_view> control_resume_ids()
{
    // The presence test must come before the dereference: qwen and cursor hold no control shape.
    return ids_where([](const HarnessDescriptor& d) { return d.control && resumes_under_control(*d.control); });
}

std::string control_resume_list()
{
    const auto ids = control_resume_ids();
    // With the present registry this gives "claude-code, codex".
    return ids.empty() ? std::string("none") : fmt::to_string(fmt::join(ids, ", "));
}

}  // namespace tavrin_core::domain::harness
