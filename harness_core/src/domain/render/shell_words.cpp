/*
 * Reads just enough shell quoting to see through a command that merely wraps a script in a shell
 * call. The word reader hands back one unquoted word and the unread rest, and the unwrapper calls
 * it repeatedly on that rest: first for the program, then for its options, last for the script.
 * Whatever does not fit that shape leaves the command as it was given.
 */
#include "domain/render/shell_words.hpp"

#include <array>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::render {

namespace {

// Folds ASCII letters only, so the bytes of multi-byte characters pass through untouched.
std::string ascii_lower(std::string_view word) {
    std::string lower(word);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

}  // namespace

std::optional<std::pair<std::string, std::string_view>> first_shell_word(std::string_view text) {
    text = platform::text::trim_start_white_space(text);
    if (text.empty()) {
        return std::nullopt;
    }
    std::string word;
    std::size_t at = 0;
    while (at < text.size()) {
        auto scalar = platform::text::next_scalar(text, at);
        char c = text[at];
        if (scalar.length == 1 && c == '\\') {
            // A backslash at the very end has nothing to quote, so the text counts as unfinished.
            if (at + 1 >= text.size()) {
                return std::nullopt;
            }
            auto next = platform::text::next_scalar(text, at + 1);
            word.append(text.substr(at + 1, next.length));
            at += 1 + next.length;
        } else if (c == '\'') {
            std::size_t close = text.find('\'', at + 1);
            if (close == std::string_view::npos) {
                return std::nullopt;
            }
            word.append(text.substr(at + 1, close - at - 1));
            // Closing a quote does not end the word: a'b c'd reads as the one word "ab cd".
            at = close + 1;
        } else if (c == '"') {
            ++at;
            for (;;) {
                if (at >= text.size()) {
                    return std::nullopt;
                }
                char d = text[at];
                if (d == '"') {
                    ++at;
                    break;
                }
                if (d == '\\') {
                    if (at + 1 >= text.size()) {
                        return std::nullopt;
                    }
                    char e = text[at + 1];
                    if (e == '"' || e == '$' || e == '\\' || e == '`') {
                        word += e;
                        at += 2;
                    } else {
                        // Before other characters the backslash is kept, and the next turn reads
                        // the character itself: "\n" in double quotes gives a backslash and an n.
                        word += '\\';
                        ++at;
                    }
                    continue;
                }
                word += d;
                ++at;
            }
        } else if (scalar.valid && platform::text::is_white_space(scalar.value)) {
            // The white space stays in the rest; the next call trims it.
            break;
        } else {
            word.append(text.substr(at, scalar.length));
            at += scalar.length;
        }
    }
    // An empty pair of quotes reaches this point as an empty word, which differs from the nullopt
    // of blank text.
    return std::pair<std::string, std::string_view>{std::move(word), text.substr(at)};
}

bool is_shell_program(std::string_view word) {
    std::size_t slash = word.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        word.remove_prefix(slash + 1);
    }
    // Lowering comes before the suffix test, so /bin/BASH.EXE is reduced to "bash".
    std::string name = ascii_lower(word);
    if (name.ends_with(".exe")) {
        name.resize(name.size() - 4);
    }
    constexpr std::array<std::string_view, 8> shells{"sh",   "zsh",  "ksh",  "bash",
                                                      "dash", "fish", "pwsh", "powershell"};
    for (std::string_view shell : shells) {
        if (name == shell) {
            return true;
        }
    }
    return false;
}

bool is_command_flag(std::string_view word) {
    std::string flag = ascii_lower(word);
    return flag == "-c" || flag == "-lc" || flag == "-cl" || flag == "-command";
}

std::string unwrapped_command(std::string_view command) {
    auto first = first_shell_word(platform::text::trim_white_space(command));
    if (!first || !is_shell_program(first->first)) {
        return std::string(command);
    }
    std::string_view rest = first->second;
    // For bash -l -c 'ls -a' the loop skips -l, meets -c and returns "ls -a".
    for (;;) {
        auto word = first_shell_word(rest);
        if (!word || !word->first.starts_with('-')) {
            return std::string(command);
        }
        if (is_command_flag(word->first)) {
            auto script = first_shell_word(word->second);
            // Words after the script would be lost by unwrapping, so bash -c 'echo $0' x stays
            // whole.
            if (script && platform::text::is_blank(script->second)) {
                return std::move(script->first);
            }
            return std::string(command);
        }
        std::string option = ascii_lower(word->first);
        // These options take no value, so the next word can be read as another option; with any
        // other option the command is left alone.
        if (option != "-l" && option != "--login" && option != "-nologo" &&
            option != "-noprofile" && option != "-noninteractive") {
            return std::string(command);
        }
        rest = word->second;
    }
}

}  // namespace tavrin_core::domain::render
