// dido-host: the host console. It loads the driver plug-in the way the RTU
// runtime does, starts it with a configuration, shows every tag change the
// plug-in delivers and takes commands from a script or standard input.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AttributeHelp.h"
#include "Check.h"
#include "CommandInput.h"
#include "Commands.h"
#include "ConsoleOutput.h"
#include "DriverLogWatch.h"
#include "HttpFrontEnd.h"
#include "HttpToken.h"
#include "Options.h"
#include "Plugin.h"
#include "Poller.h"
#include "Reporter.h"
#include "Session.h"
#include "Shutdown.h"
#include "TagList.h"
#include "TerminalText.h"

using namespace host;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int failWith(const std::string& message, int status = kExitFailure) {
    std::fprintf(stderr, "dido-host: %s\n", message.c_str());
    return status;
}

// What runs the commands: the script's lines, then standard input until its end.
void runCommands(const std::vector<std::string>& script, Session& session, Shutdown& shutdown, const char* prompt) {
    auto run = [&](const std::string& line, bool echo) {
        if (shutdown.raised()) return false;
        if (echo && isCommandLine(line)) session.reporter().command(line);
        if (runCommand(line, session, shutdown) == Outcome::Continue) return true;
        shutdown.raise("quit");
        return false;
    };
    for (const std::string& line : script)
        if (!run(line, true)) return;
    // Typed commands are on the screen already; piped ones are shown.
    bool typed = isatty(STDIN_FILENO);
    LineReader input(STDIN_FILENO);
    for (;;) {
        if (typed && prompt) {
            std::fputs(prompt, stdout);
            std::fflush(stdout);
        }
        auto line = input.next(shutdown);
        // At the end of input the console keeps running until --run-for or a signal ends it.
        if (!line || !run(*line, !typed)) return;
    }
}

int runCheckOnly(const Options& options) {
    check::Report report = check::runCheck(options.config);
    if (options.json) {
        std::puts(check::reportJson(report).c_str());
    } else {
        for (const std::string& line : check::reportLines(report)) std::puts(terminalText(line).c_str());
    }
    return report.exitCode();
}

// Inputs the driver will never read show up at its default log level only as
// silence; say so once, before the start.
void warnAboutUnreadInputs(const std::string& config, Reporter& reporter) {
    check::CheckOptions options;
    options.requestLines = false;  // the driver is about to request them itself
    std::string warning = check::neverReadWarning(check::runCheck(config, options));
    if (!warning.empty()) reporter.warning(warning);
}

}  // namespace

int main(int argc, char** argv) {
    // Whole lines, at once, also when standard output is a pipe: the plug-in's
    // lines must not wait in a buffer behind the console's.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) {
        std::fputs(usageText(), stderr);
        return failWith(error, kExitUsage);
    }
    if (options.help) {
        std::fputs(usageText(), stdout);
        std::fputs(attributeHelpText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(versionText(), stdout);
        return 0;
    }

    if (options.check) return runCheckOnly(options);

    auto tags = loadTagList(options.config, error);
    if (!tags) return failWith(error);
    std::vector<std::string> script;
    if (!options.script.empty() && !readScript(options.script, script, error)) return failWith(error);
    // A token file that will be refused is told before the plug-in is loaded and started.
    if (!options.tokenFile.empty() && !readTokenFile(options.tokenFile, error)) return failWith(error);
    auto plugin = Plugin::load(options.plugin.empty() ? Plugin::defaultPath() : options.plugin, error);
    if (!plugin) return failWith(error);

    DriverLogWatch logWatch;
    if (!logWatch.begin()) return failWith("cannot watch the driver's log on standard error");

    Shutdown shutdown;
    if (!shutdown.valid()) return failWith("cannot create a pipe");
    ConsoleOutput output(options.json);
    if (!output.begin()) return failWith("cannot capture the plug-in's standard output");
    Reporter& reporter = output.reporter();

    IDDriver* driver = plugin->create();
    if (!driver) return failWith("the plug-in's create() returned no driver");
    reporter.pluginLoaded(plugin->path());
    reporter.tagTable(*tags);
    warnAboutUnreadInputs(options.config, reporter);
    Session session(*plugin, *driver, reporter, std::move(*tags));
    session.setLogWatch(&logWatch);

    std::unique_ptr<HttpFrontEnd> http;
    if (!options.httpAddress.empty() && !(http = HttpFrontEnd::start(options, session, error))) {
        plugin->destroy(driver);
        return failWith(error);
    }

    shutdown.catchSignals();
    Poller poller(session, shutdown, options.pollPeriod);
    poller.begin();
    std::thread commands([&] {
        session.start(options.config, shutdown);
        // A prompt would break the stream of JSON objects.
        runCommands(script, session, shutdown, options.json ? nullptr : "dido> ");
    });

    bool ended = shutdown.waitFor(options.runFor.value_or(std::chrono::milliseconds(-1)));
    if (!ended) shutdown.raise("run-for");
    commands.join();
    poller.join();
    if (http) http->stopServing();

    // Like the runtime at its end: destroy stops the driver and joins its threads.
    plugin->destroy(driver);
    if (http) http->finish();
    output.finish();
    reporter.end(shutdown.reason());
    return 0;
}
