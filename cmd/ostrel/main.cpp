// ostrel-win: the local proxy. Command words: "pac <address>", "start",
// "stop"; no word runs the proxy.
#include "ground/lists/slice.h"
#include "internal/proxies/debug.h"
#include "internal/proxies/pac.h"
#include "internal/proxies/proxy.h"
#include "internal/proxies/stdout.h"
#include "platform/memory.h"
#include "platform/output.h"
#include "platform/system.h"
#include "support/core/path.h"
#include "support/core/root.h"
#include "support/startup/init.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace ostrel;
  platform::KeepBufferMemory();
  // A desktop application that closes our standard output or error must
  // not end the proxy with the next record or log line.
  platform::IgnoreBrokenPipe();
  startup::InitProcess(argc > 0 ? argv[0] : "");
  proxies::InitTraceLogging();

  if (!core::IsDevelopment()) {
    if (auto exe = platform::ExecutablePath()) core::UpdateRoot(core::DirName(*exe));
  }

  std::vector<std::string> args = platform::CommandLineArguments(argc, argv);
  if (lists::ContainsString(args, "pac")) {
    if (args.size() < 3) {
      std::fputs(
          "usage: ostrel-win pac <proxy address>, for example: ostrel-win pac 127.0.0.1:8080\n",
          stderr);
      return 2;
    }
    proxies::StdoutWriteRaw(proxies::GeneratePAC(args[2]));
    return 0;
  }
  if (lists::ContainsString(args, "start")) {
    proxies::Proxy().Start();
    return 0;
  }
  if (lists::ContainsString(args, "stop")) {
    return 0;
  }
  proxies::Proxy().Start();
  return 0;
}
