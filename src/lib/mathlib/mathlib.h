/**
 * @file mathlib.h
 *
 * The math library: scalar limits and conversions, stick shaping, running
 * statistics and the signal filters.
 */

#pragma once

#include "math/Limits.hpp"
#include "math/Functions.hpp"
#include "math/WelfordMean.hpp"
#include "math/WelfordMeanVector.hpp"
#include "math/filter/AlphaFilter.hpp"
#include "math/filter/LowPassFilter2p.hpp"
#include "math/filter/MedianFilter.hpp"
#include "math/filter/NotchFilter.hpp"
