// The commands of the lumvex command-line host. Each add...Command adds its subcommand, with its
// options, to the application; once the command line has parsed, run holds the command's work.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace lumvex::tools {

// Exit statuses of every command.
enum ExitStatus {
    kExitOk = 0,
    kExitFailed = 1,  // a device, a file or the library failed
    kExitUsage = 2,   // the command line asked for something the tool or the device does not offer
    kExitInterrupted = 130  // Ctrl-C (or SIGTERM) ended a run early; what it had was still written
};

// Whether Ctrl-C or SIGTERM asked the running command to stop: stream, record and spectrum then stop
// their device, write what they have and exit with kExitInterrupted.
bool interrupted();

// What a command does once its arguments are parsed; returns an ExitStatus.
using Run = std::function<int()>;

void addDevicesCommand(CLI::App& app, Run& run);
void addControlsCommand(CLI::App& app, Run& run);
void addStreamCommand(CLI::App& app, Run& run);
void addSnapshotCommand(CLI::App& app, Run& run);
void addPhotoCommand(CLI::App& app, Run& run);
void addRecordCommand(CLI::App& app, Run& run);
void addSpectrumCommand(CLI::App& app, Run& run);
void addWatchCommand(CLI::App& app, Run& run);
void addViewCommand(CLI::App& app, Run& run);

// Adds a subcommand with the help text every command shares.
CLI::App* addCommand(CLI::App& app, const std::string& name, const std::string& description);

// Whether --virtual chose the virtual handset for this run.
bool usesVirtualHandset();

}  // namespace lumvex::tools
