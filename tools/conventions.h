// What every trell tool shares apart from its command-line parser: the exit statuses, the
// version, and the texts of thread counts and image sizes. Kept free of CLI11, whose header
// costs each file that includes it several seconds of compilation.
#pragma once

#include <string>

namespace trl::tools {

// Exit statuses: success, a bad or unreadable file or input (found after the
// command line was understood), and a usage mistake (the usual status 2).
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitInputError = 1;
inline constexpr int kExitUsageError = 2;

// "trell 0.1.0": the project's version, from its build.
const char* trellVersion();

// "1 thread", "8 threads": what a summary line says a run used (threads, not cores: a
// thread count above the CPUs is allowed).
std::string threadsText(int threads);

// "640x480" -> width and height, each side from the library's smallest image side to maxSide.
// Returns what is wrong in one line, or an empty text (a CLI11 validator's convention).
std::string parseSize(const std::string& text, int maxSide, int& width, int& height);

}  // namespace trl::tools
