// A small client for tests that must run as another user or process: connects
// to the socket given as the first argument and sends one request {"method":
// <second argument, default "ping">}. Exit status: 0 with a reply (printed as
// "error_code=<n> error_message=<text>"), 2 when connect fails, 3 when the
// connection is interrupted, 4 on time-out, 1 for other failures.
#include "ipc/ipc_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc < 2)
        return 1;
    std::unique_ptr<ipc_client> client;
    std::string description;
    if (ipc_client::connect(argv[1], &client, {}, &description) != 0) {
        fprintf(stderr, "connect: %s\n", description.c_str());
        return 2;
    }
    ipc_dict message, reply;
    message.set_string("method", argc > 2 ? argv[2] : "ping");
    int rc = client->request(message, std::chrono::seconds(10), &reply);
    if (rc == ECONNRESET)
        return 3;
    if (rc == ETIMEDOUT)
        return 4;
    if (rc != 0)
        return 1;
    printf("error_code=%lld error_message=%s\n", (long long)reply.get_int64("error_code"),
           std::string(reply.get_string_or("error_message", "")).c_str());
    return 0;
}
