// .flo files as the tools and C++ users read and write them: the library's reader and writer
// behind clear one-line errors, and writes that leave either the whole file
// or nothing.
#pragma once

#include <string>

#include "containers/CTensor.h"

namespace trl::tools {

// Reads a .flo file into width x height x 2. Throws FileError ("name: what")
// for a missing or unreadable file, a file that is not a .flo flow field, or
// one whose size does not match its header.
CTensor<float> readFlow(const std::string& fileName);

// Writes a two-channel flow as a .flo file through writeAtomically, or into
// `staged` when given, under a temporary name that ends in .flo (the
// library's writer warns about any other). Throws FileError, or std::invalid_argument for a flow
// without two channels.
class StagedFiles;
void writeFlow(const CTensor<float>& flow, const std::string& fileName,
               StagedFiles* staged = nullptr);

}  // namespace trl::tools
