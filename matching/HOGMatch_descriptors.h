// Dense orientation-histogram descriptors on the device: for every pixel, nbins bins of
// gradient magnitude over the signed orientation circle, smoothed circularly across bins and
// pooled over a 7 x 7 box. Also the host-array wrapper and the orientation tap table.
#pragma once

// Constant table of the matching unit (4096 bytes); only the first three entries are used:
// the taps of the circular orientation smoothing, uploaded before every use.
extern float devFilter[1024];

// The three orientation taps: a Gaussian of standard deviation 0.8 sampled at -1, 0, 1 and
// normalised to sum one.
inline constexpr float kOrientationTaps[3] = {0.2389942705631256f, 0.5220114588737488f,
                                              0.2389942705631256f};

// Device pointers. Fills the nbins planes of `hog` (same pitch and plane stride
// pitch * height as `image`) for every pixel x < width, y < height; the prior content of
// `hog` is irrelevant. Each of the `channels` planes of `image` adds its own gradient
// magnitude in the bin of its own orientation.
void gComputeHOG(float* image, float* hog, int channels, int nbins, int height, int width,
                 int pitch);

// Host arrays, packed (rows of `width` floats): `image` holds channels * height rows, `hog`
// receives 15 * height rows. Always 15 bins. Prints "hog end".
void ComputeHOGGPU(float* image, float* hog, int channels, int width, int height);

// Adds the gradient magnitude of one channel (derivative planes dx, dy) into the bin of its
// orientation in the raw histogram planes `hist`. Pixel launch shape.
void computeHOG_kernel(float* dx, float* dy, float* hist, int nbins, int height, int width,
                       int pitch);

// Circular three-tap smoothing across bins with the taps in `devFilter`, from `in` into
// `out`: out_k = t0 * in_(k-1) + t1 * in_k + t2 * in_(k+1), bin indices modulo nbins. The
// `taps` pointer is not read; `filterSize` is 3 in every call. Pixel launch shape with 3072
// bytes of dynamic shared memory.
void zFilter_kernel(float* in, float* out, int nbins, float* taps, int filterSize, int height,
                    int width, int pitch);

namespace trell::matching {

// The bin of a gradient (gx, gy) that is not exactly zero: the orientation atan2(gy, gx) in
// single precision, shifted by 3.1415926 in double, scaled by nbins in float and divided by
// 6.2831853 in double, truncated; +pi wraps to bin 0.
int hogBin(float gx, float gy, int nbins);

}  // namespace trell::matching
