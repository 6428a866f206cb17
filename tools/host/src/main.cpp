// dido-host: the host console. It loads the driver plug-in the way the RTU
// runtime does, starts it with a configuration, shows every tag change the
// plug-in delivers and takes commands from a script or standard input.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommandInput.h"
#include "Commands.h"
#include "HttpFrontEnd.h"
#include "ConsoleOutput.h"
#include "Options.h"
#include "Plugin.h"
#include "Poller.h"
#include "Reporter.h"
#include "Session.h"
#include "Shutdown.h"
#include "TagList.h"

using namespace host;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int failWith(const std::string& message, int status = kExitFailure) {
    std::fprintf(stderr, "dido-host: %s\n", message.c_str());
    return status;
}

// What runs the commands: the script's lines, then standard input until its end.
void runCommands(const std::vector<std::string>& script, Session& session, Shutdown& shutdown) {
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
    bool echoInput = !isatty(STDIN_FILENO);
    LineReader input(STDIN_FILENO);
    while (auto line = input.next(shutdown))
        if (!run(*line, echoInput)) return;
    // At the end of input the console keeps running until --run-for or a signal ends it.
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
        return 0;
    }

    auto tags = loadTagList(options.config, error);
    if (!tags) return failWith(error);
    std::vector<std::string> script;
    if (!options.script.empty() && !readScript(options.script, script, error)) return failWith(error);
    auto plugin = Plugin::load(options.plugin.empty() ? Plugin::defaultPath() : options.plugin, error);
    if (!plugin) return failWith(error);

    Shutdown shutdown;
    if (!shutdown.valid()) return failWith("cannot create a pipe");
    ConsoleOutput output(options.json);
    if (!output.begin()) return failWith("cannot capture the plug-in's standard output");
    Reporter& reporter = output.reporter();

    IDDriver* driver = plugin->create();
    if (!driver) return failWith("the plug-in's create() returned no driver");
    reporter.pluginLoaded(plugin->path());
    reporter.tagTable(*tags);
    Session session(*plugin, *driver, reporter, std::move(*tags));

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
        runCommands(script, session, shutdown);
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
