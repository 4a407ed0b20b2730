/*
 * Keeps the command line's settings as text in one process-wide map behind a mutex. A flag is
 * stored as the word true or false in the same key space as the texts, so a later write to a key
 * replaces either.
 */
#include "installer/settings.h"

#include <map>
#include <mutex>

namespace installer {
namespace {

struct Registry {
  std::mutex mu;
  // The transparent comparator lets lookup search with a string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string lookup(std::string_view key) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.values.find(key);
  return it == r.values.end() ? std::string() : it->second;
}

void store(std::string_view key, std::string_view value) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.values.insert_or_assign(std::string(key), std::string(value));
}

}  // namespace

bool GetBool(std::string_view key) { return lookup(key) == "true"; }

std::string GetString(std::string_view key) { return lookup(key); }

void setBool(std::string_view key, bool value) { store(key, value ? "true" : "false"); }

void setString(std::string_view key, std::string_view value) { store(key, value); }

void clearSettings() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.values.clear();
}

}  // namespace installer
