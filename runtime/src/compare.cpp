// SPDX-License-Identifier: MIT
// velk_compare: the total order of values. Immediates come before blocks and are ordered by
// their integers; blocks are ordered by tag, then strings by their bytes (a prefix first), custom
// blocks of different operations by their identifiers, of the same operations by its compare
// (Invalid_argument where it has none), and other blocks by size, then field by field (the last
// field by iteration, not recursion). Closures raise Invalid_argument.
//
// It reads the values and writes nothing (but for the exception it raises), and takes no lock.
#include <string.h>

#include <algorithm>

#include "internal.h"

namespace {

int compare_values(value v1, value v2) {
  for (;;) {
    if (v1 == v2)
      return 0;
    if (Is_long(v1) || Is_long(v2)) {
      if (Is_long(v1) && Is_long(v2))
        return Long_val(v1) < Long_val(v2) ? -1 : 1;
      return Is_long(v1) ? -1 : 1; // immediates before blocks
    }
    unsigned t1 = Tag_val(v1), t2 = Tag_val(v2);
    if (t1 != t2)
      return t1 < t2 ? -1 : 1;
    switch (t1) {
    case String_tag: {
      uintnat l1 = velk_string_length(v1), l2 = velk_string_length(v2);
      int r = memcmp(String_val(v1), String_val(v2), std::min(l1, l2));
      if (r != 0)
        return r < 0 ? -1 : 1;
      return l1 == l2 ? 0 : l1 < l2 ? -1 : 1;
    }
    case Custom_tag: {
      const custom_operations *o1 = Custom_ops_val(v1), *o2 = Custom_ops_val(v2);
      if (o1 != o2) {
        int r = strcmp(o1->identifier, o2->identifier);
        return r < 0 ? -1 : r > 0 ? 1 : (o1 < o2 ? -1 : 1);
      }
      if (o1->compare == nullptr)
        velk_raise(
            velk_make_exception("Invalid_argument", velk_copy_string("compare: abstract value")));
      int r = o1->compare(v1, v2);
      return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
    case Closure_tag:
      velk_raise(
          velk_make_exception("Invalid_argument", velk_copy_string("compare: functional value")));
    default: {
      uintnat s1 = Wosize_val(v1), s2 = Wosize_val(v2);
      if (s1 != s2)
        return s1 < s2 ? -1 : 1;
      if (s1 == 0)
        return 0;
      for (uintnat i = 0; i + 1 < s1; ++i) {
        int r = compare_values(Field(v1, i), Field(v2, i));
        if (r != 0)
          return r;
      }
      v1 = Field(v1, s1 - 1);
      v2 = Field(v2, s1 - 1);
    }
    }
  }
}

} // namespace

extern "C" {

int velk_compare(value v1, value v2) {
  return compare_values(v1, v2);
}

} // extern "C"
