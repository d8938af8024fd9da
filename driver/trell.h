// The library's entry points: dense optical flow between two colour images in both
// directions (trell), and one direction on the device (runFlowGPU): descriptor matching, then
// the coarse-to-fine variational solve pulled towards the matches.
#pragma once

#include "containers/CTensor.h"
#include "driver/trell_options.h"
#include "driver/trell_runFlow.h"
#include "driver/trell_validate.h"

// forward := flow image1 -> image2, backward := flow image2 -> image1, both two-channel
// tensors (width, height, 2) with u in channel 0 and v in channel 1, computed with the
// defaults. The images must have equal extents, three channels, both sides of at least 25
// pixels and only finite values, and the parameters must lie in their ranges (see
// trl::validateFlowInput); otherwise std::invalid_argument is thrown before any work and
// forward and backward are left as they were. The images are taken by value: the caller's tensors
// never change. A device failure prints its error line on standard error and ends the process
// with status 1, as these entry points always have (the options entry throws instead).
void trell(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
           CTensor<float>& backward);

// The same with the method's parameters. With sigma > 0 both directions use the images
// smoothed once with the recursive Gaussian of that standard deviation.
void trell(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
           CTensor<float>& backward, float sigma, float alpha, float beta, float gamma, float eta,
           int outerIterations, int innerIterations);

// The same with options (driver/trell_options.h): the parameters, only the forward direction
// (options.backward false: backward is emptied), a cancellation flag (trl::Cancelled is thrown
// and forward and backward are left as they were) and a progress callback. With the default
// options it computes what the four-argument overload does, to the bit, and prints the same
// lines. A device failure throws trl::DeviceMemoryError (a std::bad_alloc) or
// trl::DeviceError (device/errors.h), whose text is the error line, after everything the call
// holds is released; the process goes on.
void trell(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
           CTensor<float>& backward, const trl::FlowOptions& options);

// One direction: flow := flow image1 -> image2. With sigma > 0 both images are smoothed in
// place first. Prints the matching and solver lines, then the five running timing totals
// ("Memcpy time", "Filter time", "HOG time", "Var time", "Total time", in milliseconds).
// The same input rules as trell, checked before anything is touched; a device failure ends
// the process as trell's does.
void runFlowGPU(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow, float sigma,
                float alpha, float beta, float gamma, float eta, int outerIterations,
                int innerIterations);
