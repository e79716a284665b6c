/* Marks for callgrind: start() switches instrumentation on and zeroes the
   counts, stop() dumps what was counted since under a label and switches
   instrumentation off again. Under `--instr-atstart=no` only the marked steps
   run instrumented (start-up, imports and packaging run at full speed);
   without it the counts are the same. Built and loaded by step_account.py;
   outside valgrind the marks do nothing. */
#include <valgrind/callgrind.h>

void kv_bench_start(void) {
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
}
void kv_bench_stop(const char *label) {
    CALLGRIND_DUMP_STATS_AT(label);
    CALLGRIND_STOP_INSTRUMENTATION;
}
