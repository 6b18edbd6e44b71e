#include "tests/e2e/netns_bed.h"

#include "tests/support/process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace ostrel::testing {

namespace {

std::string valueOf(const std::string& assignments, const std::string& name) {
  std::istringstream in(assignments);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

// A test program that was killed (by a time limit, or with its machine)
// could not remove its beds. Beds are named after the process that made them:
// those of processes that are gone are removed before the first bed of this
// one is made.
void removeOrphanBeds(const std::string& script) {
  static std::once_flag once;
  std::call_once(once, [&script] {
    static const std::regex kBed(R"(^(ostrel(\d{1,9})-\d+)-(near|far)$)");
    std::set<std::string> orphans;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
      const std::string file = entry.path().filename().string();
      std::smatch m;
      if (!std::regex_match(file, m, kBed)) continue;
      const auto pid = static_cast<pid_t>(std::stol(m[2].str()));
      if (::kill(pid, 0) != 0 && errno == ESRCH) orphans.insert(m[1].str());
    }
    for (const auto& name : orphans) RunProcess("/bin/bash", {script, "down", name});
  });
}

}  // namespace

NetnsBed::NetnsBed(std::optional<DelayLink> link, bool ipv6)
    : script_(std::string(OSTREL_SOURCE_DIR) + "/scripts/netns.sh") {
  removeOrphanBeds(script_);
  static std::atomic<int> made{0};
  name_ = "ostrel" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  nearPath_ = "/run/netns/" + name_ + "-near";
  const ProcessResult r = RunProcess("/bin/bash", {script_, "up", name_});
  if (r.exitCode != 0) {
    throw std::runtime_error("network namespaces cannot be made here: " + r.err);
  }
  nearAddr_ = valueOf(r.out, "NEAR_ADDR");
  farAddr_ = valueOf(r.out, "FAR_ADDR");
  if (ipv6) {
    nearAddr_ = "[" + valueOf(r.out, "NEAR_ADDR6") + "]";
    farAddr_ = "[" + valueOf(r.out, "FAR_ADDR6") + "]";
  }
  if (!link) return;
  // Addresses of the link's own, outside the other link's 10.64-191 range.
  const std::string nearEnd = "10.250.0.1";
  const std::string farEnd = "10.250.0.2";
  ProcessOptions forever;
  forever.timeout = std::chrono::hours(1);
  forever.env["TUN_LOSS"] = std::to_string(link->loss);
  forever.env["TUN_RATE_KBIT"] = std::to_string(link->rateKbit);
  forever.env["TUN_QUEUE_MS"] = std::to_string(link->queue.count());
  link_ = std::make_unique<Child>(
      "/usr/bin/python3",
      std::vector<std::string>{
          std::string(OSTREL_SOURCE_DIR) + "/bench/tun_link.py", name_ + "-near", nearEnd,
          name_ + "-far", farEnd, std::to_string(link->delay.count()),
          std::to_string(link->spike.count()), std::to_string(link->spikeFor.count())},
      forever);
  if (!link_->WaitForLine("ready", std::chrono::seconds(10))) {
    throw std::runtime_error("the delay link did not come up: " + link_->Stderr());
  }
  nearAddr_ = nearEnd;
  farAddr_ = farEnd;
}

NetnsBed::~NetnsBed() {
  // The link's devices first: they keep their namespaces alive.
  link_.reset();
  RunProcess("/bin/bash", {script_, "down", name_});
}

void NetnsBed::RotateIPv6() { run({"rotate6", name_}); }

void NetnsBed::Spike() {
  if (link_) link_->Signal(SIGUSR1);
}

void NetnsBed::run(const std::vector<std::string>& args) {
  std::vector<std::string> all{script_};
  all.insert(all.end(), args.begin(), args.end());
  const ProcessResult r = RunProcess("/bin/bash", all);
  if (r.exitCode != 0) throw std::runtime_error("netns.sh " + args[0] + ": " + r.err);
  if (const std::string a = valueOf(r.out, "NEAR_ADDR"); !a.empty()) nearAddr_ = a;
}

void NetnsBed::Cut() { run({"cut", name_}); }
void NetnsBed::Restore() { run({"restore", name_}); }
void NetnsBed::Change(bool removeOld) {
  if (removeOld) {
    run({"change", name_, "--remove-old"});
  } else {
    run({"change", name_});
  }
}
void NetnsBed::Stale() { run({"stale", name_}); }
void NetnsBed::Move() { run({"move", name_}); }
void NetnsBed::Noise(int count) { run({"noise", name_, std::to_string(count)}); }

std::vector<std::string> NetnsBed::Command(Side side, const std::string& program,
                                           const std::vector<std::string>& args) const {
  std::vector<std::string> out{script_, "exec", name_, side == Side::Near ? "near" : "far",
                               program};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

NetnsBed::Entered::Entered(const std::string& path) {
  own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = own_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
  if (!entered) {
    if (own_ >= 0) ::close(own_);
    throw std::runtime_error("cannot enter " + path);
  }
}

NetnsBed::Entered::~Entered() {
  ::setns(own_, CLONE_NEWNET);
  ::close(own_);
}

}  // namespace ostrel::testing
