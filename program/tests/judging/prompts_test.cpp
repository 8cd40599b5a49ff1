/*
 * Checks the texts sent to judges, assessors and supervisors. Whole prompts and mode contracts are
 * compared with golden files, while number formats, tool summaries, transcripts and notes are
 * checked on small inputs. The ArtifactListing tests build a scratch tree with controlled
 * modification times and read the listing back out of evidence_section. Most checks are exact to
 * the character, so a change of wording or spacing in the builders also needs the golden files or
 * the strings here changed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command/scratch.hpp"
#include "engine/note_sections.hpp"
#include "judging/prompts.hpp"

namespace {

using namespace quorvel;
using judging::JudgeFraming;
using provider::EvidenceContext;
namespace fs = std::filesystem;

// Read in binary mode so that line ends reach the comparison unchanged. A file that can't be
// opened gives an empty string, which shows up as a mismatch and not as an exception.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(FIXTURES_DIR) + "/judging/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

report::ToolEvent event(std::string kind, std::optional<std::string> name,
                        std::optional<nlohmann::ordered_json> input)
{
    report::ToolEvent made;
    made.kind = std::move(kind);
    made.name = std::move(name);
    made.input = std::move(input);
    return made;
}

// Two turns with a tool call (non-ASCII input, a float) and a nameless event.
std::vector<report::Message> conversation()
{
    // ordered_json keeps the order of insertion, so `path` comes before `limit`; the default JSON
    // type would sort them the other way.
    nlohmann::ordered_json input;
    input["path"] = "src/\u00e4.rs";
    input["limit"] = 7.5;
    return {
        {report::Role::user, "fix the bug", {}},
        {report::Role::assistant,
         "done \u2014 see below",
         {event("tool_call", "read_file", input), event("tool_result", std::nullopt, std::nullopt)}},
        {report::Role::user, "thanks", {}},
    };
}

TEST(JudgePrompts, MatchTheGoldenTexts)
{
    const auto messages = conversation();
    const EvidenceContext tree{{"/h/one.jsonl", "rel/two.jsonl"}, {}, "/work/tree"};

    provider::SupervisorRequest supervision;
    supervision.task = "fix the bug";
    supervision.persona = "a terse lead";

    struct Case {
        std::string file;
        std::string built;
    };
    // The two framing members vary between cases: the mode is absent, `plan`, `READ-ONLY` or
    // `auto`, and the instructions are padded with blanks, absent, blank or plain.
    const std::vector<Case> cases{
        {"judge_boolean.txt",
         judging::judge_prompt({"the bug is fixed", report::JudgeKind::boolean, std::nullopt}, messages, tree,
                               JudgeFraming{std::nullopt, "  Be strict about tests.\n "})},
        {"judge_numeric.txt",
         judging::judge_prompt({"tidiness", report::JudgeKind::numeric, provider::Scale{1.0, 2.5}}, {}, {},
                               JudgeFraming{"plan", std::nullopt})},
        {"assessment.txt",
         judging::assessment_prompt("what is left?", messages, EvidenceContext{{}, {}, "/work/tree"},
                                    JudgeFraming{"READ-ONLY", " \t"})},
        {"supervisor.txt",
         judging::supervisor_prompt(supervision, messages, EvidenceContext{{"/h/one.jsonl"}, {}, "/work/tree"},
                                    JudgeFraming{"auto", "Check the tests."})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.built, fixture(c.file)) << c.file;
    }
}

TEST(JudgePrompts, ContractFollowsTheModeWordExactly)
{
    // The golden file holds the contracts of these modes, in this order.
    const std::vector<std::string> modes{"default", "bypass", "plan", "edit", "auto", "Plan"};
    const std::string golden = fixture("mode_contracts.txt");
    std::vector<std::string> expected;
    // Splits the golden text at blank lines, so a contract must not contain one itself. For the
    // last block `end` is npos, and substr then takes everything up to the end of the text.
    for (std::size_t start = 0;;) {
        const std::size_t end = golden.find("\n\n", start);
        expected.push_back(golden.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 2;
    }
    // Guards the indexing below: a missing or badly split golden file would otherwise lead to
    // reads past the end of `expected`.
    ASSERT_EQ(expected.size(), modes.size());

    // Keeps the part of the section before its worktree line, which is the contract alone.
    const auto contract_of = [](const std::optional<std::string>& mode) {
        const std::string section = judging::evidence_section({}, mode);
        return section.substr(0, section.find("\nWorktree: "));
    };
    for (std::size_t i = 0; i < modes.size(); ++i) {
        EXPECT_EQ(contract_of(modes[i]), expected[i]) << modes[i];
    }
    // An absent mode and the word `read-only` share one contract, the enforced one.
    EXPECT_EQ(contract_of("read-only"), contract_of(std::nullopt));
    EXPECT_TRUE(contract_of(std::nullopt).starts_with("EVIDENCE CONTRACT (READ-ONLY, ENFORCED)\n"));
}

TEST(JudgePrompts, NumericScaleDefaultsAndNumberForms)
{
    struct Case {
        std::optional<provider::Scale> scale;
        std::string range;
    };
    // Without a scale the range is 0 to 10. Whole numbers are printed without a decimal point and
    // large ones without an exponent: 1e20 becomes a 1 followed by 20 zeros.
    const std::vector<Case> cases{
        {std::nullopt, "from 0 to 10 (inclusive)"},
        {provider::Scale{1.0, 5.0}, "from 1 to 5 (inclusive)"},
        {provider::Scale{0.25, 1e20}, "from 0.25 to 100000000000000000000 (inclusive)"},
    };
    for (const auto& c : cases) {
        const std::string prompt =
            judging::judge_prompt({"x", report::JudgeKind::numeric, c.scale}, {}, {}, JudgeFraming{});
        EXPECT_NE(prompt.find("on a scale " + c.range), std::string::npos) << c.range;
    }
}

TEST(JudgePrompts, ToolSummaries)
{
    const std::string two_hundred(198, 'a');  // with its quotes: 200 characters
    std::string wide;
    // Builds 198 characters of two bytes each, 396 bytes in all, so a limit counted in bytes would
    // cut far too early.
    for (int i = 0; i < 198; ++i) {
        wide += "\u00e9";
    }
    struct Case {
        std::string name;
        report::ToolEvent event;
        std::string summary;
    };
    // The limit is 200 characters of the input's JSON text, quotes included. With 199 letters the
    // text is 201 long: the opening quote and all the letters are kept, and the closing quote
    // gives way to the ellipsis. In the last case 200 letters make 202 characters, so the quote
    // and 199 letters remain. The event's kind is used as the label only if it has no name.
    const std::vector<Case> cases{
        {"no name, no input", event("tool_result", std::nullopt, std::nullopt), "tool_result"},
        {"name without input", event("tool_call", "Bash", std::nullopt), "Bash"},
        {"kind labels an input", event("tool_call", std::nullopt, nlohmann::ordered_json{{"b", 1}, {"a", true}}),
         "tool_call({\"b\":1,\"a\":true})"},
        {"200 characters whole", event("k", "W", two_hundred), "W(\"" + two_hundred + "\")"},
        {"201 characters cut", event("k", "W", two_hundred + "b"), "W(\"" + two_hundred + "b\u2026)"},
        {"a cut counts characters, not bytes", event("k", "W", wide + "\u00e9\u00e9"),
         "W(\"" + wide + "\u00e9\u2026)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judging::prompt_summary(c.event), c.summary) << c.name;
    }
}

TEST(JudgePrompts, TranscriptWithAndWithoutToolLines)
{
    const auto messages = conversation();
    std::vector<report::Message> with_system{{report::Role::system, "be brief", {}}};
    // Messages are joined by line breaks with none at the end, and an empty conversation gives an
    // empty string.
    EXPECT_EQ(judging::render_transcript(with_system, judging::ToolLines::shown), "System: be brief");
    EXPECT_EQ(judging::render_transcript({}, judging::ToolLines::shown), "");
    EXPECT_EQ(judging::render_transcript(messages, judging::ToolLines::hidden),
              "User: fix the bug\nAssistant: done \u2014 see below\nUser: thanks");
}

TEST(JudgePrompts, SupervisorCriterionAndNotes)
{
    provider::SupervisorRequest request;
    request.task = "t";
    request.persona = "p";
    // With the section set to an empty text the heading still appears, which accounts for the run
    // of line breaks expected below.
    request.criteria_section = "";
    report::notes::Note note;
    note.addressee = report::notes::Addressee::supervisor;
    note.text = "mind the docs";
    request.notes.push_back({note, report::notes::DeliveryParty::supervisor});

    const std::string prompt = judging::supervisor_prompt(request, {}, {}, JudgeFraming{});
    // The notes are rendered by the same function the engine offers, so this test fixes their
    // place in the prompt and not their wording.
    const std::string notes = *engine::notes::supervisor_section(request.notes);
    EXPECT_NE(prompt.find("Completion criterion:\n\n\n" + notes + "\nEVIDENCE CONTRACT (READ-ONLY, ENFORCED)\n"),
              std::string::npos)
        << prompt;
    EXPECT_TRUE(prompt.ends_with("with the reason instead.")) << "no instructions, no trailing line break";
}

// Artifact listings: a scratch tree whose files get fixed modification times.
class ArtifactListing : public ::testing::Test {
protected:
    // A larger age means an older file. The time must be set after the write, which would
    // otherwise reset it to the present.
    void file(const std::string& name, int age_seconds)
    {
        fs::create_directories((scratch.path() / name).parent_path());
        scratch.write(name, "x");
        fs::last_write_time(scratch / name, base - std::chrono::seconds(age_seconds));
    }
    std::string artifacts(std::vector<std::string> named)
    {
        const std::string section =
            judging::evidence_section(EvidenceContext{{}, std::move(named), scratch.path().string()}, std::nullopt);
        const std::string header = "read them with the file-reading tools.\n";
        // Everything after the header is returned, so the expected strings also include the blank
        // line that closes the listing.
        return section.substr(section.find(header) + header.size());
    }

    command_test::Scratch scratch;
    // Taken once per test, so files given the same age have exactly equal times and the order of
    // ties can be checked.
    const fs::file_time_type base = fs::file_time_type::clock::now();
};

TEST_F(ArtifactListing, EntriesByKind)
{
    file("notes.md", 1);
    fs::create_directories(scratch / "empty");
    const std::string root = scratch.path().string();
    // Entries keep the order in which they were named, and a repeated file is listed again.
    // Relative names are joined to the worktree, while an absolute path is used as it stands.
    EXPECT_EQ(artifacts({"notes.md", "missing.txt", "empty", root + "/notes.md"}),
              "  - " + root + "/notes.md\n"
              + "  - " + root + "/missing.txt (does not exist)\n"
              + "  - " + root + "/empty (directory; its files, newest-modified first):\n"
              + "    (no files)\n"
              + "  - " + root + "/notes.md\n\n");
}

TEST_F(ArtifactListing, NewestFirstWithTiesByPathAndLinksToFilesOnly)
{
    // b.txt is written before a.txt with the same age, so creation order can't produce the
    // expected order by path.
    file("out/b.txt", 10);
    file("out/a.txt", 10);
    file("out/deep/newest.txt", 1);
    file("out/old.txt", 100);
    file("elsewhere/target.txt", 50);
    // The linked directory is not entered and the dangling link is left out. The link to a file is
    // placed by its target's age of 50, between 10 and 100; by its own creation time it would be
    // among the newest.
    fs::create_directory_symlink(scratch / "elsewhere", scratch / "out/linked_dir");
    fs::create_symlink(scratch / "elsewhere/target.txt", scratch / "out/linked_file");
    fs::create_symlink(scratch / "nowhere", scratch / "out/dangling");

    const std::string out = (scratch / "out").string();
    EXPECT_EQ(artifacts({"out"}), "  - " + out + " (directory; its files, newest-modified first):\n"
                                      + "    - " + out + "/deep/newest.txt\n"
                                      + "    - " + out + "/a.txt\n"
                                      + "    - " + out + "/b.txt\n"
                                      + "    - " + out + "/linked_file\n"
                                      + "    - " + out + "/old.txt\n\n");
}

TEST_F(ArtifactListing, FiftyFilesAreNamedAndTheRestCounted)
{
    // Tests both sides of the limit. File f100 has age 0 and f149 age 49, so these are the first
    // and the fiftieth; f150 exists only when the count is 51, and is then the one omitted.
    for (int count : {50, 51}) {
        const std::string dir = "d" + std::to_string(count);
        for (int i = 0; i < count; ++i) {
            file(dir + "/f" + std::to_string(100 + i), i);
        }
        const std::string listing = artifacts({dir});
        const std::string d = (scratch / dir).string();
        EXPECT_NE(listing.find("    - " + d + "/f100\n"), std::string::npos) << "newest first";
        EXPECT_NE(listing.find("    - " + d + "/f149\n"), std::string::npos);
        EXPECT_EQ(listing.find(d + "/f150\n"), std::string::npos) << count;
        // Comparing two truth values covers both runs: the line about omitted files must be there
        // for 51 and absent for 50.
        EXPECT_EQ(listing.ends_with("    (1 older files omitted; read the directory to see them)\n\n"), count == 51)
            << count;
    }
}

}  // namespace
