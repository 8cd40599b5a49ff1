#pragma once

#include <string>

namespace quorvel::skill {

// The worker agent's framing that a run carries and providers pass on.
struct SkillRef {
    std::string name;
    std::string path;
    std::string instructions;

    bool operator==(const SkillRef&) const = default;
};

}  // namespace quorvel::skill
