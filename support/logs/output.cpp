// Log entries to standard error, or to the test sink: the time stamp and one
// whole line per entry.
#include "support/logs/logs.h"

#include "platform/output.h"
#include "platform/system.h"

#include <ctime>
#include <mutex>

namespace ostrel::logs {

namespace {

struct Writer {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
};

Writer& writer() {
  static Writer w;
  return w;
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = platform::LocalTime(now);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

void Output(std::string_view text) {
  std::string line = timestamp();
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  {
    Writer& w = writer();
    std::lock_guard lock(w.mu);
    if (w.sink) {
      w.sink(line);
      return;
    }
  }
  // Standard error is written by a writer of its own: a reader that stops
  // reading costs log lines, never a blocked caller.
  auto& queue = platform::OutputQueue::Of(platform::StandardStream::Error);
  const auto pushed = queue.Push(std::move(line));
  if (pushed.queued && pushed.dropped > 0) {
    queue.Push(timestamp() + "[LOG]" + std::to_string(pushed.dropped) +
               " log lines dropped: standard error was not read\n");
  }
}

void SetSinkForTest(std::function<void(std::string_view)> sink) {
  Writer& w = writer();
  std::lock_guard lock(w.mu);
  w.sink = std::move(sink);
}

void PrintlnValues(const std::vector<types::Value>& operands) {
  std::string text;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += types::String(operands[i]);
  }
  Output(text);
}

}  // namespace ostrel::logs
