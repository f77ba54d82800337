#include "duduzez/lib/zero_chunk.h"

#include <cstring>
#include <mutex>

#include "duduzez/compat/xmalloc.h"
#include "duduzez/engine/log_msg.h"

namespace {

std::once_flag g_zero_chunk_once;
void *g_zero_chunk = nullptr;

}  // namespace

const void *get_zero_chunk_data() {
    // Several volume loops may ask at the same moment; a lazily set pointer
    // without ordering would race, so the first caller makes it for all.
    std::call_once(g_zero_chunk_once, [] {
        void *chunk = xmalloc(ZERO_CHUNK_SIZE);
        if (chunk == nullptr) {
            engine_null_allocation(__FILE__, __LINE__);
        }
        std::memset(chunk, 0, ZERO_CHUNK_SIZE);
        g_zero_chunk = chunk;
    });
    return g_zero_chunk;
}
