// Whether this CPU runs what the library was compiled for. A library built for x86-64-v3
// (AVX2, FMA) on an older CPU would otherwise end its host with "illegal instruction".
#pragma once

namespace trl::device {

// Throws std::runtime_error, saying which build option to use, when the CPU lacks the
// instruction set the library was compiled for; returns otherwise. The same text is printed
// once on standard error when the library is loaded on such a CPU, since code that runs
// before the first call may already need the instructions.
void requireBuildCpu();

}  // namespace trl::device
