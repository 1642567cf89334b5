// Starts many receives whose configuration fetches cannot all run at once, and returns from
// main while most of them still wait for their turn: the process must end at once, as a quit
// of the program does, without waiting for any transfer.
//   transfer_quit_probe <service base URL> <CA bundle> <receives>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <QCoreApplication>

#include "transfer/file_transfer.h"

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    QCoreApplication app(argc, argv);
    tandrel::TransferService service;
    service.endpoint.base_url = argv[1];
    service.endpoint.ca_bundle = argv[2];
    const int n = std::atoi(argv[3]);
    for (int i = 0; i < n; ++i)
        tandrel::recv_file("f" + std::to_string(i), "x.bin", "tok", [](const std::string&) {},
                           [](std::optional<int>) {}, [](const std::string&) {},
                           [](const std::string&) {}, service);
    while (tandrel::running_transfer_threads() < n)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Long enough for every worker to reach the configuration fetch and wait there.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::puts("waiting");
    std::fflush(stdout);
    // As the program's main ends.
    return tandrel::end_process_without_waiting(0);
}
