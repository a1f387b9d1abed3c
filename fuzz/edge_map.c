/* Coverage for afl-fuzz from gcc's -fsanitize-coverage=trace-pc: every basic block calls
 * __sanitizer_cov_trace_pc, which counts the edge (previous block, this block) in afl++'s shared
 * map, the same hashing the classic afl instrumentation uses. afl-compiler-rt.o provides the map,
 * the fork server and the persistent loop; libAFLDriver.a calls LLVMFuzzerTestOneInput.
 *
 * This stands in for afl-g++-fast's gcc plugin, which refuses to load when the installed gcc was
 * built with other configuration arguments than the one the plugin was built against. */
#include <stdint.h>

extern uint8_t* __afl_area_ptr;

/* 65,536 counters: afl-fuzz's default map size. */
#define QM_EDGE_MAP_MASK 0xffffu

static __thread uintptr_t qm_prev_block;

__attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc(void) {
  uintptr_t pc = (uintptr_t)__builtin_return_address(0);
  uintptr_t block = (pc ^ (pc >> 16) ^ (pc >> 32)) & QM_EDGE_MAP_MASK;
  __afl_area_ptr[block ^ qm_prev_block]++;
  qm_prev_block = block >> 1;
}
