// NFilter: host filters on CMatrix and CTensor. Recursive Gaussian smoothing in place along x
// or y, correlation with a CFilter kernel along x, y or z with mirrored borders, and box
// (moving-average) filters whose window is cut at the borders. Instantiated for float.
#pragma once

#include "containers/CMatrix.h"
#include "containers/CTensor.h"
#include "filters/CFilter.h"

namespace NFilter {

// Recursive Gaussian of standard deviation sigma along every row (X) or column (Y), in place,
// each channel plane on its own; a full 2-D smoothing is X then Y. The cost per sample does
// not depend on sigma. A sigma that is not a positive finite number leaves the image as it is,
// and so does a line of one sample.
template <class T>
void recursiveSmoothX(CMatrix<T>& image, float sigma);
template <class T>
void recursiveSmoothY(CMatrix<T>& image, float sigma);
template <class T>
void recursiveSmoothX(CTensor<T>& image, float sigma);
template <class T>
void recursiveSmoothY(CTensor<T>& image, float sigma);

// Correlation along one axis, chosen by the position of the kernel (the int arguments are
// ignored; callers pass 1): result[p] = sum over taps k of w[k] f(p - delta + k), with the
// border sample repeated by the mirror f(-1) = f(0), f(n) = f(n - 1), continued periodically
// on lines shorter than the kernel's reach. Throws EFilterIncompatibleSize(source count,
// result count) when the extents differ, leaving the result untouched. Source and result may
// be one container (it is then filtered from a copy).
template <class T>
void filter(const CTensor<T>& source, CTensor<T>& result, const CFilter<T>& filterX, int, int);
template <class T>
void filter(const CTensor<T>& source, CTensor<T>& result, int, const CFilter<T>& filterY, int);
template <class T>
void filter(const CTensor<T>& source, CTensor<T>& result, int, int, const CFilter<T>& filterZ);
template <class T>
void filter(const CMatrix<T>& source, CMatrix<T>& result, const CFilter<T>& filterX, int);
template <class T>
void filter(const CMatrix<T>& source, CMatrix<T>& result, int, const CFilter<T>& filterY);

// Mean over the window [p - r, p + r] cut to the line, r = width / 2 rounded so that the
// window is odd (widths 2 and 3 both give r = 1; widths below 2 copy). The cost per sample
// does not depend on the width. Throws EFilterIncompatibleSize when the extents differ;
// source and result may be one container.
template <class T>
void boxFilterX(const CTensor<T>& source, CTensor<T>& result, int width);
template <class T>
void boxFilterY(const CTensor<T>& source, CTensor<T>& result, int width);

}  // namespace NFilter
