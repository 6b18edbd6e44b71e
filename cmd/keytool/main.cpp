// ostrel-keytool: see internal/keytool/keytool.h.
#include "internal/keytool/keytool.h"
#include "platform/system.h"
#include "support/startup/init.h"

#include <iostream>

int main(int argc, char** argv) {
  ostrel::startup::InitProcess(argc > 0 ? argv[0] : "");
  std::vector<std::string> args = ostrel::platform::CommandLineArguments(argc, argv);
  // Run gets only the user's arguments; the guard is needed because erasing from an empty vector
  // is undefined.
  if (!args.empty()) args.erase(args.begin());
  return ostrel::keytool::Run(args, {std::cin, std::cout, std::cerr});
}
