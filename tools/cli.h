// What every trell tool's command line shares: the version line and parsing that reports a
// usage mistake in one line (the exit statuses and texts without the parser are in
// tools/conventions.h). A tool builds its CLI::App, calls addStandardFlags, then
// parseCommandLine.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "tools/conventions.h"

namespace trl::tools {

// `--version`, which prints "TOOL VERSION" and exits with status 0.
void addStandardFlags(CLI::App& app);

// Parses the command line. Returns nothing when the tool should go on; otherwise the status
// to exit with: 0 after --help or --version (printed on standard output), kExitUsageError
// after one line on standard error, "TOOL: what is wrong (see TOOL --help)".
std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv);

// A usage mistake found after parsing (a missing argument that the parser cannot express):
// the same one line and kExitUsageError.
int usageError(const CLI::App& app, const std::string& message);

}  // namespace trl::tools
