#include "tests/e2e/system.h"

#include "internal/wire/user_key.h"
#include "platform/fileio.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace ostrel::testing {

namespace {

using namespace std::chrono_literals;

std::uint16_t portOf(const std::optional<std::string>& hostPort, const std::string& what) {
  if (!hostPort) throw std::runtime_error(what + " did not announce its port");
  auto colon = hostPort->rfind(':');
  return static_cast<std::uint16_t>(std::stoi(hostPort->substr(colon + 1)));
}

}  // namespace

System::System(SystemOptions options) : bed_(options.bed) {
  appDir = dir.file("app");
  std::filesystem::create_directories(appDir);
  programPath = appDir + "/" +
                (options.programFile.empty() ? ProgramFile("ostrel-win") : options.programFile);
  std::filesystem::copy_file(ProgramSource("ostrel-win"), programPath);

  origin = start(NetnsBed::Side::Far, BinPath("ostrel-origin"),
                 {"--listen", "127.0.0.1:0", "--name", "origin"});
  originPort = portOf(origin->WaitForLine("listening ", 10s), "origin");
  echo =
      start(NetnsBed::Side::Far, BinPath("ostrel-origin"), {"--listen", "127.0.0.1:0", "--echo"});
  echoPort = portOf(echo->WaitForLine("listening ", 10s), "echo origin");

  // A port that was free a moment ago may be taken by another test's process
  // by the time the gateway binds it: try again with fresh ports.
  for (int attempt = 0;; ++attempt) {
    try {
      startGateway(options);
      break;
    } catch (const std::exception&) {
      if (attempt == 4) throw;
    }
  }
  if (options.startProxy) StartProxy();
}

std::unique_ptr<Child> System::start(NetnsBed::Side side, const std::string& program,
                                     const std::vector<std::string>& args,
                                     const ProcessOptions& options) const {
  if (!bed_) return std::make_unique<Child>(program, args, options);
  std::vector<std::string> command = bed_->Command(side, program, args);
  command.insert(command.begin(), "/bin/bash");
  const std::vector<std::string> rest(command.begin() + 1, command.end());
  return std::make_unique<Child>(command.front(), rest, options);
}

void System::startGateway(const SystemOptions& options) {
  gatewayPort = FreePort();
  apiPort = FreePort();
  // The gateway's address as the proxy dials it.
  const std::string gatewayHost = bed_ ? bed_->FarAddress() : "127.0.0.1";
  nlohmann::json gateways = nlohmann::json::array();
  if (options.deadGroupFirst) {
    gateways.push_back({{{"host", gatewayHost}, {"port", FreePort()}, {"apiPort", FreePort()}}});
  }
  std::uint16_t keyApiPort = apiPort;
  while (options.updaterOff && (keyApiPort == apiPort || keyApiPort == gatewayPort)) {
    keyApiPort = FreePort();
  }
  gateways.push_back({{{"host", gatewayHost}, {"port", gatewayPort}, {"apiPort", keyApiPort}}});
  nlohmann::json record = {
      {"isEnabled", true},
      {"userId", 4242},
      {"key", "e2e-tunnel-key"},
      {"gateways", gateways},
      {"domainRules",
       {{{"originHost", "127.0.0.1"},
         {"domains", {kCoveredHost, std::string(".") + kCoveredHost}}}}},
  };
  if (!options.windowsArgs.empty()) {
    record["args"] = {{{"code", "windowsArgs"}, {"value", options.windowsArgs}}};
  }
  // Each key its own sum: the first 32 characters of its text.
  auto issue = [&](const KeyEdit& edit, char sumChar) {
    nlohmann::json edited = record;
    if (edit) edit(edited);
    auto text = wire::MarshalKeyText(edited.dump(), std::string(32, sumChar), '!');
    if (!text) throw std::runtime_error(text.error().Text());
    return *text;
  };
  keyText = issue(options.editKey, 'E');
  std::vector<std::string> nextKeyArgs;
  laterKeyTexts.clear();
  for (std::size_t i = 0; i < options.laterKeys.size(); ++i) {
    laterKeyTexts.push_back(issue(options.laterKeys[i].edit, static_cast<char>('F' + i)));
    const std::string path = dir.file("key-" + std::to_string(i + 1) + ".txt");
    if (!platform::WriteFileAtomic(path, laterKeyTexts.back(), platform::FileAccess::OwnerOnly)) {
      throw std::runtime_error("cannot write a later key text");
    }
    nextKeyArgs.push_back("--next-key");
    nextKeyArgs.push_back(std::to_string(options.laterKeys[i].afterSeconds) + ":" + path);
  }
  auto content = wire::EncodeKey(keyText);
  if (!content) throw std::runtime_error(content.error().Text());
  if (!platform::WriteFileAtomic(appDir + "/ostrel.data", *content,
                                 platform::FileAccess::OwnerOnly)) {
    throw std::runtime_error("cannot write the key file");
  }
  if (!platform::WriteFileAtomic(dir.file("key.txt"), keyText, platform::FileAccess::OwnerOnly)) {
    throw std::runtime_error("cannot write the key text");
  }

  std::vector<std::string> gwArgs{"--listen",   gatewayHost + ":" + std::to_string(gatewayPort),
                                  "--api",      gatewayHost + ":" + std::to_string(apiPort),
                                  "--key-file", dir.file("key.txt")};
  if (bed_) gwArgs.push_back("--listen-beyond-loopback");
  gwArgs.insert(gwArgs.end(), nextKeyArgs.begin(), nextKeyArgs.end());
  gwArgs.insert(gwArgs.end(), options.gatewayArgs.begin(), options.gatewayArgs.end());
  gateway = start(NetnsBed::Side::Far, BinPath("ostrel-gateway"), gwArgs);
  if (!gateway->WaitForLine("listening api ", 10s)) {
    throw std::runtime_error("gateway did not start: " + gateway->Stderr());
  }
}

void System::StartProxy() {
  ProcessOptions o;
  o.cwd = appDir;
  o.env["OSTREL_TRACE"] = "1";
  o.unsetEnv = {"BRINXROOT"};
  proxy = start(NetnsBed::Side::Near, programPath, {"start"}, o);
  auto line = proxy->ReadLine(StartTimeout());
  if (!line) throw std::runtime_error("proxy did not announce itself: " + proxy->Stderr());
  announcement = *line;
  auto j = nlohmann::json::parse(announcement);
  proxyPort = portOf(j.at("proxyAddr").get<std::string>(), "proxy");
}

std::string System::KeyFileText() const {
  auto content = platform::ReadFile(appDir + "/ostrel.data");
  if (!content) return "";
  auto text = wire::DecodeKey(*content);
  return text ? *text : "";
}

System::~System() {
  // A sanitizer report in any of the processes fails the test that ran them.
  const std::pair<const char*, Child*> children[] = {{"ostrel-win", proxy.get()},
                                                     {"ostrel-gateway", gateway.get()},
                                                     {"origin", origin.get()},
                                                     {"echo origin", echo.get()}};
  for (const auto& [name, child] : children) {
    if (child == nullptr) continue;
    const std::string err = child->Stderr();
    for (const char* mark :
         {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      if (err.find(mark) != std::string::npos) {
        ADD_FAILURE() << name << " reported " << mark << ":\n" << err.substr(0, 20000);
        break;
      }
    }
  }
}

bool UnderWine() {
  const char* dir = std::getenv("OSTREL_E2E_WINDOWS_BIN");
  return dir != nullptr && *dir != '\0';
}

std::string ProgramSource(const std::string& name) {
  if (UnderWine()) return std::string(std::getenv("OSTREL_E2E_WINDOWS_BIN")) + "/" + name + ".exe";
  return BinPath(name);
}

std::string ProgramFile(const std::string& name) { return UnderWine() ? name + ".exe" : name; }

std::chrono::milliseconds StartTimeout() { return UnderWine() ? 60s : 10s; }

std::string Covered(std::uint16_t port) {
  return std::string(System::kCoveredHost) + ":" + std::to_string(port);
}

int OpenDescriptors(int pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool WaitForCount(Child& child, const std::string& what, std::size_t n,
                  std::chrono::steady_clock::duration limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (CountOf(child.Stderr(), what) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string ConnectionOf(const std::string& log, const std::string& what) {
  const auto at = log.rfind(what);
  if (at == std::string::npos) return "?";
  const auto hash = log.rfind('#', at);
  return log.substr(hash, log.find(' ', hash) + 1 - hash);
}

}  // namespace ostrel::testing
