#pragma once

// Passing a failure on: ZELM_TRY(expr) evaluates `expr`, a std::expected. On failure the enclosing
// function returns its error (as std::unexpected); otherwise the expression is the value.
//
//   auto fd = ZELM_TRY(open_file(path, flags));   // the UniqueFd
//   ZELM_TRY(write_all(fd.get(), bytes));         // a std::expected<void, E>
//
// A statement expression (a GNU extension that g++ and clang both take): the value is moved out before
// the result ends.

#include <expected>
#include <utility>

#define ZELM_TRY(...)                                                                   \
  __extension__({                                                                       \
    auto zelm_try_result_ = (__VA_ARGS__);                                              \
    if (!zelm_try_result_) return std::unexpected(std::move(zelm_try_result_).error()); \
    *std::move(zelm_try_result_);                                                       \
  })
