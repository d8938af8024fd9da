// trell-eval FLOW REFERENCE: endpoint and angular error of a .flo flow field
// against a reference .flo field, skipping unknown reference vectors.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include "tools/flow_eval.h"
#include "tools/flow_io.h"

namespace {

int run(const std::string& flowName, const std::string& referenceName) {
  using namespace trl::tools;
  const CTensor<float> flow = readFlow(flowName);
  const CTensor<float> reference = readFlow(referenceName);
  if (flow.xSize() != reference.xSize() || flow.ySize() != reference.ySize()) {
    std::fprintf(stderr, "trell-eval: %s is %dx%d but %s is %dx%d\n", flowName.c_str(),
                 flow.xSize(), flow.ySize(), referenceName.c_str(), reference.xSize(),
                 reference.ySize());
    return 1;
  }
  const FlowErrors e = evaluateFlow(flow, reference);
  if (e.known == 0) {
    std::fprintf(stderr, "trell-eval: %s has no known reference vector\n", referenceName.c_str());
    return 1;
  }
  printFlowErrors(stdout, e);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Compares a flow field with a reference field (both .flo files): average endpoint\n"
      "error, average angular error, and the share of pixels whose endpoint error exceeds\n"
      "1, 3 and 5 pixels. Reference vectors with a component beyond 1e9 are unknown and\n"
      "left out.",
      "trell-eval"};
  std::string flowName, referenceName;
  app.add_option("FLOW", flowName, "computed flow (.flo)")->required();
  app.add_option("REFERENCE", referenceName, "reference flow (.flo)")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    return run(flowName, referenceName);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trell-eval: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "trell-eval: unexpected error\n");
  }
  return 1;
}
