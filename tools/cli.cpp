#include "tools/cli.h"

#include <cstdio>
#include <memory>
#include <string>

#include "device/backend.h"

namespace trl::tools {
namespace {

// CLI11's help names a switch's off form with the value it sets ("--refine,--no-refine{false}");
// the help shows the two forms alone.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    std::string name = CLI::Formatter::make_option_name(option, positional);
    const std::string value = "{false}";
    for (std::size_t at; (at = name.find(value)) != std::string::npos;)
      name.erase(at, value.size());
    return name;
  }
};

}  // namespace

void addStandardFlags(CLI::App& app) {
  app.formatter(std::make_shared<HelpFormatter>());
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
