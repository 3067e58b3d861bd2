/* SPDX-License-Identifier: MIT */
/* The velk runtime's value representation.
 *
 * A `value` is one machine word. Immediates have the low bit set: the integer
 * n is 2n + 1, the unit value is the integer 0. Every other value points at
 * the first field of a block of the managed heap; the word just before it is
 * the block's header: its size in words (above bit 10) and its tag (the low
 * byte).
 *
 *   tag 0 .. Last_plain_tag   ordinary blocks: every field is a value
 *   Closure_tag               field 0 is native code (not a value), fields 1.. its environment
 *   Exception_tag             field 0 the exception's name (a string), field 1 its argument
 *   String_tag                bytes, NUL-terminated; the value points at the bytes
 *   Custom_tag                field 0 the operations pointer, then the payload (not values)
 *
 * Blocks move: the collector copies every live block at each collection, so a
 * value held in native code must be reported as a root (local roots, global
 * roots, a thread library's root hook) or it is stale after the next one.
 */
#ifndef VELK_VALUES_H
#define VELK_VALUES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef intptr_t intnat;
typedef uintptr_t uintnat;
typedef intnat value;
typedef uintnat header_t;

#ifdef __cplusplus
typedef std::atomic<uintnat> atomic_uintnat;
#else
typedef _Atomic uintnat atomic_uintnat;
#endif

#define Val_long(n) ((value)(((uintnat)(intnat)(n) << 1) + 1))
#define Long_val(v) ((intnat)(v) >> 1)
#define Val_int(n) Val_long(n)
#define Int_val(v) ((int)Long_val(v))
#define Val_unit Val_long(0)
#define Val_false Val_long(0)
#define Val_true Val_long(1)
#define Val_bool(b) ((b) ? Val_true : Val_false)
#define Is_long(v) (((v)&1) != 0)
#define Is_block(v) (((v)&1) == 0)

#define Last_plain_tag 245
#define Closure_tag 247
#define Exception_tag 248
#define String_tag 252
#define Custom_tag 255

#define Hd_val(v) (((header_t *)(v))[-1])
#define Wosize_hd(hd) ((uintnat)(hd) >> 10)
#define Tag_hd(hd) ((unsigned)((hd)&0xFF))
#define Wosize_val(v) Wosize_hd(Hd_val(v))
#define Tag_val(v) Tag_hd(Hd_val(v))
#define Make_header(wosize, tag) ((header_t)(((uintnat)(wosize) << 10) | (uintnat)(tag)))

#define Field(v, i) (((value *)(v))[i])
#define String_val(v) ((const char *)(v))

/* Results of velk_callback_exn: a value, or an exception marked in its two low bits. */
#define Make_exception_result(v) ((v) | 2)
#define Is_exception_result(v) (((v)&3) == 2)
#define Extract_exception(v) ((v) & ~3)

/* Custom blocks. The payload follows the operations word. */
struct custom_operations {
  const char *identifier;
  void (*finalize)(value v);
  int (*compare)(value v1, value v2);
  intnat (*hash)(value v);
  void (*serialize)(value v, uintnat *bsize_32, uintnat *bsize_64);
  uintnat (*deserialize)(void *dst);
  int (*compare_ext)(value v1, value v2);
  const struct custom_fixed_length *fixed_length;
};
struct custom_fixed_length {
  intnat bsize_32;
  intnat bsize_64;
};
#define Custom_ops_val(v) (*((const struct custom_operations **)(v)))
#define Data_custom_val(v) ((void *)&Field((v), 1))

/* Native code of a closure: receives the closure itself (for its environment) and the argument. */
typedef value (*velk_closure_code)(value closure, value arg);
#define Closure_code_val(v) (*((velk_closure_code *)(v)))
#define Closure_env_val(v, i) Field((v), (i) + 1)

#ifdef __cplusplus
}
#endif

#endif
