/*
 * Compares complete warning lines, character for character, for processes that could not be ended:
 * one form describes a single process, the other counts those not described one by one. Both
 * functions turn a plain value into text, so no process is started or signalled here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "spawn/let_go_warning.hpp"

namespace {

using platform::process::LetGo;
using platform::process::LetGoUntold;
using quorvel::spawn::let_go_untold_warning;
using quorvel::spawn::let_go_warning;
using quorvel::spawn::requester;

// What is left unset shapes the line. Without a uid that part is dropped, without a program name
// the line says "a process", and without an error it says that the process outlived its SIGKILL.
TEST(LetGoWarning, NamesTheProcessItsUserWhoLeftItAndWhy)
{
    struct Case {
        const char* name;
        LetGo let_go;
        const char* expected;
    };
    // In the last two rows each control, direction or line separator character becomes one space,
    // while printable characters stay. The escape sequence therefore leaves [2J behind as harmless
    // text, and the name can neither steer the terminal nor split the line.
    const Case cases[] = {
        {"one it may not signal",
         LetGo{.pid = 4711, .uid = 0, .program = "sleep", .requester = requester("respond"),
               .error = platform::os_error(EPERM)},
         "quorvel: warning \u2014 could not end `sleep` (pid 4711, uid 0), left by the worker's request: "
         "Operation not permitted (os error 1); it keeps running"},
        {"one that outlived its SIGKILL, of a user unknown",
         LetGo{.pid = 12, .program = "mount.nfs", .requester = "`git`"},
         "quorvel: warning \u2014 could not end `mount.nfs` (pid 12), left by `git`: "
         "it was still there 2 s after its SIGKILL; it keeps running"},
        {"a name that could not be read",
         LetGo{.pid = 7, .uid = 1000, .requester = requester("judge"), .error = platform::os_error(EPERM)},
         "quorvel: warning \u2014 could not end a process (pid 7, uid 1000), left by a judge's request: "
         "Operation not permitted (os error 1); it keeps running"},
        {"a name that would steer the terminal or break the line",
         LetGo{.pid = 8, .uid = 0, .program = "x\x1b[2J\ny", .requester = requester("assess"),
               .error = platform::os_error(EPERM)},
         "quorvel: warning \u2014 could not end `x [2J y` (pid 8, uid 0), left by the assessment's request: "
         "Operation not permitted (os error 1); it keeps running"},
        {"a name that would reorder the line or end it",
         LetGo{.pid = 9, .uid = 0, .program = "a\u202Eb\u2066c\u2028d", .requester = requester("respond"),
               .error = platform::os_error(EPERM)},
         "quorvel: warning \u2014 could not end `a b c d` (pid 9, uid 0), left by the worker's request: "
         "Operation not permitted (os error 1); it keeps running"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(let_go_warning(c.let_go), c.expected) << c.name;
    }
}

// After the last process told of one by one, one line counts the rest.
TEST(LetGoWarning, CountsWhatWasNotToldOfOneByOne)
{
    struct Case {
        LetGoUntold untold;
        const char* expected;
    };
    // The count chooses the wording: 36 gives "processes" and "they keep", 1 gives "process" and
    // "it keeps". The requester is cleaned like a program name, so its newline and direction mark
    // turn into two spaces.
    const Case cases[] = {
        {LetGoUntold{36, requester("respond")},
         "quorvel: warning \u2014 could not end 36 more processes, left by the worker's request; they keep running"},
        {LetGoUntold{1, "`git\n\u202E`"},
         "quorvel: warning \u2014 could not end 1 more process, left by `git  `; it keeps running"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(let_go_untold_warning(c.untold), c.expected) << c.untold.count;
    }
}

}  // namespace
