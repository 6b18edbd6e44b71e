/*
 * Decides whether the program counts as a development build and which directory is its root, and
 * holds both for the whole process. InitCore settles the mode first, because findRoot looks at the
 * workspace variable only in development. An unusable variable does not stop start-up: the root is
 * still set and the problem goes back to the caller. lookupModRoot stands apart, climbing
 * directories without touching the stored state.
 */
#include "support/core/root.h"

#include "platform/system.h"
#include "support/core/path.h"

#include "platform/fileio.h"

#include <cstdlib>
#include <optional>

namespace ostrel::core {

namespace {

// Written on the start-up thread before any other thread exists, then only
// read: no lock.
bool development = false;

// Root hands out a reference to this one string, so UpdateRoot and SetForTest also change what
// earlier callers hold.
std::string& root() {
  static std::string value;
  return value;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For "  ab " first is 2 and the last non-space is 3, so the length is 3 - 2 + 1 = 2.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::string> env(std::string_view name) { return platform::GetEnv(name); }

bool exists(const std::string& path) { return platform::StatPath(path).has_value(); }

bool hasSuffix(std::string_view s, std::string_view suffix) {
  // The size test comes first: the unsigned subtraction would wrap for a text shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The program name's last element. Both separators count, so a Windows-style
// invocation path is recognised wherever the name was produced.
std::string_view programBase(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

bool IsDevelopment() noexcept { return development; }

const std::string& Root() noexcept { return root(); }

void UpdateRoot(std::string directory) { root() = std::move(directory); }

bool checkIsTesting(std::string_view programName) {
  const std::string_view base = programBase(programName);
  // substr stops at the end of the text, so a base under three characters just fails to match.
  // Comparisons are case-sensitive.
  return base == "main" || base == "main.exe" || base.substr(0, 3) == "___" ||
         hasSuffix(base, ".test") || hasSuffix(base, ".test.exe");
}

std::string findRoot(bool isDevelopment, std::optional<RootProblem>* problem) {
  // The location is passed in so that it names the branch that failed, not this lambda.
  auto report = [problem](std::string text, boost::source_location where) {
    if (problem != nullptr) *problem = RootProblem{std::move(text), where};
  };
  // trimSpace returns a view into the temporary from value_or, so it must be copied within this
  // same statement.
  const std::string explicitRoot(trimSpace(env(kRootVar).value_or("")));
  if (!explicitRoot.empty()) {
    auto abs = AbsPath(explicitRoot);
    if (abs) return *abs;
    report("invalid BRINXROOT '" + explicitRoot + "'", BOOST_CURRENT_LOCATION);
    return explicitRoot;
  }
  if (isDevelopment) {
    const std::string workspace(trimSpace(env(kWorkspaceVar).value_or("")));
    if (!workspace.empty()) {
      const std::string tail = std::string(1, PathSeparator()) + "src" + PathSeparator() + "main";
      auto abs = AbsPath(workspace);
      // The tail goes on after cleaning, so a workspace of "/ws/" gives "/ws/src/main" without a
      // doubled separator.
      if (abs) return *abs + tail;
      report("invalid " + std::string(kWorkspaceVar) + " '" + workspace + "'",
             BOOST_CURRENT_LOCATION);
      return workspace + tail;
    }
  }
  auto cwd = platform::CurrentDirectory();
  return cwd ? *cwd : std::string("./");
}

std::string lookupModRoot(std::string_view directory) {
  std::string dir(directory);
  for (;;) {
    if (exists(JoinPath(dir, kModuleFile))) return dir;
    std::string parent = DirName(dir);
    // DirName of "/" is "/" again; without this comparison the climb would never end there.
    if (parent.empty() || parent == dir) return dir;
    dir = std::move(parent);
  }
}

std::optional<RootProblem> InitCore(std::string_view programName) {
  development = checkIsTesting(programName);
  std::optional<RootProblem> problem;
  root() = findRoot(development, &problem);
  return problem;
}

void SetForTest(bool isDevelopment, std::string directory) {
  development = isDevelopment;
  root() = std::move(directory);
}

}  // namespace ostrel::core
