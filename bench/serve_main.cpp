// Serves one file with SigServer until SIGINT or SIGTERM, then stops it as the plugin's
// shut-down does. Usage: serve_main PORT FILE
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "failure.h"
#include "sigserver.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT FILE\n", argv[0]);
        return 2;
    }
    // Blocked before the server thread starts, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        SigServer server(std::atoi(argv[1]));
        server.serve(argv[2], "bench");
        std::printf("serving %s on port %s\n", argv[2], argv[1]);
        std::fflush(stdout);
        int received = 0;
        sigwait(&stopSignals, &received);
        server.stop();
    } catch (const FailureMessage& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
