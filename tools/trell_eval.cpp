// trell-eval FLOW REFERENCE: endpoint and angular error of a .flo flow field
// against a reference .flo field, over the pixels where both are known.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "io/flow_io.h"
#include "tools/cli.h"
#include "view/flow_eval.h"

namespace {

// Called for the reference once the comparison has found no usable pixel, to tell which of the two
// files is to blame.
long long countKnown(const CTensor<float>& field) {
  long long known = 0;
  for (int y = 0; y < field.ySize(); ++y)
    for (int x = 0; x < field.xSize(); ++x)
      known += trl::tools::isKnownVector(field(x, y, 0), field(x, y, 1));
  return known;
}

int run(const std::string& flowName, const std::string& referenceName) {
  using namespace trl::tools;
  const CTensor<float> flow = readFlow(flowName);
  const CTensor<float> reference = readFlow(referenceName);
  // Compared here, before evaluateFlow, so that the message can name both files with their sizes.
  if (flow.xSize() != reference.xSize() || flow.ySize() != reference.ySize()) {
    std::fprintf(stderr, "trell-eval: %s is %dx%d but %s is %dx%d\n", flowName.c_str(),
                 flow.xSize(), flow.ySize(), referenceName.c_str(), reference.xSize(),
                 reference.ySize());
    return trl::tools::kExitInputError;
  }
  const FlowErrors e = evaluateFlow(flow, reference);
  if (e.known == 0) {
    // Nothing to average: a broken flow must not pass for a score.
    const bool referenceKnown = countKnown(reference) > 0;
    // The order decides who is blamed: a reference without known vectors comes first, even if the
    // flow has none either, then a flow unknown at every pixel. What remains is a pair whose known
    // vectors never meet, such as two pixels with the reference known at the first and the flow at
    // the second.
    if (!referenceKnown)
      std::fprintf(stderr, "trell-eval: %s has no known reference vector\n", referenceName.c_str());
    else if (e.unknownFlow == e.pixels)
      std::fprintf(stderr, "trell-eval: %s has no known vector (all unknown or not finite)\n",
                   flowName.c_str());
    else
      std::fprintf(stderr, "trell-eval: %s and %s have no known vector at one pixel\n",
                   flowName.c_str(), referenceName.c_str());
    return trl::tools::kExitInputError;
  }
  // The figures go to standard output and the complaints to standard error, so a redirected result
  // holds figures alone.
  printFlowErrors(stdout, e);
  return trl::tools::kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Compares a flow field with a reference field (both .flo files): average endpoint\n"
      "error, average angular error, and the share of pixels whose endpoint error exceeds\n"
      "1, 3 and 5 pixels, over the pixels where both fields are known. Vectors with a\n"
      "component beyond 1e9, or not finite, are unknown and left out; unknown vectors of\n"
      "FLOW are counted on a line of their own. A FLOW without any known vector where the\n"
      "reference is known is an error.",
      "trell-eval"};
  std::string flowName, referenceName;
  app.add_option("FLOW", flowName, "computed flow (.flo)")->required();
  app.add_option("REFERENCE", referenceName, "reference flow (.flo)")->required();
  trl::tools::addStandardFlags(app);
  // A status means stop, not failure: after --help or --version it is 0.
  if (const std::optional<int> status = trl::tools::parseCommandLine(app, argc, argv))
    return *status;
  // Whatever is thrown while reading or comparing becomes one line on standard error and falls
  // through to the input-error status at the end.
  try {
    return run(flowName, referenceName);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trell-eval: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "trell-eval: unexpected error\n");
  }
  return trl::tools::kExitInputError;
}
