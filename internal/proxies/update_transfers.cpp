// Installed files are written to a temporary file in the same directory and
// renamed into place, so a crash or a failed copy never leaves a half-written
// archive, program or key file behind; an archive that the desktop program
// holds open is written in place (platform::InstallFile). A refresh that
// fails is not fetched again at once (RefreshPause).
#include "internal/proxies/update_transfers.h"

#include "ground/utils/program_file.h"
#include "ground/utils/string.h"
#include "internal/methods/magic_key.h"
#include "internal/proxies/current_key.h"
#include "internal/proxies/debug.h"
#include "internal/wire/user_key.h"
#include "platform/crypto.h"
#include "platform/fileio.h"
#include "platform/system.h"
#include "support/core/blocking.h"
#include "support/core/json.h"
#include "support/core/path.h"
#include "support/core/root.h"
#include "support/logs/escape.h"
#include "support/maps/map.h"
#include "support/md5/md5.h"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace ostrel::proxies {

namespace {

constexpr const char* kUIInstalled = "app.asar";
constexpr const char* kUILatest = "app.asar.latest";
constexpr const char* kProgramLatest = "ostrel.exe.latest";

// The versions a key announces, archive and program; empty without them.
std::pair<std::string, std::string> announcedBy(const wire::UserKey& key) {
  if (!key.App || !key.App->Windows) return {};
  return {key.App->Windows->UIVersion, key.App->Windows->ProxyVersion};
}

}  // namespace

std::chrono::seconds RefreshPause::After(int failures) {
  if (failures <= 0) return std::chrono::seconds(0);
  const int doublings = std::min(failures - 1, 20);
  return std::min(kFirst * (std::int64_t{1} << doublings), kLongest);
}

std::size_t RefreshPause::indexOf(const wire::UserKey& key) const {
  const auto [archive, program] = announcedBy(key);
  std::size_t i = 0;
  while (i < failed_.size() && (utils::VersionCompare(archive, failed_[i].archiveVersion) != 0 ||
                                utils::VersionCompare(program, failed_[i].programVersion) != 0)) {
    ++i;
  }
  return i;
}

void RefreshPause::Failed(const wire::UserKey& key, Clock::time_point now) {
  std::size_t i = indexOf(key);
  if (i == failed_.size()) {
    if (failed_.size() >= kRemembered) {
      // The one that failed longest ago makes room.
      failed_.erase(std::min_element(
          failed_.begin(), failed_.end(),
          [](const Announcement& x, const Announcement& y) { return x.failedAt < y.failedAt; }));
    }
    Announcement fresh;
    std::tie(fresh.archiveVersion, fresh.programVersion) = announcedBy(key);
    failed_.push_back(std::move(fresh));
    i = failed_.size() - 1;
  }
  Announcement& a = failed_[i];
  ++a.failures;
  a.failedAt = now;
  a.retryAt = now + After(a.failures);
}

void RefreshPause::Succeeded() { failed_.clear(); }

RefreshPause::Clock::duration RefreshPause::Remaining(const wire::UserKey& key,
                                                      Clock::time_point now) const {
  const std::size_t i = indexOf(key);
  if (i == failed_.size() || now >= failed_[i].retryAt) return Clock::duration::zero();
  return failed_[i].retryAt - now;
}

int RefreshPause::Failures(const wire::UserKey& key) const {
  const std::size_t i = indexOf(key);
  return i == failed_.size() ? 0 : failed_[i].failures;
}

class RefreshBook {
 public:
  // Serialises key replacements (a key text is handled under it from start
  // to end).
  std::mutex keyLocker;
  // Seconds since the epoch at which a key text last passed the rate limit;
  // only touched under keyLocker.
  std::int64_t lastKeyTime = 0;

  // The connection whose refresh is pending (transfers asked for, not yet
  // ended): while its transfers are live, keys arriving on other
  // connections are ignored, so that one refresh runs at a time; and only
  // its transfers are received. Under pendingMutex, taken under no other lock.
  std::shared_ptr<UpdateTransfers> Pending() {
    std::lock_guard lock(pendingMutex_);
    return pending_.lock();
  }
  void SetPending(std::weak_ptr<UpdateTransfers> t) {
    std::lock_guard lock(pendingMutex_);
    pending_ = std::move(t);
  }

  // The connection each `.latest` file belongs to (archive, program), so
  // that two transfers never delete or append to each other's file.
  std::mutex fileOwnersMutex;
  std::weak_ptr<UpdateTransfers> fileOwners[2];

  // Held while a key is stored (key file, then the running key), so that two
  // connections finishing at once cannot leave the file holding one key and
  // the process running with the other.
  std::mutex keyStoreMutex;

  // What failed refreshes announced and how long that waits. Under
  // pauseMutex, which is taken under no other lock of the book.
  std::mutex pauseMutex;
  RefreshPause pause;

 private:
  std::mutex pendingMutex_;
  std::weak_ptr<UpdateTransfers> pending_;
};

std::shared_ptr<RefreshBook> NewRefreshBook() { return std::make_shared<RefreshBook>(); }

const std::shared_ptr<RefreshBook>& SharedRefreshBook() {
  static const auto book = NewRefreshBook();
  return book;
}

namespace {

std::size_t fileIndex(unsigned bit) { return bit == 1 ? 0 : 1; }

std::int64_t nanosOf(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool isProxyVersion(const std::string& v) {
  if (v.empty()) return false;
  for (char c : v) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

// The version in the running program's own file name (ostrel-win-v1.2.exe:
// "1.2"); empty when its name carries none.
const std::string& runningProgramVersion() {
  static const std::string version = [] {
    auto exe = platform::ExecutablePath();
    if (!exe) return std::string();
    return utils::ProgramFileVersion(core::BaseName(*exe)).value_or(std::string());
  }();
  return version;
}

// The running program's file name; empty when it cannot be told.
const std::string& runningProgramFile() {
  static const std::string name = [] {
    auto exe = platform::ExecutablePath();
    return exe ? core::BaseName(*exe) : std::string();
  }();
  return name;
}

// A program is installed only when it is newer than the one the current key
// announces and than the running program, so that a transfer never replaces
// the running program's file nor installs an older one. False (traced) when
// a program of `version` must not be installed.
bool mayInstallProgram(const std::string& version) {
  std::string why;
  const wire::UserKeyPtr current = CurrentUserKey();
  const std::string& running = runningProgramVersion();
  if (current && current->App && current->App->Windows &&
      utils::VersionCompare(version, current->App->Windows->ProxyVersion) != 1) {
    why = "the current key's program is " + current->App->Windows->ProxyVersion;
  } else if (!running.empty() && utils::VersionCompare(version, running) != 1) {
    why = "the running program is " + running;
  } else {
    return true;
  }
  p("[CONN]program " + version + " ignored: " + why);
  return false;
}

// Appends one chunk of a download; false (traced) when that failed.
bool appendChunk(const std::string& path, std::string_view data) {
  auto appended = platform::AppendFile(path, data);
  if (!appended) p("[CONN]" + appended.error().Text());
  return static_cast<bool>(appended);
}

// MD5 of a file in 4096-byte reads; nothing when it cannot be opened.
std::optional<std::string> fileDigest(const std::string& path) {
  platform::Md5Hasher h;
  if (!platform::ReadFileChunks(
          path, 4096, [&](std::string_view data) { h.Update(data.data(), data.size()); })) {
    return std::nullopt;
  }
  return h.HexDigest();
}

// The object of a transfer's start message, or nothing (logged under the
// handler's name) when it does not decode.
std::optional<maps::Map> startObject(const wire::Message& msg, const char* handler) {
  auto map = maps::ParseJSONObject(methods::MagicKeyDecode(msg.Data));
  if (!map) {
    p(std::string(handler) + " error: " + map.error().Text());
    return std::nullopt;
  }
  return std::move(*map);
}

// The end of a transfer: checks the received file against the announced sum
// and installs it. True once installed. `sum` is taken (cleared) here. A
// file that fails the check or cannot be installed is removed.
bool finishTransfer(std::string& sum, const std::string& latest, const std::string& installed,
                    platform::FileAccess access, const char* copyFailure) {
  if (sum.size() != md5::kMd5HexLength) {
    p("[CONN]end of " + latest + " ignored: no transfer in progress");
    return false;
  }
  const std::string announced = std::exchange(sum, std::string());
  const auto digest = fileDigest(latest);
  if (!digest) return false;  // nothing received: no file to check
  if (*digest != announced) {
    p("[CONN]" + latest + ": sum mismatch, removed");
    platform::RemoveFile(latest);
    return false;
  }
  // An install that failed keeps what was received, checked, beside it; the
  // next transfer or the next start removes it.
  auto copied = platform::InstallFile(installed, latest, access);
  if (!copied) {
    p(copyFailure + copied.error().Text());
    return false;
  }
  platform::RemoveFile(latest);
  p("[CONN]installed " + installed);
  return true;
}

}  // namespace

std::string UpdateDirectory() {
  if (core::IsDevelopment()) return core::Root();
  // The program's own directory does not change while it runs; every
  // gateway connection asks for it.
  static const std::optional<std::string> programDir = []() -> std::optional<std::string> {
    if (auto exe = platform::ExecutablePath()) return core::DirName(*exe);
    return std::nullopt;
  }();
  return programDir ? *programDir : core::Root();
}

UpdateTransfers::UpdateTransfers(Link link)
    : link_(std::move(link)),
      book_(link_.book ? link_.book : SharedRefreshBook()),
      stallTimer_(link_.executor) {}

std::string UpdateTransfers::inDirectory(const std::string& name) const {
  return core::JoinPath(link_.directory, name);
}

bool UpdateTransfers::live(unsigned transfers) const noexcept {
  if ((open_.load() & transfers) == 0 || ended_.load()) return false;
  const auto idle = std::chrono::nanoseconds(nanosOf(link_.now()) - lastActivityAt_.load());
  return idle < link_.stallLimit;
}

void UpdateTransfers::noteActivity() noexcept { lastActivityAt_.store(nanosOf(link_.now())); }

bool UpdateTransfers::claimFile(const Transfer& t) {
  std::lock_guard lock(book_->fileOwnersMutex);
  auto& owner = book_->fileOwners[fileIndex(t.bit)];
  auto holder = owner.lock();
  if (holder && holder.get() != this && holder->live(t.bit)) return false;
  owner = weak_from_this();
  return true;
}

bool UpdateTransfers::ownsFile(const Transfer& t) const {
  std::lock_guard lock(book_->fileOwnersMutex);
  return book_->fileOwners[fileIndex(t.bit)].lock().get() == this;
}

void UpdateTransfers::endTransfer(Transfer& t) {
  open_.fetch_and(~t.bit);
  std::lock_guard lock(book_->fileOwnersMutex);
  auto& owner = book_->fileOwners[fileIndex(t.bit)];
  if (owner.lock().get() == this) owner.reset();
}

void UpdateTransfers::abandon(Transfer& t, const char* why) {
  const bool hadFile = t.sum.size() == md5::kMd5HexLength && ownsFile(t);
  t.sum.clear();
  if (std::exchange(t.asked, false)) refreshFailed();
  if (hadFile) {
    platform::RemoveFile(inDirectory(t.latest));
    p("[CONN]" + std::string(t.latest) + " removed: " + why);
  }
  endTransfer(t);
}

void UpdateTransfers::refreshFailed() {
  if (!std::exchange(refreshOpen_, false) || !pendingKey_) return;
  std::lock_guard lock(book_->pauseMutex);
  book_->pause.Failed(*pendingKey_, link_.now());
  const int failures = book_->pause.Failures(*pendingKey_);
  p("[CONN]refresh failed " + std::to_string(failures) +
    " time(s) in a row: what its key announces waits " +
    std::to_string(RefreshPause::After(failures).count()) + " s");
}

void UpdateTransfers::OnKey(std::string keyText) {
  {
    std::lock_guard lock(keyMutex_);
    queuedKey_ = std::move(keyText);
    if (std::exchange(keyQueued_, true)) return;  // the queued job takes this one
  }
  core::PostBlocking(link_.executor, [self = shared_from_this()] {
    std::string text;
    {
      std::lock_guard lock(self->keyMutex_);
      text = std::move(self->queuedKey_);
      self->queuedKey_ = std::string();
      self->keyQueued_ = false;
    }
    self->writeKeyBlocking(text);
  });
}

RefreshPlan PlanRefresh(const wire::UserKey* current, std::string_view offered,
                        bool refreshInProgress, std::string_view runningVersion, std::int64_t now,
                        std::int64_t lastAccepted, std::int64_t gapSeconds,
                        const RefreshPause* pause, RefreshPause::Clock::time_point steadyNow) {
  RefreshPlan plan;
  if (offered.size() <= wire::kKeySumLength) return plan;
  if (current && current->sum.size() == wire::kKeySumLength &&
      offered.compare(0, wire::kKeySumLength, current->sum) == 0)
    return plan;
  // One refresh at a time: while one waits for its transfers, a key arriving
  // (the same one, as a rule) is ignored as if stored. A refresh that ends,
  // fails, stalls or loses its connection no longer counts.
  if (refreshInProgress) {
    plan.why = "[CONN]key ignored: a refresh is in progress";
    return plan;
  }
  if (now - lastAccepted <= gapSeconds) return plan;
  plan.acceptedAt = now;
  auto parsed = wire::UnmarshalKey(offered);
  if (!parsed) {
    plan.why = "unmarshal key failed: " + parsed.error().Text();
    return plan;
  }
  // What failed to arrive or to be stored lately is not tried again at once
  // (the same key, as a rule, comes every key-updater period).
  if (pause) {
    if (const auto wait = pause->Remaining(**parsed, steadyNow); wait.count() > 0) {
      plan.why = "[CONN]key ignored: its refresh failed lately; next try in " +
                 std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) + " s";
      return plan;
    }
  }
  plan.key = *parsed;
  plan.step = RefreshPlan::Step::Store;
  const auto& next = plan.key->App;
  if (!next || !next->Windows) return plan;
  const wire::UserKeyAppClient* was =
      current && current->App && current->App->Windows ? &*current->App->Windows : nullptr;
  plan.archive = !was || utils::VersionCompare(next->Windows->UIVersion, was->UIVersion) == 1;
  // A program no newer than the running one would never be installed, so
  // the key would never be stored: it is not asked for. Nor is one whose
  // version could not name its file.
  plan.program =
      (!was || utils::VersionCompare(next->Windows->ProxyVersion, was->ProxyVersion) == 1) &&
      (runningVersion.empty() ||
       utils::VersionCompare(next->Windows->ProxyVersion, std::string(runningVersion)) == 1);
  if (plan.archive || plan.program) plan.step = RefreshPlan::Step::Fetch;
  return plan;
}

void UpdateTransfers::writeKeyBlocking(const std::string& keyText) {
  std::lock_guard lock(book_->keyLocker);
  const wire::UserKeyPtr current = CurrentUserKey();
  const auto pending = book_->Pending();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  RefreshPause pause;
  {
    std::lock_guard paused(book_->pauseMutex);
    pause = book_->pause;
  }
  const RefreshPlan plan =
      PlanRefresh(current.get(), keyText, pending && pending->InProgress(), runningProgramVersion(),
                  now, book_->lastKeyTime, link_.keyGap.count(), &pause, link_.now());
  if (plan.acceptedAt) book_->lastKeyTime = *plan.acceptedAt;
  if (!plan.why.empty()) p(plan.why);
  if (plan.step == RefreshPlan::Step::Ignore) return;
  std::lock_guard update(mutex_);
  pendingKeyText_ = keyText;
  pendingKey_ = plan.key;
  archive_.finished = !plan.archive;
  archive_.asked = plan.archive;
  program_.finished = !plan.program;
  program_.asked = plan.program;
  refreshOpen_ = true;
  for (Transfer* t : {&archive_, &program_}) {
    t->started = false;
    t->received = 0;
  }
  if (plan.step == RefreshPlan::Step::Store) {
    endUpdate();
    return;
  }
  const bool needUI = plan.archive;
  const bool needProxy = plan.program;
  noteActivity();
  open_.fetch_or((needUI ? kArchiveBit : 0U) | (needProxy ? kProgramBit : 0U));
  book_->SetPending(weak_from_this());
  // The stall watch runs on the connection's strand.
  net::post(link_.executor, [self = shared_from_this()] {
    if (std::exchange(self->watching_, true)) return;
    net::co_spawn(self->link_.executor, self->watchStall(self), ReportEscape);
  });
  if (needUI) link_.send(wire::MarshalMessage(wire::MessageTypeAppDownloadUI, ""));
  if (needProxy) {
    nlohmann::json body;
    body["platform"] = "windows";
    link_.send(wire::MarshalMessage(wire::MessageTypeAppDownloadProxy,
                                    methods::MagicKeyEncode(core::MarshalCompact(body))));
  }
}

UpdateTransfers::Transfer& UpdateTransfers::transferOf(std::uint8_t type) noexcept {
  switch (type) {
    case wire::MessageTypeAppDownloadUIStart:
    case wire::MessageTypeAppDownloadUIData:
    case wire::MessageTypeAppDownloadUIEnd:
      return archive_;
    default:
      return program_;
  }
}

awaitable<void> UpdateTransfers::OnMessage(wire::Message msg) {
  auto job = [self = shared_from_this(), m = std::move(msg)] {
    Transfer& t = self->transferOf(m.Type);
    switch (m.Type) {
      case wire::MessageTypeAppDownloadUIStart:
      case wire::MessageTypeAppDownloadProxyStart:
        self->handleStart(t, m);
        break;
      case wire::MessageTypeAppDownloadUIData:
      case wire::MessageTypeAppDownloadProxyData:
        self->handleData(t, m);
        break;
      case wire::MessageTypeAppDownloadUIEnd:
      case wire::MessageTypeAppDownloadProxyEnd:
        self->handleEnd(t);
        break;
      default:
        break;
    }
  };
  // File work waits here, in stream order, before the next message is read.
  co_await core::RunBlocking(job);
}

void UpdateTransfers::handleStart(Transfer& t, const wire::Message& msg) {
  const bool pending = book_->Pending().get() == this;
  std::lock_guard update(mutex_);
  if (!t.asked || !pending || ended_.load()) {
    // Nobody asked for it on this connection: it is not received, and no
    // file is touched.
    p("[CONN]" + std::string(t.latest) + ": transfer not asked for, ignored");
    return;
  }
  noteActivity();
  if (std::exchange(t.started, true)) {
    // A transfer starts once per refresh: a gateway that starts it again
    // would reset nothing, least of all the bytes it may still send.
    abandon(t, "started again");
    return;
  }
  auto map = startObject(msg, t.startHandler);
  if (!claimFile(t)) {
    // The file is another connection's: this transfer is ignored.
    p("[CONN]" + std::string(t.latest) + " belongs to another transfer: this one is ignored");
    t.sum.clear();
    t.version.clear();
    t.asked = false;
    open_.fetch_and(~t.bit);
    refreshFailed();
    return;
  }
  if (map) {
    t.sum = types::String(map->Get("sum"));
    if (t.sum.size() != md5::kMd5HexLength) t.sum.clear();
    if (&t == &program_) {
      t.version = types::String(map->Get("version"));
      // The version becomes part of a file name: digits and dots only, so it
      // can never name another directory; and it must be the one the pending
      // key announces.
      // Versions are compared as versions: 1.0.05 is 1.0.5.
      const std::string& wanted = pendingKey_->App->Windows->ProxyVersion;
      const bool announced = utils::VersionCompare(t.version, wanted) == 0;
      if (!t.sum.empty() && !announced) {
        p("[CONN]program " + t.version + " ignored: the key announces " + wanted);
      }
      if (t.sum.empty() || !announced || !isProxyVersion(t.version) ||
          !mayInstallProgram(t.version)) {
        t.sum.clear();
        t.version.clear();
      }
    }
  }
  if (t.sum.size() == md5::kMd5HexLength) {
    open_.fetch_or(t.bit);
  } else {
    t.asked = false;
    endTransfer(t);
    refreshFailed();
  }
  platform::RemoveFile(inDirectory(t.latest));
}

void UpdateTransfers::handleData(Transfer& t, const wire::Message& msg) {
  std::lock_guard update(mutex_);
  if (t.sum.size() != md5::kMd5HexLength) return;
  noteActivity();
  if (t.received + msg.Data.size() > link_.mostBytes) {
    abandon(t, "larger than an update may be");
    return;
  }
  // A transfer that stalled may have lost its file to another connection.
  if (!ownsFile(t) || !appendChunk(inDirectory(t.latest), msg.Data)) {
    t.sum.clear();
    t.asked = false;
    endTransfer(t);
    refreshFailed();
    return;
  }
  t.received += msg.Data.size();
}

void UpdateTransfers::handleEnd(Transfer& t) {
  std::lock_guard update(mutex_);
  if (t.sum.size() != md5::kMd5HexLength) {
    // Nothing is being received: a stray end changes nothing.
    p("[CONN]end of " + inDirectory(t.latest) + " ignored: no transfer in progress");
    return;
  }
  noteActivity();
  if (!ownsFile(t)) t.sum.clear();
  const bool isProgram = &t == &program_;
  // The current key may have moved on while the program arrived.
  if (isProgram && t.sum.size() == md5::kMd5HexLength && !mayInstallProgram(t.version)) {
    t.sum.clear();
    platform::RemoveFile(inDirectory(t.latest));
  }
  const std::string name = isProgram ? utils::ProgramFileName(t.version) : kUIInstalled;
  const bool installed =
      finishTransfer(t.sum, inDirectory(t.latest), inDirectory(name), t.access, t.copyFailure);
  const bool wasAsked = std::exchange(t.asked, false);
  endTransfer(t);
  if (!installed) {
    if (wasAsked) refreshFailed();
    return;
  }
  if (isProgram) {
    RemoveOlderPrograms(link_.directory, runningProgramFile());
  }
  t.finished = true;
  endUpdate();
}

void UpdateTransfers::ConnectionEnded() {
  if (ended_.exchange(true)) return;
  stallTimer_.cancel();
  // The stall watch, when it runs, removes what is left; otherwise nothing
  // was asked for on this connection that is still open.
  if (watching_ || open_.load() == 0) return;
  core::PostBlocking(link_.executor, [self = shared_from_this()] {
    std::lock_guard update(self->mutex_);
    self->abandon(self->archive_, "connection ended");
    self->abandon(self->program_, "connection ended");
  });
}

// The parameter keeps this object alive while it watches.
awaitable<void> UpdateTransfers::watchStall(std::shared_ptr<UpdateTransfers> /*self*/) {
  const char* why = "connection ended";
  while (!ended_.load() && open_.load() != 0) {
    const auto deadline =
        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(lastActivityAt_.load())) +
        link_.stallLimit;
    const auto now = link_.now();
    if (now >= deadline) {
      why = "stalled";
      break;
    }
    stallTimer_.expires_after(deadline - now);
    co_await stallTimer_.async_wait(use_nothrow);
  }
  if (ended_.load() || open_.load() != 0) {
    auto job = [this, why] {
      std::lock_guard update(mutex_);
      abandon(archive_, why);
      abandon(program_, why);
    };
    co_await core::RunBlocking(job);
  }
  watching_ = false;
}

void UpdateTransfers::endUpdate() {
  if (!program_.finished || !archive_.finished) return;
  if (pendingKeyText_.empty() || !pendingKey_) return;
  auto content = wire::EncodeKey(pendingKeyText_);
  if (!content) {
    p("[CONN]endUpdate: EncodeKey: " + content.error().Text());
    refreshFailed();
    return;
  }
  // The key file first: the running key is replaced only once the new one is
  // safely stored, so both always agree.
  std::lock_guard store(book_->keyStoreMutex);
  auto written = platform::WriteFileAtomic(inDirectory(std::string(wire::kKeyFileName)), *content,
                                           platform::FileAccess::OwnerOnly);
  if (!written) {
    p("[CONN]write key failed: " + written.error().Text());
    refreshFailed();
    return;
  }
  SetCurrentUserKey(pendingKey_);
  p("[CONN]key replaced");
  if (std::exchange(refreshOpen_, false)) {
    std::lock_guard lock(book_->pauseMutex);
    book_->pause.Succeeded();
  }
}

void RemoveOlderPrograms(const std::string& dir, const std::string& running) {
  auto names = platform::ListDirectory(dir);
  if (!names) return;
  struct Program {
    std::string version, name;
  };
  std::vector<Program> programs;
  for (auto& name : *names) {
    if (auto version = utils::ProgramFileVersion(name)) {
      programs.push_back({std::move(*version), std::move(name)});
    }
  }
  // Newest first, as the launcher picks them.
  std::stable_sort(programs.begin(), programs.end(), [](const Program& a, const Program& b) {
    return utils::VersionCompare(a.version, b.version) == 1;
  });
  for (std::size_t i = 2; i < programs.size(); ++i) {
    if (programs[i].name == running) continue;
    platform::RemoveFile(core::JoinPath(dir, programs[i].name));
    p("[CONN]removed the older program " + programs[i].name);
  }
}

void RemoveStaleUpdateFiles(const std::string& dir) {
  auto names = platform::ListDirectory(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    // The temporary file an install writes before its rename is the
    // installed file's name followed by ".tmp-".
    const auto tmp = name.find(".tmp-");
    const std::string installed = tmp == std::string::npos ? std::string() : name.substr(0, tmp);
    const bool stale =
        name == kUILatest || name == kProgramLatest ||
        (!installed.empty() && (installed == kUIInstalled || installed == wire::kKeyFileName ||
                                utils::ProgramFileVersion(installed)));
    if (!stale) continue;
    platform::RemoveFile(core::JoinPath(dir, name));
    p("[CONN]removed " + name + ", left by a download or install cut short");
  }
}

}  // namespace ostrel::proxies
