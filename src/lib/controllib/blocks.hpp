#pragma once

/**
 * @file blocks.hpp
 *
 * The control blocks: the tree (Block, SuperBlock), their parameters
 * (BlockParam) and the filter blocks (BlockLowPass, BlockDerivative).
 */

#include "Block.hpp"
#include "BlockDerivative.hpp"
#include "BlockLowPass.hpp"
#include "BlockParam.hpp"
