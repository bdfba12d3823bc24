#pragma once
#include "app/core/expected.h"

// Binds the value of a Result expression or returns its error from the enclosing function.
#define OV_DB_ASSIGN(var, expr)                                   \
  auto var##_r_ = (expr);                                         \
  if (!var##_r_) return ::orvanta::Err(var##_r_.take_error());    \
  auto var = std::move(*var##_r_)
