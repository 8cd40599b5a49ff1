/*
 * Checks the text built from delivered notes: a section for the worker, one for the supervisor,
 * and the list of added acceptance criteria. Expected results are put together from fixed blocks
 * plus one line per note, so a changed word, heading or blank line fails a test. A note's
 * addressee and the presence of a criterion decide which blocks it appears under. Blocks come in a
 * fixed order whatever the order of the notes, and notes keep their own order within a block.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/note_sections.hpp"

namespace {

using quorvel::engine::notes::criteria_section;
using quorvel::engine::notes::supervisor_section;
using quorvel::engine::notes::worker_section;
using quorvel::report::notes::Addressee;
using quorvel::report::notes::DeliveredNote;
using quorvel::report::notes::DeliveryParty;
using quorvel::report::notes::Note;

// The fixed blocks, written out independently of the code, with their sizes
// in bytes.
const std::string worker_own =
    "## Notes delivered to you during this run\n\nThe following were delivered to YOU, the worker, after this run "
    "began. Each is an update to your task and takes precedence over anything earlier that disagrees with it. Act "
    "on it as part of the work.\n";
// Heads the notes addressed to the supervisor alone. A note to both parties goes under
// `worker_own` instead and is not repeated here.
const std::string worker_relayed =
    "## Notes delivered to the supervisor during this run\n\nThe following were delivered to the SUPERVISOR, "
    "addressed to it and not to you. They are not an instruction to you: do not act on them directly. They are here "
    "so you can read the supervisor's response in light of what it was told.\n";
// Used for worker notes without a criterion; those with one go under the next block, whose wording
// points to the criteria list.
const std::string supervisor_relayed =
    "## Notes delivered to the worker during this run\n\nThe following were delivered to the WORKER, addressed to it "
    "and not to you. They report observed state and add no acceptance criteria. Judge the work against the "
    "completion criterion above; these are here so you can read what the worker did in light of what it was told.\n";
const std::string supervisor_relayed_criterion =
    "## Notes delivered to the worker during this run, which also added a criterion\n\nThe following were "
    "delivered to the WORKER, addressed to it and not to you. Each one also added an acceptance criterion, listed "
    "with the completion criterion above; the text here is what the worker was told, so you can read what it did in "
    "light of it. They are not an instruction to you: do not perform them yourself.\n";
// Heads the notes to the supervisor and those to both. Only under this heading do the lines carry
// an "(addressed to ...)" tag, since the two kinds are mixed here.
const std::string supervisor_own =
    "## Notes delivered to you during this run\n\nThe following were delivered to YOU, the supervisor. Where one is "
    "addressed to both parties it is an update to the worker's task as well, and any acceptance criterion it added "
    "is listed with the completion criterion above.\n";
// The escaped bytes are one UTF-8 dash, which counts as three of the 500 bytes checked below.
const std::string criteria =
    "## Additional acceptance criteria delivered during this run\n\nEach item below is an additional criterion about "
    "the FINISHED WORK, delivered into the worker's task after this run began. It is an update to the WORKER's task "
    "and is not an instruction to you: do not perform it yourself, and do not judge the worker on anything beyond "
    "it. Where an item names a mechanism rather than a property, judge the property that mechanism was serving "
    "\xE2\x80\x94 work that reached the same property another way has met it.\n";

// The delivery party is worker even for notes addressed to the supervisor, so differing results in
// these tests come from the addressee and the criterion alone.
DeliveredNote note(Addressee to, std::string text, std::optional<std::string> criterion = std::nullopt)
{
    return DeliveredNote{Note{to, std::move(text), std::move(criterion)}, DeliveryParty::worker};
}

TEST(NoteSections, FixedBlocksHaveTheirSizes)
{
    // These check the expected text itself and call no section function, so a slip made while
    // editing a block above shows up here by its size.
    EXPECT_EQ(worker_own.size(), 243u);
    EXPECT_EQ(worker_relayed.size(), 285u);
    EXPECT_EQ(supervisor_relayed.size(), 321u);
    EXPECT_EQ(supervisor_relayed_criterion.size(), 398u);
    EXPECT_EQ(supervisor_own.size(), 266u);
    EXPECT_EQ(criteria.size(), 500u);
}

// With no notes the two sections differ: the worker's is an empty string, while the supervisor's
// is absent, which the optional keeps apart from empty.
struct SectionCase {
    std::string name;
    std::vector<DeliveredNote> notes;
    std::string worker;
    std::optional<std::string> supervisor;
};

TEST(NoteSections, WorkerAndSupervisorSectionsAreByteExact)
{
    // Follows the note's text in the worker's section only. The supervisor's section leaves the
    // criterion's wording out.
    const std::string criterion_line =
        "\n  This note also added an acceptance criterion the finished work is judged against: ";
    // Each block ends in a newline and each item begins with one, which gives the blank line under
    // the heading. In "every group" the worker reads a, c and d in note order, then b under the
    // relayed heading. The supervisor gets a under the plain relay, c under the criterion relay,
    // and b and d under its own heading; d is not relayed as well, because it was addressed to
    // both.
    const std::vector<SectionCase> cases = {
        {"none", {}, "", std::nullopt},
        {"one worker note", {note(Addressee::worker, "use tabs")}, worker_own + "\n- use tabs\n",
         supervisor_relayed + "\n- use tabs\n"},
        {"worker note with a criterion",
         {note(Addressee::worker, "keep logs", "logs survive")},
         worker_own + "\n- keep logs" + criterion_line + "logs survive\n",
         supervisor_relayed_criterion + "\n- keep logs\n"},
        {"supervisor note",
         {note(Addressee::supervisor, "be strict")},
         worker_relayed + "\n- be strict\n",
         supervisor_own + "\n- (addressed to supervisor) be strict\n"},
        {"every group",
         {note(Addressee::worker, "a"), note(Addressee::supervisor, "b"), note(Addressee::worker, "c", "C"),
          note(Addressee::both, "d")},
         worker_own + "\n- a\n- c" + criterion_line + "C\n- d\n" + "\n" + worker_relayed + "\n- b\n",
         supervisor_relayed + "\n- a\n" + "\n" + supervisor_relayed_criterion + "\n- c\n" + "\n" + supervisor_own
             + "\n- (addressed to supervisor) b\n- (addressed to both) d\n"},
        {"criterion note and both", {note(Addressee::worker, "c", "C"), note(Addressee::both, "d")},
         worker_own + "\n- c" + criterion_line + "C\n- d\n",
         supervisor_relayed_criterion + "\n- c\n" + "\n" + supervisor_own + "\n- (addressed to both) d\n"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(worker_section(test.notes), test.worker) << test.name;
        // Comparing optionals makes an empty string a failure where no section is expected.
        EXPECT_EQ(supervisor_section(test.notes), test.supervisor) << test.name;
    }
}

TEST(NoteSections, CriteriaSectionAppendsNumberedCriteria)
{
    struct Case {
        std::string name;
        std::vector<std::string> criteria;
        std::optional<std::string> done_when;
        std::optional<std::string> expected;
    };
    std::vector<std::string> ten;
    std::string ten_items;
    // Builds "\n1. c1" up to "\n10. c10", which crosses from one digit to two and would expose
    // padded numbers. The list ends without a newline, unlike the note sections.
    for (int i = 1; i <= 10; ++i) {
        ten.push_back("c" + std::to_string(i));
        ten_items += "\n" + std::to_string(i) + ". c" + std::to_string(i);
    }
    // Without criteria, `done_when` comes back untouched, outer whitespace included. With
    // criteria, a present `done_when` is followed by "\n\n" and the heading block, so an empty one
    // yields a leading "\n\n" while a missing one yields none.
    const std::vector<Case> cases = {
        {"no criteria, no done_when", {}, std::nullopt, std::nullopt},
        {"no criteria keeps done_when exactly", {}, " tests pass \n", " tests pass \n"},
        {"criteria without done_when start with the heading", {"x"}, std::nullopt, criteria + "\n1. x"},
        {"criteria after done_when", {"x", "y"}, "tests pass", "tests pass\n\n" + criteria + "\n1. x\n2. y"},
        {"empty done_when still gets its blank line", {"x"}, "", "\n\n" + criteria + "\n1. x"},
        {"ten criteria without leading zeros", ten, std::nullopt, criteria + ten_items},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(criteria_section(test.criteria, test.done_when), test.expected) << test.name;
    }
}

}  // namespace
