// Option parsing for tessel-sim.
#include "cli.h"

#include "option_text.h"

#include <stdexcept>

#include "drive_option.h"

namespace sim {

// Adjacent literals join into one string, so each line needs its own \n. Keep the text in step
// with parseRunArguments: a new option needs a branch there and an entry here. The words run and
// --help have no branch in that function and would be refused there as unknown options, so they
// must be dealt with before its call.
const char* const kUsage =
    "usage: tessel-sim run [options] -- COMMAND [ARGS...]\n"
    "  Runs COMMAND in a private mount namespace where the virtual adapter is /dev/ttyACM<n>.\n"
    "options:\n"
    "  --node N=KIND       ttyACM<N> is KIND: adapter, other, other-product, idle-adapter,\n"
    "                      unopenable, short-alias (repeatable; default 0=adapter)\n"
    "  --adapter N         one more adapter, with a bus of its own, at ttyACM<N> (repeatable);\n"
    "                      the --drive, --fault, --latency-us, --silent-after, --record,\n"
    "                      --flash-dir, --drive-state and --hang-ups options after it are its\n"
    "                      own, those before the first --adapter the first adapter's\n"
    "  --serial N=TEXT     USB serial number of ttyACM<N> (default TSL and N in five digits);\n"
    "                      adapter nodes get /dev/serial/by-id/usb-ORV_Tessel_<serial>-if00\n"
    "  --fault RULE        TARGET:ACTION[:once|:always]; TARGET is a kind 1..9, K@N (the N-th\n"
    "                      request of kind K) or @N (the N-th request), counted from 1;\n"
    "                      ACTION is silent, late=MS, pieces=N[/GAP_US], other-kind[=K], status0,\n"
    "                      oversize[=LEN], vanish, usb=SIZE/GAP_US/P[+P...] (packets of SIZE\n"
    "                      bytes, GAP_US before packets P, counted from 1), join=CUT[/NEXT_CUT]\n"
    "                      (the reply ends after CUT bytes and goes out in one write with the\n"
    "                      next reply, that one cut after NEXT_CUT bytes when of the same kind;\n"
    "                      the next reply takes no fault itself: 8:join=50:always pairs them),\n"
    "                      unplug[=MS] (no reply: the line hangs up and the node, its by-id link\n"
    "                      and sysfs folder go; after MS, or at SIGUSR1 to tessel-sim, it is\n"
    "                      plugged in again on a new line, the adapter as after power-on, the\n"
    "                      drives as they were),\n"
    "                      signal=NAME[/MS] (COMMAND's process group is sent signal NAME, e.g.\n"
    "                      INT or TERM, once the request is carried out; the reply follows MS\n"
    "                      later: 4@2:signal=INT is Ctrl-C while the second drive command waits\n"
    "                      for its answer) (repeatable; default once)\n"
    "  --latency-us N      pause N microseconds before every reply\n"
    "  --silent-after N    answer the first N requests, then none (the adapter falls silent:\n"
    "                      it records what comes and its drives get nothing; other adapters go on)\n"
    "  --record FILE       write every request (>) and reply (<) as hex lines after the run\n"
    "  --timeout-ms N      kill COMMAND's process group after N milliseconds\n"
    "  --flash-dir DIR     after the run, write each drive's flash to DIR/drive-ID.bin (from\n"
    "                      0x08005000 to the end of its highest programmed page)\n"
    "  --drive-state FILE  after the run, write a line per drive of what its application holds:\n"
    "                      ID enabled=0|1 mode=M watchdog_ms=MS watchdog_trips=N rate=MBPS\n"
    "                      current_limit=A (a CAN watchdog that ran out shows enabled=0)\n"
    "  --hang-ups FILE     set HUPCL on the adapter's line and leave the line to COMMAND alone\n"
    "                      (the adapter holds no descriptor of it, as a real adapter's line has\n"
    "                      only the host's); after the run, write to FILE how many times it was\n"
    "                      hung up: closes that left it open nowhere while HUPCL was set\n"
    "  --verbose, -v       (also before run) say on standard error when the virtual adapter could not get real-time\n"
    "                      priority (it serves at SCHED_FIFO priority 20 where allowed: root,\n"
    "                      CAP_SYS_NICE or an rtprio limit; else at normal priority, so that\n"
    "                      its replies may come late on a busy machine)\n"
    "  --help, -h          print this text on standard output and end with status 0\n"
    "  --drive ID[:OPT,...] a virtual drive with CAN id ID (repeatable). OPT is one of:\n"
    "                      rate=1|2|5|8   its application's CAN data rate in Mbit/s (default 1)\n"
    "                      bootloader     starts in its bootloader\n"
    "                      bootloader-only starts in its bootloader and stays there after boot\n"
    "                      off-tries=N    off for the first N init commands, then in its bootloader\n"
    "                      garbled-id     a scan hears 0x0C00|ID, as when two drives share an id\n"
    "                      enter=silent|ack|ignore  answer to the bootloader enter command (default\n"
    "                                     silent: restarts without answering; ignore: keeps running)\n"
    "                      restart-ms=N   deaf for N ms while restarting into its bootloader (default 20)\n"
    "                      delay-us=N     waits N us before every answer\n"
    "                      silent-after=N takes N update records, then answers none (falls silent\n"
    "                                     in the update loop mid-run; commands it still answers)\n"
    "                      silent=STEP | wrong=STEP | ok-extra=STEP\n"
    "                                     at STEP say nothing, answer \"ER\", or answer \"OK!\" (once);\n"
    "                                     STEP is init, page-program, chunk@P/C, write@P or boot\n"
    "                                     (P page, C chunk, both counted from 0, pages from each init)\n"
    "                      corrupt=P/C    chunk C of page P arrives with a flipped byte (CRC fails)\n"
    "                      ...:always     after STEP or P/C: every time, not once (e.g.\n"
    "                                     wrong=write@3:always, corrupt=3/5:always: page 3 is\n"
    "                                     refused on every try of an upload)\n"
    "                      cmd-fail=ID/HOW  drive command ID (e.g. 0x21) fails: status0, silent or\n"
    "                                     other-kind\n"
    "The exit status is COMMAND's: 128 + N when signal N ended it; 2 for wrong options (a folder\n"
    "for --record, --flash-dir, --drive-state or --hang-ups that is missing or not writable is\n"
    "refused before COMMAND runs); 125 when the run could not be set up, or when COMMAND\n"
    "succeeded but a file asked for could not be written.\n"
    "COMMAND runs in a process group of its own, made the terminal's foreground for the run when\n"
    "tessel-sim's standard input is its terminal and tessel-sim is in the foreground (Ctrl-C then\n"
    "reaches COMMAND alone). SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to tessel-sim are passed on\n"
    "to COMMAND's process group; tessel-sim waits for COMMAND and removes its temporary folders\n"
    "(made in TMPDIR, else /tmp).\n"
    "example: tessel-sim run --drive 10 --drive 11:rate=2 -- ORV_CAN_Flasher --all --baud 1M\n"
    "two adapters, one flasher each (TESSEL_DEVICE chooses the node), failing when either does:\n"
    "  tessel-sim run --drive 10 --adapter 1 --drive 20 -- sh -c \\\n"
    "    'TESSEL_DEVICE=/dev/ttyACM0 ORV_CAN_Flasher --all --baud 1M & bus0=$!\n"
    "     TESSEL_DEVICE=/dev/ttyACM1 ORV_CAN_Flasher --all --baud 1M & bus1=$!\n"
    "     wait $bus0; first=$?; wait $bus1 && [ $first = 0 ]'\n";

namespace {

// Splits at the first '=': "2=other" gives node 2 and the kind "other". Giving the same node twice
// is no error; the later kind replaces the earlier one.
void addNode(RunArguments& args, const std::string& value) {
    const auto eq = value.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("--node wants N=KIND, not '" + value + "'");
    // The kind is checked before the number, so a value wrong in both parts is reported for its
    // kind. Nothing is stored until both have been parsed.
    const auto kind = parseNodeKind(value.substr(eq + 1));
    if (!kind) throw std::invalid_argument("unknown node kind '" + value.substr(eq + 1) + "'");
    args.nodes[static_cast<unsigned>(parseNumber(value.substr(0, eq), "--node number"))] = *kind;
}

// Works like addNode, with the last serial for a node winning. It does not check that the node
// exists or is an adapter, as the option that creates it may still follow.
void addSerial(RunArguments& args, const std::string& value) {
    const auto eq = value.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("--serial wants N=TEXT, not '" + value + "'");
    // Everything after the first '=' belongs to the serial, so "0=A=B" gives node 0 the serial
    // "A=B".
    const std::string serial = value.substr(eq + 1);
    // It becomes part of a file name under /dev/serial/by-id.
    if (serial.empty() || serial.find_first_of("/ \t\n") != std::string::npos || serial[0] == '.')
        throw std::invalid_argument("a serial number is a word without '/' or spaces, not '" + serial + "'");
    // Reached only with a serial that passed the checks above, so later users of args.serials can
    // put it into a file name as it stands.
    args.serials[static_cast<unsigned>(parseNumber(value.substr(0, eq), "--serial number"))] = serial;
}

// Makes the entry for one more adapter and returns a reference to it, which parseRunArguments
// keeps as the target of the options that follow. The container must therefore leave its entries
// where they are when another is inserted.
AdapterSetup& addAdapter(RunArguments& args, const std::string& value) {
    const auto node = static_cast<unsigned>(parseNumber(value, "--adapter number"));
    // Has to be asked before the operator[] below, which creates a missing entry and would make a
    // new node look the same as a repeated one. Unlike --node, a repeated --adapter is an error,
    // because its options would otherwise be mixed with the earlier ones.
    const bool taken = args.moreAdapters.count(node) > 0;
    if (taken) throw std::invalid_argument("ttyACM" + value + " has an adapter already");
    // Creates the entry with AdapterSetup's defaults; the options that follow fill it in.
    return args.moreAdapters[node];
}

// A node may be the first adapter's (through --node) or one of its own, not both.
void checkAdapterNodes(const RunArguments& args) {
    // Needs the complete set of nodes, so it runs after the whole command line was read; a clash
    // is then found whichever of --node and --adapter came first.
    for (const auto& entry : args.moreAdapters) {
        const unsigned node = entry.first;
        // With no --node at all, node 0 is the first adapter's by default, so "--adapter 0" is
        // refused. Once a --node is given, only the listed nodes count: "--node 3=adapter
        // --adapter 0" passes, while "--node 1=other --adapter 1" is refused, whatever the kind of
        // node 1.
        if (args.nodes.empty() ? node == 0 : args.nodes.count(node) > 0)
            throw std::invalid_argument("--adapter " + std::to_string(node) + ": ttyACM" + std::to_string(node) +
                                        " is already given to the first adapter or to --node");
    }
}

}  // namespace

// Reads the words from left to right, sending each option either to the run as a whole or to the
// adapter being described, and stops at "--". Problems found here are thrown as
// std::invalid_argument with a text for the user; no partly filled result is returned.
RunArguments parseRunArguments(const std::vector<std::string>& words) {
    RunArguments args;
    // RunArguments is itself the first adapter's AdapterSetup, so options before any --adapter
    // land in args directly. For example "--drive 10 --adapter 1 --drive 20" puts drive 10 into
    // args.drives and drive 20 into args.moreAdapters[1].drives.
    AdapterSetup* adapter = &args;  // the adapter the options describe
    std::size_t i = 0;
    // Takes the word after the option and moves i onto it, so that the loop's own ++i then steps
    // past the value. It must be called exactly once per option that has a value, and not at all
    // for a flag such as --verbose.
    auto valueOf = [&](const std::string& option) -> const std::string& {
        // With "--node" as the last word, i + 1 equals words.size() and the option is refused
        // instead of reading past the end.
        if (i + 1 >= words.size()) throw std::invalid_argument(option + " needs a value");
        // The value is taken as it stands, even when it starts with dashes: after "--record", a
        // following "--verbose" is the file name and not a flag.
        return words[++i];
    };
    // The index lives outside the loop because valueOf advances it too.
    for (; i < words.size(); ++i) {
        // Refers to the element, not to the index, so it still names the option after valueOf has
        // moved i. Calls such as parseNumber(valueOf(word), word) rely on this, since the order in
        // which arguments are evaluated is not fixed.
        const std::string& word = words[i];
        if (word == "--") {
            // Everything after "--" is copied unread, so COMMAND's own options are not mistaken
            // for the simulator's. With the words --drive 10 -- sh -c, i is 2 here and the command
            // starts at index 3.
            args.command.assign(words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        }
        // Branches that write through adapter apply to the adapter named last; --node, --serial,
        // --timeout-ms and --verbose write to args and mean the same anywhere before "--". Faults
        // and drives are appended in the order given, while a repeated single value, such as
        // --record for the same adapter, replaces the earlier one. A new option for one adapter
        // must use adapter, or it would always change the first.
        if (word == "--node") addNode(args, valueOf(word));
        else if (word == "--adapter") adapter = &addAdapter(args, valueOf(word));
        else if (word == "--serial") addSerial(args, valueOf(word));
        else if (word == "--fault") adapter->faults.push_back(parseFaultRule(valueOf(word)));
        else if (word == "--latency-us") adapter->latencyUs = parseNumber(valueOf(word), word);
        else if (word == "--silent-after") adapter->silentAfterRequests = parseNumber(valueOf(word), word);
        else if (word == "--record") adapter->recordFile = valueOf(word);
        else if (word == "--flash-dir") adapter->flashFolder = valueOf(word);
        else if (word == "--hang-ups") adapter->hangUpsFile = valueOf(word);
        else if (word == "--drive-state") adapter->driveStateFile = valueOf(word);
        else if (word == "--timeout-ms") args.timeoutMs = parseNumber(valueOf(word), word);
        else if (word == "--verbose" || word == "-v") args.verbose = true;
        else if (word == "--drive") adapter->drives.push_back(parseDriveOption(valueOf(word)));
        else throw std::invalid_argument("unknown option '" + word + "'");
    }
    // Catches both a missing "--" and one with nothing after it. A command given without "--"
    // usually fails earlier, as its first word is taken for an unknown option.
    if (args.command.empty()) throw std::invalid_argument("no command after --");
    checkAdapterNodes(args);
    return args;
}

}  // namespace sim
