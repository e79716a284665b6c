/* Marks for callgrind: start() zeroes the counts, stop() dumps what was
   counted since under a label. Built and loaded by step_account.py; outside
   valgrind the marks do nothing. */
#include <valgrind/callgrind.h>

void kv_bench_start(void) { CALLGRIND_ZERO_STATS; }
void kv_bench_stop(const char *label) { CALLGRIND_DUMP_STATS_AT(label); }
