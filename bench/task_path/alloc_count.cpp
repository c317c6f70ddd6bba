// The one translation unit of bench_task_path that replaces the allocation entry points with
// the shared counting ones.
#define KORVA_TEST_SUPPORT_COUNT_ALLOCATIONS
#include "support/test_support.hpp"
