#pragma once

#include <optional>
#include <string>

namespace quorvel::report::notes {

// The party a note is meant for.
enum class Addressee { worker, supervisor, both };

// The party a note actually reached.
enum class DeliveryParty { worker, supervisor };

// A message handed into a running conversation.
struct Note {
    Addressee addressee = Addressee::both;
    std::string text{};
    std::optional<std::string> criterion{};  // an acceptance criterion the note adds

    bool operator==(const Note&) const = default;
};

struct DeliveredNote {
    Note note{};
    DeliveryParty delivered_to = DeliveryParty::worker;

    bool operator==(const DeliveredNote&) const = default;
};

}  // namespace quorvel::report::notes
