// A `command` provider that answers every request at once and never ends
// the conversation itself: the worker is never done, the supervisor always
// sends it on, so a run lasts exactly its `max_turns`. Given a file as its
// argument, each request appends its own line to it, which lets a benchmark
// count the children a run starts and replay the requests they got.
#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    std::string request;
    std::getline(std::cin, request);
    if (argc > 1) {
        if (std::FILE* file = std::fopen(argv[1], "a"); file != nullptr) {
            std::fwrite(request.data(), 1, request.size(), file);
            std::fputc('\n', file);
            std::fclose(file);
        }
    }
    const auto asks = [&](const char* op) { return request.find(op) != std::string::npos; };
    if (asks(R"("op":"respond")")) {
        // A reply of its own each turn, with a tool call, so that the run
        // never settles on a repeated no-op exchange.
        std::cout << R"({"message":"worked on it, )" << request.size()
                  << R"( bytes in","done":false,"events":[{"kind":"tool_call","name":"write"}]})" << '\n';
    } else if (asks(R"("op":"user")")) {
        std::cout << R"({"message":"go on","stop":false})" << '\n';
    } else if (asks(R"("op":"supervisor")")) {
        std::cout << R"({"completion":false,"message":"go on","reason":"not yet"})" << '\n';
    } else if (asks(R"("op":"judge")")) {
        std::cout << R"({"value":true,"reason":"fine"})" << '\n';
    } else {
        std::cout << R"({"text":"nothing left"})" << '\n';
    }
    return 0;
}
