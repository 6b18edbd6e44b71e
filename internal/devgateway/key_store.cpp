#include "internal/devgateway/key_store.h"

#include "internal/wire/message_body_auth.h"
#include "platform/fileio.h"

namespace ostrel::devgateway {

namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Result<ServedKeyPtr> KeyStore::Parse(std::string_view keyText) {
  const std::string_view text = trim(keyText);
  auto record = wire::UnmarshalKey(text);
  if (!record) return record.error();
  return std::make_shared<const ServedKey>(ServedKey{std::string(text), *record});
}

Result<ServedKeyPtr> KeyStore::ReadKeyFile(const std::string& path) {
  auto content = platform::ReadFile(path);
  if (!content) return Error(path + ": " + content.error().Text());
  auto key = Parse(*content);
  if (!key) return Error(path + ": " + key.error().Text());
  return key;
}

void KeyStore::Put(const ServedKeyPtr& key) {
  std::lock_guard lock(mu_);
  User& user = users_[key->UserId()];
  std::erase_if(user.earlier, [&](const ServedKeyPtr& k) { return k->Text == key->Text; });
  if (user.current && user.current->Text != key->Text) user.earlier.push_back(user.current);
  user.current = key;
}

Result<ServedKeyPtr> KeyStore::Put(std::string_view keyText) {
  auto key = Parse(keyText);
  if (key) Put(*key);
  return key;
}

Result<ServedKeyPtr> KeyStore::LoadFile(const std::string& path) {
  auto key = ReadKeyFile(path);
  if (key) Put(*key);
  return key;
}

ServedKeyPtr KeyStore::Current(std::int32_t userId) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(userId);
  return it == users_.end() ? nullptr : it->second.current;
}

ServedKeyPtr KeyStore::Authenticate(std::int32_t userId, std::string_view ticket,
                                    std::string_view token) const {
  std::vector<ServedKeyPtr> candidates;
  {
    std::lock_guard lock(mu_);
    auto it = users_.find(userId);
    if (it == users_.end()) return nullptr;
    candidates.push_back(it->second.current);
    candidates.insert(candidates.end(), it->second.earlier.rbegin(), it->second.earlier.rend());
  }
  for (const auto& key : candidates) {
    if (ConstantTimeEqual(wire::AuthToken(userId, ticket, key->Record->Key), token)) {
      return key;
    }
  }
  return nullptr;
}

}  // namespace ostrel::devgateway
