#pragma once

#include <string>
#include <vector>

#include "command/scratch.hpp"
#include "report_json.hpp"

namespace tavrin_test {

// A stand-in for the `tavrin` program in a scratch directory. Call N logs
// its arguments (one a line) to args.N and its standard input to stdin.N,
// prints stderr.N to standard error, prints reply.N (else `reply`) and
// exits with the code in exit.N (else 0).
class FakeTavrin {
public:
    FakeTavrin()
    {
        const std::string dir = scratch_.path().string();
        bin_ = scratch_.script("tavrin", "dir='" + dir + "'\n" + R"(n=$(( $(cat "$dir/calls" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/calls"
printf '%s\n' "$@" > "$dir/args.$n"
cat > "$dir/stdin.$n"
[ -f "$dir/stderr.$n" ] && cat "$dir/stderr.$n" >&2
if [ -f "$dir/reply.$n" ]; then cat "$dir/reply.$n"; else cat "$dir/reply" 2>/dev/null; fi
[ -f "$dir/then.$n" ] && . "$dir/then.$n"
exit $(cat "$dir/exit.$n" 2>/dev/null || echo 0)
)");
    }

    const std::string& bin() const { return bin_; }
    const command_test::Scratch& dir() const { return scratch_; }

    // What every call prints, unless a call has its own reply.
    void reply(const std::string& text) const { scratch_.write("reply", text); }
    void reply(int call, const std::string& text) const { scratch_.write("reply." + std::to_string(call), text); }
    void exit_code(int call, int code) const { scratch_.write("exit." + std::to_string(call), std::to_string(code)); }
    void stderr_text(int call, const std::string& text) const
    {
        scratch_.write("stderr." + std::to_string(call), text);
    }
    // Shell commands run after the reply of `call`.
    void then(int call, const std::string& commands) const
    {
        scratch_.write("then." + std::to_string(call), commands + "\n");
    }

    int calls() const
    {
        const std::string text = scratch_.read("calls");
        return text.empty() ? 0 : std::stoi(text);
    }
    std::vector<std::string> args(int call) const
    {
        std::vector<std::string> lines;
        std::string text = scratch_.read("args." + std::to_string(call));
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    std::string stdin_text(int call) const { return scratch_.read("stdin." + std::to_string(call)); }

private:
    command_test::Scratch scratch_;
    std::string bin_;
};

// A report whose one result answered with `text`.
inline std::string answer(const std::string& text, Value members = Value::object())
{
    auto one = result("claude");
    one["text"] = text;
    one.update(members);
    return platform::json::dump(report(Value::array({one}))) + "\n";
}

}  // namespace tavrin_test
