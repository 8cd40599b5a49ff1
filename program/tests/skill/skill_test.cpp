/*
 * Checks how a skill is loaded from a directory's SKILL.md and how it is turned into the reference
 * given to a run. The loading tests write a file into a scratch directory, call load and look at
 * the name and body, or at the error's exact wording. They cover where front matter begins and
 * ends, YAML that is refused, and paths that are not regular files. The compose tests need no
 * files: they check the choice of name, the path text and the joining of the system prompt with
 * the body.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "scratch_dir.hpp"
#include "skill/skill.hpp"

namespace {

namespace fs = std::filesystem;
using quorvel::skill::compose;
using quorvel::skill::load;
using quorvel::skill::Skill;
using quorvel::skill::SkillRef;

// The text of an invalid-input error; other errors are never expected here.
std::string message_of(const quorvel::provider::ProviderError& error)
{
    // get_if gives null when the error holds another alternative. The fallback text then fails the
    // caller's comparison and prints what the error really was, instead of throwing.
    const auto* invalid = std::get_if<quorvel::provider::ProviderError::Invalid>(&error.value);
    return invalid != nullptr ? invalid->message : "not an invalid-input error: " + error.to_string();
}

class SkillLoad : public ::testing::Test {
protected:
    // A skill directory `review` holding `content` as its SKILL.md.
    fs::path write_skill(const std::string& content)
    {
        const fs::path dir = root_ / "review";
        fs::create_directories(dir);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // load reads it. Opening it truncates the file, which lets a table of cases reuse one
        // directory. Binary mode keeps carriage returns and invalid bytes as given.
        std::ofstream(dir / "SKILL.md", std::ios::binary) << content;
        return dir;
    }

    test_support::ScratchDir scratch_;
    // Must stay declared after scratch_, because members are initialised in declaration order and
    // this one reads the scratch path.
    const fs::path root_ = scratch_.path();
};

TEST_F(SkillLoad, SeparatesFrontMatterFromBody)
{
    struct Case {
        std::string name;
        std::string content;
        std::string skill_name;
        std::string body;
    };
    // Front matter counts only if the file's first bytes are the bare opening line and a closing
    // line with its own line end follows; otherwise the whole text is the body and the name is
    // empty. The closing line needs a line break before it that is not the opening line's own. So
    // "---\n---\n" has no front matter, while "---\n\n---\n" has an empty one. The body loses its
    // surrounding blank lines in either case.
    const Case cases[] = {
        {"no front matter", "Review the diff.\n", "", "Review the diff."},
        {"front matter", "---\nname: reviewer\ndescription: d\n---\n\nBody\n", "reviewer", "Body"},
        {"null name", "---\nname: ~\n---\nBody", "", "Body"},
        {"extra members ignored", "---\nname: x\ntags: [a, {b: c}]\nname2: 1\n---\nB", "x", "B"},
        {"byte-order mark", "\xEF\xBB\xBF---\nname: x\n---\nB\n", "", "\xEF\xBB\xBF---\nname: x\n---\nB"},
        {"blank after opening dashes", "--- \nname: x\n---\nB", "", "--- \nname: x\n---\nB"},
        {"no closing line", "---\nname: x\nBody\n", "", "---\nname: x\nBody"},
        {"closing dashes end the file", "---\nname: x\n---", "", "---\nname: x\n---"},
        {"carriage returns", "---\r\nname: x\r\n---\r\nBody\r\n", "x", "Body"},
        {"closing right after opening", "---\n---\nBody\n", "", "---\n---\nBody"},
        {"empty front matter", "---\n\n---\nBody\n", "", "Body"},
    };
    for (const Case& c : cases) {
        const auto skill = load(write_skill(c.content));
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a skill that loaded.
        ASSERT_TRUE(skill.has_value()) << c.name << ": " << message_of(skill.error());
        EXPECT_EQ(skill->name, c.skill_name) << c.name;
        EXPECT_EQ(skill->body, c.body) << c.name;
    }
}

TEST_F(SkillLoad, FirstSeparatorKindWinsOverAnEarlierOne)
{
    // "\n---\n" occurs only late, yet it is tried before "\n---\r\n", so the
    // front matter runs on past the earlier closing line.
    const auto skill = load(write_skill("---\r\nname: a\r\n---\r\nmid: x\n---\nend"));
    ASSERT_FALSE(skill.has_value());
    EXPECT_TRUE(message_of(skill.error()).ends_with(
        "`: deserializing from YAML containing more than one document is not supported"))
        << message_of(skill.error());
}

TEST_F(SkillLoad, Failures)
{
    struct Case {
        std::string name;
        std::string content;
        std::string message_tail;
    };
    const Case cases[] = {
        {"name twice", "---\nname: a\nname: b\n---\n", "`: duplicate field `name`"},
        {"license mapping", "---\nlicense:\n  id: MIT\n---\n",
         "`: license: invalid type: map, expected a string at line 2 column 3"},
        {"front matter a list", "---\n- a\n---\n", "`: invalid type: sequence, expected struct Frontmatter"},
        {"not UTF-8", "body \xFF\n", "`: stream did not contain valid UTF-8"},
        {"nested too deeply under a key that is skipped",
         "---\nother: " + std::string(40'000, '[') + std::string(40'000, ']') + "\n---\n",
         "`: recursion limit exceeded at line 1 column 135"},
        {"aliases of a large text past the bound",
         "---\nother: &a " + std::string(6'000'000, 'x') + "\nname: *a\ndescription: *a\nlicense: *a\n---\n",
         "`: repetition limit exceeded: aliases expand past 16 MiB at line 4 column 10"},
    };
    for (const Case& c : cases) {
        const fs::path dir = write_skill(c.content);
        const auto skill = load(dir);
        ASSERT_FALSE(skill.has_value()) << c.name;
        EXPECT_TRUE(message_of(skill.error()).ends_with(c.message_tail)) << c.name << ": " << message_of(skill.error());
        // The tails leave out the path, so it is checked separately: an error has to name the file
        // itself, not just the directory.
        EXPECT_TRUE(message_of(skill.error()).find((dir / "SKILL.md").string()) != std::string::npos) << c.name;
    }

    // A missing directory is reported as the missing SKILL.md inside it, with the system's error
    // text and number.
    const auto missing = load(root_ / "absent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(message_of(missing.error()),
              "could not read `" + (root_ / "absent" / "SKILL.md").string() +
                  "`: No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().to_string(), "invalid input: " + message_of(missing.error()));

    // Here SKILL.md exists but is a directory, which keeps the system's own wording instead of the
    // "not a regular file" message used for other special files.
    fs::create_directories(root_ / "odd" / "SKILL.md");
    const auto directory = load(root_ / "odd");
    ASSERT_FALSE(directory.has_value());
    EXPECT_TRUE(message_of(directory.error()).ends_with("`: Is a directory (os error 21)"))
        << message_of(directory.error());
}

// A SKILL.md that is no regular file is refused at once, naming it: a FIFO
// with no writer is not waited on, a device that never ends is not read.
TEST_F(SkillLoad, OnlyARegularFileIsRead)
{
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string message_tail;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "`: not a regular file (a FIFO)"},
        {"zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
         "`: not a regular file (a character device)"},
    };
    for (const Case& c : cases) {
        // Adds the case name to any failure in this pass, including one raised inside the make
        // function.
        SCOPED_TRACE(c.name);
        const fs::path dir = root_ / c.name;
        fs::create_directories(dir);
        c.make(dir / "SKILL.md");
        const auto skill = load(dir);
        ASSERT_FALSE(skill.has_value());
        EXPECT_EQ(message_of(skill.error()), "could not read `" + (dir / "SKILL.md").string() + c.message_tail);
    }
}

TEST(SkillCompose, NamesPathAndInstructions)
{
    struct Case {
        std::string name;
        Skill skill;
        std::string system_prompt;
        SkillRef expected;
    };
    // A name that is not blank is used exactly as written, spaces included; "\t" counts as blank.
    // The path's last component is next, and "skill" is used where that is a dot, two dots,
    // missing or not valid UTF-8. The system prompt is trimmed and joined to the body by one blank
    // line, which is left out when either side is empty. An invalid byte in the path becomes the
    // replacement character, EF BF BD.
    const Case cases[] = {
        {"front matter name kept untrimmed", {"skills/review", " rev ", "", "Body"}, "",
         {" rev ", "skills/review", "Body"}},
        {"directory name", {"skills/review", "", "", "Body"}, "  Be brief.  ",
         {"review", "skills/review", "Be brief.\n\nBody"}},
        {"trailing slash", {"skills/review/", "\t", "", ""}, "", {"review", "skills/review/", ""}},
        {"dot directory", {".", "", "", "B"}, " ", {"skill", ".", "B"}},
        {"parent directory", {"a/..", "", "", ""}, "P", {"skill", "a/..", "P"}},
        {"root", {"/", "", "", ""}, "", {"skill", "/", ""}},
        {"name not UTF-8", {"skills/\xFF", "", "", ""}, "", {"skill", "skills/\xEF\xBF\xBD", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compose(c.skill, c.system_prompt), c.expected) << c.name;
    }
}

}  // namespace
