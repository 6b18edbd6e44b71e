#include "internal/proxies/upgrade.h"

#include "ground/utils/string.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <optional>

namespace ostrel::proxies {

namespace {

// The status code of a status line "HTTP/x.y NNN ...".
std::optional<int> statusCode(std::string_view head) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (head.size() < 12 || !head.starts_with("HTTP/") || !digit(head[5]) || head[6] != '.' ||
      !digit(head[7]) || head[8] != ' ' || !digit(head[9]) || !digit(head[10]) ||
      !digit(head[11])) {
    return std::nullopt;
  }
  return (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
}

}  // namespace

std::string closeHead(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 19);
  const std::size_t lineEnd = head.find("\r\n");
  out.append(head.substr(0, lineEnd + 2));  // the status line
  bool closing = false;
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    const std::size_t end = std::min(head.find("\r\n", pos), head.size());
    const std::string_view line = head.substr(pos, end - pos);
    if (line.empty()) break;  // the empty line that ends the head
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    // Folded continuation lines belong to the field before them; the fields
    // dropped here are single-line in practice, and a continuation kept
    // behind another field stays well formed.
    if (boost::beast::iequals(name, "Connection")) {
      // The first one says "close", where it stood: an answer that said so
      // already passes unchanged.
      if (!closing) {
        const std::string_view value =
            colon == std::string_view::npos ? "" : utils::TrimHttpSpace(line.substr(colon + 1));
        out.append(boost::beast::iequals(value, "close") ? line : "Connection: close")
            .append("\r\n");
        closing = true;
      }
    } else if (!boost::beast::iequals(name, "Keep-Alive")) {
      out.append(line).append("\r\n");
    }
    pos = end + 2;
  }
  if (!closing) out.append("Connection: close\r\n");
  out.append("\r\n");
  return out;
}

void AnswerGuard::FromOrigin(std::string_view data, std::string& out) {
  if (state_ != State::Waiting) {
    out.append(data);
    return;
  }
  const std::size_t searchFrom = head_.size() < 3 ? 0 : head_.size() - 3;
  head_.append(data);
  for (std::size_t from = searchFrom;;) {
    const std::size_t end = head_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      if (head_.size() > kHeadLimit) {
        // Not an answer this guard can read: pass it on, but the client
        // gets no second request onto this connection.
        state_ = State::Answered;
        out.append(head_);
        head_ = std::string();
      }
      return;
    }
    const std::string_view head = std::string_view(head_).substr(0, end + 4);
    const auto status = statusCode(head);
    if (status && *status == 101 && upgradeAsked_) {
      state_ = State::Upgraded;
      out.append(head_);
      head_ = std::string();
      return;
    }
    if (status && *status >= 100 && *status < 200 && *status != 101) {
      // An interim answer (100 Continue, 103): the final one follows.
      out.append(head);
      head_.erase(0, head.size());
      from = 0;
      continue;
    }
    state_ = State::Answered;
    if (status) {
      out.append(closeHead(head));
    } else {
      out.append(head);
    }
    out.append(std::string_view(head_).substr(head.size()));
    head_ = std::string();
    return;
  }
}

}  // namespace ostrel::proxies
