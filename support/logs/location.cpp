// Errorf: a message with the source location of its caller, the path shortened
// by the workspace.
#include "support/logs/logs.h"

#include "support/core/path.h"
#include "support/core/root.h"

#include "platform/system.h"

namespace ostrel::logs {

std::string LocationSuffix(std::string_view file, unsigned line) {
  std::string path(file);
  const std::optional<std::string> workspace = platform::GetEnv(core::kWorkspaceVar);
  if (workspace && !workspace->empty()) {
    auto abs = core::AbsPath(*workspace);
    if (abs && path.compare(0, abs->size(), *abs) == 0) {
      path.erase(0, abs->size());
      if (!path.empty() && core::IsPathSeparator(path[0])) path.erase(0, 1);
    }
  } else if (auto src = path.find("src"); src != std::string::npos) {
    path.erase(0, src);
  }
  return "\n\t\t" + path + ":" + std::to_string(line);
}

void ErrorfValues(const Located& format, const std::vector<types::Value>& operands) {
  std::string message = FormatValues(format.format, operands);
  const char* file = format.where.file_name();
  if (file != nullptr && *file != '\0' && format.where.line() != 0) {
    message += LocationSuffix(file, format.where.line());
  }
  // Through "%s" so that tags inside the message stay as they are.
  Printf("%s", message);
}

void Error(const std::optional<ostrel::Error>& err, boost::source_location where) {
  if (err) {
    ErrorfValues(Located("%s", where), {types::Value(err->Text())});
  } else {
    ErrorfValues(Located("nil", where), {});
  }
}

}  // namespace ostrel::logs
