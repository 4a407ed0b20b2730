#include "loglib/retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/text.h"

namespace loglib {
namespace {

using utilz::Fd;

constexpr size_t kMaxFirstLine = 65536;

// Appends `chunk` to `line` up to and including the first line feed, never beyond the limit.
// Returns true when the line is complete.
bool appendUntilNewline(std::string& line, std::string_view chunk) {
  chunk = chunk.substr(0, kMaxFirstLine - line.size());
  auto nl = chunk.find('\n');
  if (nl != std::string_view::npos) {
    line.append(chunk.substr(0, nl + 1));
    return true;
  }
  line.append(chunk);
  return line.size() >= kMaxFirstLine;
}

struct FirstLine {
  std::string line;
  bool badHeader = false;  // a compressed file whose gzip header could not be read
};

FirstLine readPlainFirstLine(int fd) {
  FirstLine out;
  char buf[8192];
  while (out.line.size() < kMaxFirstLine) {
    const utilz::IoResult r = utilz::ReadFull(fd, buf, sizeof buf);
    if (r.err || r.done == 0) break;
    if (appendUntilNewline(out.line, std::string_view(buf, r.done))) break;
  }
  return out;
}

FirstLine readGzipFirstLine(int fd) {
  FirstLine out;
  z_stream zs{};
  gz_header header{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    out.badHeader = true;
    return out;
  }
  inflateGetHeader(&zs, &header);
  unsigned char in[8192];
  char buf[8192];
  bool done = false;
  while (!done) {
    if (zs.avail_in == 0) {
      const utilz::IoResult r = utilz::ReadFull(fd, in, sizeof in);
      if (r.err || r.done == 0) break;
      zs.next_in = in;
      zs.avail_in = static_cast<uInt>(r.done);
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof buf - zs.avail_out;
    if (produced > 0 && appendUntilNewline(out.line, std::string_view(buf, produced))) done = true;
    if (rc == Z_STREAM_END) break;
    // Damaged data: keep what came out before it.
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_in == 0)) break;
  }
  if (header.done != 1) out.badHeader = true;
  inflateEnd(&zs);
  return out;
}

std::optional<uint64_t> parseSeq(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "YYYY-MM-DD HH:MM:SS" (or with ".mmm" when `millis`) on `clock`; nothing unless it matches
// that layout exactly and names a real date and time.
std::optional<MillisTime> parseTime(std::string_view s, bool millis, Clock clock) {
  using namespace std::chrono;
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd";
  if (s.size() != (millis ? 23u : 19u)) return std::nullopt;
  for (size_t k = 0; k < s.size(); ++k) {
    bool ok = kShape[k] == 'd' ? (s[k] >= '0' && s[k] <= '9') : s[k] == kShape[k];
    if (!ok) return std::nullopt;
  }
  int y = digits(s.substr(0, 4)), mo = digits(s.substr(5, 2)), d = digits(s.substr(8, 2));
  int h = digits(s.substr(11, 2)), mi = digits(s.substr(14, 2)), sec = digits(s.substr(17, 2));
  int ms = millis ? digits(s.substr(20, 3)) : 0;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  if (clock == Clock::Utc) {
    return MillisTime(sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) + milliseconds(ms));
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return MillisTime(seconds(t) + milliseconds(ms));
}

// Keeps two compressions of the same file in this process from overwriting each other's
// temporary file; retention tasks of files opened in quick succession can overlap.
class GzipClaim {
 public:
  explicit GzipClaim(const std::string& path) : path_(path) {
    std::lock_guard lk(state().mu);
    held_ = state().paths.insert(path_).second;
  }
  ~GzipClaim() {
    if (!held_) return;
    std::lock_guard lk(state().mu);
    state().paths.erase(path_);
  }
  GzipClaim(const GzipClaim&) = delete;
  GzipClaim& operator=(const GzipClaim&) = delete;
  bool held() const { return held_; }

 private:
  struct State {
    std::mutex mu;
    std::set<std::string> paths;
  };
  static State& state() {
    // Never destroyed: a detached retention task may still compress while the process exits.
    static State* s = new State;
    return *s;
  }
  std::string path_;
  bool held_ = false;
};

// Compresses all of `src` into `dst` as one gzip stream at level 9.
bool gzipStream(int src, int dst) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  unsigned char in[65536];
  unsigned char out[65536];
  bool ok = true;
  for (bool end = false; ok && !end;) {
    const utilz::IoResult r = utilz::ReadFull(src, in, sizeof in);
    if (r.err) {
      ok = false;
      break;
    }
    end = r.done < sizeof in;
    zs.next_in = in;
    zs.avail_in = static_cast<uInt>(r.done);
    int flush = end ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = out;
      zs.avail_out = sizeof out;
      int rc = deflate(&zs, flush);
      const std::string_view produced(reinterpret_cast<const char*>(out), sizeof out - zs.avail_out);
      if (rc == Z_STREAM_ERROR || utilz::WriteAll(dst, produced).err != 0) {
        ok = false;
        break;
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return ok;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A name that stays inside the log directory.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string nameTime(std::string_view name) {
  // (\d{4}-\d{2}-\d{2})T(\d{2})-(\d{2})-(\d{2}), first match
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd";
  for (size_t i = 0; i + kShape.size() <= name.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < kShape.size() && match; ++k) {
      char c = name[i + k];
      match = kShape[k] == 'd' ? (c >= '0' && c <= '9') : c == kShape[k];
    }
    if (!match) continue;
    std::string_view m = name.substr(i, kShape.size());
    std::string out(m.substr(0, 10));
    out += ' ';
    out += m.substr(11, 2);
    out += ':';
    out += m.substr(14, 2);
    out += ':';
    out += m.substr(17, 2);
    return out;
  }
  return {};
}

std::string rawField(std::string_view line, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 4);
  needle += '"';
  needle += key;
  needle += "\":\"";
  auto at = line.find(needle);
  if (at == std::string_view::npos) return {};
  auto from = at + needle.size();
  auto end = line.find('"', from);
  if (end == std::string_view::npos) return {};
  return std::string(line.substr(from, end - from));
}

std::optional<MillisTime> RetentionEntry::began(Clock clock) const {
  if (isSigned && !start.empty()) {
    if (auto t = parseTime(start, true, clock)) return t;
  }
  if (auto nt = nameTime(name); !nt.empty()) return parseTime(nt, false, clock);
  return std::nullopt;
}

RetentionEntry readRetentionEntry(const std::string& dir, const std::string& name, int64_t size) {
  RetentionEntry e;
  e.name = name;
  e.size = size;
  Fd fd(::open(joinPath(dir, name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return e;

  FirstLine first = utilz::EndsWithNoCase(name, ".gz") ? readGzipFirstLine(fd.get()) : readPlainFirstLine(fd.get());
  // Either the header failed, or the read ended (at the end or in an error) before any byte.
  if (first.badHeader || first.line.empty()) {
    e.empty = true;
    return e;
  }
  const std::string& line = first.line;
  if (line.find("\"chain_init\":\"1\"") == std::string::npos || rawField(line, "chain_v").empty()) return e;
  std::string id = rawField(line, "chain_id");
  auto seq = parseSeq(rawField(line, "chain_seq"));
  if (id.empty() || !seq) return e;
  e.isSigned = true;
  e.chainID = std::move(id);
  e.seq = *seq;
  e.start = rawField(line, "time");
  return e;
}

void tryGzipFile(const std::string& path) {
  GzipClaim claim(path);
  if (!claim.held()) return;  // the same file is being compressed right now

  Fd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!src) return;
  struct stat st {};
  mode_t mode = 0644;
  if (::fstat(src.get(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return;
    mode = st.st_mode & 0777;
  }

  // Created fresh, never opened when something stands at the name: a planted link there must
  // not be followed, nor a planted file written. A regular file left by an interrupted run is
  // removed by name first; unlink never follows a link. The fixed name lets the next run find
  // such a leftover.
  const std::string gz = path + ".gz";
  const std::string tmp = gz + ".tmp";
  auto create = [&]() -> utilz::Result<utilz::Replacement> {
    auto made = utilz::Replacement::Create(utilz::Replacement::Kind::File, gz, mode, [&] { return tmp; }, 1);
    if (made || made.error().sysCode() != EEXIST) return made;
    struct stat ts {};
    if (::lstat(tmp.c_str(), &ts) != 0 || !S_ISREG(ts.st_mode) || ::unlink(tmp.c_str()) != 0) return made;
    return utilz::Replacement::Create(utilz::Replacement::Kind::File, gz, mode, [&] { return tmp; }, 1);
  };
  auto dst = create();
  if (!dst) return;

  // A failure leaves the temporary file to `dst`, which removes it; the source stays.
  if (!gzipStream(src.get(), dst->fd()) || dst->Commit()) return;
  std::ignore = ::unlink(path.c_str());
}

RetentionPlan planRetention(const std::vector<RetentionEntry>& entries, const RetentionSettings& settings,
                            std::string_view inUse, TimePoint now, const std::set<std::string>& undeletable) {
  const FileOptions& fo = settings.file;
  const Clock clock = fo.UseLocalTime ? Clock::Local : Clock::Utc;

  int64_t total = 0;
  std::string newest;
  std::map<std::string, std::string> chainStart;
  for (const auto& e : entries) {
    total += e.size;
    if (e.name > newest) newest = e.name;
    if (!e.isSigned) continue;
    auto [it, fresh] = chainStart.try_emplace(e.chainID, e.start);
    if (!fresh && e.start < it->second) it->second = e.start;
  }

  // Oldest first: signed files by their chain's start and then sequence, so a chain stays
  // together; other files by the time in their name; names without one come first.
  struct Keyed {
    std::string key;
    const RetentionEntry* e;
  };
  std::vector<Keyed> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) {
    std::string key = e.isSigned ? chainStart[e.chainID] + '\0' + e.chainID : nameTime(e.name) + '\0' + e.name;
    sorted.push_back({std::move(key), &e});
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.key, a.e->seq, a.e->name) < std::tie(b.key, b.e->seq, b.e->name);
  });

  int64_t excess = static_cast<int64_t>(sorted.size()) - fo.MaxFilesToKeep - 1;
  auto isProtected = [&](const RetentionEntry& e) {
    return e.name == inUse || e.name == newest || e.empty ||
           (e.isSigned && settings.chain && e.chainID == settings.chain->chainID && e.seq == settings.chain->seq);
  };
  RetentionPlan plan;
  std::vector<bool> deleted(sorted.size(), false);
  for (size_t i = 0; i < sorted.size(); ++i) {
    const RetentionEntry& e = *sorted[i].e;
    if (isProtected(e)) continue;
    bool expired = false;
    if (fo.MaxAge.count() > 0 && i + 1 < sorted.size()) {
      // This file stopped growing when the next one began.
      auto nextBegan = sorted[i + 1].e->began(clock);
      expired = nextBegan && std::chrono::floor<std::chrono::milliseconds>(now) - *nextBegan >
                                 std::chrono::duration_cast<std::chrono::milliseconds>(fo.MaxAge);
    }
    bool overTotal = fo.MaxTotalBytes > 0 && total > fo.MaxTotalBytes;
    if (excess <= 0 && !overTotal && !expired) continue;
    if (undeletable.contains(e.name)) continue;
    plan.remove.push_back(e.name);
    deleted[i] = true;
    --excess;
    total -= e.size;
  }

  if (!fo.GzipOnRotation) return plan;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const RetentionEntry& e = *sorted[i].e;
    if (deleted[i] || isProtected(e) || utilz::EndsWithNoCase(e.name, ".gz")) continue;
    plan.compress.push_back(e.name);
  }
  return plan;
}

void fileCleaner(const RetentionSettings& settings, const std::string& linkPath,
                 const std::vector<std::string>& files) {
  const std::string& dir = settings.file.LogDir;
  std::string inUse;
  {
    char buf[4096];
    ssize_t n = ::readlink(linkPath.c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
      inUse = utilz::BaseName(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

  // Sizes and deletions act on the entries of this folder, however its path changes meanwhile.
  const Fd dirFd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<RetentionEntry> entries;
  entries.reserve(files.size());
  for (const auto& name : files) {
    if (!plainName(name)) continue;
    const auto st = utilz::StatAt(dirFd.get(), name);
    const int64_t size = st ? static_cast<int64_t>(st->st_size) : 0;
    entries.push_back(readRetentionEntry(dir, name, size));
  }

  const TimePoint now = settings.now.value_or(std::chrono::system_clock::now());
  // A deletion that fails changes nothing, and the walk goes on past that file: plan again with
  // the file kept until every planned deletion has been done.
  std::set<std::string> undeletable, removed;
  RetentionPlan plan;
  for (bool again = true; again;) {
    again = false;
    plan = planRetention(entries, settings, inUse, now, undeletable);
    for (const auto& name : plan.remove) {
      if (removed.contains(name)) continue;
      if (const utilz::Error err = utilz::UnlinkAt(dirFd.get(), name); !err || utilz::isNotExist(err)) {
        removed.insert(name);
        continue;
      }
      undeletable.insert(name);
      again = true;
      break;
    }
  }

  // Each file on a task of its own; the retention ends when they have, so whoever waits for the
  // retention also waits for its compressions.
  std::vector<std::thread> tasks;
  for (const auto& name : plan.compress) {
    const std::string path = joinPath(dir, name);
    try {
      tasks.emplace_back([path] { tryGzipFile(path); });
    } catch (const std::system_error&) {
      tryGzipFile(path);
    }
  }
  for (auto& t : tasks) t.join();
}

}  // namespace loglib
