// Construction, layout, assignment and channel copies of the containers.
#include "containers/CTensor.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "containers/CMatrix.h"
#include "containers/CVector.h"

namespace {

// Checks the containers through tensors filled by ramp(), whose elements count upward in storage
// order, so an expected element is simply its linear index plus the start value. Layout comes
// first, since the later value checks rely on x running fastest, then y, then z. The assignment
// tests save the data pointer beforehand to tell a kept array from a new one, and read back
// extents as well as values. CMatrix and CVector are held to the same rules.
CTensor<float> ramp(int x, int y, int z, float start = 0.0f) {
  CTensor<float> t(x, y, z);
  std::iota(t.data(), t.data() + t.size(), start);
  return t;
}

TEST(CTensor, PlanarLayout) {
  CTensor<float> flow(640, 480, 2, 0.0f);
  // One plane holds 640 * 480 = 307200 elements, so channel 1 starts that far into the array.
  EXPECT_EQ(flow.plane(1) - flow.data(), 307200);
  EXPECT_EQ(&flow(0, 0, 1) - flow.data(), 307200);

  const CTensor<float> t = ramp(4, 3, 2);
  // The ramp starts at 0, so the value read is the element's own index: (1 * 3 + 2) * 4 + 1 = 21.
  EXPECT_EQ(t(1, 2, 1), (1 * 3 + 2) * 4 + 1);
  CMatrix<float> m(4, 3);
  EXPECT_EQ(&m(3, 2) - m.data(), 2 * 4 + 3);
}

TEST(CTensor, EmptyAndZeroCountContainersHaveNoArray) {
  CTensor<float> empty;
  EXPECT_EQ(empty.xSize() + empty.ySize() + empty.zSize(), 0);
  EXPECT_EQ(empty.data(), nullptr);
  CTensor<float> flat(5, 0, 3);
  EXPECT_EQ(flat.data(), nullptr);
  EXPECT_EQ(flat.size(), 0);
  CVector<double> v(0);
  EXPECT_EQ(v.data(), nullptr);
}

TEST(CTensor, RejectsNegativeAndOverflowingExtents) {
  EXPECT_THROW(CTensor<float>(-1, 2, 2), std::invalid_argument);
  // 65536 * 32768 is 2^31, one more than a 32-bit int can hold, although each extent is valid by
  // itself.
  EXPECT_THROW(CTensor<float>(65536, 32768, 1), std::invalid_argument);
  EXPECT_THROW(CMatrix<float>(2, -3), std::invalid_argument);
  EXPECT_THROW(CVector<int>(-1), std::invalid_argument);
  CTensor<float> t(2, 2, 2, 1.0f);
  EXPECT_THROW(t.resize(70000, 70000, 1), std::invalid_argument);
  EXPECT_EQ(t.size(), 8);  // a rejected resize leaves the tensor as it was
  EXPECT_EQ(t(1, 1, 1), 1.0f);
}

TEST(CTensor, CopyConstructionIsDeep) {
  CTensor<float> a = ramp(3, 2, 2);
  CTensor<float> b(a);
  EXPECT_NE(a.data(), b.data());
  a(0, 0, 0) = 99.0f;
  EXPECT_EQ(b(0, 0, 0), 0.0f);
  // The last element has index (1 * 2 + 1) * 3 + 2 = 11.
  EXPECT_EQ(b(2, 1, 1), 11.0f);
}

TEST(CTensor, AssignmentWithEqualCountKeepsArrayAndTakesExtents) {
  const CTensor<float> source = ramp(4, 3, 2, 1.0f);
  // 6 * 2 * 2 and 4 * 3 * 2 are both 24, so only the extents differ and the array can be kept.
  CTensor<float> target(6, 2, 2, 0.0f);
  const float* array = target.data();
  target = source;
  EXPECT_EQ(target.data(), array);
  EXPECT_EQ(target.xSize(), 4);
  EXPECT_EQ(target.ySize(), 3);
  EXPECT_EQ(target.zSize(), 2);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(target[i], i + 1.0f);

  // Both shapes hold 200 elements. With the new row length the last one is 9 * 20 + 19 = 199; a
  // stale length of 10 would read index 109 instead.
  CTensor<float> tall(10, 20, 1, 0.0f);
  tall = ramp(20, 10, 1);
  EXPECT_EQ(tall.xSize(), 20);
  EXPECT_EQ(tall.ySize(), 10);
  EXPECT_EQ(tall(19, 9, 0), 199.0f);
}

TEST(CTensor, AssignmentWithOtherCountReallocates) {
  CTensor<float> target(2, 2, 1, 5.0f);
  target = ramp(3, 3, 3);
  EXPECT_EQ(target.size(), 27);
  EXPECT_EQ(target(2, 2, 2), 26.0f);
}

TEST(CTensor, AssigningAnEmptyTensorEmptiesTheTarget) {
  CTensor<float> target = ramp(4, 3, 2);
  target = CTensor<float>();
  EXPECT_EQ(target.data(), nullptr);
  EXPECT_EQ(target.xSize(), 0);
  EXPECT_EQ(target.ySize(), 0);
  EXPECT_EQ(target.zSize(), 0);
  // A zero-count source has no array either and empties the target the same way.
  CTensor<float> other = ramp(2, 2, 2);
  // The source's own extents 3 and 2 are not taken over: a zero count sets the target's zSize to
  // 0, not 2.
  other = CTensor<float>(3, 0, 2);
  EXPECT_EQ(other.zSize(), 0);
  EXPECT_EQ(other.data(), nullptr);
}

TEST(CTensor, SelfAssignmentChangesNothing) {
  CTensor<float> t = ramp(3, 2, 2);
  const float* array = t.data();
  // Going through a reference is still self-assignment, but without the warning some compilers
  // give for t = t.
  CTensor<float>& alias = t;
  t = alias;
  EXPECT_EQ(t.data(), array);
  EXPECT_EQ(t.size(), 12);
  EXPECT_EQ(t(2, 1, 1), 11.0f);
}

TEST(CMatrixAndCVector, AssignmentFollowsTheTensorRules) {
  CMatrix<double> m(6, 2, 0.0);
  const double* array = m.data();
  CMatrix<double> source(4, 3, 2.5);
  m = source;
  EXPECT_EQ(m.data(), array);
  EXPECT_EQ(m.xSize(), 4);
  EXPECT_EQ(m(3, 2), 2.5);
  m = CMatrix<double>();
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_EQ(m.xSize() + m.ySize(), 0);

  CVector<int> v(3, 7);
  v = CVector<int>(5, 1);
  EXPECT_EQ(v.size(), 5);
  EXPECT_EQ(v(4), 1);
  v = CVector<int>();
  EXPECT_EQ(v.data(), nullptr);
  EXPECT_EQ(v.size(), 0);
}

TEST(CTensor, ChannelCopiesToAndFromMatrices) {
  CTensor<float> t = ramp(3, 2, 2);
  CMatrix<float> m(3, 2);
  t.getMatrix(m, 1);
  // Plane 1 follows the 3 * 2 elements of plane 0, so its ramp runs from 6 to 11.
  EXPECT_EQ(m(0, 0), 6.0f);
  EXPECT_EQ(m(2, 1), 11.0f);
  m.fill(-1.0f);
  t.putMatrix(m, 0);
  EXPECT_EQ(t(2, 1, 0), -1.0f);
  // Writing channel 0 must leave channel 1 with its ramp values.
  EXPECT_EQ(t(0, 0, 1), 6.0f);
}

TEST(CTensor, ChannelCopyToAMatrixOfOtherSizeThrows) {
  const CTensor<float> t = ramp(4, 3, 1);
  // 3x4 has the same 12 elements as the 4x3 plane, so the copy has to compare both extents and not
  // just the count.
  CMatrix<float> wrong(3, 4, 0.0f);
  testing::internal::CaptureStderr();
  EXPECT_THROW(t.getMatrix(wrong, 0), ETensorIncompatibleSize);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Exception ETensorIncompatibleSize: x = 3:4, y = 4:3\n");
  EXPECT_EQ(wrong(0, 0), 0.0f);
}

TEST(CVector, ResizeAndFill) {
  CVector<float> v(2, 1.0f);
  v.resize(4);
  v.fill(3.0f);
  EXPECT_EQ(v.size(), 4);
  EXPECT_EQ(v[3], 3.0f);
  CTensor<float> t;
  t.resize(2, 3, 15);
  t.fill(0.0f);
  EXPECT_EQ(t.size(), 90);
  EXPECT_EQ(t(1, 2, 14), 0.0f);
}

}  // namespace
