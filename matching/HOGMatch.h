// The descriptor matching unit: descriptor fields, the measures that gate the search, the
// search itself with its consistency check, and the matching driver.
#pragma once

#include "matching/HOGMatch_confidence.h"
#include "matching/HOGMatch_descriptors.h"
#include "matching/HOGMatch_driver.h"
#include "matching/HOGMatch_search.h"
