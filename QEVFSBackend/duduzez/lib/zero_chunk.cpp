#include "duduzez/lib/zero_chunk.h"

#include <cstring>
#include <mutex>

#include "duduzez/compat/dbg_log.h"
#include "duduzez/compat/xmalloc.h"
#include "lib/qevfs_assert.h"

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
            DBG_LOG(DBG_LOG_ERROR, "%s:%d NULL allocation\n", __FILE__, __LINE__);
        }
        QEVFS_ASSERT(chunk != nullptr);
        std::memset(chunk, 0, ZERO_CHUNK_SIZE);
        g_zero_chunk = chunk;
    });
    return g_zero_chunk;
}
