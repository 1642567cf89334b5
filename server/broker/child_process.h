#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// The programs the server runs beside itself (mosquitto, and HAProxy in front of it): each is a
// child that never outlives the server, in a process group of its own, with no descriptor of
// the server but its output, which goes into a log of bounded size.
namespace tandrel::server {

// Finds a program in the system folders or on PATH; empty when it is not installed.
std::string find_program(const std::string& name, const std::vector<std::string>& usual);

// Starts `binary` with `args` (argv[1] on) and a descriptor limit of `open_files` (within the
// hard limit). `pump` is given the thread that copies the child's output into `log_path`
// (rotated past `log_cap` bytes); it ends when the child and whatever it started have closed
// their output. Throws when the child cannot be made.
pid_t start_child(const std::string& binary, const std::vector<std::string>& args,
                  int open_files, const std::filesystem::path& log_path, std::uintmax_t log_cap,
                  std::thread& pump);

} // namespace tandrel::server
