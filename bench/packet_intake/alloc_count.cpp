// The process-wide allocation counter of the task-path benchmark, built into this one too.
#include "../task_path/alloc_count.cpp"
