#pragma once

#include <string>
#include <variant>

namespace quorvel::report {

// Why a conversation's note channel stopped taking notes. Each variant
// holds one text; the written form is tagged by the variant's name.
struct ConversationCompleted {
    std::string completion_reason{};
    bool operator==(const ConversationCompleted&) const = default;
};

struct MemberSettled {
    std::string outcome{};
    bool operator==(const MemberSettled&) const = default;
};

struct NoConversation {
    std::string reason{};
    bool operator==(const NoConversation&) const = default;
};

using SettleCause = std::variant<ConversationCompleted, MemberSettled, NoConversation>;

}  // namespace quorvel::report
