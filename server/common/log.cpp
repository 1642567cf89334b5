#include "common/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tandrel::server {

void log_line(std::string_view text) {
    static std::mutex mutex;
    std::string line = "tandrel-server: ";
    line.append(text);
    line.push_back('\n');
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

} // namespace tandrel::server
