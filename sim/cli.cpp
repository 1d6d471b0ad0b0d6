// Option parsing for tessel-sim.
#include "cli.h"

#include <stdexcept>

namespace sim {

const char* const kUsage =
    "usage: tessel-sim run [options] -- COMMAND [ARGS...]\n"
    "  Runs COMMAND in a private mount namespace where the virtual adapter is /dev/ttyACM<n>.\n"
    "options:\n"
    "  --node N=KIND       ttyACM<N> is KIND: adapter, other, other-product, idle-adapter,\n"
    "                      unopenable, short-alias (repeatable; default 0=adapter)\n"
    "  --fault RULE        TARGET:ACTION[:once|:always]; TARGET is a kind 1..9 or @N (N-th request);\n"
    "                      ACTION is silent, late=MS, pieces=N[/GAP_US], other-kind[=K], status0,\n"
    "                      oversize[=LEN], vanish (repeatable; default once)\n"
    "  --latency-us N      pause N microseconds before every reply\n"
    "  --record FILE       write every request (>) and reply (<) as hex lines after the run\n"
    "  --timeout-ms N      kill COMMAND's process group after N milliseconds\n"
    "The exit status is COMMAND's.\n";

namespace {

long parseCount(const std::string& text, const std::string& option) {
    std::size_t used = 0;
    long value = -1;
    try {
        value = std::stol(text, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (text.empty() || used != text.size() || value < 0)
        throw std::invalid_argument(option + " needs a non-negative number, not '" + text + "'");
    return value;
}

void addNode(RunArguments& args, const std::string& value) {
    const auto eq = value.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("--node wants N=KIND, not '" + value + "'");
    const auto kind = parseNodeKind(value.substr(eq + 1));
    if (!kind) throw std::invalid_argument("unknown node kind '" + value.substr(eq + 1) + "'");
    args.nodes[static_cast<unsigned>(parseCount(value.substr(0, eq), "--node"))] = *kind;
}

}  // namespace

RunArguments parseRunArguments(const std::vector<std::string>& words) {
    RunArguments args;
    std::size_t i = 0;
    auto valueOf = [&](const std::string& option) -> const std::string& {
        if (i + 1 >= words.size()) throw std::invalid_argument(option + " needs a value");
        return words[++i];
    };
    for (; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            args.command.assign(words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        }
        if (word == "--node") addNode(args, valueOf(word));
        else if (word == "--fault") args.faults.push_back(parseFaultRule(valueOf(word)));
        else if (word == "--latency-us") args.latencyUs = parseCount(valueOf(word), word);
        else if (word == "--record") args.recordFile = valueOf(word);
        else if (word == "--timeout-ms") args.timeoutMs = parseCount(valueOf(word), word);
        // Later: "--drive ID[:options]" to put virtual drives on the bus.
        else throw std::invalid_argument("unknown option '" + word + "'");
    }
    if (args.command.empty()) throw std::invalid_argument("no command after --");
    return args;
}

}  // namespace sim
