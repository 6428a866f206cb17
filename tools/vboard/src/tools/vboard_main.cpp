// vboard: sets up and drives a virtual I/O board from the command line.
#include "board.h"
#include "dido_version.h"
#include "control.h"
#include "names.h"
#include "run_on_board.h"
#include "show_board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vboard::cli {
namespace {

// Status for a command line that cannot be understood. One that is well formed but cannot be
// carried out exits with EXIT_FAILURE, so scripts can tell the two apart.
constexpr int kUsageError = 2;

using Args = std::vector<std::string>;

// A command line that makes no sense; reported with the command's usage.
struct UsageError {
    // Printed by usage() after "vboard: " and followed by the hint to try help.
    std::string message;
};

// One row of the command table. runCommand checks the number of arguments before it calls `run`,
// so a `run` function may index up to minArgs without checking; anything beyond that is optional
// and needs its own check.
struct Command {
    const char* name;
    // The arguments only; help and the usage error put the command's name in front.
    const char* usage;
    const char* summary;
    size_t minArgs;
    // Inclusive, like minArgs; SIZE_MAX stands for no upper limit.
    size_t maxArgs;
    // The board dir is resolved for every command but help.
    std::function<int(const std::string& dir, const Args& args)> run;
};

// Throws instead of returning null, so callers can dereference the result at once.
std::shared_ptr<Board> existingBoard(const std::string& dir) {
    auto board = Board::attach(dir);
    if (!board) throw BoardError("no board in " + dir + " (make one with 'vboard create')");
    return board;
}

NewChip parseNewChip(const std::string& text) {
    // NUMBER:LABEL:LINES; the label is free text and may hold colons.
    size_t first = text.find(':');
    // The first colon ends the number and the last one starts the line count, so 12:a:b:4 is chip
    // 12 with label a:b and 4 lines.
    size_t last = text.rfind(':');
    auto number = first == std::string::npos ? std::nullopt : parseChipNumber(text.substr(0, first));
    // With a single colon, as in 4:x, both searches find the same position; with none, both give
    // npos. Either way there is no line count and the text is refused.
    auto lines = last == first ? std::nullopt : parseChipNumber(text.substr(last + 1));
    if (!number || !lines) throw UsageError{"not a chip NUMBER:LABEL:LINES: '" + text + "'"};
    // For 9::8 the colons are at 1 and 2, so the label's length is 2 - 1 - 1 = 0 and the chip gets
    // an empty label.
    return NewChip{*number, text.substr(first + 1, last - first - 1), *lines};
}

// Tries the strict forms first and takes whatever is left as a label. It therefore refuses nothing
// itself: a mistyped name becomes a label that the board will not find. A label that reads as a
// number is taken for the number.
ChipName parseChip(const std::string& text) {
    if (auto n = parseChipNumber(text)) return *n;
    if (auto n = parseChipName(text)) return *n;
    if (auto n = parseChipPath(text)) return *n;
    return ChipName::withLabel(text);
}

// Checks only that the text is a number; `what` names it in the message. Ranges are left to the
// board, which is why `set 4 3 2` exits with 1 and not with 2.
int parseNumber(const std::string& text, const char* what) {
    auto n = parseChipNumber(text);
    if (!n) throw UsageError{std::string("not a ") + what + ": '" + text + "'"};
    return *n;
}

int parseErrnoArg(const Args& args, size_t index) {
    // The argument is optional, so an index past the end selects the default.
    if (args.size() <= index) return EIO;
    auto err = parseErrno(args[index]);
    if (!err) throw UsageError{"not an error name or number: '" + args[index] + "' (try EIO or EREMOTEIO)"};
    return *err;
}

// Hands its argument back, so the check can stand inside the call that uses the name. The
// reference is good only as long as the caller's string.
const std::string& toolArg(const std::string& tool) {
    if (tool != "gpiodetect" && tool != "gpioget" && tool != "gpioset") {
        throw UsageError{"not a tool of the board: '" + tool + "' (gpiodetect, gpioget or gpioset)"};
    }
    return tool;
}

// Runs `change` on the chip named by the first argument.
std::function<int(const std::string&, const Args&)> onChip(
    std::function<void(Board&, const ChipName&, const Args&)> change) {
    // `change` is captured by copy because the returned function sits in the static command table,
    // long after this parameter is gone.
    return [change](const std::string& dir, const Args& args) {
        auto board = existingBoard(dir);
        // args[0] exists because the commands built with onChip have a minArgs of at least 1.
        change(*board, parseChip(args[0]), args);
        return 0;
    };
}

// Parses all cards and then checks them as a set, for example for a number given twice. Callers
// get either a complete list or an exception.
std::vector<NewChip> parseNewChips(const Args& args) {
    std::vector<NewChip> cards;
    for (const std::string& arg : args) cards.push_back(parseNewChip(arg));
    checkNewChips(cards);
    return cards;
}

// The 0 is the exit status of the command; a chip that is refused leaves by exception instead.
int addChips(Board& board, const std::vector<NewChip>& cards) {
    for (const NewChip& card : cards) addChip(board, card);
    return 0;
}

int printHelp(const std::vector<Command>& commands);

const std::vector<Command>& commands() {
    // Built once, on the first call. The order of the rows is the order in the help text, and main
    // runs the first row whose name matches.
    static const std::vector<Command> table = {
        {"create", "CARD...",
         "make a new board with these chips, replacing any board in DIR; CARD is "
         "NUMBER:LABEL:LINES, e.g. 4:1-0020:16",
         1, SIZE_MAX,
         [](const std::string& dir, const Args& args) {
             auto cards = parseNewChips(args);  // refuse before replacing anything
             // The pointer returned by create is a temporary that lives until the end of this
             // statement, so the reference stays valid throughout addChips.
             return addChips(*Board::create(dir), cards);
         }},
        {"add", "CARD...", "fit more chips to the board", 1, SIZE_MAX,
         [](const std::string& dir, const Args& args) { return addChips(*existingBoard(dir), parseNewChips(args)); }},
        {"set", "CHIP LINE LEVEL", "drive input LINE of CHIP to LEVEL (0 or 1)", 3, 3,
         onChip([](Board& board, const ChipName& chip, const Args& args) {
             setInput(board, chip, parseNumber(args[1], "line"), parseNumber(args[2], "level"));
         })},
        {"get", "CHIP LINE", "print the level a reader of LINE sees (the latch of an output)", 2, 2,
         onChip([](Board& board, const ChipName& chip, const Args& args) {
             std::printf("%d\n", viewLine(board, chip, parseNumber(args[1], "line")).level);
         })},
        {"show", "[CHIP]", "print the chips and their lines: direction, level, consumer, holder", 0, 1,
         [](const std::string& dir, const Args& args) {
             auto board = existingBoard(dir);
             // A single chip becomes a list of one, so both forms go through formatBoard.
             auto chips =
                 args.empty() ? viewChips(*board) : std::vector<ChipView>{viewChip(*board, parseChip(args[0]))};
             std::fputs(formatBoard(chips).c_str(), stdout);
             return 0;
         }},
        {"pull", "CHIP [ERRNO]",
         "the card stops answering: reads and new requests fail with ERRNO "
         "(default EIO; EREMOTEIO for an I2C NAK)",
         1, 2, onChip([](Board& board, const ChipName& chip, const Args& args) {
             // args[0] is the chip, so the optional errno is at index 1. `restore` sets the same
             // fault to 0, which clears it.
             setFault(board, chip, parseErrnoArg(args, 1));
         })},
        {"restore", "CHIP", "put a pulled card back", 1, 1,
         onChip([](Board& board, const ChipName& chip, const Args&) { setFault(board, chip, 0); })},
        {"deny", "CHIP", "opening the chip's device fails with EACCES", 1, 1,
         onChip([](Board& board, const ChipName& chip, const Args&) { setOpenError(board, chip, EACCES); })},
        {"allow", "CHIP", "opening the chip's device works again", 1, 1,
         onChip([](Board& board, const ChipName& chip, const Args&) { setOpenError(board, chip, 0); })},
        {"noirq", "CHIP",
         "the chip has no interrupt: edge detection is refused (ENXIO) and open "
         "requests get no more events",
         1, 1, onChip([](Board& board, const ChipName& chip, const Args&) { setNoIrq(board, chip, true); })},
        {"irq", "CHIP", "the chip has its interrupt again", 1, 1,
         onChip([](Board& board, const ChipName& chip, const Args&) { setNoIrq(board, chip, false); })},
        {"fail-tool", "TOOL [ERRNO]",
         "TOOL (gpiodetect, gpioget, gpioset) prints its failure text with "
         "ERRNO (default EIO) and exits 1",
         1, 2,
         [](const std::string& dir, const Args& args) {
             setToolFault(*existingBoard(dir), toolArg(args[0]), parseErrnoArg(args, 1));
             return 0;
         }},
        {"heal-tool", "TOOL", "TOOL works again", 1, 1,
         [](const std::string& dir, const Args& args) {
             // 0 is the value that failIfToolFaulted takes as no fault.
             setToolFault(*existingBoard(dir), toolArg(args[0]), 0);
             return 0;
         }},
        {"remove", "CHIP", "unregister the chip: its device disappears, open handles read ENODEV", 1, 1,
         onChip([](Board& board, const ChipName& chip, const Args&) { removeChip(board, chip); })},
        {"register", "CHIP",
         "register an unregistered chip again under the lowest free number and "
         "print it",
         1, 1, onChip([](Board& board, const ChipName& chip, const Args&) {
             // Printed because the number may differ from the one the chip had: a lone gpiochip4
             // comes back as 0.
             std::printf("%d\n", registerChip(board, chip));
         })},
        {"destroy", "", "remove the board", 0, 0,
         [](const std::string& dir, const Args&) {
             Board::destroy(dir);
             return 0;
         }},
        {"run", "PROGRAM [ARG...]",
         "run PROGRAM on the board: it sees the chips as /dev/gpiochipN and "
         "finds the board's tools first on PATH",
         1, SIZE_MAX,
         [](const std::string& dir, const Args& args) {
             // Called only for its check; the board is not kept. Without it the program would
             // start and find no chips.
             existingBoard(dir);
             // Comes back only if the program could not be started, and the result is then the
             // exit status.
             return runOnBoard(dir, args);
         }},
    };
    return table;
}

int printHelp(const std::vector<Command>& table) {
    std::printf("Usage: vboard [--dir DIR] COMMAND [ARG...]\n\n");
    std::printf("A virtual I/O board: GPIO chips and the gpiodetect, gpioget and gpioset tools\n");
    std::printf("without hardware. DIR holds the board's state; it defaults to $VBOARD_DIR.\n");
    std::printf("CHIP is a number, a name (gpiochip4), a path (/dev/gpiochip4) or a label.\n\n");
    std::printf("Commands:\n");
    for (const Command& command : table) {
        std::printf("  %s %s\n      %s\n", command.name, command.usage, command.summary);
    }
    std::printf("  help\n      print this text\n");
    std::printf("  --version\n      print the version\n");
    return 0;
}

// Returns the status instead of exiting, so callers can report and return in one statement.
int usage(const std::string& message) {
    std::fprintf(stderr, "vboard: %s\nTry 'vboard help'.\n", message.c_str());
    return kUsageError;
}

int runCommand(const std::string& dir, const Command& command, const Args& args) {
    if (args.size() < command.minArgs || args.size() > command.maxArgs) {
        // Built from the table row: `set 4 3` prints "usage: vboard set CHIP LINE LEVEL".
        return usage(std::string("usage: vboard ") + command.name + " " + command.usage);
    }
    try {
        return command.run(dir, args);
    } catch (const UsageError& e) {
        // UsageError does not derive from std::exception, so the handler below would not catch it.
        return usage(e.message);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return EXIT_FAILURE;
    }
}

int main(int argc, char** argv) {
    Args words(argv + 1, argv + argc);
    std::optional<std::string> dir;
    if (!words.empty() && words[0].starts_with("--dir=")) {
        dir = words[0].substr(6);
        words.erase(words.begin());
    } else if (words.size() >= 2 && words[0] == "--dir") {
        dir = words[1];
        words.erase(words.begin(), words.begin() + 2);
    }
    if (words.empty()) return usage("no command given");
    const std::string name = words[0];
    if (name == "help" || name == "--help" || name == "-h") return printHelp(commands());
    if (name == "--version") {
        std::printf("vboard %s\n", DIDO_VERSION);
        return 0;
    }
    Args args(words.begin() + 1, words.end());
    if (name == "run" && !args.empty() && args[0] == "--") args.erase(args.begin());

    if (!dir) {
        const char* env = std::getenv("VBOARD_DIR");
        if (env == nullptr || *env == '\0') return usage("no board directory: set VBOARD_DIR or pass --dir DIR");
        dir = env;
    }
    for (const Command& command : commands()) {
        if (name == command.name) return runCommand(*dir, command, args);
    }
    return usage("unknown command '" + name + "'");
}

}  // namespace
}  // namespace vboard::cli

// The program's entry point must be in the global namespace, so this one only forwards.
int main(int argc, char** argv) { return vboard::cli::main(argc, argv); }
