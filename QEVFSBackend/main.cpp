#include "daemon.h"

int main() {
    return backend_main();
}
