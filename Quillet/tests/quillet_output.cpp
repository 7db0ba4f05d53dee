#include "quillet_output.h"

#include <regex>

namespace {

const std::regex kStartLine(R"(^Thread ([0-9]) criada com Id= ([0-9a-f]+) \n)");
const std::regex kPiece(R"(^([0-9]) )");
const std::regex kEndLine(R"(^Thread ([0-9]) terminou\n)");
const std::string kPrompt = "\nAcione uma tecla para terminar\n";

constexpr int kThreads = 4;
constexpr int kPiecesEach = 50;

} // namespace

QuilletRun CheckQuilletOutput(const std::string& output) {
    QuilletRun run;
    auto problem = [&](const std::string& text) { run.problems.push_back(text); };

    std::vector<int> startSeen, piecesSeen(kThreads, 0);
    std::vector<bool> ended(kThreads, false);
    size_t at = 0;
    bool prompted = false;
    while (at < output.size() && !prompted) {
        std::smatch match;
        auto rest = output.cbegin() + static_cast<std::ptrdiff_t>(at);
        if (std::regex_search(rest, output.cend(), match, kStartLine, std::regex_constants::match_continuous)) {
            int index = match[1].str()[0] - '0';
            const std::string id = match[2].str();
            if (id.size() > 1 && id[0] == '0') problem("id with a leading zero: " + id);
            startSeen.push_back(index);
        } else if (std::regex_search(rest, output.cend(), match, kPiece, std::regex_constants::match_continuous)) {
            int index = match[1].str()[0] - '0';
            if (index >= kThreads) problem("piece of unknown thread " + match[1].str());
            else if (ended[index]) problem("piece of thread " + match[1].str() + " after its end line");
            else ++piecesSeen[index];
        } else if (std::regex_search(rest, output.cend(), match, kEndLine, std::regex_constants::match_continuous)) {
            int index = match[1].str()[0] - '0';
            if (index >= kThreads || ended[index]) problem("unexpected end line " + match.str());
            else {
                ended[index] = true;
                run.endOrder.push_back(index);
                if (piecesSeen[index] != kPiecesEach)
                    problem("thread " + match[1].str() + " ended after " +
                            std::to_string(piecesSeen[index]) + " pieces");
            }
        } else if (output.compare(at, kPrompt.size(), kPrompt) == 0) {
            prompted = true;
            at += kPrompt.size();
            continue;
        } else {
            problem("unexpected text at offset " + std::to_string(at) + ": \"" +
                    output.substr(at, 40) + "\"");
            return run;
        }
        at += static_cast<size_t>(match.length(0));
    }

    if (startSeen != std::vector<int>{0, 1, 2, 3}) problem("start lines are not 0, 1, 2, 3 in order");
    if (run.endOrder.size() != kThreads) problem("not every thread has an end line");
    if (!prompted) problem("no prompt");
    if (at != output.size()) problem("text after the prompt: \"" + output.substr(at, 40) + "\"");
    return run;
}

std::string Printed(const std::string& written) {
#ifdef _WIN32
    std::string text;
    for (size_t i = 0; i < written.size(); ++i)
        if (!(written[i] == '\r' && i + 1 < written.size() && written[i + 1] == '\n'))
            text += written[i];
    return text;
#else
    return written;
#endif
}
