// ostrel-keytool: see internal/keytool/keytool.h.
#include "internal/keytool/keytool.h"
#include "support/bootstrap/init.h"

#include <iostream>

int main(int argc, char** argv) {
  ostrel::init::InitProcess(argc > 0 ? argv[0] : "");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ostrel::keytool::Run(args, {std::cin, std::cout, std::cerr});
}
