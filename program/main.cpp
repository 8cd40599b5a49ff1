#include <cstdio>
#include <string_view>

int main(int argc, char** argv)
{
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--version" || first == "-V") {
        std::puts("quorvel 0.17.1");
        return 0;
    }
    std::fputs("quorvel drives an AI coding agent through a simulated-user conversation.\n"
                "Usage: quorvel <COMMAND>\n",
                first == "--help" ? stdout : stderr);
    return first == "--help" ? 0 : 2;
}
