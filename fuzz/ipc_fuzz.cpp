// Fuzzes what the service reads from a peer: frame bodies (with 0 to 3
// descriptors offered beside them) and whole byte streams through the socket
// channel. The first input byte picks the surface. Every outcome must be a
// result code: no crash, no hang, no leak, no descriptor left open; a body
// that decodes must encode back to the same bytes.
#include "ipc/ipc_channel.h"
#include "ipc/ipc_frame.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void fuzz_body(uint8_t selector, const uint8_t *data, size_t size) {
    std::deque<ipc_fd> fds;
    for (unsigned i = 0; i < ((selector >> 1) & 3u); i++)
        fds.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ipc_frame frame;
    if (ipc_frame_decode(std::span<const uint8_t>(data, size), fds, &frame) != 0)
        return;
    std::vector<uint8_t> wire;
    std::vector<int> numbers;
    if (ipc_frame_encode(frame.kind, frame.id, frame.body, wire, numbers) != 0)
        abort();
    if (wire.size() != size + 4 || std::memcmp(wire.data() + 4, data, size) != 0)
        abort();
}

void fuzz_stream(const uint8_t *data, size_t size) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    ipc_fd far_end(pair[1]);
    int buffer = 8 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (size > 0 && write(pair[1], data, size) != ssize_t(size)) {
        close(pair[0]);
        return;
    }
    far_end.reset();
    ipc_channel channel{ipc_fd(pair[0])};
    for (int frames = 0; frames < 10000; frames++) {
        ipc_frame frame;
        if (channel.receive(&frame) != 0)
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    if (data[0] & 1)
        fuzz_stream(data + 1, size - 1);
    else
        fuzz_body(data[0], data + 1, size - 1);
    return 0;
}
