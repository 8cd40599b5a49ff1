// Reading package-manager launcher scripts for the program they start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/shim/cmd_shim.hpp"

namespace {

using namespace tavrin_core::domain::shim;
using Words = std::vector<std::string>;

// The shape package managers write: `_prog` set to the bundled node.exe
// when it exists, else to node on the search path.
const std::string npm_style =
    "@ECHO off\n"
    "GOTO start\n"
    ":find_dp0\n"
    "SET dp0=%~dp0\n"
    "EXIT /b\n"
    ":start\n"
    "SETLOCAL\n"
    "CALL :find_dp0\n"
    "\n"
    "IF EXIST \"%dp0%\\node.exe\" (\n"
    "  SET \"_prog=%dp0%\\node.exe\"\n"
    ") ELSE (\n"
    "  SET \"_prog=node\"\n"
    "  SET PATHEXT=%PATHEXT:;.JS;=;%\n"
    ")\n"
    "\n"
    "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  \"%dp0%\\node_modules\\tool\\cli.js\" %*\n";

// Cuts the first occurrence of the line out of a copy of the text. The line must be there: find
// would otherwise give npos and erase would throw std::out_of_range, so a changed script template
// stops the test instead of leaving the case to run on an uncut script.
std::string without_line(std::string text, const std::string& line)
{
    return text.erase(text.find(line), line.size());
}

// Expects bare newlines; a line already ending in a carriage return and newline would get a second
// carriage return.
std::string crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    return out;
}

TEST(LaunchShim, ResolvesTheProgramAndLeadingArguments)
{
    struct Case {
        const char* name;
        std::string script;
        const char* dir;
        std::optional<ShimCommand> expected;
    };
    const std::optional<ShimCommand> none;
    // npm_style sets `_prog` twice, to the bundled path and then to node, and the bare name wins;
    // with that second SET cut out, the bundled path is what remains. For `C:/x/` the last
    // separator is dropped and the script's own backslash joins the parts, giving `C:/x\node.exe`,
    // with the folder's forward slash kept. The closing `%*` adds no argument.
    const Case cases[] = {
        {"prefers the bare program name", npm_style, "C:\\tools\\",
         ShimCommand{"node", {"C:\\tools\\node_modules\\tool\\cli.js"}}},
        {"trailing separators do not matter", npm_style, "C:\\tools",
         ShimCommand{"node", {"C:\\tools\\node_modules\\tool\\cli.js"}}},
        {"line ends do not matter", crlf(npm_style), "C:\\tools",
         ShimCommand{"node", {"C:\\tools\\node_modules\\tool\\cli.js"}}},
        {"the bundled program without the bare name", without_line(npm_style, "  SET \"_prog=node\"\n"), "C:/x/",
         ShimCommand{"C:/x\\node.exe", {"C:/x\\node_modules\\tool\\cli.js"}}},
        {"direct launch line", "@\"%~dp0\\tool.exe\" --flag %*\n", "D:\\bin",
         ShimCommand{"D:\\bin\\tool.exe", {"--flag"}}},
        {"no launch line", "@echo off\nnode cli.js\n", "C:\\", none},
        {"program variable never set", "\"%_prog%\" cli.js %*\n", "C:\\", none},
        {"program variable alone, .exe in any case", "SET \"_prog=%~dp0\\Node.ExE\"\n\"%_prog%\" %*", "C:\\d",
         ShimCommand{"C:\\d\\Node.ExE", {}}},
        {"program variable alone, not an .exe", "SET \"_prog=node\"\n\"%_prog%\" %*", "C:\\d", none},
        {"a tab after set gives no value", "SET\t\"_prog=node\"\n\"%_prog%\" cli.js %*", "C:\\d", none},
        {"a capital variable name gives no value", "SET \"_PROG=node\"\n\"%_prog%\" cli.js %*", "C:\\d", none},
        {"an empty head", "%*\n", "C:\\d", none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_cmd_shim(c.script, c.dir), c.expected) << c.name;
    }
}

TEST(LaunchShim, WordsAndFolderVariables)
{
    // Quotes group and then vanish: `""` is an empty word, and `d"e f"` joins up as `de f`.
    EXPECT_EQ(split_words("  a  \"b c\"\t\"\" d\"e f"), (Words{"a", "b c", "", "de f"}));
    // A backslash does not escape a quote. It stays in the word while the quote opens a group, so
    // the space after `y` does not split.
    EXPECT_EQ(split_words("x\\\"y z\""), (Words{"x\\y z"}));
    // The two bytes are a UTF-8 no-break space, which separates words. The literal is broken
    // before `b`, a hex digit the escape would otherwise take in.
    EXPECT_EQ(split_words("a\xc2\xa0" "b"), (Words{"a", "b"}));
    EXPECT_EQ(split_words(" \t "), Words{});
    // Text put in by a replacement is not replaced again.
    EXPECT_EQ(expand_dir_vars({"%~dp0\\a", "%~dp0%~dp0", "%dp0%"}, "%~dp0x"),
              (Words{"%~dp0x\\a", "%~dp0x%~dp0x", "%~dp0x"}));
}

}  // namespace
