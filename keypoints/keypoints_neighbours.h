// Neighbourhoods of sparse matches: the k nearest matches of a point (by position in the
// first image) through a bucket grid, and the vetting that drops every match whose
// displacement strays from the median displacement of its nearest neighbours.
#pragma once

#include <vector>

#include "matching/correspondence.h"

namespace trl::keypoints {

// The positions (x1, y1) of a set of matches, bucketed so that the k nearest of a point are
// found in about k steps. Holds a copy of the positions; the matches may go after building.
class NeighbourIndex {
 public:
  explicit NeighbourIndex(const matching::Correspondences& matches);

  // Indices of the at most k matches nearest to (x, y) within maxDistance, nearest first
  // (ties in index order), leaving out the index `skip` (-1: none); none for a non-finite
  // (x, y). The matches indexed must have finite positions.
  std::vector<int> nearest(float x, float y, int k, float maxDistance, int skip = -1) const;

 private:
  std::vector<float> mX, mY;
  float mMinX = 0, mMinY = 0, mCell = 1;
  int mColumns = 0, mRows = 0;
  std::vector<int> mCellStart;  // mColumns * mRows + 1 offsets into mOrder
  std::vector<int> mOrder;      // match indices grouped by cell
};

// The median of the neighbours' displacements, per component (the lower middle for an even
// count). Empty `neighbours` gives (0, 0).
void medianDisplacement(const matching::Correspondences& matches,
                        const std::vector<int>& neighbours, float& u, float& v);

// Keeps the matches whose displacement differs from the median displacement of their
// `neighbours` nearest other matches by at most tolerancePx + toleranceShare * (the
// median's length). A match with fewer than `neighbours` others in the set is dropped: it
// has nobody to agree with. Keeps the input order.
matching::Correspondences vetByNeighbourMedian(const matching::Correspondences& matches,
                                               int neighbours, float tolerancePx,
                                               float toleranceShare);

}  // namespace trl::keypoints
