#include "tools/cli.h"

#include <cstdio>
#include <string>

#include "device/backend.h"

namespace trl::tools {

void addStandardFlags(CLI::App& app) {
  const char* caveat = trl::device::backendCaveat();
  app.set_version_flag("--version",
                       app.get_name() + " " + trellVersion() + " (" + trl::device::backendName() +
                           " backend" + (caveat ? std::string(", ") + caveat : "") + ")",
                       "print the version and exit");
}

int usageError(const CLI::App& app, const std::string& message) {
  // CLI11's messages may span lines; the tools' errors are always one line.
  std::string line = message;
  for (char& c : line)
    if (c == '\n') c = ' ';
  while (!line.empty() && line.back() == ' ') line.pop_back();
  const std::string& name = app.get_name();
  std::fprintf(stderr, "%s: %s (see %s --help)\n", name.c_str(), line.c_str(), name.c_str());
  return kExitUsageError;
}

std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::Success& e) {
    // --help and --version: CLI11 prints them on standard output.
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usageError(app, e.what());
  }
}

}  // namespace trl::tools
