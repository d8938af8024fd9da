// What every trell tool's command line shares: the exit statuses, the version
// line, and parsing that reports a usage mistake in one line. A tool builds
// its CLI::App, calls addStandardFlags, then parseCommandLine.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace trl::tools {

// Exit statuses: success, a bad or unreadable file or input (found after the
// command line was understood), and a usage mistake (the usual status 2).
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitInputError = 1;
inline constexpr int kExitUsageError = 2;

// "trell 0.1.0": the project's version, from its build.
const char* trellVersion();

// `--version`, which prints "TOOL VERSION" and exits with status 0.
void addStandardFlags(CLI::App& app);

// Parses the command line. Returns nothing when the tool should go on; otherwise the status
// to exit with: 0 after --help or --version (printed on standard output), kExitUsageError
// after one line on standard error, "TOOL: what is wrong (see TOOL --help)".
std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv);

// A usage mistake found after parsing (a missing argument that the parser cannot express):
// the same one line and kExitUsageError.
int usageError(const CLI::App& app, const std::string& message);

// "1 thread", "8 threads": what a summary line says a run used (threads, not cores: a
// thread count above the CPUs is allowed).
std::string threadsText(int threads);

// "640x480" -> width and height, each side from the library's smallest image side to maxSide.
// Returns what is wrong in one line, or an empty text (a CLI11 validator's convention).
std::string parseSize(const std::string& text, int maxSide, int& width, int& height);

}  // namespace trl::tools
