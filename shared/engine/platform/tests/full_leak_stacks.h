// Leak reports with whole stacks: Mesa, which SDL loads for the window, has no frame
// pointers, so the fast unwinder stops inside it, before the library frames the leak
// suppressions name. Include in exactly one file of a test program.
#pragma once

extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
