// ostrel-bootstrap: starts the newest ostrel-win-v<version>.exe beside it with
// the same arguments and waits for it; see internal/bootstrap/bootstrap.h.
#include "internal/bootstrap/bootstrap.h"
#include "platform/output.h"
#include "platform/system.h"
#include "support/startup/init.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A reader that has closed our standard error must not end the launcher
  // with its next log line: the write just fails.
  ostrel::platform::IgnoreBrokenPipe();
  ostrel::startup::InitProcess(argc > 0 ? argv[0] : "");
  std::vector<std::string> args = ostrel::platform::CommandLineArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  ostrel::bootstrap::Bootstrap().Start(args);
  return 0;
}
