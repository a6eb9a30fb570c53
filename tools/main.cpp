// lumvex: the command-line host of the library. It drives the machine's own cameras and
// microphones through the C interface, or the virtual handset's with --virtual.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "lumvex.h"
#include "lumvex_virtual.h"

#ifndef LUMVEX_TOOL_VERSION
#define LUMVEX_TOOL_VERSION "unknown"
#endif

namespace lumvex::tools {
namespace {

// CLI11 stores the two flags through references kept from add_flag, so they need to outlive the
// parse. Commands read this one through usesVirtualHandset().
bool virtualHandset = false;
bool verbose = false;
// A signal handler may portably write just this type of object, and volatile makes a polling loop
// reread it.
volatile std::sig_atomic_t stopRequested = 0;

// Sets the flag and nothing else, because few calls are allowed inside a signal handler. Running
// code notices through interrupted() and winds down on its own thread.
void requestStop(int) { stopRequested = 1; }

const char* const kGlobalFooter =
    "Global options, before or after the command name:\n"
    "  --virtual           use the library's virtual handset (simulated cameras and microphones, no\n"
    "                      hardware needed) instead of the machine's own devices\n"
    "  --verbose           also show the library's progress lines (\"Lumvex: ...\") on standard error;\n"
    "                      its failure lines (\"Lumvex Error: ...\") always show\n"
    "  --version           print the tool's and the library's versions and exit";

// Descriptions of options and commands start at column 22, which leaves them 100 - 22 = 78
// characters a line.
constexpr size_t kHelpWidth = 100;
constexpr size_t kHelpColumn = 22;

// Words of text in lines of at most width characters; line breaks in text are kept.
std::string wrap(const std::string& text, size_t width) {
    std::string out;
    std::istringstream paragraphs(text);
    std::string paragraph;
    // A flag rather than a test of out being empty: a blank first line adds nothing to out, yet
    // the line after it still needs its break.
    bool firstParagraph = true;
    while (std::getline(paragraphs, paragraph)) {
        if (!firstParagraph) out += '\n';
        firstParagraph = false;
        std::istringstream words(paragraph);
        std::string word;
        size_t column = 0;
        while (words >> word) {
            // The 1 is the space before the word. At width 10, "alpha beta" fits exactly (5 + 1 +
            // 4) and "gamma" moves to the next line. A word longer than width gets a line of its
            // own, uncut.
            if (column > 0 && column + 1 + word.size() > width) {
                out += '\n';
                column = 0;
            } else if (column > 0) {
                out += ' ';
                ++column;
            }
            out += word;
            column += word.size();
        }
    }
    return out;
}

// CLI11's layout with the descriptions wrapped, and option values shown by name only: each
// description says the default, the range and whether the option is required.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() { column_width(kHelpColumn); }
    std::string make_option_opts(const CLI::Option* option) const override {
        // A type size of 0 marks a plain flag, which takes no value and so shows no name after it.
        return option->get_type_size() != 0 && !option->get_type_name().empty() ? " " + option->get_type_name() : "";
    }
    std::string make_option_desc(const CLI::Option* option) const override {
        return wrap(option->get_description(), kHelpWidth - kHelpColumn);
    }
    std::string make_subcommand(const CLI::App* command) const override {
        std::stringstream out;
        CLI::detail::format_help(out, command->get_display_name(),
                                 wrap(command->get_description(), kHelpWidth - kHelpColumn), kHelpColumn);
        return out.str();
    }
    std::string make_description(const CLI::App* app) const override {
        return wrap(app->get_description(), kHelpWidth) + "\n";
    }
};

}  // namespace

bool usesVirtualHandset() { return virtualHandset; }
bool interrupted() { return stopRequested != 0; }

// The returned command belongs to app; callers add their options to it and must not delete it.
CLI::App* addCommand(CLI::App& app, const std::string& name, const std::string& description) {
    CLI::App* command = app.add_subcommand(name, description);
    // Options the command does not know fall through to the application, so --virtual may follow
    // the command name; anything else is refused there, by name.
    command->fallthrough();
    command->footer(kGlobalFooter);
    return command;
}

}  // namespace lumvex::tools

int main(int argc, char** argv) {
    using namespace lumvex::tools;
    Console& console = Console::instance();
    // Comes first, so that library lines logged during set-up already pass through the console.
    console.routeLibraryLog();

    CLI::App app("lumvex: streams, records and inspects cameras and microphones through the Lumvex library.\n"
                 "It uses the machine's own devices; --virtual uses the library's virtual handset instead.\n"
                 "Device ids (ID) come from 'lumvex devices'.",
                 "lumvex");
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_help_flag("-h,--help", "print this help and exit");
    // Zero commands are accepted by the parser so that a bare "lumvex" reaches the check of run
    // below, which prints the help and gives the usage status.
    app.require_subcommand(0, 1);
    app.add_flag("--virtual", virtualHandset,
                 "use the virtual handset (simulated cameras and microphones) instead of the machine's devices");
    app.add_flag("--verbose", verbose,
                 "also show the library's progress lines on standard error (its failure lines always show)");
    char version[160];
    std::snprintf(version, sizeof version, "lumvex %s (Lumvex library %.1f)", LUMVEX_TOOL_VERSION,
                  LumvexVersionNumber);
    app.set_version_flag("--version", std::string(version), "print the tool's and the library's versions and exit");
    app.footer(
        "Run 'lumvex help COMMAND' or 'lumvex COMMAND --help' for a command's options, defaults and ranges.\n"
        "Ctrl-C stops stream, record and spectrum early: they stop the device, write what they have and\n"
        "exit with 130.\n"
        "Exit status: 0 done, 1 a device, a file or the library failed, 2 a usage error, 130 interrupted.");

    Run run;
    addDevicesCommand(app, run);
    addControlsCommand(app, run);
    addStreamCommand(app, run);
    addSnapshotCommand(app, run);
    addPhotoCommand(app, run);
    addRecordCommand(app, run);
    addSpectrumCommand(app, run);
    addWatchCommand(app, run);
    addViewCommand(app, run);

    std::string topic;
    CLI::App* help = addCommand(app, "help", "print the help of lumvex, or of one command");
    help->add_option("command", topic, "the command whose help to print")->type_name("COMMAND");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions too, with the Success code; app.exit
        // prints their text and returns 0.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);  // --help, --version
        std::string where = "lumvex";
        // Without arguments get_subcommands gives the commands that were parsed, so where becomes
        // "lumvex stream" for a mistake in that command's options, and the hint names its own
        // help.
        for (CLI::App* command : app.get_subcommands()) where += " " + command->get_name();
        // An argument nobody takes is named first, even when a required option is missing too.
        std::string message = e.what();
        const std::vector<std::string> extra = app.remaining(true);
        if (!extra.empty()) {
            // With no command recognised, "lumvex strem" is reported as an unknown command, while
            // "lumvex --foo" is an unknown argument because of its leading dash.
            message = app.get_subcommands().empty() && extra.front().rfind('-', 0) != 0
                          ? "unknown command '" + extra.front() + "'"
                          : "unknown argument '" + extra.front() + "'";
        }
        console.error("%s: %s\nRun '%s --help' for the %s.\n", where.c_str(), message.c_str(), where.c_str(),
                      where == "lumvex" ? "commands" : "options");
        return kExitUsage;
    }

    if (help->parsed()) {
        if (topic.empty()) {
            // app.help() would give the help of the help command, the one that was parsed.
            console.print("%s", app.get_formatter()->make_help(&app, "lumvex", CLI::AppFormatMode::Normal).c_str());
            return kExitOk;
        }
        // The empty filter selects the overload that returns the registered commands, whether
        // parsed or not; the plain call would give just help itself.
        for (CLI::App* command : app.get_subcommands({})) {
            if (command->get_name() == topic && command != help) {
                console.print("%s", command->help("lumvex").c_str());
                return kExitOk;
            }
        }
        console.error("lumvex help: no command '%s'\nRun 'lumvex --help' for the commands.\n", topic.c_str());
        return kExitUsage;
    }
    // run is still empty when no command was named. The help then goes to standard error with the
    // usage status, unlike a requested --help.
    if (!run) {
        console.error("%s", app.help().c_str());
        return kExitUsage;
    }
    // The flags have their values only after the parse, and both settings must be in place before
    // run() touches a device.
    console.showLibraryProgress(verbose);
    if (virtualHandset) LXVirtualHandsetActivate();
    // A second signal ends the process the usual way.
    struct sigaction action {};
    action.sa_handler = requestStop;
    // SA_RESETHAND restores the default action as the handler is entered. This is kept per signal:
    // after one SIGINT, a first SIGTERM is still caught.
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const int status = run();
    // A command that stopped early but ended well gives the interrupted status; a failure keeps
    // its own status even when a signal also came.
    return status == kExitOk && interrupted() ? kExitInterrupted : status;
}
