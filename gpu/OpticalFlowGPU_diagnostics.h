// Host-side diagnostics that read device planes back: statistics, sums, root mean square
// and a printout of a rectangle of a host plane.
#pragma once

// Copies the plane into a packed host array and prints
// "max=%f min=%f mean=%f rms=%f \n" (float accumulators, row-major order).
void print_stats(float* plane, int height, int width, int pitch);

// Float sum of the width x height values of a device plane, in row-major order.
float findSum(float* plane, int height, int width, int pitch);

// sqrt(sum of x^2 / n) over n packed device floats, accumulated in float.
float reduce_rms(float* data, int n);

// Prints "[", then rows y0..y1-1 of columns x0..x1-1 of a host plane as "%f " with a newline
// after each row, then "]".
void print_slice(float* data, int x0, int x1, int y0, int y1, int pitch);
