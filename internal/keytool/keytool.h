// ostrel-keytool: issues key texts from key records and converts between key
// texts and key files. A tool for development, tests and the demo.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ostrel::keytool {

struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

/// Runs one subcommand; `args` excludes the program name. Returns the exit
/// status: 0 on success, 1 for bad input, 2 for bad usage.
int Run(const std::vector<std::string>& args, Streams io);

}  // namespace ostrel::keytool
