/*
 * Turns command-line arguments into one of five key conversions and an exit status. Run looks the
 * first argument up in a table and calls the matching handler, which checks its arguments, fetches
 * its input from an operand, a file or standard input, and validates it through the wire functions
 * before it prints or writes a result. Results go to io.out, usage errors and failures to io.err.
 * inspect and bump both decode through payloadOf, while issue and bump build new key texts from 33
 * random bytes. Handlers share nothing but the streams passed to them.
 */
#include "internal/keytool/keytool.h"

#include "internal/wire/base64.h"
#include "internal/wire/user_key.h"
#include "internal/wire/user_key_json.h"
#include "platform/crypto.h"
#include "platform/fileio.h"

#include <nlohmann/json.hpp>

#include <istream>
#include <iterator>
#include <ostream>
#include <string_view>

namespace ostrel::keytool {

namespace {

constexpr std::string_view kUsage =
    "usage: ostrel-keytool <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  issue [FILE|-]                 key record JSON -> key text\n"
    "  inspect [TEXT|-]               key text -> key record JSON\n"
    "  write-keyfile PATH [TEXT|-]    key text -> key file (PATH: file or directory)\n"
    "  read-keyfile PATH              key file -> key text\n"
    "  bump [TEXT|-] [options]        key text -> a refreshed key text (new versions)\n"
    "\n"
    "Run 'ostrel-keytool <command> --help' for details. Key files use the key-file\n"
    "key from OSTREL_KEYFILE_KEY.\n";

// Each command's help text serves twice: Run prints it to io.out with status 0 for --help, and the
// handler prints it to io.err with status 2 when the arguments do not fit.
constexpr std::string_view kIssueHelp =
    "usage: ostrel-keytool issue [FILE|-]\n"
    "\n"
    "Reads a key record in JSON from FILE (or standard input) and prints the key\n"
    "text that carries it: base64 of a fresh random 32-byte payload key, one\n"
    "random byte and the record encrypted under the payload key. The record is\n"
    "checked with the same strict rules the proxy applies.\n";

constexpr std::string_view kInspectHelp =
    "usage: ostrel-keytool inspect [TEXT|-]\n"
    "\n"
    "Decodes a key text (argument or standard input) and prints the key record\n"
    "it carries as JSON, followed by its sum (the first 32 characters).\n";

constexpr std::string_view kWriteHelp =
    "usage: ostrel-keytool write-keyfile PATH [TEXT|-]\n"
    "\n"
    "Checks the key text (argument or standard input) and writes it as a key\n"
    "file, encrypted with OSTREL_KEYFILE_KEY. PATH is the file, or a directory in\n"
    "which ostrel.data is written. The file is readable by its owner only and is\n"
    "replaced atomically.\n";

constexpr std::string_view kReadHelp =
    "usage: ostrel-keytool read-keyfile PATH\n"
    "\n"
    "Prints the key text held in a key file (PATH: the file, or a directory\n"
    "holding ostrel.data), after checking that it decodes to a key record.\n";

constexpr std::string_view kBumpHelp =
    "usage: ostrel-keytool bump [TEXT|-] [--ui-version V] [--proxy-version V] [--set KEY=JSON]\n"
    "\n"
    "Decodes a key text (argument or standard input) and prints a refreshed key\n"
    "text carrying the same record with changes: --ui-version and --proxy-version\n"
    "set the versions of the app.windows record (made if missing); --set replaces\n"
    "a top-level member with a JSON value, e.g. --set 'domainRules=[...]'. The new\n"
    "text has a fresh payload key, so its sum differs even without changes.\n";

// Scans every argument, so "bump TEXT --help" shows the help; an operand or option value spelled
// "-h" counts as a request too.
bool wantsHelp(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

std::string readAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Trims the end only: a piped "abc\r\n" becomes "abc", while leading blanks stay for the decoder
// to judge.
std::string trimRight(std::string s) {
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) {
    s.pop_back();
  }
  return s;
}

// The operand at `index`, or standard input when it is missing or "-".
Result<std::string> operandOrStdin(const std::vector<std::string>& args, std::size_t index,
                                   Streams io, bool file) {
  if (args.size() > index && args[index] != "-") {
    // Without `file` the operand is itself the text; issue sets `file`, and there it names a file
    // to read. An empty operand still counts as one, so standard input is left unread.
    if (!file) return Ok(args[index]);
    return platform::ReadFile(args[index]);
  }
  return Ok(readAll(io.in));
}

std::string keyFilePath(const std::string& path) {
  // Only an existing directory gets the file name appended. A path that StatPath cannot examine,
  // such as a file still to be created, is returned as given.
  if (auto st = platform::StatPath(path); st && st->isDir) {
    return path + "/" + std::string(wire::kKeyFileName);
  }
  return path;
}

// Returns 1 so that a handler can report and leave in one statement; 2 is kept for usage errors.
int fail(Streams io, std::string_view what, const Error& e) {
  io.err << "ostrel-keytool: " << what << ": " << e.Text() << "\n";
  return 1;
}

int issue(const std::vector<std::string>& args, Streams io) {
  if (args.size() > 2) {
    io.err << kIssueHelp;
    return 2;
  }
  auto json = operandOrStdin(args, 1, io, true);
  if (!json) return fail(io, "read key record", json.error());
  // The parsed record is only a check. MarshalKeyText below receives the JSON as it was read, so
  // its member order and spacing travel in the key text.
  if (auto record = wire::ParseUserKeyJSON(*json); !record) {
    return fail(io, "bad key record", record.error());
  }
  // Bytes 0 to 31 become the payload key and byte 32 the single byte stored after it, which is why
  // payloadOf skips 33 bytes to reach the record.
  unsigned char random[33];
  if (auto r = platform::RandomBytes(random, sizeof random); !r) {
    return fail(io, "random", r.error());
  }
  auto text =
      wire::MarshalKeyText(*json, std::string_view(reinterpret_cast<const char*>(random), 32),
                           static_cast<char>(random[32]));
  if (!text) return fail(io, "issue", text.error());
  io.out << *text << "\n";
  return 0;
}

// The JSON payload of a key text, after checking that it parses as a record.
Result<std::string> payloadOf(const std::string& keyText) {
  // Must come before the slicing below: substr(33) throws std::out_of_range on fewer than 33
  // decoded bytes, so texts that hold no valid record have to be turned away first.
  auto record = wire::UnmarshalKey(keyText);
  if (!record) return record.error();
  auto decoded = wire::Base64Decode(keyText);
  if (!decoded) return decoded.error();
  std::string payload = decoded->substr(33);
  const std::string_view payloadKey = std::string_view(*decoded).substr(0, 32);
  // Decrypts in place, with `payload` as both source and destination. The IV is the first 16 bytes
  // of the payload key. Of 133 decoded bytes, 0 to 31 are the key, 32 is skipped and the last 100
  // are the JSON.
  if (auto r = wire::DecryptAESCFB(payload.data(), payload.size(), payload, payloadKey,
                                   payloadKey.substr(0, 16));
      !r) {
    return r.error();
  }
  return Ok(std::move(payload));
}

int inspect(const std::vector<std::string>& args, Streams io) {
  if (args.size() > 2) {
    io.err << kInspectHelp;
    return 2;
  }
  auto text = operandOrStdin(args, 1, io, false);
  if (!text) return fail(io, "read key text", text.error());
  const std::string keyText = trimRight(*text);
  auto payload = payloadOf(keyText);
  if (!payload) return fail(io, "bad key text", payload.error());
  // With exceptions off, a failed parse gives a discarded value, and the payload is then printed
  // as it stands. The replace handler keeps dump from throwing on invalid UTF-8. This json type
  // sorts members by name, so the printed order may differ from the record's.
  auto doc = nlohmann::json::parse(*payload, nullptr, false);
  io.out << (doc.is_discarded() ? *payload
                                : doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace))
         << "\n";
  // 32 base64 characters carry 24 bytes, so the sum lies wholly within the 32-byte payload key and
  // does not depend on the record.
  io.out << "sum: " << keyText.substr(0, 32) << "\n";
  return 0;
}

int writeKeyfile(const std::vector<std::string>& args, Streams io) {
  if (args.size() < 2 || args.size() > 3) {
    io.err << kWriteHelp;
    return 2;
  }
  auto text = operandOrStdin(args, 2, io, false);
  if (!text) return fail(io, "read key text", text.error());
  const std::string keyText = trimRight(*text);
  // Checked before anything is written, so a bad text leaves an existing key file as it was.
  if (auto record = wire::UnmarshalKey(keyText); !record) {
    return fail(io, "bad key text", record.error());
  }
  auto content = wire::EncodeKey(keyText);
  if (!content) return fail(io, "encode key file", content.error());
  const std::string path = keyFilePath(args[1]);
  if (auto r = platform::WriteFileAtomic(path, *content, platform::FileAccess::OwnerOnly); !r) {
    return fail(io, "write key file", r.error());
  }
  io.out << "wrote " << path << "\n";
  return 0;
}

int readKeyfile(const std::vector<std::string>& args, Streams io) {
  if (args.size() != 2) {
    io.err << kReadHelp;
    return 2;
  }
  const std::string path = keyFilePath(args[1]);
  auto content = platform::ReadFile(path);
  if (!content) return fail(io, "read key file", content.error());
  auto text = wire::DecodeKey(*content);
  if (!text) return fail(io, "decode key file", text.error());
  // Decoding under the wrong key can succeed and yield meaningless bytes; only parsing the result
  // as a key reveals it, hence the hint in the message.
  if (auto record = wire::UnmarshalKey(*text); !record) {
    return fail(io, "key file does not hold a key (wrong OSTREL_KEYFILE_KEY?)", record.error());
  }
  io.out << *text << "\n";
  return 0;
}

int bump(const std::vector<std::string>& args, Streams io) {
  std::string textArg;
  bool haveText = false;
  std::string uiVersion, proxyVersion;
  std::vector<std::pair<std::string, std::string>> sets;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The test on i + 1 keeps the ++i below within the arguments.
    if ((a == "--ui-version" || a == "--proxy-version" || a == "--set") && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (a == "--ui-version") {
        uiVersion = v;
      } else if (a == "--proxy-version") {
        proxyVersion = v;
      } else {
        // Splits at the first '=', so the JSON value may contain further ones: "a=\"x=y\"" gives
        // the name a and the value "x=y" in quotes.
        auto eq = v.find('=');
        if (eq == std::string::npos) {
          io.err << kBumpHelp;
          return 2;
        }
        sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
      }
    } else if (!haveText) {
      textArg = a;
      haveText = true;
    } else {
      io.err << kBumpHelp;
      return 2;
    }
  }
  std::string keyText = textArg;
  if (!haveText || textArg == "-") keyText = readAll(io.in);
  keyText = trimRight(keyText);
  auto payload = payloadOf(keyText);
  if (!payload) return fail(io, "bad key text", payload.error());
  // ordered_json keeps the record's member order through the later dump. The object check guards
  // the name lookups below, which throw on arrays and scalars.
  auto doc = nlohmann::ordered_json::parse(*payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return fail(io, "bad key text", Error("not a JSON object"));
  if (!uiVersion.empty() || !proxyVersion.empty()) {
    // operator[] creates missing members, so a record without "app" gains both levels. An empty
    // version string counts as not given.
    auto& windows = doc["app"]["windows"];
    if (!windows.is_object()) windows = nlohmann::ordered_json::object();
    if (!uiVersion.empty()) windows["uiVersion"] = uiVersion;
    if (!proxyVersion.empty()) windows["proxyVersion"] = proxyVersion;
  }
  // Applied in command-line order after the versions: a repeated name keeps its last value, and
  // setting "app" replaces the versions written above.
  for (const auto& [k, v] : sets) {
    auto value = nlohmann::ordered_json::parse(v, nullptr, false);
    if (value.is_discarded()) return fail(io, "bad --set value for " + k, Error("not JSON"));
    doc[k] = value;
  }
  const std::string json = doc.dump();
  // The edited JSON is checked again, since a --set value can be valid JSON and still break the
  // record, as a string for userId does.
  if (auto record = wire::ParseUserKeyJSON(json); !record) {
    return fail(io, "bad key record", record.error());
  }
  unsigned char random[33];
  if (auto r = platform::RandomBytes(random, sizeof random); !r)
    return fail(io, "random", r.error());
  auto text =
      wire::MarshalKeyText(json, std::string_view(reinterpret_cast<const char*>(random), 32),
                           static_cast<char>(random[32]));
  if (!text) return fail(io, "issue", text.error());
  io.out << *text << "\n";
  return 0;
}

}  // namespace

int Run(const std::vector<std::string>& args, Streams io) {
  // Asking for help is a success on io.out; giving no command is a usage error on io.err. The
  // empty test comes first because args[0] needs an element.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    (args.empty() ? io.err : io.out) << kUsage;
    return args.empty() ? 2 : 0;
  }
  struct Command {
    std::string_view name;
    std::string_view help;
    int (*run)(const std::vector<std::string>&, Streams);
  };
  static constexpr Command kCommands[] = {
      {"issue", kIssueHelp, issue},
      {"inspect", kInspectHelp, inspect},
      {"write-keyfile", kWriteHelp, writeKeyfile},
      {"read-keyfile", kReadHelp, readKeyfile},
      {"bump", kBumpHelp, bump},
  };
  for (const auto& c : kCommands) {
    if (args[0] != c.name) continue;
    // Tested before the handler runs, so "issue --help" does not wait on standard input and
    // "read-keyfile --help" is not refused.
    if (wantsHelp(args)) {
      io.out << c.help;
      return 0;
    }
    return c.run(args, io);
  }
  io.err << "ostrel-keytool: unknown command '" << args[0] << "'\n\n" << kUsage;
  return 2;
}

}  // namespace ostrel::keytool
