// The trell overload that takes trl::FlowOptions.
#include "driver/trell_options.h"

#include <utility>

#include "driver/trell_radius.h"

void trell(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
           CTensor<float>& backward, const trl::FlowOptions& o) {
  trl::trellWithRadius(std::move(image1), std::move(image2), forward, backward, o.sigma, o.alpha,
                       o.beta, o.gamma, o.eta, o.outerIterations, o.innerIterations,
                       o.searchRadius);
}
